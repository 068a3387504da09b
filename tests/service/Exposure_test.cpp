// GET /data/exposure of the real binary against a real MariaDB: the reply byte for byte across
// a clock change, the figures of a generated stretch against the same figures from the raw
// rows, and bad parameters.
#include <gtest/gtest.h>

#include "exposure/Exposure.h"
#include "service/ExposureHandlers.h"
#include "support/HttpClient.h"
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

class ExposureServiceTest : public ::testing::Test {
 protected:
  ServiceOptions options(const std::map<std::string, std::string>& dbEnv) const {
    ServiceOptions options{.WorkDir = Work.Path, .Env = dbEnv};
    options.Env["PATH"] = Bin.Path;  // no sensor script: the sampler stores nothing
    return options;
  }

  TempDir Work;
  TempDir Bin;
};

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
      R"("seconds_above":[3600,3600],"ppm_hours_above":[300,100],"co2":[1100,1100,1100]}]})";
  HttpReply reply = httpRequest("GET",
                                "/data/exposure?since=2026-03-29T01:00:00Z"
                                "&until=2026-03-29T04:00:00Z&by=hour&above=800,1000");
  EXPECT_EQ(reply.rawWithoutDate(),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: <date>\r\n"
            "Content-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  // The day, whose hour from 02:00 shows no readings, and the week that holds it, which began on
  // Monday the 23rd.
  EXPECT_EQ(httpRequest("GET",
                        "/data/exposure?since=2026-03-29T00:00:00Z&until=2026-03-30T00:00:00Z"
                        "&above=1000")
                .Body,
            R"({"by":"day","above":[1000],"periods":[)"
            R"({"start":"2026-03-29T00:00:00+01:00","readings":241,"covered":7260,)"
            R"("seconds_above":[3600],"ppm_hours_above":[100],"co2":[400,897.09546,1100]}]})");
  EXPECT_EQ(httpRequest("GET",
                        "/data/exposure?since=2026-03-20T00:00:00Z&until=2026-04-01T00:00:00Z"
                        "&by=week&above=1000")
                .Body,
            R"({"by":"week","above":[1000],"periods":[)"
            R"({"start":"2026-03-23T00:00:00+01:00","readings":241,"covered":7260,)"
            R"("seconds_above":[3600],"ppm_hours_above":[100],"co2":[400,897.09546,1100]}]})");
  EXPECT_EQ(
      httpRequest("GET", "/data/exposure?since=2090-01-01T00:00:00Z&until=2091-01-01T00:00:00Z")
          .Body,
      R"({"by":"day","above":[800,1000,1400],"periods":[]})");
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
    for (const auto& row : rows)
      addExposureReading(tally, std::stoll(row[0].value()), std::stof(row[1].value()));
    auto want = exposureJson(*query, finishExposure(tally), localOffsetAt);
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

}  // namespace
}  // namespace ambrel::testing
