/*
 * Plays scripted courses of readings against alert rules and compares the changes of state they
 * produce. The first test stores readings step by step, judges after each step and carries the
 * state forward, which brings in clock movement, late readings and silence. The second hands
 * several readings over at once and feeds each change back as the next state. Both build that
 * state from the change just returned, so they also check that a change holds enough to go on
 * from.
 */
#include "alerts/Judge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace ambrel {
namespace {

constexpr ClockSeconds kStart = 63'900'000'000;

// One step of a course: a reading stored at `At` (its own time `Age` seconds earlier), or,
// without a value, only a judgement at `At` (the clock moving on while nothing is stored).
struct Step {
  ClockSeconds At = 0;
  std::optional<double> Value;
  // A negative age puts the reading's own time ahead of the clock, as -900 does at step 30 for a
  // time of 930.
  ClockSeconds Age = 0;
};

// Steps of readings with `value` every `every` seconds from `from` to `to`.
std::vector<Step> series(ClockSeconds from, ClockSeconds to, ClockSeconds every, double value) {
  // Both ends are included: 0 to 600 every 60 gives 11 readings, and equal ends give exactly one.
  // `every` must be above 0, or the loop does not end.
  std::vector<Step> steps;
  for (ClockSeconds t = from; t <= to; t += every)
    steps.push_back({t, value});
  return steps;
}

// Joins courses as written, without sorting; the clock of runCourse follows this order, so `At`
// should rise from left to right.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Runs the course, judging at each step, and writes each change
// as "firing SINCE AT VALUE" or "resolved SINCE AT VALUE", times relative to the start.
std::string runCourse(const AlertRule& rule, const std::vector<Step>& steps) {
  std::vector<AlertReading> stored;
  AlertState state;
  std::string changes;
  for (const Step& step : steps) {
    if (step.Value) {
      AlertReading reading{.Time = kStart + step.At - step.Age};
      // The value goes into all three measures, so a course works with a rule on whichever of
      // them.
      reading.Co2 = reading.Temp = reading.Humidity = *step.Value;
      stored.push_back(reading);
      // A back-filled reading arrives after newer ones, so the list is put back in order of time;
      // readings of equal time keep their order of arrival.
      std::stable_sort(stored.begin(), stored.end(),
                       [](const auto& a, const auto& b) { return a.Time < b.Time; });
    }
    const ClockSeconds now = kStart + step.At;
    std::optional<AlertChange> change;
    if (rule.Measure == AlertMeasure::Silent) {
      std::optional<ClockSeconds> newest;
      // The list ascends by time, so the last match is the newest. Readings further ahead of the
      // clock than the allowance are passed over, and with none stored `newest` stays unset.
      for (const AlertReading& reading : stored) {
        if (reading.Time <= now + kAlertPresentSeconds)
          newest = reading.Time;
      }
      change = judgeSilentRule(rule, state, newest, now);
    } else {
      // Only the old end is cut off here. Readings ahead of the clock stay in the window, so
      // leaving them out is up to judgeMeasureRule.
      std::vector<AlertReading> window;
      for (const AlertReading& reading : stored) {
        if (reading.Time >= alertWindowStart(rule, now))
          window.push_back(reading);
      }
      change = judgeMeasureRule(rule, state, window, now);
    }
    if (!change)
      continue;
    // The state moves on only with a change; `Judged` then marks the reading that caused it, so
    // the next judgement can start after it.
    state = {.Firing = change->Firing, .Since = change->Since, .Judged = change->Reading};
    if (!changes.empty())
      changes += "; ";
    // `Since` may be negative, as for a first reading that is 298 seconds old when stored.
    // std::to_string writes six decimals, hence 1200.000000 in the expected texts.
    changes += (change->Firing ? "firing " : "resolved ") + std::to_string(change->Since - kStart) +
               " " + std::to_string(step.At) + " " + std::to_string(change->Value);
  }
  return changes;
}

TEST(AlertJudgeTest, ScriptedCoursesGiveTheirChanges) {
  // The cases sit close to the limits. For 10m, readings from 0 to 600 fire but those up to 540 do
  // not; 1001 keeps `co2 > 1000` firing and 1000 resolves it; with `clear 900`, 950 changes
  // nothing and 900 resolves. Under `silent 5m` with the last reading at 600, step 900 is exactly
  // 300 seconds on and stays quiet, while 901 fires with the value 301. Gaps of 300 seconds keep a
  // duration going, and one of 1300 starts it anew.
  static const struct {
    const char* Label;
    const char* Rule;
    std::vector<Step> Course;
    const char* Changes;
  } kCases[] = {
      {"duration met, then back at the line", "co2 > 1000 for 10m",
       series(0, 600, 60, 1200) + series(660, 660, 60, 1001) + series(720, 780, 60, 1000),
       "firing 0 600 1200.000000; resolved 0 720 1000.000000"},
      {"one reading short of the duration", "co2 > 1000 for 10m", series(0, 540, 60, 1200), ""},
      {"duration broken by one reading", "co2 > 1000 for 10m",
       series(0, 240, 60, 1200) + series(300, 300, 60, 990) + series(360, 960, 60, 1200),
       "firing 360 960 1200.000000"},
      {"at once without a duration", "co2 > 1000",
       series(0, 60, 60, 800) + series(120, 120, 60, 1000.5), "firing 120 120 1000.500000"},
      {"hysteresis: between clear and threshold stays firing", "co2 > 1000 for 2m clear 900",
       series(0, 120, 30, 1100) + series(150, 300, 30, 950) + series(330, 330, 30, 1200) +
           series(360, 360, 30, 900) + series(390, 420, 30, 950),
       "firing 0 120 1100.000000; resolved 0 360 900.000000"},
      {"hovering at the line with a clear value fires once", "co2 > 1000 clear 900",
       series(0, 0, 30, 1001) + series(30, 30, 30, 999) + series(60, 60, 30, 1001) +
           series(90, 90, 30, 999) + series(120, 120, 30, 1001),
       "firing 0 0 1001.000000"},
      {"hovering at the line never lasts a duration", "co2 > 1000 for 1m",
       series(0, 0, 30, 1001) + series(30, 30, 30, 999) + series(60, 60, 30, 1001) +
           series(90, 90, 30, 999) + series(120, 120, 30, 1001),
       ""},
      {"below: cold for half an hour", "temp < 16 for 30m clear 17",
       series(0, 1800, 60, 15.5) + series(1860, 1860, 60, 16.5) + series(1920, 1920, 60, 17),
       "firing 0 1800 15.500000; resolved 0 1920 17.000000"},
      {"back-filled readings beyond the line fire nothing",
       "humidity > 70",
       {{100, 80, 3600}, {200, 85, 301}, {300, 90, 7200}},
       ""},
      {"a back-filled clear reading resolves nothing",
       "co2 > 1000",
       {{0, 1200}, {60, 800, 400}, {120, 1300}, {180, 700}},
       "firing 0 0 1200.000000; resolved 0 180 700.000000"},
      {"a reading ahead of the clock is left out",
       "co2 > 1000",
       {{0, 800}, {30, 1500, -900}, {60, 800}},
       ""},
      {"a reading just within the present counts",
       "co2 > 1000",
       {{0, 1500, 298}},
       "firing -298 0 1500.000000"},
      {"a gap in the readings breaks the duration",
       "co2 > 1000 for 10m",
       {{0, 1200}, {1300, 1200}, {1600, 1200}, {1900, 1200}},
       "firing 1300 1900 1200.000000"},
      {"silent: the script stops, then comes back", "silent 5m",
       series(0, 600, 30, 1) + std::vector<Step>{{700}, {900}, {901}, {902}, {1000, 1}, {1010}},
       "firing 600 901 301.000000; resolved 600 1000 0.000000"},
      {"silent: the database stops, nothing is stored for an hour", "silent 5m",
       series(0, 60, 30, 1) + std::vector<Step>{{300}, {361}, {1800}, {3600}},
       "firing 60 361 301.000000"},
      {"silent: a back-filled reading does not end the silence", "silent 5m",
       series(0, 0, 30, 1) + std::vector<Step>{{400}, {800, 1, 400}, {900, 1}},
       "firing 0 400 400.000000; resolved 0 900 0.000000"},
      {"silent: fires again after a second silence", "silent 1m",
       series(0, 0, 30, 1) + std::vector<Step>{{61}, {90, 1}, {151}, {200}},
       "firing 0 61 61.000000; resolved 0 90 0.000000; firing 90 151 61.000000"},
      {"silent: nothing stored at all is no silence", "silent 1m", std::vector<Step>{{0}, {3600}},
       ""},
  };
  for (const auto& c : kCases) {
    auto rules = parseAlertRules(c.Rule);
    // Checked before front() is used; a rule that does not parse ends the test here, while a wrong
    // course below lets the other cases run.
    ASSERT_TRUE(rules && rules->size() == 1) << c.Rule;
    EXPECT_EQ(runCourse(rules->front(), c.Course), c.Changes) << c.Label << " (" << c.Rule << ")";
  }
}

TEST(AlertJudgeTest, ReadingsJudgedTogetherGiveTheirChangesOneAfterTheOther) {
  auto rules = parseAlertRules("co2 > 1000");
  ASSERT_TRUE(rules);
  const AlertRule& rule = rules->front();
  // The readings are 50 to 90 seconds old at this time, recent enough to count as present.
  const ClockSeconds now = kStart + 100;
  std::vector<AlertReading> readings;
  for (auto [t, co2] : {std::pair{10, 800}, {20, 1200}, {30, 1300}, {40, 700}, {50, 900}}) {
    AlertReading reading{.Time = kStart + t};
    reading.Co2 = co2;
    readings.push_back(reading);
  }
  // One call returns one change, the earliest: the reading at 20 with 1200, although 1300 follows
  // and the line is crossed back at 40.
  auto fired = judgeMeasureRule(rule, {}, readings, now);
  ASSERT_TRUE(fired);
  EXPECT_TRUE(fired->Firing);
  EXPECT_EQ(fired->Reading - kStart, 20);
  EXPECT_EQ(fired->Value, 1200);
  // With `Judged` at 20, the next call goes on from 30: 1300 keeps the alert firing and 700 at 40
  // resolves it. `Since` still names the start of the alert, not its end.
  AlertState firing{.Firing = true, .Since = fired->Since, .Judged = fired->Reading};
  auto resolved = judgeMeasureRule(rule, firing, readings, now);
  ASSERT_TRUE(resolved);
  EXPECT_FALSE(resolved->Firing);
  EXPECT_EQ(resolved->Reading - kStart, 40);
  EXPECT_EQ(resolved->Since, fired->Since);
  // Only the reading at 50 is left after 40, and its 900 is below the line. A judgement that
  // ignored `Judged` would report the change at 20 again.
  AlertState quiet{.Firing = false, .Since = fired->Since, .Judged = resolved->Reading};
  EXPECT_FALSE(judgeMeasureRule(rule, quiet, readings, now));
}

}  // namespace
}  // namespace ambrel
