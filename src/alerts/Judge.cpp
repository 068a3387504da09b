/*
 * Decides from readings and a stored state, without touching the store, whether a rule starts or
 * stops firing. Both judges return at most one change, whose Reading the caller must store as the
 * next Judged; that keeps the same reading from resolving what it has just set firing.
 */
#include "alerts/Judge.h"

namespace ambrel {
namespace {

bool isPresent(ClockSeconds time, ClockSeconds now) {
  return time >= now - kAlertPresentSeconds && time <= now + kAlertPresentSeconds;
}

}  // namespace

double alertValue(const AlertRule& rule, const AlertReading& reading) {
  switch (rule.Measure) {
    case AlertMeasure::Co2:
      return reading.Co2;
    case AlertMeasure::Temp:
      return reading.Temp;
    case AlertMeasure::Humidity:
      return reading.Humidity;
    case AlertMeasure::Silent:
      break;
  }
  return 0;
}

ClockSeconds alertWindowStart(const AlertRule& rule, ClockSeconds now) {
  // With a duration of 900 at 10000, the window starts at 10000 - 900 - 600 = 8500.
  return now - rule.Seconds - 600;
}

std::optional<AlertChange> judgeMeasureRule(const AlertRule& rule, const AlertState& state,
                                            std::span<const AlertReading> readings,
                                            ClockSeconds now) {
  // Readings are taken in their order of time, each one that is new since the last change and
  // present able to make the next one; older ones only tell when a run beyond the line began.
  std::optional<ClockSeconds> runStart;
  for (const AlertReading& reading : readings) {
    // The readings ascend in time, so those after this one are too far ahead as well.
    if (reading.Time > now + kAlertPresentSeconds)
      break;
    const double value = alertValue(rule, reading);
    const bool judged = reading.Time > state.Judged && isPresent(reading.Time, now);
    if (state.Firing) {
      if (judged && isAtOrPastClear(rule, value))
        return AlertChange{
            .Firing = false, .Since = state.Since, .Value = value, .Reading = reading.Time};
      continue;
    }
    if (!isBeyondThreshold(rule, value)) {
      runStart.reset();
      continue;
    }
    if (!runStart)
      runStart = reading.Time;
    // For a duration of 300 and readings beyond the threshold at 1000, 1200 and 1300, the spans
    // are 0, 200 and 300: the third fires, with Since 1000.
    if (judged && reading.Time - *runStart >= rule.Seconds)
      return AlertChange{
          .Firing = true, .Since = *runStart, .Value = value, .Reading = reading.Time};
  }
  return std::nullopt;
}

std::optional<AlertChange> judgeSilentRule(const AlertRule& rule, const AlertState& state,
                                           std::optional<ClockSeconds> newest, ClockSeconds now) {
  if (!newest)
    return std::nullopt;
  const double age = static_cast<double>(now - *newest);
  if (state.Firing) {
    if (*newest > state.Judged && isPresent(*newest, now))
      return AlertChange{.Firing = false, .Since = state.Since, .Value = age, .Reading = *newest};
    return std::nullopt;
  }
  // Equality with Judged is allowed: a sensor may send one reading, which resolves the alert, and
  // then fall silent again.
  if (now - *newest > rule.Seconds && *newest >= state.Judged)
    return AlertChange{.Firing = true, .Since = *newest, .Value = age, .Reading = *newest};
  return std::nullopt;
}

}  // namespace ambrel
