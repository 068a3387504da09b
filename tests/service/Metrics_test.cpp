#include "service/Metrics.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace ambrel {
namespace {

// The stored time stamps are local times; these cases run in a zone with summer time.
struct ScopedZone {
  std::string Previous;
  bool Had = false;
  explicit ScopedZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) {
      Previous = old;
      Had = true;
    }
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedZone() {
    if (Had)
      ::setenv("TZ", Previous.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
};

TEST(MonitoringTest, ReadingTimeStampsAsUnixSeconds) {
  ScopedZone zone("Europe/Berlin");
  static const struct {
    const char* Text;
    std::optional<double> Seconds;
  } kCases[] = {
      {"2021-03-01 12:00:00", 1614596400},  // CET, UTC+1
      {"2021-07-01 12:00:00", 1625133600},  // CEST, UTC+2
      {"2021-07-01 12:00:00.5", 1625133600.5},
      {"2021-07-01 12:00:00.250000", 1625133600.25},
      {"1970-01-01 01:00:00", 0},
      {"2021-07-01T12:00:00", std::nullopt},
      {"2021-07-01 12:00", std::nullopt},
      {"2021-07-01 12:00:00.", std::nullopt},
      {"2021-07-01 12:00:00Z", std::nullopt},
      {"2021-13-01 12:00:00", std::nullopt},
      {"2021-07-01 24:00:00", std::nullopt},
      {"0000-00-00 00:00:00", std::nullopt},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(readingUnixSeconds(c.Text), c.Seconds) << c.Text;
}

TEST(MonitoringTest, TheReadingGaugesAreThereOnlyWithAReading) {
  MetricsView view;
  const std::string without = serviceMetricsText(view);
  EXPECT_EQ(without.find("ambrel_co2_ppm"), std::string::npos);
  EXPECT_NE(without.find("# TYPE ambrel_sensor_runs_total counter\n"), std::string::npos);
  EXPECT_NE(without.find("\nambrel_db_errors_total{operation=\"insert\"} "), std::string::npos);
  EXPECT_EQ(without.find("ambrel_db_pool_"), std::string::npos) << "no pool: no pool gauges";

  view.Newest = SnapshotRecord{1, {"not a time", 21.7f, 40.5f, 612}};
  const std::string with = serviceMetricsText(view);
  EXPECT_NE(with.find("\nambrel_temperature_celsius 21.7\n"), std::string::npos) << with;
  EXPECT_EQ(with.find("ambrel_reading_timestamp_seconds"), std::string::npos)
      << "a time stamp that does not read leaves only its own gauge out";
}

}  // namespace
}  // namespace ambrel
