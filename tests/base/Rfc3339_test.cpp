/*
 * Feeds parseRfc3339 with texts it must take and texts it must refuse, then checks that
 * civilTimeOf shows an instant in its own zone. A parsed instant has the seconds in UTC, the
 * fraction as nanoseconds, and the offset kept beside them.
 */
#include "base/Rfc3339.h"

#include <gtest/gtest.h>

namespace ambrel {
namespace {

// The offset is subtracted to get UTC: 12:00 at +02:00 and 05:00 at -05:00 both give 1614592800,
// which is 10:00 UTC. An offset of +99:99 is taken as it stands, 362340 seconds, so a caller
// cannot count on a real zone.
TEST(Rfc3339Test, AcceptedForms) {
  static const struct {
    const char* Text;
    std::int64_t UnixSeconds;
    // A fraction is scaled to nine digits: ".75" is 750000000.
    std::int32_t Nanoseconds;
    std::int32_t OffsetSeconds;
  } kCases[] = {
      {"2021-03-01T10:00:00Z", 1614592800, 0, 0},
      {"2021-03-01T12:00:00.75+02:00", 1614592800, 750000000, 7200},
      {"2021-03-01T12:00:00.1Z", 1614600000, 100000000, 0},
      {"2021-03-01T12:00:00.123456789Z", 1614600000, 123456789, 0},
      {"2021-03-01T12:00:00.000000001Z", 1614600000, 1, 0},
      {"2021-03-01T05:00:00-05:00", 1614592800, 0, -18000},
      {"2021-03-01T5:00:00-05:00", 1614592800, 0, -18000},  // one-digit hour
      {"2021-03-01T00:00:00+99:99", 1614556800 - 99 * 3600 - 99 * 60, 0, 99 * 3600 + 99 * 60},
      {"2024-02-29T23:59:59Z", 1709251199, 0, 0},  // leap year
      {"2000-02-29T00:00:00Z", 951782400, 0, 0},   // divisible by 400
      {"0001-01-01T00:00:00Z", -62135596800, 0, 0},
      {"1969-12-31T23:59:59Z", -1, 0, 0},
  };
  for (const auto& c : kCases) {
    auto instant = parseRfc3339(c.Text);
    ASSERT_TRUE(instant) << c.Text;
    EXPECT_EQ(instant->UnixSeconds, c.UnixSeconds) << c.Text;
    EXPECT_EQ(instant->Nanoseconds, c.Nanoseconds) << c.Text;
    EXPECT_EQ(instant->OffsetSeconds, c.OffsetSeconds) << c.Text;
  }
}

// One fault per text, mostly next to an accepted form. A one-digit hour is taken, but a one-digit
// month, minute or second is not; second 60 is refused, so leap seconds cannot be expressed; and
// nothing may follow the zone, not even a blank.
TEST(Rfc3339Test, RejectedForms) {
  static const char* kCases[] = {
      "",
      "2021-03-01T12:00:00",              // no zone
      "2021-03-01t12:00:00Z",             // lower-case t
      "2021-03-01T12:00:00z",             // lower-case z
      "2021-03-01 12:00:00Z",             // blank instead of T
      "2021-03-01T12:00:00 02:00",        // a "+" that a query decoded to a blank
      "2021-03-01T12:00:00.1234567890Z",  // ten fraction digits
      "2021-03-01T12:00:00,5Z",           // comma
      "2021-03-01T12:00:00.Z",            // point without digits
      "2021-02-29T12:00:00Z",             // common year
      "1900-02-29T12:00:00Z",             // divisible by 100 only
      "2021-04-31T12:00:00Z",
      "2021-00-10T12:00:00Z",
      "2021-13-10T12:00:00Z",
      "2021-03-00T12:00:00Z",
      "2021-03-01T24:00:00Z",
      "2021-03-01T12:60:00Z",
      "2021-03-01T12:00:60Z",
      "2021-03-01T123:00:00Z",
      "2021-03-01T12:0:00Z",
      "2021-03-01T12:00:0Z",
      "2021-3-01T12:00:00Z",
      "21-03-01T12:00:00Z",
      "20210-03-01T12:00:00Z",
      "2021-03-01T12:00:00Zjunk",
      "2021-03-01T12:00:00+02:00 ",
      "2021-03-01T12:00:00+0200",
      "2021-03-01T12:00:00+2:00",
      "2021-03-01T12:00:00+02:0",
      "2021-03-01T12:00:00+02",
      "-021-03-01T12:00:00Z",
      "2021-03-01T-1:00:00Z",
  };
  for (const char* text : kCases) {
    EXPECT_FALSE(parseRfc3339(text)) << text;
  }
}

TEST(Rfc3339Test, TheZoneDecidesTheClockTimeShown) {
  auto utc = parseRfc3339("2021-03-01T10:00:00Z");
  auto east = parseRfc3339("2021-03-01T12:00:00+02:00");
  ASSERT_TRUE(utc && east);
  // The same instant, so the hours below can differ only through the stored offset.
  EXPECT_EQ(utc->UnixSeconds, east->UnixSeconds);
  EXPECT_EQ(civilTimeOf(*utc).Hour, 10);
  EXPECT_EQ(civilTimeOf(*east).Hour, 12);
}

}  // namespace
}  // namespace ambrel
