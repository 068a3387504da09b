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
  return now - rule.Seconds - 600;
}

std::optional<AlertChange> judgeMeasureRule(const AlertRule& rule, const AlertState& state,
                                            std::span<const AlertReading> readings,
                                            ClockSeconds now) {
  std::size_t count = readings.size();
  while (count > 0 && readings[count - 1].Time > now + kAlertPresentSeconds)
    --count;
  readings = readings.first(count);
  if (state.Firing) {
    for (const AlertReading& reading : readings) {
      if (reading.Time <= state.Judged || !isPresent(reading.Time, now))
        continue;
      double value = alertValue(rule, reading);
      if (isAtOrPastClear(rule, value))
        return AlertChange{
            .Firing = false, .Since = state.Since, .Value = value, .Reading = reading.Time};
    }
    return std::nullopt;
  }
  if (readings.empty() || !isPresent(readings.back().Time, now))
    return std::nullopt;
  const AlertReading& newest = readings.back();
  if (newest.Time <= state.Judged)
    return std::nullopt;
  std::size_t first = readings.size();
  while (first > 0 && isBeyondThreshold(rule, alertValue(rule, readings[first - 1])))
    --first;
  if (first == readings.size() || newest.Time - readings[first].Time < rule.Seconds)
    return std::nullopt;
  return AlertChange{.Firing = true,
                     .Since = readings[first].Time,
                     .Value = alertValue(rule, newest),
                     .Reading = newest.Time};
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
  if (now - *newest > rule.Seconds && *newest >= state.Judged)
    return AlertChange{.Firing = true, .Since = *newest, .Value = age, .Reading = *newest};
  return std::nullopt;
}

}  // namespace ambrel
