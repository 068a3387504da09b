/*
 * Turns the query values of a summary into a window with a bucket step, and writes buckets as
 * JSON. readSummaryWindow raises both ends to kFirstClockSecond at least, checks their order and
 * has summaryStep pick a step that keeps the bucket count within the points asked for. The JSON is
 * built by startSummaryJson, then appendSummaryJson for each bucket, then finishSummaryJson, with
 * SummaryJsonWriter carrying the text and the comma state from call to call.
 */
#include "model/Summary.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "base/Rfc3339.h"
#include "base/Text.h"
#include "json/Writer.h"

namespace ambrel {
namespace {

// TO_SECONDS('1970-01-01 00:00:00'): the clock seconds of the Unix epoch.
constexpr ClockSeconds kEpochClockSeconds = 62167219200;

// Steps that divide the next larger unit, so that buckets start at round clock times (the
// hour, midnight); beyond a day, whole days. Multiples of 5 minutes and of an hour are what
// the rollup holds.
constexpr std::array<std::int64_t, 24> kSteps = {
    1,   2,   3,    5,    10,   15,   20,    30,    60,    120,   180,   300,
    600, 900, 1200, 1800, 3600, 7200, 10800, 14400, 21600, 28800, 43200, 86400};

// The smallest step that is at least `step`.
std::int64_t stepFrom(std::int64_t step) {
  // Past a day the table has no entry, so the step is rounded up to whole days: 100000 becomes
  // 172800. This also keeps lower_bound below from running off the end.
  if (step > kSteps.back())
    return (step + kSteps.back() - 1) / kSteps.back() * kSteps.back();
  return *std::lower_bound(kSteps.begin(), kSteps.end(), step);
}

// Written as a JSON string, so quotes and line breaks in the value come out escaped and the
// message stays on one line.
std::string quoted(std::string_view value) {
  std::string text;
  json::appendJsonString(text, boundedEcho(value));
  return text;
}

Result<ClockSeconds> readBound(std::string_view name, std::string_view value) {
  auto parsed = parseRfc3339(value);
  if (!parsed) {
    std::string message = std::string(name) + ": " + quoted(value) +
                          " is not a date and time such as 2021-03-01T12:00:00Z or "
                          "2021-03-01T12:00:00-05:00";
    // A plus sign in a query reads as a blank.
    if (value.find(' ') != std::string_view::npos)
      message += " (send a plus sign as %2B)";
    return std::unexpected(makeError(std::move(message)));
  }
  // Raising early bounds keeps clock seconds positive, which the divisions in summaryBucketCount
  // rely on.
  return std::max(clockSecondsOf(*parsed), kFirstClockSecond);
}

Result<std::int64_t> readPoints(std::string_view value) {
  if (value.empty())
    return kDefaultSummaryPoints;
  const auto points = parseInt64(value);
  if (!points || *points < kMinSummaryPoints || *points > kMaxSummaryPoints) {
    return std::unexpected(makeError("points: " + quoted(value) + " is not a whole number from " +
                                     std::to_string(kMinSummaryPoints) + " to " +
                                     std::to_string(kMaxSummaryPoints)));
  }
  return *points;
}

// Starts with a comma, so it must follow another member of the object. A failure leaves the array
// half written in `out`.
Status appendStats(std::string& out, std::string_view key, const SummaryStats& stats) {
  out += ",\"";
  out += key;
  out += "\":[";
  if (Status s = json::appendJsonFloat32(out, stats.Min); !s)
    return s;
  out += ',';
  if (Status s = json::appendJsonFloat32(out, stats.Mean); !s)
    return s;
  out += ',';
  if (Status s = json::appendJsonFloat32(out, stats.Max); !s)
    return s;
  out += ']';
  return {};
}

}  // namespace

ClockSeconds clockSecondsOf(const Instant& instant) {
  // Adding the offset gives back the clock of the zone: 12:00:00-05:00 is 17:00:00 UTC, and 18000
  // seconds less shows 12:00:00 again.
  return instant.UnixSeconds + instant.OffsetSeconds + kEpochClockSeconds;
}

std::string clockText(ClockSeconds seconds) {
  // The offset is zero because `seconds` already includes the zone's shift; another would count it
  // twice.
  const CivilTime civil = civilTimeOf(Instant{seconds - kEpochClockSeconds, 0, 0});
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02d-%02d %02d:%02d:%02d",
                static_cast<long long>(civil.Year), civil.Month, civil.Day, civil.Hour,
                civil.Minute, civil.Second);
  return text;
}

std::int64_t summaryBucketCount(ClockSeconds since, ClockSeconds until, std::int64_t step) {
  if (until <= since)
    return 0;
  // The bucket index of the last second inside the window, less that of the first, plus one: [30,
  // 630) with step 60 gives 10 - 0 + 1 = 11.
  return (until - 1) / step - since / step + 1;
}

std::int64_t summaryStep(ClockSeconds since, ClockSeconds until, std::int64_t points) {
  if (until <= since)
    return 1;
  // Divides rounding up, so `points` must not be zero. For [30, 630) and 10 points this gives 60,
  // which touches 11 buckets; the loop then moves on to 120, which touches 6.
  std::int64_t step = stepFrom((until - since + points - 1) / points);
  // Buckets lie on multiples of the step, so the window may touch one more than it spans.
  while (summaryBucketCount(since, until, step) > points)
    step = stepFrom(step + 1);
  return step;
}

Result<SummaryWindow> readSummaryWindow(std::string_view since, std::string_view until,
                                        std::string_view points, const Instant& now) {
  SummaryWindow window;
  if (!since.empty()) {
    auto bound = readBound("since", since);
    if (!bound)
      return std::unexpected(std::move(bound.error()));
    window.Since = *bound;
  }
  window.Until = std::max(clockSecondsOf(now), kFirstClockSecond);
  if (!until.empty()) {
    auto bound = readBound("until", until);
    if (!bound)
      return std::unexpected(std::move(bound.error()));
    window.Until = *bound;
  }
  // Has to come after `until` is settled, because the default counts back from it.
  if (since.empty())
    window.Since = std::max(window.Until - 86400, kFirstClockSecond);
  auto count = readPoints(points);
  if (!count)
    return std::unexpected(std::move(count.error()));
  // Only a given `since` can fail here, as the default never lies after Until. Equal ends pass and
  // yield step 1 with no buckets.
  if (window.Until < window.Since) {
    return std::unexpected(makeError("until: " + clockText(window.Until) + " is before since " +
                                     clockText(window.Since)));
  }
  // A default window of 86400 seconds and 1000 points needs at least 87 seconds a bucket, so the
  // step is 120.
  window.Step = summaryStep(window.Since, window.Until, *count);
  return window;
}

SummaryJsonWriter startSummaryJson(std::int64_t step) {
  SummaryJsonWriter writer;
  writer.Json = "{\"step\":";
  json::appendJsonInt64(writer.Json, step);
  writer.Json += ",\"buckets\":[";
  return writer;
}

Status appendSummaryJson(SummaryJsonWriter& writer, const SummaryBucket& bucket) {
  std::string& out = writer.Json;
  if (!writer.Empty)
    out += ',';
  writer.Empty = false;
  out += "{\"time\":";
  json::appendJsonString(out, clockText(bucket.Start));
  out += ",\"count\":";
  json::appendJsonInt64(out, bucket.Count);
  const std::pair<std::string_view, const SummaryStats*> measures[] = {
      {"temp", &bucket.Temp}, {"humidity", &bucket.Humidity}, {"co2", &bucket.Co2}};
  for (const auto& [key, stats] : measures) {
    if (Status s = appendStats(out, key, *stats); !s)
      return std::unexpected(wrapError(std::move(s.error()), "couldn't marshal json"));
  }
  out += '}';
  return {};
}

std::string finishSummaryJson(SummaryJsonWriter& writer) {
  writer.Json += "]}";
  // The move empties the writer's text, so a new list needs a new writer from startSummaryJson.
  return std::move(writer.Json);
}

}  // namespace ambrel
