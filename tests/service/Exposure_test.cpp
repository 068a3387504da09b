// GET /data/exposure of the real binary against a real MariaDB: the reply byte for byte across
// a clock change, the figures of a generated stretch against the same figures from the raw
// rows, and bad parameters.
#include <time.h>

#include <cmath>

#include <gtest/gtest.h>

#include "exposure/Exposure.h"
#include "exposure/Ventilation.h"
#include "service/ExposureHandlers.h"
#include "support/HttpClient.h"
#include "support/SensorlessService.h"
#include "support/Service.h"
#include "support/TestDb.h"

namespace ambrel::testing {
namespace {

// Rows every `step` seconds from `from` for `count` readings, all of `co2`.
std::string everyRows(std::string_view from, int count, int step, int co2) {
  return "INSERT INTO snapshots (time, temp, humidity, co2) WITH RECURSIVE n (i) AS (SELECT 0 "
         "UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
         std::to_string(count) + ") SELECT TIMESTAMP '" + std::string(from) + "' + INTERVAL (i * " +
         std::to_string(step) + ") SECOND, 20, 40, " + std::to_string(co2) + " FROM n";
}

// The stored local clock text `seconds` from now.
std::string localClockIn(long seconds) {
  time_t when = ::time(nullptr) + seconds;
  tm local{};
  ::localtime_r(&when, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// Readings every 30 s up to now: 1,500 ppm from `minutes` ago for 20 minutes, then a window
// open at `rate` air changes per hour toward 420 ppm; the last reading `endAgo` seconds ago.
std::string airingRows(int minutes, double rate, long endAgo = 0) {
  std::string sql = "INSERT INTO snapshots (time, temp, humidity, co2) VALUES ";
  for (long ago = minutes * 60; ago >= endAgo; ago -= 30) {
    const double open = (minutes - 20) * 60 - ago;  // seconds since the window opened
    const double co2 = open <= 0 ? 1500 : 420 + 1080 * std::exp(-rate * open / 3600);
    sql += (ago == minutes * 60 ? "('" : ", ('") + localClockIn(-ago) + "', 20, 40, " +
           std::to_string(std::lround(co2)) + ")";
  }
  return sql;
}

class ExposureServiceTest : public SensorlessServiceTest {};

TEST_F(ExposureServiceTest, HoursAcrossAClockChangeByteForByte) {
  TestDb db;
  // In Berlin 2026-03-29 02:00 to 03:00 does not exist. The reading before the window and the
  // one after it only decide how long their neighbours count.
  db.exec(
      "INSERT INTO snapshots (time, temp, humidity, co2) VALUES "
      "('2026-03-29 00:59:30', 20, 40, 400), ('2026-03-29 04:00:00', 20, 40, 500)");
  db.exec(everyRows("2026-03-29 01:00:00", 119, 30, 700));
  db.exec(everyRows("2026-03-29 03:00:00", 120, 30, 1100));
  ServiceOptions o = options(db.serviceEnv());
  o.Env["TZ"] = "Europe/Berlin";
  Service service = startService(o);
  const std::string body =
      R"({"by":"hour","above":[800,1000],"periods":[)"
      R"({"start":"2026-03-29T01:00:00+01:00","readings":119,"covered":3600,)"
      R"("seconds_above":[0,0],"ppm_hours_above":[0,0],"co2":[700,700,700]},)"
      R"({"start":"2026-03-29T03:00:00+02:00","readings":120,"covered":3600,)"
      R"("seconds_above":[3600,3600],"ppm_hours_above":[300,100],"co2":[1100,1100,1100]}],"ach":[null,null]})";
  HttpReply reply = httpRequest("GET",
                                "/data/exposure?since=2026-03-29T01:00:00Z"
                                "&until=2026-03-29T04:00:00Z&by=hour&above=800,1000");
  EXPECT_EQ(reply.rawWithoutDate(),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: <date>\r\n"
            "Content-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  // The day, whose hour from 02:00 shows no readings, and the week that holds it, which began on
  // Monday the 23rd.
  EXPECT_EQ(
      httpRequest("GET",
                  "/data/exposure?since=2026-03-29T00:00:00Z&until=2026-03-30T00:00:00Z"
                  "&above=1000")
          .Body,
      R"({"by":"day","above":[1000],"periods":[)"
      R"({"start":"2026-03-29T00:00:00+01:00","readings":241,"covered":7260,)"
      R"("seconds_above":[3600],"ppm_hours_above":[100],"co2":[400,897.09546,1100]}],"ach":[null]})");
  EXPECT_EQ(
      httpRequest("GET",
                  "/data/exposure?since=2026-03-20T00:00:00Z&until=2026-04-01T00:00:00Z"
                  "&by=week&above=1000")
          .Body,
      R"({"by":"week","above":[1000],"periods":[)"
      R"({"start":"2026-03-23T00:00:00+01:00","readings":241,"covered":7260,)"
      R"("seconds_above":[3600],"ppm_hours_above":[100],"co2":[400,897.09546,1100]}],"ach":[null]})");
  EXPECT_EQ(
      httpRequest("GET", "/data/exposure?since=2090-01-01T00:00:00Z&until=2091-01-01T00:00:00Z")
          .Body,
      R"({"by":"day","above":[800,1000,1400],"periods":[],"ach":[]})");
  EXPECT_EQ(service.stdoutText(), service.listeningLine());
}

// Sixteen days of jittered readings with gaps and a rising and falling course, by hour, day and
// week: the reply equals the figures computed here from the raw rows.
TEST_F(ExposureServiceTest, AGeneratedStretchEqualsTheFiguresOfTheRawRows) {
  TestDb db;
  db.exec("SET SESSION max_recursive_iterations = 100000");
  db.exec(
      "INSERT INTO snapshots (time, temp, humidity, co2) WITH RECURSIVE n (i) AS (SELECT 0 "
      "UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 46000) "
      "SELECT TIMESTAMP '2026-03-20 00:00:00' + INTERVAL (i * 30 + i * 13 % 7) SECOND, 20, 40, "
      "ROUND(900 + 600 * SIN(i / 300) + i * 37 % 61) FROM n WHERE i % 5000 NOT BETWEEN 100 AND "
      "180");
  Service service = startService(options(db.serviceEnv()));
  SqlSession sql(sharedDbServer(), db.Name);
  const auto rows =
      sql.rows("SELECT TO_SECONDS(`time`), `co2` FROM snapshots ORDER BY `time`, `id`");
  ASSERT_GT(rows.size(), 40000u);
  for (std::string_view by : {"hour", "day", "week"}) {
    const std::string params =
        "since=2026-03-21T05:17:11Z&until=2026-04-03T13:00:01Z&by=" + std::string(by) +
        "&above=800,1000,1400";
    auto query = readExposureQuery("2026-03-21T05:17:11Z", "2026-04-03T13:00:01Z", "800,1000,1400",
                                   by, Instant{});
    ASSERT_TRUE(query);
    ExposureTally tally = startExposure(*query);
    AiringTally airings;
    for (const auto& row : rows) {
      const ClockSeconds time = std::stoll(row[0].value());
      const float co2 = std::stof(row[1].value());
      addExposureReading(tally, time, co2);
      if (time >= query->Since && time < query->Until)
        addAiringReading(airings, time, co2);
    }
    const std::vector<ExposurePeriod> periods = finishExposure(tally);
    const auto ach = typicalAirChanges(query->By, periods, finishAirings(airings));
    auto want = exposureJson(*query, periods, ach, localOffsetAt);
    ASSERT_TRUE(want);
    HttpReply reply = httpRequest("GET", "/data/exposure?" + params);
    EXPECT_EQ(reply.Status, 200) << by;
    EXPECT_EQ(reply.Body, *want) << by;
    EXPECT_NE(reply.Body.find("\"seconds_above\":[3"), std::string::npos) << by;
  }
}

TEST_F(ExposureServiceTest, BadParametersGetAOneLine400) {
  TestDb db;
  Service service = startService(options(db.serviceEnv()));
  static const struct {
    const char* Query;
    const char* Line;  // the body without its line feed; empty for a 200
  } kCases[] = {
      {"by=hour&above=1,2,3,4,5,6,7,8", ""},
      {"by=week&above=1000", ""},
      {"by=month", "by: \"month\" is not hour, day or week"},
      {"above=1400,1000",
       "above: \"1400,1000\" is not 1 to 8 increasing whole numbers of ppm from 1 to 100000, "
       "such as 800,1000,1400"},
      {"above=", ""},
      {"since=2021-03-01T11:00:00+02:00",
       "since: \"2021-03-01T11:00:00 02:00\" is not a date and time such as "
       "2021-03-01T12:00:00Z or 2021-03-01T12:00:00-05:00 (send a plus sign as %2B)"},
      {"until=now",
       "until: \"now\" is not a date and time such as 2021-03-01T12:00:00Z or "
       "2021-03-01T12:00:00-05:00"},
      {"since=2000-01-01T00:00:00Z&until=2021-01-01T00:00:00Z&by=hour",
       "by: hour gives 184104 periods from since to until, more than 10000"},
  };
  for (const auto& c : kCases) {
    HttpReply r = httpRequest("GET", std::string("/data/exposure?") + c.Query);
    if (*c.Line == '\0') {
      EXPECT_EQ(r.Status, 200) << c.Query << ": " << r.Body;
    } else {
      EXPECT_EQ(r.Status, 400) << c.Query;
      EXPECT_EQ(r.Body, std::string(c.Line) + "\n") << c.Query;
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << c.Query;
    }
  }
  EXPECT_EQ(httpRequest("POST", "/data/exposure").Status, 405);
}

TEST_F(ExposureServiceTest, VentilationWhileAiringOut) {
  TestDb db;
  Service service = startService(options(db.serviceEnv()));
  EXPECT_EQ(httpRequest("GET", "/data/ventilation").Body, R"({"falling":false})");
  db.exec(airingRows(40, 3));
  HttpReply reply = httpRequest("GET", "/data/ventilation");
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  // After 20 minutes at 3 per hour: 420 + 1080·e^-1 = 817 ppm, 0.9 minutes from 800.
  EXPECT_NE(reply.Body.find(R"("outdoor":420,"ach":3,)"), std::string::npos) << reply.Body;
  EXPECT_NE(reply.Body.find(R"("target":800,"minutes":0.9})"), std::string::npos) << reply.Body;
  EXPECT_EQ(reply.Body.rfind(R"({"falling":true,"since":")", 0), 0u) << reply.Body;
  reply = httpRequest("GET", "/data/ventilation?target=600");
  EXPECT_NE(reply.Body.find(R"("target":600,"minutes":15.8})"), std::string::npos) << reply.Body;
  reply = httpRequest("GET", "/data/ventilation?target=400");
  EXPECT_NE(reply.Body.find(R"("target":400,"minutes":null})"), std::string::npos) << reply.Body;
  reply = httpRequest("GET", "/data/ventilation?target=lots");
  EXPECT_EQ(reply.Status, 400);
  EXPECT_EQ(reply.Body, "target: \"lots\" is not a whole number of ppm from 1 to 100000\n");
  EXPECT_EQ(service.stdoutText(), service.listeningLine());
}

TEST_F(ExposureServiceTest, NoVentilationFromOldOrRisingReadings) {
  TestDb db;
  db.exec(airingRows(80, 3, 1800));  // the readings ended half an hour ago
  ServiceOptions o = options(db.serviceEnv());
  o.Env["AMBREL_OUTDOOR_CO2"] = "400";
  Service service = startService(o);
  EXPECT_EQ(httpRequest("GET", "/data/ventilation").Body, R"({"falling":false})");
  db.exec("INSERT INTO snapshots (time, temp, humidity, co2) VALUES ('" + localClockIn(-600) +
          "', 20, 40, 700), ('" + localClockIn(-300) + "', 20, 40, 900), ('" + localClockIn(-10) +
          "', 20, 40, 1100)");
  EXPECT_EQ(httpRequest("GET", "/data/ventilation").Body, R"({"falling":false})");
}

// The airings of a day in the exposure answer, with the outdoor air of the settings.
TEST_F(ExposureServiceTest, TheTypicalAirChangeRateOfEachDay) {
  TestDb db;
  for (int hour : {8, 13}) {
    const std::string day = "2026-02-10 " + std::to_string(hour) + ":00:00";
    db.exec(
        "INSERT INTO snapshots (time, temp, humidity, co2) WITH RECURSIVE n (i) AS (SELECT 0 "
        "UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 80) SELECT TIMESTAMP '" +
        day +
        "' + INTERVAL (i * 30) SECOND, 20, 40, IF(i < 20, 1400, ROUND(400 + 1000 * "
        "EXP(-" +
        (hour == 8 ? "2" : "4") + " * (i - 19) * 30 / 3600))) FROM n");
  }
  ServiceOptions o = options(db.serviceEnv());
  o.Env["AMBREL_OUTDOOR_CO2"] = "400";
  Service service = startService(o);
  const std::string body =
      httpRequest("GET", "/data/exposure?since=2026-02-09T00:00:00Z&until=2026-02-12T00:00:00Z")
          .Body;
  // One day with readings; its airings at 2 and 4 per hour: the median 3.
  EXPECT_NE(body.find(R"(}],"ach":[3]})"), std::string::npos) << body;
}

}  // namespace
}  // namespace ambrel::testing
