/*
 * Estimates how fast a room airs out from falls in its CO2. For the current state, ventilationOf
 * finds the fall that the newest reading belongs to, fits a decay to it and derives the minutes to
 * a target, which ventilationJson writes. For past readings, addAiringReading gathers one fall at
 * a time in an AiringTally, and closeFall fits it once the course turns, pauses or grows too long.
 * finishAirings has to come last, since the fall in progress is judged only then;
 * typicalAirChanges takes its list. Both ways share fitDecay and endOfPeak, so they judge a course
 * by the same rules.
 */
#include "exposure/Ventilation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/Text.h"
#include "exposure/Exposure.h"
#include "json/Writer.h"

namespace ambrel {
namespace {

// Readings closer to outdoor air than this say little about the rate (the logarithm of the
// noise) and are left out of the fit.
constexpr double kMinExcess = 5;
constexpr std::size_t kMinFitPoints = 6;
// A longer pause between readings ends the current fall.
constexpr std::int64_t kMaxFallGap = 900;
// A fall longer than this many readings is judged as it stands and a new one begins.
constexpr std::size_t kMaxFallPoints = 5000;

// The latest reading of `points` up to `last` still within the tolerance of the first (the
// peak): where a plateau at the peak ends and the fall proper begins.
std::size_t endOfPeak(std::span<const Co2Point> points, std::size_t peak, std::size_t last) {
  // With readings 1200, 1190, 1180, 1100 the limit is 1175, so the fall begins at 1180. The peak
  // itself passes the test, so the result is never before it.
  std::size_t start = peak;
  for (std::size_t i = peak; i <= last; ++i) {
    if (points[i].Co2 >= points[peak].Co2 - kFallTolerance)
      start = i;
  }
  return start;
}

// Judges the collected fall, then empties it whether or not it counted. The size is tested first
// because the fall may be empty when finishAirings calls. Readings after the lowest are left out
// of the fit: they belong to the turn upward.
void closeFall(AiringTally& tally) {
  std::vector<Co2Point>& fall = tally.Fall;
  if (fall.size() >= kMinFitPoints && fall[0].Co2 - fall[tally.Lowest].Co2 > kAiringDrop) {
    const std::size_t start = endOfPeak(fall, 0, tally.Lowest);
    const std::span<const Co2Point> course(fall.data() + start, tally.Lowest - start + 1);
    // Measured from the end of the plateau, so a long stay at the peak does not make a short fall
    // count.
    if (course.back().Time - course.front().Time >= kMinFallSeconds) {
      if (auto fit = fitDecay(course, tally.Outdoor))
        tally.Airings.push_back({course.front().Time, *fit});
    }
  }
  fall.clear();
  tally.Lowest = 0;
}

}  // namespace

std::optional<DecayFit> fitDecay(std::span<const Co2Point> points, double outdoor) {
  // The size test also keeps front() and back() off an empty span.
  if (points.size() < kMinFitPoints || points.back().Time - points.front().Time < kMinFallSeconds)
    return std::nullopt;
  const ClockSeconds origin = points.front().Time;
  // Least squares on the logarithm of the excess over outdoor air, each reading weighted by
  // its excess squared, which makes it close to least squares on the ppm themselves.
  double weights = 0, meanT = 0, meanY = 0;
  std::size_t used = 0;
  for (const Co2Point& p : points) {
    const double excess = p.Co2 - outdoor;
    // This also keeps zero and negative values out of the logarithm.
    if (excess < kMinExcess)
      continue;
    // An excess of 400 ppm weighs 160,000, one of 20 only 400, so the noisy tail hardly bends the
    // line.
    const double w = excess * excess;
    const double t = static_cast<double>(p.Time - origin) / 3600;
    weights += w;
    meanT += w * t;
    meanY += w * std::log(excess);
    ++used;
  }
  // Counted again because the first test included readings now skipped; it also ensures that
  // weights is not zero in the divisions below.
  if (used < kMinFitPoints)
    return std::nullopt;
  meanT /= weights;
  meanY /= weights;
  double sxy = 0, sxx = 0;
  for (const Co2Point& p : points) {
    const double excess = p.Co2 - outdoor;
    if (excess < kMinExcess)
      continue;
    const double w = excess * excess;
    const double dt = static_cast<double>(p.Time - origin) / 3600 - meanT;
    sxy += w * dt * (std::log(excess) - meanY);
    sxx += w * dt * dt;
  }
  // Zero when the readings used share a single time, which gives no slope.
  if (sxx <= 0)
    return std::nullopt;
  const double slope = sxy / sxx;
  const double intercept = meanY - slope * meanT;
  // Written as a negation so that a NaN slope is refused too.
  if (!(slope < 0))
    return std::nullopt;
  double mean = 0;
  for (const Co2Point& p : points)
    mean += p.Co2;
  mean /= static_cast<double>(points.size());
  double residual = 0, total = 0;
  for (const Co2Point& p : points) {
    const double t = static_cast<double>(p.Time - origin) / 3600;
    // The curve is judged in ppm and against all points, including those near outdoor air that the
    // fit skipped.
    const double fitted = outdoor + std::exp(intercept + slope * t);
    residual += (p.Co2 - fitted) * (p.Co2 - fitted);
    total += (p.Co2 - mean) * (p.Co2 - mean);
  }
  if (total <= 0)
    return std::nullopt;
  const double quality = 1 - residual / total;
  if (!(quality >= kMinFitQuality))
    return std::nullopt;
  return DecayFit{
      .AirChangesPerHour = -slope, .Quality = quality, .Start = outdoor + std::exp(intercept)};
}

std::optional<std::size_t> currentFallStart(std::span<const Co2Point> points) {
  if (points.size() < 2)
    return std::nullopt;
  const std::size_t last = points.size() - 1;
  std::size_t peak = last;
  float lowest = points[last].Co2;
  // Walks back from the newest reading, moving the peak to each higher one, and stops where the
  // CO2 was still climbing. For 900, 1200, 1190, 1000, 800 the peak becomes 1200; 900 is below
  // 1175 and ends the walk, and endOfPeak then starts the fall at 1190.
  for (std::size_t j = last; j-- > 0;) {
    if (points[j + 1].Time - points[j].Time > kMaxFallGap)
      break;
    if (points[j].Co2 > points[peak].Co2)
      peak = j;
    else if (points[j].Co2 < points[peak].Co2 - kFallTolerance)
      break;
  }
  const std::size_t start = endOfPeak(points, peak, last);
  for (std::size_t i = start; i <= last; ++i)
    lowest = std::min(lowest, points[i].Co2);
  const bool fell = points[peak].Co2 - points[last].Co2 >= kFallTolerance;
  // A newest reading more than the tolerance above the lowest means the fall is already over.
  const bool stillFalling = points[last].Co2 <= lowest + kFallTolerance;
  if (!fell || !stillFalling || points[last].Time - points[start].Time < kMinFallSeconds)
    return std::nullopt;
  return start;
}

std::optional<double> minutesToTarget(double now, double target, double outdoor,
                                      double airChangesPerHour) {
  // The decay approaches outdoor air without reaching it. This comes before the test of now, so
  // such a target gives none even when now is below it.
  if (target <= outdoor || airChangesPerHour <= 0)
    return std::nullopt;
  if (now <= target)
    return 0.0;
  // The decay solved for time. From 1180 to 800 ppm with 420 outdoors, the excess halves from 760
  // to 380; at 2 changes per hour that takes ln 2 / 2 hours, about 20.8 minutes.
  return std::log((now - outdoor) / (target - outdoor)) / airChangesPerHour * 60;
}

VentilationState ventilationOf(std::span<const Co2Point> points, double outdoor, double target) {
  VentilationState state;
  state.Target = target;
  const auto start = currentFallStart(points);
  if (!start)
    return state;
  const std::span<const Co2Point> course = points.subspan(*start);
  const auto fit = fitDecay(course, outdoor);
  if (!fit)
    return state;
  state.Falling = true;
  state.Since = course.front().Time;
  state.Co2 = course.back().Co2;
  state.Fit = *fit;
  // From the fitted curve's value now, which the noise of one reading does not move.
  const double hours = static_cast<double>(course.back().Time - course.front().Time) / 3600;
  const double now = outdoor + (fit->Start - outdoor) * std::exp(-fit->AirChangesPerHour * hours);
  state.Minutes = minutesToTarget(now, target, outdoor, fit->AirChangesPerHour);
  return state;
}

Result<double> readVentilationTarget(std::string_view target) {
  if (target.empty())
    return kDefaultVentilationTarget;
  const auto ppm = parseWholeNumber(target, 1, kMaxExposurePpm);
  if (!ppm) {
    std::string quotedTarget;
    json::appendJsonString(quotedTarget, target);
    return std::unexpected(makeError("target: " + quotedTarget +
                                     " is not a whole number of ppm from 1 to " +
                                     std::to_string(kMaxExposurePpm)));
  }
  return static_cast<double>(*ppm);
}

std::string ventilationJson(const VentilationState& state, double outdoor,
                            const std::function<std::int32_t(ClockSeconds)>& offsetAt) {
  if (!state.Falling)
    return "{\"falling\":false}";
  std::string out = "{\"falling\":true,\"since\":";
  json::appendJsonString(out, clockTextWithOffset(state.Since, offsetAt(state.Since)));
  out += ",\"co2\":";
  if (!json::appendJsonFloat32(out, state.Co2))
    out += "null";
  out += ",\"outdoor\":" + decimalText(outdoor, 1);
  out += ",\"ach\":" + decimalText(state.Fit.AirChangesPerHour, 1);
  out += ",\"quality\":" + decimalText(state.Fit.Quality, 3);
  out += ",\"target\":" + decimalText(state.Target, 1);
  out += ",\"minutes\":" + (state.Minutes ? decimalText(*state.Minutes, 1) : std::string("null"));
  out += '}';
  return out;
}

void addAiringReading(AiringTally& tally, ClockSeconds time, float co2) {
  std::vector<Co2Point>& fall = tally.Fall;
  if (!fall.empty() && (time - fall.back().Time > tally.MaxGap || fall.size() >= kMaxFallPoints))
    closeFall(tally);
  if (fall.empty()) {
    fall.push_back({time, co2});
    tally.Lowest = 0;
    return;
  }
  // A higher peak before the course has fallen: the fall starts again from it.
  if (co2 > fall[0].Co2 && fall[tally.Lowest].Co2 > fall[0].Co2 - kFallTolerance) {
    // After 1000 and 990, a reading of 1010 replaces both, as 990 is still within the tolerance of
    // the old peak.
    fall.assign(1, {time, co2});
    tally.Lowest = 0;
    return;
  }
  fall.push_back({time, co2});
  // Strictly lower, so among equal lowest readings the first ends the fitted course.
  if (co2 < fall[tally.Lowest].Co2)
    tally.Lowest = fall.size() - 1;
  // After a low of 700, a reading of 726 ends the fall and becomes the first of the next;
  // closeFall has already reset Lowest to match.
  if (co2 > fall[tally.Lowest].Co2 + kFallTolerance) {
    closeFall(tally);
    fall.push_back({time, co2});
  }
}

std::vector<std::optional<double>> typicalAirChanges(
    ExposureBy by, const std::vector<ExposurePeriod>& periods,
    const std::vector<AiringTally::Airing>& airings) {
  std::vector<std::optional<double>> typical;
  // One cursor runs through the airings across all periods, so both lists must be oldest first.
  // Airings of a period that is not listed are passed over.
  std::size_t next = 0;
  for (const ExposurePeriod& period : periods) {
    std::vector<double> rates;
    while (next < airings.size() && exposurePeriodStart(by, airings[next].Start) < period.Start)
      ++next;
    while (next < airings.size() && exposurePeriodStart(by, airings[next].Start) == period.Start)
      rates.push_back(airings[next++].Fit.AirChangesPerHour);
    if (rates.empty()) {
      typical.emplace_back();
      continue;
    }
    std::sort(rates.begin(), rates.end());
    const std::size_t half = rates.size() / 2;
    // The median: 1, 2, 4 gives 2, and 1, 2, 4, 5 gives 3.
    typical.push_back(rates.size() % 2 == 1 ? rates[half] : (rates[half - 1] + rates[half]) / 2);
  }
  return typical;
}

std::vector<AiringTally::Airing> finishAirings(AiringTally& tally) {
  closeFall(tally);
  // Moves the list out of the tally, so call this once, after the last reading.
  return std::move(tally.Airings);
}

}  // namespace ambrel
