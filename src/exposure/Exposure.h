#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Error.h"
#include "base/Instant.h"
#include "model/Summary.h"

// How long the CO2 stayed above given thresholds, period by period. Times are seconds of the
// stored clock (ClockSeconds), which shows the service's local zone: a day is the stored
// clock's midnight to midnight, so a day that loses an hour to a clock change has that hour
// without readings and counts 23 hours. The repeated hour in autumn cannot be told apart in
// the stored text; its readings interleave and count as one hour.
namespace ambrel {

enum class ExposureBy { Hour, Day, Week };

inline constexpr std::size_t kMaxExposureThresholds = 8;
inline constexpr std::int64_t kMaxExposurePeriods = 10000;
inline constexpr std::int64_t kMaxExposurePpm = 100000;
// The usual spacing of readings when the window holds fewer than two: the sampler's pause.
inline constexpr std::int64_t kDefaultReadingSpacing = 30;

struct ExposureQuery {
  ClockSeconds Since = 0;  // readings from Since up to but not including Until
  ClockSeconds Until = 0;
  ExposureBy By = ExposureBy::Day;
  std::vector<std::int64_t> Above;  // thresholds in ppm, increasing
};

// Reads the query values of GET /data/exposure: `since` and `until` as GET /data/summary reads
// them, `by` hour, day or week (empty: day), `above` 1 to 8 increasing whole numbers of ppm
// separated by commas (empty: 800,1000,1400). Fails with the one-line text of the 400 reply,
// naming the parameter; also when the window holds more than 10,000 periods.
[[nodiscard]] Result<ExposureQuery> readExposureQuery(std::string_view since,
                                                      std::string_view until,
                                                      std::string_view above, std::string_view by,
                                                      const Instant& now);

// The first second of the period that holds `time`; weeks begin on Monday.
[[nodiscard]] ClockSeconds exposurePeriodStart(ExposureBy by, ClockSeconds time);

// The figures of one period. Each reading stands for the seconds until the next reading, at
// most twice the usual spacing (the median of the positive differences between successive
// readings), the last one for the usual spacing; those seconds are counted in the periods they
// fall in, within the window. A reading equal to a threshold is not above it.
struct ExposurePeriod {
  ClockSeconds Start = 0;
  std::int64_t Readings = 0;  // readings whose time lies in the period
  std::int64_t Covered = 0;   // seconds accounted for by readings
  std::vector<std::int64_t> SecondsAbove;
  std::vector<double> PpmHoursAbove;  // the area above each threshold, ppm × hours
  float Min = 0, Mean = 0, Max = 0;   // of the readings in the period; 0 without any
};

// The running tally of readings handed in by time; internal but for its use below.
struct ExposureTally {
  struct SpanGroup {  // readings of one period that stand for the same number of seconds
    std::int64_t Count = 0;
    std::array<std::int64_t, kMaxExposureThresholds> Above{};
    std::array<double, kMaxExposureThresholds> Excess{};  // sum of ppm above each threshold
  };
  struct PeriodTally {
    std::int64_t Readings = 0;
    double Sum = 0;
    float Min = 0, Max = 0;
    std::int64_t Covered = 0;
    std::array<std::int64_t, kMaxExposureThresholds> SecondsAbove{};
    std::array<double, kMaxExposureThresholds> ExcessSeconds{};
    std::map<std::int64_t, SpanGroup> Spans;  // by the seconds to the next reading
  };
  // A reading whose seconds cross a period's or the window's end, placed once the usual
  // spacing is known. Span -1: the last reading, which has no next one.
  struct Crossing {
    ClockSeconds Time = 0;
    std::int64_t Span = 0;
    float Co2 = 0;
  };
  ExposureQuery Query;
  bool HasLast = false;
  ClockSeconds LastTime = 0;
  float LastCo2 = 0;
  std::map<std::int64_t, std::int64_t> Spacings;  // positive differences and their counts
  std::map<ClockSeconds, PeriodTally> Periods;
  std::vector<Crossing> Crossings;
};

[[nodiscard]] ExposureTally startExposure(ExposureQuery query);

// Hands in the next reading. Readings come in order of time; the newest before the window and
// the oldest after it may come too (first and last), so that the window's ends are exact.
void addExposureReading(ExposureTally& tally, ClockSeconds time, float co2);

// The periods that hold readings or covered seconds, oldest first.
[[nodiscard]] std::vector<ExposurePeriod> finishExposure(ExposureTally& tally);

// The usual spacing of the readings handed in so far.
[[nodiscard]] std::int64_t usualSpacing(const ExposureTally& tally);

// {"by":"day","above":[800,…],"periods":[{"start":"2026-12-19T00:00:00+01:00","readings":N,
// "covered":S,"seconds_above":[…],"ppm_hours_above":[…],"co2":[MIN,MEAN,MAX]},…],"ach":[…]};
// ppm-hours to two decimals, co2 null for a period without readings; `ach` holds per period
// its typical air change rate (to one decimal, null for none; missing entries are null).
// `offsetAt` gives the local zone's offset east of UTC at a clock time. Fails with "couldn't
// marshal json: ..." for a value that is not finite.
[[nodiscard]] Result<std::string> exposureJson(
    const ExposureQuery& query, const std::vector<ExposurePeriod>& periods,
    const std::vector<std::optional<double>>& ach,
    const std::function<std::int32_t(ClockSeconds)>& offsetAt);

// `value` rounded to `digits` decimals, without trailing zeros: 2.5, 3, 0.33.
[[nodiscard]] std::string decimalText(double value, int digits);

// "YYYY-MM-DDTHH:MM:SS+HH:MM" of `time` at `offsetSeconds`.
[[nodiscard]] std::string clockTextWithOffset(ClockSeconds time, std::int32_t offsetSeconds);

}  // namespace ambrel
