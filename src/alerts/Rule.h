#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/Error.h"

namespace ambrel {

// What a rule watches: one measure of the readings, or the age of the newest stored reading.
enum class AlertMeasure : unsigned char { Co2, Temp, Humidity, Silent };

// One alert rule: `MEASURE OP VALUE [for DURATION] [clear VALUE]`, or `silent DURATION`.
struct AlertRule {
  std::string Name;  // the rule's text with single blanks; the key of its state
  AlertMeasure Measure = AlertMeasure::Co2;
  bool Above = true;         // `>`; false for `<`
  double Threshold = 0;      // the value a reading must pass (unused for Silent)
  double Clear = 0;          // the value at or past which a firing rule resolves
  std::int64_t Seconds = 0;  // DURATION: how long the condition must hold (Silent: the age)
};

// Reads a list of rules separated by ";", blanks around words free, empty entries skipped;
// an empty text gives no rules. Fails with `rule N "TEXT": FAULT` (N counting from 1 among the
// entries, TEXT the entry without its outer blanks), for an entry over 200 characters, a word
// out of place, a number or duration that does not read, a duration over 366 days, a clear
// value on the far side of its threshold, or a rule the list already holds.
[[nodiscard]] Result<std::vector<AlertRule>> parseAlertRules(std::string_view text);

// "co2", "temp", "humidity" or "silent".
[[nodiscard]] std::string_view alertMeasureName(AlertMeasure measure);

// Whether `value` is past the threshold of `rule` (strictly), and whether it is at or past its
// clear value.
[[nodiscard]] bool isBeyondThreshold(const AlertRule& rule, double value);
[[nodiscard]] bool isAtOrPastClear(const AlertRule& rule, double value);

}  // namespace ambrel
