/*
 * Builds the SQL text that names and fills the rollup's measure columns, and recognises the errors
 * that make its table unusable. Both column builders go through the measures in the same order,
 * each as min, sum, max, so that an INSERT's column list and its SELECT match by position.
 */
#include "store/RollupTable.h"

namespace ambrel::rollup {

std::string number(std::int64_t value) {
  return std::to_string(value);
}

std::string measureColumns() {
  std::string text;
  for (std::string_view measure : kMeasures) {
    for (std::string_view part : {"_min", "_sum", "_max"})
      text.append(", `").append(measure).append(part).append("`");
  }
  return text;
}

std::string measureAggregates() {
  std::string text;
  for (std::string_view m : kMeasures) {
    // Appended piece by piece: g++ 12 warns falsely about sums of such strings at -O3.
    std::string value = "`";
    value.append(m).append("` + 0");
    text.append(", MIN(").append(value).append(") AS `").append(m).append("_min`");
    // SUM over nothing but NULLs is NULL; 0 instead lets a fold add it to a stored sum without
    // wiping that out.
    text.append(", COALESCE(SUM(").append(value).append("), 0) AS `").append(m).append("_sum`");
    text.append(", MAX(").append(value).append(") AS `").append(m).append("_max`");
  }
  return text;
}

bool tableUnusable(const Error& error) {
  const int code = errorCode(error, ErrorSystem::MySql);
  return code == 1146 || code == 1142 || code == 1143;
}

}  // namespace ambrel::rollup
