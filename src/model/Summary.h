#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/Error.h"
#include "base/Instant.h"

namespace ambrel {

// Times of the summary are seconds of the stored clock: the date and clock time that a
// stored `time` shows (or that a bound shows in the zone it carries), counted from
// 0000-01-01 00:00:00 as the database's TO_SECONDS counts them. No zone is involved, so
// the bucket of a reading is a matter of its stored text alone.
using ClockSeconds = std::int64_t;

// The clock seconds of 0001-01-01 00:00:00: earlier bounds are taken as this one.
inline constexpr ClockSeconds kFirstClockSecond = 366 * 86400;

// The clock seconds that `instant` shows in the zone it carries, fraction cut off.
[[nodiscard]] ClockSeconds clockSecondsOf(const Instant& instant);

// "YYYY-MM-DD HH:MM:SS" of `seconds`, the form the store keeps and compares.
[[nodiscard]] std::string clockText(ClockSeconds seconds);

// The window of a summary: readings from `Since` up to but not including `Until`, cut into
// buckets that lie on whole multiples of `Step` (the first and last cut at the window's ends).
struct SummaryWindow {
  ClockSeconds Since = 0;
  ClockSeconds Until = 0;
  std::int64_t Step = 1;
};

inline constexpr std::int64_t kDefaultSummaryPoints = 1000;
inline constexpr std::int64_t kMinSummaryPoints = 10;
inline constexpr std::int64_t kMaxSummaryPoints = 10000;

// The step for at most `points` buckets over [since, until): the smallest that is enough of
// 1, 2, 3, 5, 10, 15, 20, 30 s, 1, 2, 3, 5, 10, 15, 20, 30 min, 1, 2, 3, 4, 6, 8, 12 h and
// whole days.
[[nodiscard]] std::int64_t summaryStep(ClockSeconds since, ClockSeconds until, std::int64_t points);

// How many buckets of `step` the window [since, until) touches.
[[nodiscard]] std::int64_t summaryBucketCount(ClockSeconds since, ClockSeconds until,
                                              std::int64_t step);

// Reads the query values of GET /data/summary: `since` and `until` as the listing reads its
// since (until empty: `now`; since empty: 24 hours before until, in until's zone), `points`
// (empty: 1000). Fails with the one-line text of the 400 reply, naming the parameter and the
// problem.
[[nodiscard]] Result<SummaryWindow> readSummaryWindow(std::string_view since,
                                                      std::string_view until,
                                                      std::string_view points, const Instant& now);

// The least, mean and greatest value of one measure in a bucket.
struct SummaryStats {
  float Min = 0;
  float Mean = 0;
  float Max = 0;
};

// One bucket that holds readings: the first second it covers and what it holds.
struct SummaryBucket {
  ClockSeconds Start = 0;
  std::int64_t Count = 0;
  SummaryStats Temp;
  SummaryStats Humidity;
  SummaryStats Co2;
};

// Writes {"step":S,"buckets":[{"time":…,"count":N,"temp":[MIN,MEAN,MAX],"humidity":[…],
// "co2":[…]},…]} one bucket at a time, compact, numbers in the listing's forms.
struct SummaryJsonWriter {
  std::string Json;
  bool Empty = true;
};

[[nodiscard]] SummaryJsonWriter startSummaryJson(std::int64_t step);

// Appends `bucket`; fails with "couldn't marshal json: json: unsupported value: NaN" (+Inf,
// -Inf) for a value that is not finite, and leaves `writer` unusable then.
[[nodiscard]] Status appendSummaryJson(SummaryJsonWriter& writer, const SummaryBucket& bucket);

// Closes the list and the object; returns the whole text.
[[nodiscard]] std::string finishSummaryJson(SummaryJsonWriter& writer);

}  // namespace ambrel
