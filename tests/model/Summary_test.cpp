// The summary's window, step and JSON form, without a database.
#include "model/Summary.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace ambrel {
namespace {

// The offset is how far the zone's clock runs ahead of UTC, so 12:00 with 7200 is the same moment
// as 10:00 with 0.
Instant at(int year, int month, int day, int hour, int minute, int second, int offsetSeconds,
           std::int32_t nanoseconds = 0) {
  return instantFromCivil(CivilTime{year, month, day, hour, minute, second, nanoseconds},
                          offsetSeconds);
}

// The clock seconds of a stored time text's parts.
ClockSeconds clock(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  // Offset 0 makes the clock reading equal the parts passed in, so the expected values in these
  // tests do not depend on a zone.
  return clockSecondsOf(at(year, month, day, hour, minute, second, 0));
}

// These counts are compared with literal numbers because the rest of the file builds its times
// through the same conversion, and an error shared by both sides would go unnoticed there.
TEST(SummaryTest, ClockSecondsCountAsTheDatabaseCountsThem) {
  // TO_SECONDS of these times, as MariaDB gives them.
  EXPECT_EQ(clock(1970, 1, 1), 62167219200);
  // One second before 1970 must be exactly one less, so times before the Unix epoch may not round
  // toward it.
  EXPECT_EQ(clock(1969, 12, 31, 23, 59, 59), 62167219199);
  // The first second of year 1 is the lowest bound a window takes; the window test below relies on
  // it when it passes a time in year 0.
  EXPECT_EQ(clock(1, 1, 1), kFirstClockSecond);
  EXPECT_EQ(clock(9999, 12, 31, 23, 59, 59), 315569519999);
  // The clock the instant shows in its own zone, whatever the moment.
  EXPECT_EQ(clockSecondsOf(at(2021, 3, 1, 12, 0, 0, 7200, 750000000)), clock(2021, 3, 1, 12));
  // Single digits are padded with zeros, which keeps the text in the fixed width of a stored time.
  EXPECT_EQ(clockText(clock(2021, 3, 1, 9, 5, 7)), "2021-03-01 09:05:07");
  EXPECT_EQ(clockText(kFirstClockSecond), "0001-01-01 00:00:00");
}

// Steps come from a fixed set of round lengths, not from a plain division. An hour in 1000 points
// needs at least 3.6 seconds; 4 would give 900 buckets, yet 5 is expected, with 720. A year needs
// at least 31536 seconds and gets 43200, with 730 buckets. Past a day the step can be several
// whole days: 3650 days in 1000 points take 4 days each.
TEST(SummaryTest, TheStepIsTheSmallestThatKeepsTheBucketsWithinPoints) {
  // Midnight is a multiple of 86400 in clock seconds, so a case with offset 0 starts exactly on a
  // bucket for each step that divides a day. The one case with offset 30 shows what a start inside
  // a bucket costs.
  const ClockSeconds day = clock(2025, 6, 1);
  static const struct {
    std::int64_t Offset;  // of the window's start from midnight
    std::int64_t Length;
    std::int64_t Points;
    std::int64_t Step;
  } kCases[] = {
      {0, 3600, 1000, 5},
      {0, 86400, 1000, 120},
      {0, 7 * 86400, 1000, 900},
      {0, 30 * 86400, 1000, 3600},
      {0, 365 * 86400, 1000, 43200},
      {0, 3650 * 86400, 1000, 4 * 86400},
      {0, 86400, 10, 10800},
      {0, 86400, 10000, 10},
      {0, 1, 10, 1},
      {0, 0, 1000, 1},
      // Ten minutes from 00:00:30 touch eleven minutes: one minute is not enough for ten.
      {30, 600, 10, 120},
      {0, 600, 10, 60},
      // A window not a multiple of the step.
      {0, 1000, 10, 120},
  };
  for (const auto& c : kCases) {
    // The window ends before until, so a length of 0 is an empty window; it still gets the step 1
    // rather than 0.
    const ClockSeconds since = day + c.Offset, until = since + c.Length;
    const std::int64_t step = summaryStep(since, until, c.Points);
    EXPECT_EQ(step, c.Step) << c.Offset << "+" << c.Length << " in " << c.Points;
    // This checks the limit on its own, through the function that counts buckets. That no smaller
    // step would do is held only by the expected value in the table.
    EXPECT_LE(summaryBucketCount(since, until, step), c.Points) << c.Length;
  }
}

// Buckets lie on multiples of the step, not on the window's start, so a window can touch one
// bucket more than its length divided by the step.
TEST(SummaryTest, BucketCountsCountTouchedMultiplesOfTheStep) {
  // Second 600 would open an eleventh minute, but the end is not part of the window.
  EXPECT_EQ(summaryBucketCount(0, 600, 60), 10);
  // The same length moved by 30 seconds touches the minutes starting at 0 and at 600 only in part,
  // and both count.
  EXPECT_EQ(summaryBucketCount(30, 630, 60), 11);
  // Seconds 59 and 60 fall in different minutes, so two seconds are enough for two buckets.
  EXPECT_EQ(summaryBucketCount(59, 61, 60), 2);
  EXPECT_EQ(summaryBucketCount(60, 61, 60), 1);
  // An empty window touches no bucket, even when it stands right on a multiple of the step.
  EXPECT_EQ(summaryBucketCount(60, 60, 60), 0);
}

// A missing end is taken from now and a missing start lies one day before the end. In the case
// with +02:00 and -03:00 the bounds are six hours apart as moments, but their clocks differ by one
// hour, so ten points give 600 seconds and six buckets.
TEST(SummaryTest, WindowDefaultsAndZones) {
  // The zone and the half second matter here: the default end must be 12:30:15, the clock in now's
  // own zone, and not 10:30:15 in UTC, with the fraction dropped.
  const Instant now = at(2025, 6, 1, 12, 30, 15, 7200, 500000000);
  static const struct {
    const char* Since;
    const char* Until;
    // A leading plus sign and leading zeros are accepted: "+3600" over one hour gives one second
    // per bucket, and "0010" reads as 10.
    const char* Points;
    const char* From;  // the window as stored clock texts
    const char* To;
    std::int64_t Step;
  } kCases[] = {
      {"", "", "", "2025-05-31 12:30:15", "2025-06-01 12:30:15", 120},
      {"2025-06-01T10:00:00Z", "", "", "2025-06-01 10:00:00", "2025-06-01 12:30:15", 10},
      {"", "2025-06-01T10:00:00-05:00", "", "2025-05-31 10:00:00", "2025-06-01 10:00:00", 120},
      // Each bound is its own clock time in the zone it names, fraction cut off.
      {"2025-06-01T10:00:00.9%2B02:00", "2025-06-01T10:00:00Z", "10", "2025-06-01 10:00:00",
       "2025-06-01 10:00:00", 1},
      {"2025-06-01T10:00:00+02:00", "2025-06-01T11:00:00.999999999-03:00", "10",
       "2025-06-01 10:00:00", "2025-06-01 11:00:00", 600},
      {"2025-06-01T10:00:00Z", "2025-06-01T11:00:00Z", "+3600", "2025-06-01 10:00:00",
       "2025-06-01 11:00:00", 1},
      {"2025-06-01T10:00:00Z", "2025-06-01T11:00:00Z", "0010", "2025-06-01 10:00:00",
       "2025-06-01 11:00:00", 600},
      // Before the year 1 is taken as its start.
      {"0000-06-01T00:00:00Z", "0001-01-02T00:00:00Z", "10", "0001-01-01 00:00:00",
       "0001-01-02 00:00:00", 10800},
  };
  for (const auto& c : kCases) {
    // A copy is needed because the table's text is constant and the escape is replaced in place.
    std::string since = c.Since;
    // A "+" arrives decoded; the table writes it as the client must send it.
    if (auto p = since.find("%2B"); p != std::string::npos)
      since.replace(p, 3, "+");
    auto window = readSummaryWindow(since, c.Until, c.Points, now);
    // The checks below read the window, so a refused case has to end the test here and show its
    // message.
    ASSERT_TRUE(window) << c.Since << " " << c.Until << ": " << window.error().Message;
    EXPECT_EQ(clockText(window->Since), c.From) << c.Since;
    EXPECT_EQ(clockText(window->Until), c.To) << c.Until;
    EXPECT_EQ(window->Step, c.Step) << c.Since << " " << c.Until;
  }
}

// The messages are compared whole, since they are what a client gets to see. Text quoted from a
// parameter is escaped, so a line break or an angle bracket in it does not appear raw. The advice
// about %2B comes only where a blank stands in the place of the zone's sign.
TEST(SummaryTest, BadParametersNameTheParameterAndTheProblem) {
  // The last case leaves until empty and so depends on this value: the end becomes 12:00 on June
  // 1, before the start given for June 2.
  const Instant now = at(2025, 6, 1, 12, 0, 0, 0);
  static const struct {
    const char* Since;
    const char* Until;
    const char* Points;
    const char* Message;
  } kCases[] = {
      {"yesterday", "", "",
       "since: \"yesterday\" is not a date and time such as 2021-03-01T12:00:00Z or "
       "2021-03-01T12:00:00-05:00"},
      {"2025-06-01T10:00:00 02:00", "", "",
       "since: \"2025-06-01T10:00:00 02:00\" is not a date and time such as "
       "2021-03-01T12:00:00Z or 2021-03-01T12:00:00-05:00 (send a plus sign as %2B)"},
      {"", "2025-02-29T10:00:00Z", "",
       "until: \"2025-02-29T10:00:00Z\" is not a date and time such as 2021-03-01T12:00:00Z or "
       "2021-03-01T12:00:00-05:00"},
      {"", "2025-06-01T10:00:00", "",
       "until: \"2025-06-01T10:00:00\" is not a date and time such as 2021-03-01T12:00:00Z or "
       "2021-03-01T12:00:00-05:00"},
      {"bad\n<b>", "", "",
       "since: \"bad\\n\\u003cb\\u003e\" is not a date and time such as 2021-03-01T12:00:00Z or "
       "2021-03-01T12:00:00-05:00"},
      {"", "", "9", "points: \"9\" is not a whole number from 10 to 10000"},
      {"", "", "10001", "points: \"10001\" is not a whole number from 10 to 10000"},
      {"", "", "-100", "points: \"-100\" is not a whole number from 10 to 10000"},
      {"", "", "1e3", "points: \"1e3\" is not a whole number from 10 to 10000"},
      {"", "", "100.0", "points: \"100.0\" is not a whole number from 10 to 10000"},
      {"", "", " 100", "points: \" 100\" is not a whole number from 10 to 10000"},
      {"", "", "+", "points: \"+\" is not a whole number from 10 to 10000"},
      {"", "", "99999999999999999999",
       "points: \"99999999999999999999\" is not a whole number from 10 to 10000"},
      {"2025-06-01T11:00:00Z", "2025-06-01T10:00:00Z", "",
       "until: 2025-06-01 10:00:00 is before since 2025-06-01 11:00:00"},
      // The clock times decide: 12:00 at +02:00 is the same moment as 10:00Z, but later.
      {"2025-06-01T12:00:00+02:00", "2025-06-01T11:00:00Z", "",
       "until: 2025-06-01 11:00:00 is before since 2025-06-01 12:00:00"},
      {"2025-06-02T00:00:00Z", "", "",
       "until: 2025-06-01 12:00:00 is before since 2025-06-02 00:00:00"},
  };
  for (const auto& c : kCases) {
    auto window = readSummaryWindow(c.Since, c.Until, c.Points, now);
    // The message exists only on a refused window, so the test must not go on to read it after a
    // success.
    ASSERT_FALSE(window) << c.Since << " " << c.Until << " " << c.Points;
    EXPECT_EQ(window.error().Message, c.Message);
  }
}

TEST(SummaryTest, ALongBadParameterIsQuotedCut) {
  const Instant now = at(2025, 6, 1, 12, 0, 0, 0);
  // Both parameters are bad here, and the message expected is the one for since: it is reported
  // ahead of points.
  auto window = readSummaryWindow(std::string(5000, 'x'), "", std::string(300, '5'), now);
  ASSERT_FALSE(window);
  // The quoted part keeps 256 characters and marks the cut with an ellipsis, so the message stays
  // short however long the input is.
  EXPECT_EQ(window.error().Message, "since: \"" + std::string(256, 'x') +
                                        "\u2026\" is not a date and time such as "
                                        "2021-03-01T12:00:00Z or 2021-03-01T12:00:00-05:00");
  // Points is the only bad parameter this time, which lets its own message come through.
  window = readSummaryWindow("", "", std::string(300, '5'), now);
  ASSERT_FALSE(window);
  EXPECT_EQ(window.error().Message, "points: \"" + std::string(256, '5') +
                                        "\u2026\" is not a whole number from 10 to 10000");
}

TEST(SummaryTest, JsonFormOfTheBuckets) {
  // Without any bucket the list must still be there as an empty array.
  SummaryJsonWriter empty = startSummaryJson(43200);
  EXPECT_EQ(finishSummaryJson(empty), R"({"step":43200,"buckets":[]})");

  SummaryJsonWriter writer = startSummaryJson(300);
  // The values cover the ways a number is written: 21.3f keeps its short form instead of the
  // digits of its double value, whole numbers have no decimal point, and very small or large ones
  // take an exponent, as 1e-7 and 1e+21.
  SummaryBucket first{.Start = clock(2025, 6, 1, 10, 5),
                      .Count = 10,
                      .Temp = {20.5f, 21.3f, 22},
                      .Humidity = {0, 40.25f, 1e-7f},
                      .Co2 = {420, 1e21f, 1500}};
  // Readings left out of the initializer come out as zeros, not as null or as missing keys.
  SummaryBucket second{.Start = clock(2025, 6, 1, 10, 10), .Count = 1};
  ASSERT_TRUE(appendSummaryJson(writer, first));
  // The second bucket shows that the writer puts the comma between entries itself.
  ASSERT_TRUE(appendSummaryJson(writer, second));
  EXPECT_EQ(finishSummaryJson(writer),
            R"({"step":300,"buckets":[{"time":"2025-06-01 10:05:00","count":10,)"
            R"("temp":[20.5,21.3,22],"humidity":[0,40.25,1e-7],"co2":[420,1e+21,1500]},)"
            R"({"time":"2025-06-01 10:10:00","count":1,"temp":[0,0,0],"humidity":[0,0,0],)"
            R"("co2":[0,0,0]}]})");

  SummaryJsonWriter failing = startSummaryJson(1);
  // JSON has no form for infinity, so appending has to report an error instead of writing text
  // that no reader could parse.
  SummaryBucket infinite{.Co2 = {0, std::numeric_limits<float>::infinity(), 0}};
  auto appended = appendSummaryJson(failing, infinite);
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().Message, "couldn't marshal json: json: unsupported value: +Inf");
}

}  // namespace
}  // namespace ambrel
