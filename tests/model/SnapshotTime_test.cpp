#include "model/SnapshotTime.h"

#include <gtest/gtest.h>

namespace ambrel {
namespace {

// 2026-12-20 12:00:00 at +01:00: the checks compare clock times, so the offset plays no part.
Instant noon() {
  return instantFromCivil(CivilTime{.Year = 2026, .Month = 12, .Day = 20, .Hour = 12}, 3600);
}

LooseValue text(std::string_view value) {
  return LooseValue{std::string(value)};
}

TEST(SnapshotTimeTest, RefusesWhatIsNoRealMomentAndKeepsTheServersOtherForms) {
  const std::string notReal = " is not a real date and time";
  const std::string ahead = " is more than 24 hours ahead of the service's clock";
  static const struct {
    LooseValue Timestamp;
    std::string Want;  // empty: accepted
  } kCases[] = {
      // Refused: zero dates and fields out of their range, in any form the server reads.
      {text("0000-00-00 00:00:00"), "time stamp \"0000-00-00 00:00:00\"" + notReal},
      {text("0000-00-00"), "time stamp \"0000-00-00\"" + notReal},
      {text("2026-00-00"), "time stamp \"2026-00-00\"" + notReal},
      {text("2026-01-00 10:00:00"), "time stamp \"2026-01-00 10:00:00\"" + notReal},
      {text("2026-13-01 10:00:00"), "time stamp \"2026-13-01 10:00:00\"" + notReal},
      {text("2026-02-30 10:00:00"), "time stamp \"2026-02-30 10:00:00\"" + notReal},
      {text("2025-02-29"), "time stamp \"2025-02-29\"" + notReal},
      {text("2026-04-31"), "time stamp \"2026-04-31\"" + notReal},
      {text("2026-01-01 24:00:00"), "time stamp \"2026-01-01 24:00:00\"" + notReal},
      {text("2026-01-01 23:60:00"), "time stamp \"2026-01-01 23:60:00\"" + notReal},
      {text("2026-01-01 23:59:60"), "time stamp \"2026-01-01 23:59:60\"" + notReal},
      {text("2026/0/0 1.2.3"), "time stamp \"2026/0/0 1.2.3\"" + notReal},
      {text("26-00-10"), "time stamp \"26-00-10\"" + notReal},
      {text("20260000"), "time stamp \"20260000\"" + notReal},
      {text("20260230101010"), "time stamp \"20260230101010\"" + notReal},
      {text("260230"), "time stamp \"260230\"" + notReal},
      {LooseValue{20260000.0}, "time stamp 20260000" + notReal},
      {LooseValue{0.0}, ""},  // digits of no form the server reads as a date: its own to judge
      // Refused: more than a day ahead of the clock (2026-12-20 12:00:00).
      {text("9999-12-31 23:59:59"), "time stamp \"9999-12-31 23:59:59\"" + ahead},
      {text("2026-12-21 12:00:01"), "time stamp \"2026-12-21 12:00:01\"" + ahead},
      {text("2026-12-22"), "time stamp \"2026-12-22\"" + ahead},
      {LooseValue{20270101000000.0}, "time stamp 20270101000000" + ahead},
      // Accepted: real moments in the server's forms, up to 24 hours ahead.
      {text("2026-12-21 12:00:00"), ""},
      {text("2026-12-21 11:00:00"), ""},
      {text("2026-12-20 12:00:00"), ""},
      {text("2021-03-01 12:00:00"), ""},
      {text("2024-02-29 23:59:59.999999"), ""},
      {text("2026-1-5 5:6:7"), ""},
      {text("2026/01/03 01.02.03"), ""},
      {text("2026-01-05T01:02:03.5"), ""},
      {text("26-01-04"), ""},
      {text("20260102030405"), ""},
      {text("20260106"), ""},
      {text(" 2026-01-07 01:02 "), ""},
      {text("1000-01-01 00:00:00"), ""},
      {text("0000-01-01"), ""},
      {LooseValue{20260102030405.0}, ""},
      // Not read here: left to the server, which refuses or reads them.
      {text(""), ""},
      {text("yesterday"), ""},
      {text("2026-12-20 12:00:00+01:00"), ""},
      {LooseValue{}, ""},
      {LooseValue{true}, ""},
      {LooseValue{-5.0}, ""},
  };
  for (const auto& c : kCases) {
    Status checked = checkSnapshotTime(c.Timestamp, noon());
    if (c.Want.empty()) {
      EXPECT_TRUE(checked) << c.Timestamp.Data.index() << ": " << checked.error().Message;
    } else {
      ASSERT_FALSE(checked) << c.Want;
      EXPECT_EQ(checked.error().Message, c.Want);
    }
  }
}

TEST(SnapshotTimeTest, ALongTimeStampIsQuotedCut) {
  const std::string value = "2026-00-00 00:00:00" + std::string(1'000'000, ' ') + "x";
  Status checked = checkSnapshotTime(text(value), noon());
  // Not a form read here: the server judges it, and its message is its own.
  EXPECT_TRUE(checked);
  checked = checkSnapshotTime(text("9999-12-31 23:59:59" + std::string(300, ' ')), noon());
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().Message,
            "time stamp \"9999-12-31 23:59:59" + std::string(256 - 19, ' ') +
                "\u2026\" is more than 24 hours ahead of the service's clock");
}

}  // namespace
}  // namespace ambrel
