/*
 * Checks the air change rate that is fitted to falling CO2, by building courses with a known rate,
 * adding noise and asking for the rate back. Courses come from add and decay, and go either as a
 * whole to ventilationOf, which judges the present state, or one reading at a time into an
 * AiringTally, which lists the airings of a longer stretch. The generators have fixed seeds, and
 * the tolerances are set for that noise. The remaining tests cover the time to a target, the JSON
 * and the target parameter.
 */
#include "exposure/Ventilation.h"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "exposure/Exposure.h"

namespace ambrel {
namespace {

constexpr ClockSeconds kStart = 63900000000;  // a stored clock time, on a whole hour

// Readings every 30 s for `minutes` from `from` of `course(hours since from)`, with uniform
// noise of ± `noise` ppm.
void add(std::vector<Co2Point>& points, ClockSeconds from, int minutes,
         const std::function<double(double)>& course, double noise, std::mt19937& random) {
  std::uniform_real_distribution<double> jitter(-noise, noise);
  // Two readings a minute, the last one 30 seconds before the end, so a following stretch can
  // begin at the end without a doubled time.
  for (int i = 0; i < minutes * 2; ++i) {
    const double hours = i * 30 / 3600.0;
    points.push_back(
        {from + i * 30, static_cast<float>(std::round(course(hours) + jitter(random)))});
  }
}

// An exponential fall toward 420 ppm, the same outdoor level the tests pass to ventilationOf. At
// rate 2, 1500 ppm is down to 420 + 1080 / e, about 817, after half an hour.
std::function<double(double)> decay(double from, double rate) {
  return [from, rate](double hours) { return 420 + (from - 420) * std::exp(-rate * hours); };
}

// Occupied for 20 minutes at 1,500 ppm, then the window open.
TEST(VentilationTest, TheRateOfANoisyDecayWithinFivePercent) {
  for (double rate : {0.5, 2.0, 6.0}) {
    for (unsigned seed = 1; seed <= 5; ++seed) {
      std::mt19937 random(seed);
      std::vector<Co2Point> points;
      add(
          points, kStart, 20, [](double) { return 1500; }, 10, random);
      // Slow rates get more time, so that the fall stands out from the noise: about 425 ppm in 60
      // minutes at rate 0.5, about 755 in 12 minutes at rate 6.
      const int minutes = rate < 1 ? 60 : rate < 3 ? 30 : 12;
      add(points, kStart + 1200, minutes, decay(1500, rate), 10, random);
      const VentilationState state = ventilationOf(points, 420, 800);
      ASSERT_TRUE(state.Falling) << rate << " seed " << seed;
      EXPECT_NEAR(state.Fit.AirChangesPerHour, rate, 0.05 * rate) << rate << " seed " << seed;
      EXPECT_GE(state.Fit.Quality, 0.95);
      EXPECT_NEAR(static_cast<double>(state.Since - kStart), 1200, 150) << rate;
      // The minutes from the curve now to 800 ppm at the true rate.
      const double now = decay(1500, rate)((minutes * 60 - 30) / 3600.0);
      // Solves the decay for the time to 800 ppm, which is 380 above outdoor air. At rate 0.5 the
      // curve ends near 1078 ppm, giving about 66 minutes; at rate 6 it is already below 800,
      // giving 0.
      const double want = now <= 800 ? 0 : std::log((now - 420) / 380) / rate * 60;
      ASSERT_TRUE(state.Minutes);
      EXPECT_NEAR(*state.Minutes, want, 0.1 * want + 0.5) << rate;
    }
  }
}

TEST(VentilationTest, NoAnswerForACourseThatIsNoDecay) {
  // One generator serves all the cases, so adding or moving a case changes the noise of those
  // after it.
  std::mt19937 random(7);
  struct Case {
    const char* Name;
    std::function<double(double)> Course;
    int Minutes;
  };
  const Case cases[] = {
      {"steady", [](double) { return 1200; }, 40},
      {"rising", [](double h) { return 600 + 800 * h; }, 40},
      {"falling for 4 minutes", decay(1500, 4), 4},
      {"toward a level far above outdoor air",
       [](double h) { return 1100 + 600 * std::exp(-6 * h); }, 40},
      {"down and up again", [](double h) { return 1200 - 300 * std::sin(h * 6.28); }, 50},
      {"a step down", [](double h) { return h < 0.1 ? 1500 : 1000; }, 40},
  };
  for (const Case& c : cases) {
    std::vector<Co2Point> points;
    add(points, kStart, c.Minutes, c.Course, 10, random);
    const VentilationState state = ventilationOf(points, 420, 800);
    EXPECT_FALSE(state.Falling) << c.Name << ": ach " << state.Fit.AirChangesPerHour << " quality "
                                << state.Fit.Quality;
  }
}

TEST(VentilationTest, MinutesToTheTarget) {
  // 1180 is 760 above outdoor air and 800 is 380 above, so the excess must halve: ln 2 / 3 hours,
  // about 13.9 minutes.
  EXPECT_NEAR(*minutesToTarget(1180, 800, 420, 3), std::log(2.0) / 3 * 60, 1e-9);
  EXPECT_EQ(*minutesToTarget(790, 800, 420, 3), 0);
  // No value, as a decay only approaches the outdoor level and at rate 0 nothing falls.
  EXPECT_FALSE(minutesToTarget(1180, 420, 420, 3));
  EXPECT_FALSE(minutesToTarget(1180, 800, 420, 0));
}

TEST(VentilationTest, Json) {
  VentilationState state{.Falling = true,
                         .Since = kStart,
                         .Co2 = 1012,
                         .Fit = {.AirChangesPerHour = 3.14159, .Quality = 0.99712, .Start = 1500},
                         .Target = 800,
                         .Minutes = 12.04};
  // The rate and the minutes are rounded to one decimal and the quality to three, so 12.04 is
  // written as 12.
  EXPECT_EQ(ventilationJson(state, 420, [](ClockSeconds) { return 3600; }),
            "{\"falling\":true,\"since\":\"" + clockTextWithOffset(kStart, 3600) +
                "\",\"co2\":1012,\"outdoor\":420,\"ach\":3.1,\"quality\":0.997,\"target\":800,"
                "\"minutes\":12}");
}

TEST(VentilationTest, TargetParameter) {
  EXPECT_EQ(*readVentilationTarget(""), 800);
  EXPECT_EQ(*readVentilationTarget("1000"), 1000);
  // 0 and 100001 lie just outside the accepted range.
  for (const char* bad : {"0", "abc", "800.5", "-1", "100001"}) {
    auto got = readVentilationTarget(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Message,
              "target: \"" + std::string(bad) + "\" is not a whole number of ppm from 1 to 100000");
  }
}

// A day of a room: the CO2 climbs while people are in, two airings (at 4 and at 1.5 air
// changes per hour), a dip of 150 ppm that is no airing, and a pause in the readings.
TEST(VentilationTest, AiringsInAStreamOfReadings) {
  std::mt19937 random(3);
  std::vector<Co2Point> points;
  ClockSeconds t = kStart;
  // Moves `t` on after adding, so the stretches join without a gap, while each course counts its
  // hours from its own start.
  auto stretch = [&](int minutes, const std::function<double(double)>& course) {
    add(points, t, minutes, course, 8, random);
    t += minutes * 60;
  };
  stretch(120, [](double h) { return 600 + 450 * h; });  // to 1,500
  stretch(25, decay(1500, 4));                           // to about 560
  stretch(120, [](double h) { return 560 + 500 * h; });  // to 1,560
  stretch(10, [](double h) { return 1560 - 900 * h; });  // down 150: no airing
  stretch(30, [](double h) { return 1410 + 400 * h; });  // to 1,610
  stretch(40, decay(1610, 1.5));
  AiringTally tally;
  for (const Co2Point& p : points)
    addAiringReading(tally, p.Time, p.Co2);
  // The readings stop while the second airing is still falling, so it has to be reported without a
  // rise to end it.
  const auto airings = finishAirings(tally);
  ASSERT_EQ(airings.size(), 2u);
  EXPECT_NEAR(static_cast<double>(airings[0].Start - kStart), 120 * 60, 120);
  EXPECT_NEAR(airings[0].Fit.AirChangesPerHour, 4, 0.2);
  // The stretches before it last 120 + 25 + 120 + 10 + 30 = 305 minutes. The start may be off by
  // four readings, the rates by 5 percent.
  EXPECT_NEAR(static_cast<double>(airings[1].Start - kStart), 305 * 60, 120);
  EXPECT_NEAR(airings[1].Fit.AirChangesPerHour, 1.5, 0.075);
}

}  // namespace
}  // namespace ambrel
