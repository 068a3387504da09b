#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/Error.h"

// The table `snapshot_rollup` as the summary query and the rollup keeper both write SQL for
// it. Internal to src/store/.
namespace ambrel::rollup {

// The kept levels: 5-minute and hourly buckets of the stored clock. The watermark is the row
// of step 0.
inline constexpr std::int64_t kFineStep = 300;
inline constexpr std::int64_t kHourStep = 3600;
inline constexpr std::int64_t kSteps[] = {kFineStep, kHourStep};

inline constexpr std::string_view kMeasures[] = {"temp", "humidity", "co2"};

// The watermark, read inside the statement that uses it.
inline constexpr std::string_view kWatermark =
    "COALESCE((SELECT `count` FROM `snapshot_rollup` WHERE `step` = 0 AND `start` = 0), 0)";

[[nodiscard]] std::string number(std::int64_t value);

// ", `temp_min`, `temp_sum`, `temp_max`, ..." for every measure.
[[nodiscard]] std::string measureColumns();

// The least, summed and greatest value of each measure over a group of rows of `snapshots`,
// named as the rollup's columns, each after ", ".
[[nodiscard]] std::string measureAggregates();

// Whether `error` says that the table is missing (1146) or may not be used (1142, 1143).
[[nodiscard]] bool tableUnusable(const Error& error);

}  // namespace ambrel::rollup
