#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/Error.h"
#include "exposure/Exposure.h"
#include "model/Summary.h"

// How fast a room airs out: the decay of CO2 toward outdoor air after a window is opened,
// C(t) = C_out + (C0 - C_out)·e^(-λt), fitted to the readings of a fall. λ is the air change
// rate. Times are seconds of the stored clock.
namespace ambrel {

inline constexpr double kDefaultOutdoorCo2 = 420;
inline constexpr double kDefaultVentilationTarget = 800;
// A fall counts once it has lasted this long.
inline constexpr std::int64_t kMinFallSeconds = 300;
// How far readings may rise against a fall, and fall against a rise, before the course turns:
// sensor noise.
inline constexpr double kFallTolerance = 25;
// A past fall of more than this counts as an airing.
inline constexpr double kAiringDrop = 200;
// A fit whose share of the explained variance (in ppm) is below this is no answer.
inline constexpr double kMinFitQuality = 0.95;

struct Co2Point {
  ClockSeconds Time = 0;
  float Co2 = 0;
};

struct DecayFit {
  double AirChangesPerHour = 0;  // λ per hour
  double Quality = 0;            // R² of the fitted curve against the readings, in ppm
  double Start = 0;              // the fitted C0 at the first reading
};

// Fits the decay to `points` (in order of time, at least 5 minutes and 6 readings, all above
// `outdoor`); none when they do not fall toward `outdoor` as a decay does (the quality is
// below 0.95 or λ is not positive).
[[nodiscard]] std::optional<DecayFit> fitDecay(std::span<const Co2Point> points, double outdoor);

// Where the fall that the newest of `points` ends began: the index of its first reading; none
// when the CO2 is not falling or has fallen for less than 5 minutes.
[[nodiscard]] std::optional<std::size_t> currentFallStart(std::span<const Co2Point> points);

// The minutes until the decay from `now` ppm reaches `target`; 0 at or below it, none when
// the target is at or below outdoor air.
[[nodiscard]] std::optional<double> minutesToTarget(double now, double target, double outdoor,
                                                    double airChangesPerHour);

// The answer of GET /data/ventilation; Falling false: nothing else holds.
struct VentilationState {
  bool Falling = false;
  ClockSeconds Since = 0;  // the first reading of the fall
  float Co2 = 0;           // the newest reading
  DecayFit Fit;
  double Target = kDefaultVentilationTarget;
  std::optional<double> Minutes;
};

// The state of the readings of `points` (in order of time) against `target` ppm.
[[nodiscard]] VentilationState ventilationOf(std::span<const Co2Point> points, double outdoor,
                                             double target);

// Reads `target` of GET /data/ventilation (empty: 800): a whole number of ppm from 1 to
// 100000; fails with the one-line text of the 400 reply.
[[nodiscard]] Result<double> readVentilationTarget(std::string_view target);

// {"falling":false}, or {"falling":true,"since":"…+01:00","co2":C,"outdoor":420,"ach":3.1,
// "quality":0.99,"target":800,"minutes":12.3} (minutes null when the target is at or below
// outdoor air); ach and minutes to one decimal, quality to three.
[[nodiscard]] std::string ventilationJson(
    const VentilationState& state, double outdoor,
    const std::function<std::int32_t(ClockSeconds)>& offsetAt);

// The airings in a stream of readings handed in by time: falls of more than 200 ppm lasting at
// least 5 minutes whose course fits a decay.
struct AiringTally {
  double Outdoor = kDefaultOutdoorCo2;
  std::int64_t MaxGap = 300;   // a longer pause between readings ends a fall
  std::vector<Co2Point> Fall;  // the readings since the last peak
  std::size_t Lowest = 0;      // index in Fall of its lowest reading
  struct Airing {
    ClockSeconds Start = 0;
    DecayFit Fit;
  };
  std::vector<Airing> Airings;
};

void addAiringReading(AiringTally& tally, ClockSeconds time, float co2);

// Per period, the median air change rate of the airings that began in it; none without one.
[[nodiscard]] std::vector<std::optional<double>> typicalAirChanges(
    ExposureBy by, const std::vector<ExposurePeriod>& periods,
    const std::vector<AiringTally::Airing>& airings);

// Closes the fall in progress; returns the airings found, oldest first.
[[nodiscard]] std::vector<AiringTally::Airing> finishAirings(AiringTally& tally);

}  // namespace ambrel
