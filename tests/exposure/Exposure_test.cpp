/*
 * Checks the exposure figures per hour, day or week in two ways: against small courses of readings
 * worked out by hand, and against countedBySecond, a slow count of single seconds that shares only
 * exposurePeriodStart with the tally. A course passes through exposureOf, which starts a tally,
 * adds the readings in time order and finishes it, and expectSame then compares the periods field
 * by field. Times are seconds of the wall clock, so the Z in the texts only completes the format.
 * The last tests cover where periods start, the reading of request parameters and the JSON text.
 */
#include "exposure/Exposure.h"

#include <algorithm>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "base/Rfc3339.h"

namespace ambrel {
namespace {

// A text that does not parse marks the test as failed but lets it run on with time 0, so a typing
// error in a case shows up with its text.
ClockSeconds at(std::string_view text) {
  auto parsed = parseRfc3339(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? clockSecondsOf(*parsed) : 0;
}

struct Reading {
  ClockSeconds Time;
  float Co2;
};

// The window is half open: Since belongs to it, Until does not. The order of `above` fixes the
// order of SecondsAbove and PpmHoursAbove in the results.
ExposureQuery query(std::string_view since, std::string_view until, ExposureBy by,
                    std::vector<std::int64_t> above) {
  return ExposureQuery{.Since = at(since), .Until = at(until), .By = by, .Above = std::move(above)};
}

// Uses a fresh tally for each call, so no case sees readings of another. The readings must already
// be in time order.
std::vector<ExposurePeriod> exposureOf(const ExposureQuery& q,
                                       const std::vector<Reading>& readings) {
  ExposureTally tally = startExposure(q);
  for (const Reading& r : readings)
    addExposureReading(tally, r.Time, r.Co2);
  return finishExposure(tally);
}

// Readings every `step` seconds from `from` (inclusive) to `to` (exclusive), of `co2`.
void every(std::vector<Reading>& readings, ClockSeconds from, ClockSeconds to, std::int64_t step,
           float co2) {
  // Leaving out `to` lets two stretches share a boundary without a doubled reading: up to 210 and
  // then from 210 gives one reading at 210.
  for (ClockSeconds t = from; t < to; t += step)
    readings.push_back({t, co2});
}

// The figures second by second, as a person would count them: each reading holds until the
// next one, at most twice the median spacing, the last one for the median spacing.
std::vector<ExposurePeriod> countedBySecond(const ExposureQuery& q,
                                            const std::vector<Reading>& readings) {
  // Readings at the same second give no span here; counting their zeros would pull the median
  // down.
  std::vector<std::int64_t> spans;
  for (std::size_t i = 1; i < readings.size(); ++i) {
    if (readings[i].Time > readings[i - 1].Time)
      spans.push_back(readings[i].Time - readings[i - 1].Time);
  }
  std::sort(spans.begin(), spans.end());
  // With an even number of spans this takes the lower middle one: of 28, 30, 32 and 600 it is
  // index 1, so 30. Fewer than two distinct times leave no span, and 30 seconds stands in.
  const std::int64_t spacing = spans.empty() ? 30 : spans[(spans.size() - 1) / 2];
  std::map<ClockSeconds, ExposurePeriod> periods;
  std::map<ClockSeconds, double> sums;
  // Makes a period the first time a second or a reading falls in it, so periods that nothing
  // touches are missing from the result. Sizing the vectors again on later calls changes nothing.
  auto periodAt = [&](ClockSeconds t) -> ExposurePeriod& {
    ExposurePeriod& p = periods[exposurePeriodStart(q.By, t)];
    p.Start = exposurePeriodStart(q.By, t);
    p.SecondsAbove.resize(q.Above.size());
    p.PpmHoursAbove.resize(q.Above.size());
    return p;
  };
  for (std::size_t i = 0; i < readings.size(); ++i) {
    const Reading& r = readings[i];
    // With a spacing of 30, a reading followed 1230 seconds later holds for 60. One followed at
    // the same second holds for 0, so it covers nothing but is still counted as a reading below.
    const std::int64_t span =
        i + 1 < readings.size() ? std::min(readings[i + 1].Time - r.Time, 2 * spacing) : spacing;
    for (ClockSeconds s = r.Time; s < r.Time + span; ++s) {
      // Clips second by second and not by reading, so a reading from before Since still covers the
      // seconds it holds inside the window.
      if (s < q.Since || s >= q.Until)
        continue;
      ExposurePeriod& p = periodAt(s);
      ++p.Covered;
      for (std::size_t k = 0; k < q.Above.size(); ++k) {
        // Strictly above: 1000 ppm does not count for a threshold of 1000.
        if (r.Co2 > static_cast<float>(q.Above[k])) {
          ++p.SecondsAbove[k];
          // One second is 1/3600 of an hour, so 900 ppm over a threshold of 800 for 390 seconds
          // adds up to 100 * 390 / 3600, about 10.83 ppm-hours.
          p.PpmHoursAbove[k] += (r.Co2 - static_cast<double>(q.Above[k])) / 3600;
        }
      }
    }
    // Readings, Min, Max and Mean go by the reading's own time, unlike the covered seconds. A
    // period can therefore have covered seconds and no reading.
    if (r.Time >= q.Since && r.Time < q.Until) {
      ExposurePeriod& p = periodAt(r.Time);
      // The first reading sets both limits, so Readings may only be raised after these two lines.
      p.Min = p.Readings == 0 ? r.Co2 : std::min(p.Min, r.Co2);
      p.Max = p.Readings == 0 ? r.Co2 : std::max(p.Max, r.Co2);
      ++p.Readings;
      // Summed as double, since a float sum over a week of readings would lose digits before the
      // division.
      sums[p.Start] += r.Co2;
    }
  }
  std::vector<ExposurePeriod> out;
  for (auto& [start, p] : periods) {
    // Avoids dividing by zero for a period that is covered only by a reading from before it.
    if (p.Readings > 0)
      p.Mean = static_cast<float>(sums[start] / static_cast<double>(p.Readings));
    out.push_back(p);
  }
  return out;
}

void expectSame(const std::vector<ExposurePeriod>& got, const std::vector<ExposurePeriod>& want,
                std::string_view name) {
  // A failed ASSERT leaves only this helper, before the loop could index past the shorter vector;
  // the calling test goes on.
  ASSERT_EQ(got.size(), want.size()) << name;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const std::string where = std::string(name) + " period " + clockText(want[i].Start);
    EXPECT_EQ(got[i].Start, want[i].Start) << where;
    EXPECT_EQ(got[i].Readings, want[i].Readings) << where;
    EXPECT_EQ(got[i].Covered, want[i].Covered) << where;
    EXPECT_EQ(got[i].SecondsAbove, want[i].SecondsAbove) << where;
    ASSERT_EQ(got[i].PpmHoursAbove.size(), want[i].PpmHoursAbove.size()) << where;
    // The reference adds one small term per second, so its rounding differs slightly from other
    // ways of summing and exact equality would be too strict.
    for (std::size_t k = 0; k < got[i].PpmHoursAbove.size(); ++k)
      EXPECT_NEAR(got[i].PpmHoursAbove[k], want[i].PpmHoursAbove[k], 1e-6) << where;
    EXPECT_EQ(got[i].Min, want[i].Min) << where;
    EXPECT_FLOAT_EQ(got[i].Mean, want[i].Mean) << where;
    EXPECT_EQ(got[i].Max, want[i].Max) << where;
  }
}

// Small courses where every second is known.
TEST(ExposureTest, EverySecondOfSmallCourses) {
  struct Case {
    std::string_view Name;
    std::vector<Reading> Readings;
    ExposureQuery Query;
    // Per period: start, readings, covered, seconds above each threshold, ppm-hours above.
    std::vector<std::tuple<std::string_view, std::int64_t, std::int64_t, std::vector<std::int64_t>,
                           std::vector<double>>>
        Want;
  };
  const ClockSeconds ten = at("2026-03-02T10:00:00Z");
  // 7 readings of 700 and 13 of 900 make 20. The last one holds for the median 30 seconds, so 600
  // seconds are covered, 13 * 30 = 390 of them above 800.
  std::vector<Reading> step;  // 700 ppm for 3.5 minutes, then 900 ppm inside a 5-minute bucket
  every(step, ten, ten + 210, 30, 700);
  every(step, ten + 210, ten + 600, 30, 900);
  // The reading at 570 seconds holds for 60, not for the 1230 until the next one. Covered is then
  // 19 * 30 + 60, plus 60 for the two readings of 1200 ppm.
  std::vector<Reading> gap = step;  // the same, then 20 minutes without readings
  every(gap, ten + 1800, ten + 1860, 30, 1200);
  std::vector<Reading> exactly;
  every(exactly, ten, ten + 300, 30, 1000);
  // The window opens at 23:58:30, so the reading of 23:58 gives 30 seconds to the first day but is
  // not counted there: 1 reading and 30 + 60 = 90 seconds.
  std::vector<Reading> midnight;  // across midnight, and a reading before the window
  every(midnight, at("2026-03-02T23:58:00Z"), at("2026-03-03T00:02:00Z"), 60, 1500);
  // The last reading before the jump, at 01:59:30, holds for 60 seconds and not 30. That is the
  // extra 30 in 23 * 3600 + 30 covered seconds.
  std::vector<Reading> springForward;  // 02:00 to 03:00 never shows on the clock that day
  every(springForward, at("2026-03-29T00:00:00Z"), at("2026-03-29T02:00:00Z"), 30, 600);
  every(springForward, at("2026-03-29T03:00:00Z"), at("2026-03-30T00:00:00Z"), 30, 1100);
  const Case cases[] = {
      {"a step inside a bucket",
       step,
       query("2026-03-02T10:00:00Z", "2026-03-02T10:10:00Z", ExposureBy::Hour, {800}),
       {{"2026-03-02T10:00:00Z", 20, 600, {390}, {100.0 * 390 / 3600}}}},
      {"a gap counts twice the usual spacing",
       gap,
       query("2026-03-02T10:00:00Z", "2026-03-02T11:00:00Z", ExposureBy::Hour, {800, 1000}),
       {{"2026-03-02T10:00:00Z",
         22,
         19 * 30 + 60 + 60,
         {12 * 30 + 60 + 60, 60},
         {(100.0 * 420 + 400 * 60) / 3600, 200.0 * 60 / 3600}}}},
      {"a reading at a threshold is not above it",
       exactly,
       query("2026-03-02T10:00:00Z", "2026-03-02T11:00:00Z", ExposureBy::Day, {999, 1000}),
       {{"2026-03-02T00:00:00Z", 10, 300, {300, 0}, {300.0 / 3600, 0}}}},
      {"a reading before the window and one across midnight",
       midnight,
       query("2026-03-02T23:58:30Z", "2026-03-03T00:01:30Z", ExposureBy::Day, {1000}),
       {{"2026-03-02T00:00:00Z", 1, 90, {90}, {500.0 * 90 / 3600}},
        {"2026-03-03T00:00:00Z", 2, 90, {90}, {500.0 * 90 / 3600}}}},
      {"a day that loses an hour",
       springForward,
       query("2026-03-29T00:00:00Z", "2026-03-30T00:00:00Z", ExposureBy::Day, {1000}),
       {{"2026-03-29T00:00:00Z", 2 * 120 + 21 * 120, 23 * 3600 + 30, {21 * 3600}, {21.0 * 100}}}},
  };
  for (const Case& c : cases) {
    const std::vector<ExposurePeriod> got = exposureOf(c.Query, c.Readings);
    ASSERT_EQ(got.size(), c.Want.size()) << c.Name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      const auto& [start, readings, covered, seconds, ppmHours] = c.Want[i];
      EXPECT_EQ(got[i].Start, at(start)) << c.Name;
      EXPECT_EQ(got[i].Readings, readings) << c.Name;
      EXPECT_EQ(got[i].Covered, covered) << c.Name;
      EXPECT_EQ(got[i].SecondsAbove, seconds) << c.Name;
      ASSERT_EQ(got[i].PpmHoursAbove.size(), ppmHours.size()) << c.Name;
      for (std::size_t k = 0; k < ppmHours.size(); ++k)
        EXPECT_NEAR(got[i].PpmHoursAbove[k], ppmHours[k], 1e-9) << c.Name << " threshold " << k;
    }
    // Holds the slow count to the hand-worked cases as well, before the generated test relies on
    // it, and compares Min, Mean and Max, which Want does not list.
    expectSame(got, countedBySecond(c.Query, c.Readings), c.Name);
  }
}

// A generated stretch with jitter, gaps, readings at the same second and values at the
// thresholds, against the count second by second, by hour, day and week.
TEST(ExposureTest, AGeneratedStretchEqualsTheCountBySecond) {
  // The seed is fixed and the raw numbers are reduced with %, because the standard fixes the
  // output of mt19937 but not that of its distributions. A failure can thus be repeated on another
  // platform.
  std::mt19937 random(28);
  std::vector<Reading> readings;
  ClockSeconds t = at("2026-01-01T00:00:00Z");
  float co2 = 600;
  const ClockSeconds end = at("2026-03-15T00:00:00Z");
  while (t < end) {
    readings.push_back({t, co2});
    // Of 1000 rolls, 0 is a long gap, 1 to 4 repeat the second, and the rest step on by 28 to 32
    // seconds.
    const unsigned roll = random() % 1000;
    if (roll == 0)
      t += 3600 + random() % 20000;  // the sensor away
    else if (roll < 5)
      t += 0;  // two readings at the same second
    else
      t += 28 + random() % 5;
    // A step of -40 to 40 ppm. The cast to int comes before the subtraction, as an unsigned result
    // below zero would wrap to a huge number.
    co2 =
        std::clamp(co2 + static_cast<float>(static_cast<int>(random() % 81) - 40), 400.0f, 2500.0f);
    // Puts about one reading in fifty exactly on the middle threshold, where > and >= differ.
    if (random() % 50 == 0)
      co2 = 1000;
  }
  for (ExposureBy by : {ExposureBy::Hour, ExposureBy::Day, ExposureBy::Week}) {
    // Both ends fall inside an hour, a day and a week, with readings on either side, so the first
    // and last periods are cut in all three groupings.
    const ExposureQuery q =
        query("2026-01-03T05:17:11Z", "2026-03-10T13:00:01Z", by, {800, 1000, 1400});
    expectSame(exposureOf(q, readings), countedBySecond(q, readings),
               by == ExposureBy::Hour  ? "by hour"
               : by == ExposureBy::Day ? "by day"
                                       : "by week");
  }
}

// Weeks start on Monday, also before 1970 and in the first week of year 1. Comparing as text makes
// a failure show dates instead of counts of seconds.
TEST(ExposureTest, PeriodStarts) {
  struct Case {
    ExposureBy By;
    std::string_view Time, Start;
  };
  const Case cases[] = {
      {ExposureBy::Hour, "2026-12-23T12:34:56Z", "2026-12-23T12:00:00Z"},
      {ExposureBy::Day, "2026-12-23T12:34:56Z", "2026-12-23T00:00:00Z"},
      {ExposureBy::Day, "2026-12-23T00:00:00Z", "2026-12-23T00:00:00Z"},
      {ExposureBy::Week, "2026-12-23T12:34:56Z", "2026-12-21T00:00:00Z"},  // a Wednesday
      {ExposureBy::Week, "2026-12-21T00:00:00Z", "2026-12-21T00:00:00Z"},  // a Monday
      {ExposureBy::Week, "2026-12-20T23:59:59Z", "2026-12-14T00:00:00Z"},  // a Sunday
      {ExposureBy::Week, "1970-01-01T00:00:00Z", "1969-12-29T00:00:00Z"},
      {ExposureBy::Week, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},  // a Monday
  };
  for (const Case& c : cases)
    EXPECT_EQ(clockText(exposurePeriodStart(c.By, at(c.Time))), clockText(at(c.Start))) << c.Time;
}

TEST(ExposureTest, Parameters) {
  const Instant now = *parseRfc3339("2026-12-20T12:00:00+01:00");
  struct Case {
    std::string_view Since, Until, Above, By;
    std::string_view Error;  // empty: accepted
  };
  // The last two cases share a window of 4006 days: accepted by day, the default, but 4006 * 24 =
  // 96144 periods by hour.
  const Case cases[] = {
      {"", "", "", "", ""},
      {"2026-01-01T00:00:00Z", "", "1000", "week", ""},
      {"", "", "1,2,3,4,5,6,7,8", "hour", ""},
      {"", "", "800,1000,1400", "month", R"(by: "month" is not hour, day or week)"},
      {"", "", "", "Day", R"(by: "Day" is not hour, day or week)"},
      {"", "", "1,2,3,4,5,6,7,8,9", "",
       R"(above: "1,2,3,4,5,6,7,8,9" is not 1 to 8 increasing whole numbers of ppm from 1 to )"
       R"(100000, such as 800,1000,1400)"},
      {"", "", "1000,800", "", "above: \"1000,800\" is not 1 to 8"},
      {"", "", "800,800", "", "above: \"800,800\" is not 1 to 8"},
      {"", "", "800,", "", "above: \"800,\" is not 1 to 8"},
      {"", "", "0", "", "above: \"0\" is not 1 to 8"},
      {"", "", "800.5", "", "above: \"800.5\" is not 1 to 8"},
      {"", "", "100001", "", "above: \"100001\" is not 1 to 8"},
      {"yesterday", "", "", "", "since: \"yesterday\" is not a date and time"},
      {"", "2026-12-20T12:00:00 01:00", "", "", "until: \"2026-12-20T12:00:00 01:00\" is not"},
      {"2026-12-21T00:00:00Z", "2026-12-20T00:00:00Z", "", "",
       "until: 2026-12-20 00:00:00 is before since 2026-12-21 00:00:00"},
      {"2016-01-01T00:00:00Z", "2026-12-20T00:00:00Z", "", "", ""},
      {"2016-01-01T00:00:00Z", "2026-12-20T00:00:00Z", "", "hour",
       "by: hour gives 96144 periods from since to until, more than 10000"},
  };
  for (const Case& c : cases) {
    auto got = readExposureQuery(c.Since, c.Until, c.Above, c.By, now);
    if (c.Error.empty()) {
      EXPECT_TRUE(got) << c.Since << " " << c.Above << " " << c.By << ": "
                       << (got ? "" : got.error().Message);
    } else {
      ASSERT_FALSE(got) << c.Error;
      // Only the start of the message is compared, so a case may give a shortened one.
      EXPECT_EQ(got.error().Message.substr(0, c.Error.size()), c.Error);
    }
  }
  // With everything empty the window is the 24 hours up to `now`, on the clock as written there:
  // 12:00 and not the 11:00 of UTC.
  auto defaults = readExposureQuery("", "", "", "", now);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->By, ExposureBy::Day);
  EXPECT_EQ(defaults->Above, (std::vector<std::int64_t>{800, 1000, 1400}));
  EXPECT_EQ(clockText(defaults->Until), "2026-12-20 12:00:00");
  EXPECT_EQ(clockText(defaults->Since), "2026-12-19 12:00:00");
}

TEST(ExposureTest, JsonWithTheLocalOffsetOfEachStart) {
  const ExposureQuery q =
      query("2026-03-28T00:00:00Z", "2026-03-30T00:00:00Z", ExposureBy::Day, {800, 1000});
  std::vector<ExposurePeriod> periods = {
      {.Start = at("2026-03-28T00:00:00Z"),
       .Readings = 2,
       .Covered = 60,
       .SecondsAbove = {30, 0},
       .PpmHoursAbove = {1.0 / 3, 0},
       .Min = 700,
       .Mean = 750.5,
       .Max = 801},
      {.Start = at("2026-03-29T00:00:00Z"),
       .Readings = 0,
       .Covered = 30,
       .SecondsAbove = {30, 30},
       .PpmHoursAbove = {2.375, 12}},
  };
  // The offset changes at 02:00 on the second day, after that day's start, so both starts are
  // expected with +01:00.
  const ClockSeconds change = at("2026-03-29T02:00:00Z");
  // The expected text also shows the rounding: ppm-hours to two decimals (2.375 gives 2.38), ach
  // to one (2.345 gives 2.3), with no trailing zeros. A missing rate, or the CO2 of a period
  // without readings, becomes null.
  auto got = exposureJson(q, periods, {std::nullopt, 2.345},
                          [change](ClockSeconds t) { return t < change ? 3600 : 7200; });
  ASSERT_TRUE(got);
  EXPECT_EQ(
      *got,
      R"({"by":"day","above":[800,1000],"periods":[)"
      R"({"start":"2026-03-28T00:00:00+01:00","readings":2,"covered":60,)"
      R"("seconds_above":[30,0],"ppm_hours_above":[0.33,0],"co2":[700,750.5,801]},)"
      R"({"start":"2026-03-29T00:00:00+01:00","readings":0,"covered":30,)"
      R"("seconds_above":[30,30],"ppm_hours_above":[2.38,12],"co2":null}],"ach":[null,2.3]})");
  // A negative offset that is not a whole number of hours: the sign stands once, before both hours
  // and minutes.
  EXPECT_EQ(clockTextWithOffset(at("2026-06-01T00:00:00Z"), -(3 * 3600 + 30 * 60)),
            "2026-06-01T00:00:00-03:30");
  // An empty window still gives complete JSON, with empty arrays.
  EXPECT_EQ(
      *exposureJson(query("2026-03-28T00:00:00Z", "2026-03-28T00:00:00Z", ExposureBy::Week, {1000}),
                    {}, {}, [](ClockSeconds) { return 0; }),
      R"({"by":"week","above":[1000],"periods":[],"ach":[]})");
}

}  // namespace
}  // namespace ambrel
