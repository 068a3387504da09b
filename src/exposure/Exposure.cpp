/*
 * Works out, per hour, day or week, how long CO2 readings stood above each threshold and by how
 * much, and writes the result as JSON. readExposureQuery checks the request; then startExposure,
 * addExposureReading for the readings in time order, and finishExposure share one ExposureTally. A
 * reading holds until the next one, but for at most twice the usual spacing, which is known only
 * when all readings are in. Until then spans wait, grouped by length or, when they leave their
 * period or the window, as crossings; finishExposure turns both into seconds.
 */
#include "exposure/Exposure.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/Text.h"
#include "json/Writer.h"

namespace ambrel {
namespace {

// The clock day of 1970-01-01, a Thursday.
constexpr std::int64_t kEpochClockDay = 719528;
constexpr std::int64_t kDay = 86400;

// Escapes the value as a JSON string, so that quotes and control characters in a request cannot
// garble the error message.
std::string quoted(std::string_view value) {
  std::string text;
  json::appendJsonString(text, value);
  return text;
}

// The same words that readBy accepts, so the reply's "by" can be sent back as a request.
std::string_view byName(ExposureBy by) {
  switch (by) {
    case ExposureBy::Hour:
      return "hour";
    case ExposureBy::Week:
      return "week";
    case ExposureBy::Day:
      break;
  }
  return "day";
}

std::int64_t periodLength(ExposureBy by) {
  switch (by) {
    case ExposureBy::Hour:
      return 3600;
    case ExposureBy::Week:
      return 7 * kDay;
    case ExposureBy::Day:
      break;
  }
  return kDay;
}

Result<ExposureBy> readBy(std::string_view value) {
  if (value.empty() || value == "day")
    return ExposureBy::Day;
  if (value == "hour")
    return ExposureBy::Hour;
  if (value == "week")
    return ExposureBy::Week;
  return std::unexpected(makeError("by: " + quoted(value) + " is not hour, day or week"));
}

// Stops at the first bad item. The strict order also refuses duplicates, and an empty item, as in
// "800,", fails as a number.
Result<std::vector<std::int64_t>> readAbove(std::string_view value) {
  if (value.empty())
    return std::vector<std::int64_t>{800, 1000, 1400};
  std::vector<std::int64_t> above;
  bool valid = true;
  for (std::size_t start = 0; valid;) {
    const std::size_t comma = value.find(',', start);
    // For the last item comma is npos; the huge length that results is cut by substr to the end of
    // the value.
    const std::string_view item = value.substr(start, comma - start);
    const auto ppm = parseWholeNumber(item, 1, kMaxExposurePpm);
    valid = ppm && above.size() < kMaxExposureThresholds &&
            (above.empty() || static_cast<std::int64_t>(*ppm) > above.back());
    if (valid)
      above.push_back(static_cast<std::int64_t>(*ppm));
    if (comma == std::string_view::npos)
      break;
    start = comma + 1;
  }
  if (!valid) {
    return std::unexpected(makeError("above: " + quoted(value) +
                                     " is not 1 to 8 increasing whole numbers of ppm from 1 to " +
                                     std::to_string(kMaxExposurePpm) + ", such as 800,1000,1400"));
  }
  return above;
}

// Creates the period on first use, so call it only for times within the window.
ExposureTally::PeriodTally& periodOf(ExposureTally& tally, ClockSeconds time) {
  return tally.Periods[exposurePeriodStart(tally.Query.By, time)];
}

// Adds `seconds` of `co2` to `period`.
void addSeconds(ExposureTally::PeriodTally& period, const std::vector<std::int64_t>& above,
                float co2, std::int64_t seconds) {
  period.Covered += seconds;
  for (std::size_t k = 0; k < above.size(); ++k) {
    // Strictly above: a reading of exactly 800 adds nothing for the threshold 800. The excess is
    // weighted by time, so 1000 ppm for 1800 seconds adds 200 * 1800 = 360000 ppm seconds, which
    // finishExposure divides by 3600 to give 100 ppm hours.
    const double excess = static_cast<double>(co2) - static_cast<double>(above[k]);
    if (excess > 0) {
      period.SecondsAbove[k] += seconds;
      period.ExcessSeconds[k] += excess * static_cast<double>(seconds);
    }
  }
}

// The seconds that the reading at `time` stands for, `span` of them, in the periods they fall
// in, within the window.
void placeSpan(ExposureTally& tally, ClockSeconds time, std::int64_t span, float co2) {
  const ExposureQuery& query = tally.Query;
  ClockSeconds from = std::max(time, query.Since);
  const ClockSeconds to = std::min(time + span, query.Until);
  // Cuts the span at each period boundary. By the hour, a span of 60 seconds from 3590 puts 10
  // seconds in the period at 0 and 50 in the one at 3600.
  while (from < to) {
    const ClockSeconds start = exposurePeriodStart(query.By, from);
    const ClockSeconds end = std::min(start + periodLength(query.By), to);
    addSeconds(tally.Periods[start], query.Above, co2, end - from);
    from = end;
  }
}

// The reading at `time` is followed by the next one `span` seconds later.
void closeSpan(ExposureTally& tally, ClockSeconds time, float co2, std::int64_t span) {
  const ExposureQuery& query = tally.Query;
  // Drops spans that cover no time, from readings at the same second or out of order, and those
  // wholly outside the window.
  if (span <= 0 || time >= query.Until || time + span <= query.Since)
    return;
  // A span that crosses a boundary cannot be split yet: the cap may still shorten it, and so
  // change which periods it reaches. One that ends exactly on the boundary stays in its period.
  if (time < query.Since || time + span > query.Until ||
      time + span > exposurePeriodStart(query.By, time) + periodLength(query.By)) {
    tally.Crossings.push_back({time, span, co2});
    return;
  }
  // Most readings: grouped by their span, whose cap is known only at the end.
  ExposureTally::SpanGroup& group = periodOf(tally, time).Spans[span];
  // Only counts and sums of excess are kept, since all spans of a group get the same capped
  // length. Three readings 200 ppm above a threshold give an Excess of 600, later multiplied once
  // by the seconds.
  ++group.Count;
  for (std::size_t k = 0; k < query.Above.size(); ++k) {
    const double excess = static_cast<double>(co2) - static_cast<double>(query.Above[k]);
    if (excess > 0) {
      ++group.Above[k];
      group.Excess[k] += excess;
    }
  }
}

void appendInts(std::string& out, const std::vector<std::int64_t>& values) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0)
      out += ',';
    json::appendJsonInt64(out, values[i]);
  }
  out += ']';
}

}  // namespace

Result<ExposureQuery> readExposureQuery(std::string_view since, std::string_view until,
                                        std::string_view above, std::string_view by,
                                        const Instant& now) {
  auto window = readSummaryWindow(since, until, "", now);
  if (!window)
    return std::unexpected(std::move(window.error()));
  ExposureQuery query;
  query.Since = window->Since;
  query.Until = window->Until;
  auto period = readBy(by);
  if (!period)
    return std::unexpected(std::move(period.error()));
  query.By = *period;
  auto thresholds = readAbove(above);
  if (!thresholds)
    return std::unexpected(std::move(thresholds.error()));
  query.Above = std::move(*thresholds);
  if (query.Until > query.Since) {
    // Until is exclusive, so the last period is the one that holds Until - 1: a window from
    // midnight to the next midnight gives one day, not two. An empty window has no such second and
    // skips the check.
    const std::int64_t count = (exposurePeriodStart(query.By, query.Until - 1) -
                                exposurePeriodStart(query.By, query.Since)) /
                                   periodLength(query.By) +
                               1;
    if (count > kMaxExposurePeriods) {
      return std::unexpected(makeError(
          "by: " + std::string(byName(query.By)) + " gives " + std::to_string(count) +
          " periods from since to until, more than " + std::to_string(kMaxExposurePeriods)));
    }
  }
  return query;
}

// Rounds down by integer division, which truncates toward zero, so this holds for times from 0 on.
ClockSeconds exposurePeriodStart(ExposureBy by, ClockSeconds time) {
  switch (by) {
    case ExposureBy::Hour:
      return time / 3600 * 3600;
    case ExposureBy::Week: {
      const std::int64_t day = time / kDay;
      // Day 719528 gives (0 + 3) % 7 = 3, a Thursday, so its week starts at day 719525. Adding 7
      // before the second remainder keeps the weekday from 0 to 6 for days before 1970 as well.
      const std::int64_t weekday = ((day - kEpochClockDay + 3) % 7 + 7) % 7;  // Monday 0
      return (day - weekday) * kDay;
    }
    case ExposureBy::Day:
      break;
  }
  return time / kDay * kDay;
}

ExposureTally startExposure(ExposureQuery query) {
  ExposureTally tally;
  tally.Query = std::move(query);
  return tally;
}

void addExposureReading(ExposureTally& tally, ClockSeconds time, float co2) {
  // The new reading closes the span of the one before it. This happens for readings outside the
  // window too: one just before Since may last into it, and one after Until ends the last span
  // inside.
  if (tally.HasLast) {
    const std::int64_t span = time - tally.LastTime;
    // Zero and negative gaps are left out, since they would pull the usual spacing down.
    if (span > 0)
      ++tally.Spacings[span];
    closeSpan(tally, tally.LastTime, tally.LastCo2, span);
  }
  if (time >= tally.Query.Since && time < tally.Query.Until) {
    ExposureTally::PeriodTally& period = periodOf(tally, time);
    // The first reading sets both bounds; the initial values must not take part in min and max.
    if (period.Readings == 0) {
      period.Min = period.Max = co2;
    } else {
      period.Min = std::min(period.Min, co2);
      period.Max = std::max(period.Max, co2);
    }
    ++period.Readings;
    period.Sum += co2;
  }
  tally.HasLast = true;
  tally.LastTime = time;
  tally.LastCo2 = co2;
}

// The median, not the mean, so that a few long gaps do not stretch it. Without any positive gap
// the default applies.
std::int64_t usualSpacing(const ExposureTally& tally) {
  std::int64_t total = 0;
  for (const auto& [span, count] : tally.Spacings)
    total += count;
  if (total == 0)
    return kDefaultReadingSpacing;
  // The lower median.
  std::int64_t seen = 0;
  for (const auto& [span, count] : tally.Spacings) {
    seen += count;
    // With gaps of 60, 60, 300 and 300 seconds, seen is 2 after the first entry and 2 * 2 >= 4
    // picks 60. This needs the spans in ascending order.
    if (2 * seen >= total)
      return span;
  }
  return tally.Spacings.rbegin()->first;
}

// Uses up the tally: its crossings, groups and periods are cleared, so call it once, after the
// last reading.
std::vector<ExposurePeriod> finishExposure(ExposureTally& tally) {
  const std::int64_t spacing = usualSpacing(tally);
  // Limits what a gap in the data counts for: with readings usually 60 seconds apart, one followed
  // by an hour of silence stands for 120 seconds.
  const std::int64_t cap = 2 * spacing;
  if (tally.HasLast) {
    // The last reading has no successor; a span of -1 marks it to stand for the usual spacing.
    tally.Crossings.push_back({tally.LastTime, -1, tally.LastCo2});
    tally.HasLast = false;
  }
  // Crossings go first, because placeSpan may add periods that hold no reading of their own, and
  // the loop below must see them.
  for (const ExposureTally::Crossing& crossing : tally.Crossings)
    placeSpan(tally, crossing.Time, crossing.Span < 0 ? spacing : std::min(crossing.Span, cap),
              crossing.Co2);
  tally.Crossings.clear();

  const std::vector<std::int64_t>& above = tally.Query.Above;
  std::vector<ExposurePeriod> periods;
  for (auto& [start, period] : tally.Periods) {
    for (const auto& [span, group] : period.Spans) {
      const std::int64_t seconds = std::min(span, cap);
      period.Covered += seconds * group.Count;
      for (std::size_t k = 0; k < above.size(); ++k) {
        period.SecondsAbove[k] += seconds * group.Above[k];
        period.ExcessSeconds[k] += static_cast<double>(seconds) * group.Excess[k];
      }
    }
    period.Spans.clear();
    // A period without readings is still reported when a span from an earlier one reaches into it.
    if (period.Readings == 0 && period.Covered == 0)
      continue;
    ExposurePeriod out;
    out.Start = start;
    out.Readings = period.Readings;
    out.Covered = period.Covered;
    for (std::size_t k = 0; k < above.size(); ++k) {
      out.SecondsAbove.push_back(period.SecondsAbove[k]);
      out.PpmHoursAbove.push_back(period.ExcessSeconds[k] / 3600);
    }
    if (period.Readings > 0) {
      out.Min = period.Min;
      out.Max = period.Max;
      out.Mean = static_cast<float>(period.Sum / static_cast<double>(period.Readings));
    }
    periods.push_back(std::move(out));
  }
  tally.Periods.clear();
  return periods;
}

// Writes at most `digits` decimals without trailing zeros: 12.50 becomes "12.5" and 100.00 becomes
// "100".
std::string decimalText(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  std::string out = text;
  // Without a point, zeros at the end belong to the number: "100" must not shrink to "1".
  if (out.find('.') != std::string::npos) {
    while (out.back() == '0')
      out.pop_back();
    if (out.back() == '.')
      out.pop_back();
  }
  // A small negative value rounds to "-0.00", which has been trimmed to "-0" by now.
  return out == "-0" ? "0" : out;
}

std::string clockTextWithOffset(ClockSeconds time, std::int32_t offsetSeconds) {
  std::string text = clockText(time);
  // Overwrites the separator after the ten characters of the date. The time itself is not shifted;
  // the offset is only appended.
  text[10] = 'T';
  // Splitting the magnitude keeps the sign out of the minutes: -12600 gives 3 hours and 30
  // minutes, written "-03:30".
  const std::int32_t magnitude = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
  char zone[16];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", offsetSeconds < 0 ? '-' : '+',
                static_cast<int>(magnitude / 3600), static_cast<int>(magnitude / 60 % 60));
  return text + zone;
}

// `ach` is matched to `periods` by index and may be shorter. `offsetAt` is asked for each period's
// start, so the offset can differ between periods.
Result<std::string> exposureJson(const ExposureQuery& query,
                                 const std::vector<ExposurePeriod>& periods,
                                 const std::vector<std::optional<double>>& ach,
                                 const std::function<std::int32_t(ClockSeconds)>& offsetAt) {
  std::string out = "{\"by\":\"";
  out += byName(query.By);
  out += "\",\"above\":";
  appendInts(out, query.Above);
  out += ",\"periods\":[";
  for (std::size_t i = 0; i < periods.size(); ++i) {
    const ExposurePeriod& period = periods[i];
    if (i > 0)
      out += ',';
    out += "{\"start\":";
    json::appendJsonString(out, clockTextWithOffset(period.Start, offsetAt(period.Start)));
    out += ",\"readings\":";
    json::appendJsonInt64(out, period.Readings);
    out += ",\"covered\":";
    json::appendJsonInt64(out, period.Covered);
    out += ",\"seconds_above\":";
    appendInts(out, period.SecondsAbove);
    out += ",\"ppm_hours_above\":[";
    for (std::size_t k = 0; k < period.PpmHoursAbove.size(); ++k) {
      if (k > 0)
        out += ',';
      out += decimalText(period.PpmHoursAbove[k], 2);
    }
    out += "],\"co2\":";
    // Covered time alone gives no minimum, mean or maximum, so such a period shows null.
    if (period.Readings == 0) {
      out += "null";
    } else {
      out += '[';
      const float values[] = {period.Min, period.Mean, period.Max};
      for (const float& value : values) {
        // Comparing addresses finds the first element even when the values are equal.
        if (&value != values)
          out += ',';
        if (Status s = json::appendJsonFloat32(out, value); !s)
          return std::unexpected(wrapError(std::move(s.error()), "couldn't marshal json"));
      }
      out += ']';
    }
    out += '}';
  }
  out += "],\"ach\":[";
  for (std::size_t i = 0; i < periods.size(); ++i) {
    if (i > 0)
      out += ',';
    // JSON has no infinity or NaN, so these become null like a missing value, and the array keeps
    // one entry per period.
    if (i < ach.size() && ach[i] && std::isfinite(*ach[i])) {
      out += decimalText(*ach[i], 1);
    } else {
      out += "null";
    }
  }
  out += "]}";
  return out;
}

}  // namespace ambrel
