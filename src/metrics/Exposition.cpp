/*
 * Builds metrics text in the Prometheus exposition format by appending to a string that the caller
 * owns. A family is opened by beginFamily, and its sample lines follow through appendSample or
 * appendHistogram, which share appendLabels for the part in braces. Values are turned into text
 * first by the formatValue overloads, and appendSample writes that text unchanged. No state is
 * kept between calls, so the caller alone keeps the order of families and samples.
 */
#include "metrics/Exposition.h"

#include <charconv>
#include <cmath>

namespace ambrel::metrics {
namespace {

template <typename Number>
std::string shortestText(Number value) {
  // std::to_chars would spell these nan and inf, so they are settled before it is reached.
  if (std::isnan(value))
    return "NaN";
  if (std::isinf(value))
    return value > 0 ? "+Inf" : "-Inf";
  // Plain notation where it is short (a time stamp in whole digits), exponents elsewhere.
  const Number magnitude = value < 0 ? -value : value;
  const bool plain = magnitude == 0 || (magnitude >= Number(1e-6) && magnitude < Number(1e21));
  // Ample for both notations: plain text is used only below 1e21, which leaves at most 21 digits
  // before the point.
  char text[400];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value,
                                 plain ? std::chars_format::fixed : std::chars_format::scientific);
  return std::string(text, ec == std::errc() ? end : text);
}

// Backslashes and line feeds escaped, double quotes too when `quotes`.
std::string escaped(std::string_view text, bool quotes) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so a backslash added by an escape is not escaped again.
  for (char c : text) {
    if (c == '\\')
      out.append("\\\\");
    else if (c == '\n')
      out.append("\\n");
    else if (c == '"' && quotes)
      out.append("\\\"");
    else
      out.push_back(c);
  }
  return out;
}

// `last` goes after `labels`, as in {route="/data",le="0.5"}; with neither, no braces are written.
void appendLabels(std::string& out, Labels labels, const Label* last = nullptr) {
  if (labels.size() == 0 && last == nullptr)
    return;
  out.push_back('{');
  bool first = true;
  auto one = [&](const Label& label) {
    if (!first)
      out.push_back(',');
    first = false;
    out.append(label.Name).append("=\"").append(escapeLabelValue(label.Value)).push_back('"');
  };
  for (const Label& label : labels)
    one(label);
  if (last != nullptr)
    one(*last);
  out.push_back('}');
}

}  // namespace

std::string escapeLabelValue(std::string_view value) {
  return escaped(value, true);
}

std::string escapeHelp(std::string_view help) {
  return escaped(help, false);
}

std::string formatValue(std::uint64_t value) {
  return std::to_string(value);
}

std::string formatValue(double value) {
  return shortestText(value);
}

std::string formatValue(float value) {
  return shortestText(value);
}

void beginFamily(std::string& out, std::string_view name, std::string_view type,
                 std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(escapeHelp(help)).push_back('\n');
  out.append("# TYPE ").append(name).append(" ").append(type).push_back('\n');
}

void appendSample(std::string& out, std::string_view name, Labels labels, std::string_view value) {
  out.append(name);
  appendLabels(out, labels);
  out.append(" ").append(value).push_back('\n');
}

void appendHistogram(std::string& out, std::string_view name, Labels labels,
                     const HistogramCounts& counts) {
  const std::string bucket = std::string(name) + "_bucket";
  for (std::size_t i = 0; i < counts.Cumulative.size(); ++i) {
    const std::string bound = i < counts.Bounds.size() ? formatValue(counts.Bounds[i]) : "+Inf";
    // Label only views its text, so `bound` must outlive the appendLabels call.
    const Label le{"le", bound};
    out.append(bucket);
    appendLabels(out, labels, &le);
    out.append(" ").append(formatValue(counts.Cumulative[i])).push_back('\n');
  }
  appendSample(out, std::string(name) + "_sum", labels, formatValue(counts.SumSeconds));
  // Taken from the last bucket, so _count agrees with the le="+Inf" sample.
  const std::uint64_t count = counts.Cumulative.empty() ? 0 : counts.Cumulative.back();
  appendSample(out, std::string(name) + "_count", labels, formatValue(count));
}

}  // namespace ambrel::metrics
