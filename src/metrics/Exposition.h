#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "metrics/Histogram.h"

namespace ambrel::metrics {

// The content type of the Prometheus text exposition format, version 0.0.4.
inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

struct Label {
  std::string_view Name;
  std::string_view Value;
};
using Labels = std::initializer_list<Label>;

// Appends a family's "# HELP" and "# TYPE" lines (`type`: counter, gauge or histogram). Its
// samples must follow before the next family begins, and a family may appear only once.
void beginFamily(std::string& out, std::string_view name, std::string_view type,
                 std::string_view help);

// Appends one sample line: `name`, the labels with their values escaped, and `value` as given
// (see the format functions below).
void appendSample(std::string& out, std::string_view name, Labels labels, std::string_view value);

// The histogram's samples: NAME_bucket for every bound and le="+Inf", cumulative, then NAME_sum
// and NAME_count, each with `labels` first.
void appendHistogram(std::string& out, std::string_view name, Labels labels,
                     const HistogramCounts& counts);

// Sample values: integers in decimal; floating-point numbers with the fewest digits that read
// back the same (a float as a float, so that 21.7f reads "21.7"), in plain notation from 1e-6 to
// 1e21 and with an exponent outside, or "+Inf", "-Inf", "NaN".
[[nodiscard]] std::string formatValue(std::uint64_t value);
[[nodiscard]] std::string formatValue(double value);
[[nodiscard]] std::string formatValue(float value);

// A label value with backslash, double quote and line feed escaped.
[[nodiscard]] std::string escapeLabelValue(std::string_view value);

// A help text with backslash and line feed escaped.
[[nodiscard]] std::string escapeHelp(std::string_view help);

}  // namespace ambrel::metrics
