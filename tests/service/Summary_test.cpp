// GET /data/summary of the real binary against a real MariaDB: the reply byte for byte, the
// window's bounds and zones, bad parameters, and the database without the rollup or the
// right to keep it.
#include <time.h>

#include <gtest/gtest.h>

#include "support/HttpClient.h"
#include "support/Pattern.h"
#include "support/SensorlessService.h"
#include "support/Service.h"
#include "support/TestDb.h"

namespace ambrel::testing {
namespace {

using namespace std::chrono_literals;

// Readings on 2021-03-01 around 10:00: two in the 10:00 hour, one at 11:00 sharp, one of
// 1,500 ppm at 11:59:59.
const std::string kReadings =
    "INSERT INTO snapshots (id, time, temp, humidity, co2) VALUES "
    "(1, '2021-03-01 09:59:59', 20, 40, 400), (2, '2021-03-01 10:00:00', 20.5, 41, 420), "
    "(3, '2021-03-01 10:59:59', 21.5, 43, 440), (4, '2021-03-01 11:00:00', 21.3, 45.7, 415.5), "
    "(5, '2021-03-01 11:59:59', 22, 50, 1500)";

// The stored local clock text `seconds` from now.
std::string localClockIn(long seconds) {
  time_t when = ::time(nullptr) + seconds;
  tm local{};
  ::localtime_r(&when, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

class SummaryServiceTest : public SensorlessServiceTest {};

TEST_F(SummaryServiceTest, BucketsOldestFirstInTheListingsForms) {
  TestDb db;
  db.exec(kReadings);
  Service service = startService(options(db.serviceEnv()));
  const std::string body =
      R"({"step":3600,"buckets":[)"
      R"({"time":"2021-03-01 10:00:00","count":2,"temp":[20.5,21,21.5],"humidity":[41,42,43],)"
      R"("co2":[420,430,440]},)"
      R"({"time":"2021-03-01 11:00:00","count":2,"temp":[21.3,21.65,22],)"
      R"("humidity":[45.7,47.85,50],"co2":[415.5,957.75,1500]}]})";
  HttpReply reply =
      httpRequest("GET",
                  "/data/summary?since=2021-03-01T10:00:00Z&until=2021-03-01T16:00:00Z"
                  "&points=10");
  EXPECT_EQ(reply.rawWithoutDate(),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: <date>\r\n"
            "Content-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  // A window that is not a multiple of the step: the first bucket starts at its start; hours
  // without readings are left out.
  EXPECT_EQ(
      httpRequest("GET",
                  "/data/summary?since=2021-03-01T09:59:59Z&until=2021-03-01T15:30:00Z"
                  "&points=10")
          .Body,
      R"({"step":3600,"buckets":[)"
      R"({"time":"2021-03-01 09:59:59","count":1,"temp":[20,20,20],"humidity":[40,40,40],)"
      R"("co2":[400,400,400]},)"
      R"({"time":"2021-03-01 10:00:00","count":2,"temp":[20.5,21,21.5],"humidity":[41,42,43],)"
      R"("co2":[420,430,440]},)"
      R"({"time":"2021-03-01 11:00:00","count":2,"temp":[21.3,21.65,22],)"
      R"("humidity":[45.7,47.85,50],"co2":[415.5,957.75,1500]}]})");
  // A window in the future, and an empty one.
  EXPECT_EQ(
      httpRequest("GET", "/data/summary?since=2090-01-01T00:00:00Z&until=2091-01-01T00:00:00Z")
          .Body,
      R"({"step":43200,"buckets":[]})");
  EXPECT_EQ(
      httpRequest("GET", "/data/summary?since=2021-03-01T10:00:00Z&until=2021-03-01T10:00:00Z")
          .Body,
      R"({"step":1,"buckets":[]})");
  EXPECT_EQ(service.stdoutText(), service.listeningLine());
}

TEST_F(SummaryServiceTest, TheWindowIsReadAsTheListingReadsItsSince) {
  TestDb db;
  db.exec(kReadings);
  db.exec("INSERT INTO snapshots (time, temp, humidity, co2) VALUES ('" + localClockIn(-3600) +
          "', 1, 2, 3), ('" + localClockIn(-25 * 3600) + "', 1, 2, 3), ('" + localClockIn(3600) +
          "', 1, 2, 3)");
  Service service = startService(options(db.serviceEnv()));
  auto counts = [](const std::string& query) {
    HttpReply reply = httpRequest("GET", "/data/summary?" + query);
    EXPECT_EQ(reply.Status, 200) << query << ": " << reply.Body;
    long total = 0;
    for (std::size_t p = 0; (p = reply.Body.find("\"count\":", p)) != std::string::npos;) {
      p += 8;
      total += std::stol(reply.Body.substr(p));
    }
    return total;
  };
  // Without bounds: the 24 hours before now by the service's clock.
  EXPECT_EQ(counts(""), 1);
  EXPECT_EQ(counts("points=10"), 1);
  // The same moment with another offset is another clock time, so another window.
  EXPECT_EQ(counts("since=2021-03-01T10:00:00Z&until=2021-03-01T11:00:00Z"), 2);
  EXPECT_EQ(counts("since=2021-03-01T12:00:00%2B02:00&until=2021-03-01T13:00:00%2B02:00"), 0);
  EXPECT_EQ(counts("since=2021-03-01T06:00:00-05:00&until=2021-03-01T11:59:59-05:00"), 4);
  // A fraction is cut off; an hour of one digit is read.
  EXPECT_EQ(counts("since=2021-03-01T9:59:59.999Z&until=2021-03-01T10:00:00.5Z"), 1);
  // Until alone: the 24 hours before it; the first since counts; a since with a malformed
  // escape is dropped.
  EXPECT_EQ(counts("until=2021-03-02T00:00:00Z"), 5);
  EXPECT_EQ(counts("since=2021-03-01T11:00:00Z&since=2000-01-01T00:00:00Z&"
                   "until=2021-03-02T00:00:00Z"),
            2);
  EXPECT_EQ(counts("since=2021-03-01T00:00:00Z%zz"), 1);
  EXPECT_EQ(service.stdoutText(), service.listeningLine());
}

TEST_F(SummaryServiceTest, BadParametersGetAOneLine400) {
  TestDb db;
  Service service = startService(options(db.serviceEnv()));
  HttpReply reply = httpRequest("GET", "/data/summary?points=9");
  const std::string line = "points: \"9\" is not a whole number from 10 to 10000\n";
  EXPECT_EQ(reply.rawWithoutDate(),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: " +
                std::to_string(line.size()) + "\r\nConnection: close\r\n\r\n" + line);
  static const struct {
    const char* Query;
    const char* Line;  // the body without its line feed; empty for a 200
  } kCases[] = {
      {"points=10", ""},
      {"points=10000", ""},
      {"points=10001", "points: \"10001\" is not a whole number from 10 to 10000"},
      {"points=1000.5", "points: \"1000.5\" is not a whole number from 10 to 10000"},
      {"since=2021-03-01T11:00:00+02:00",
       "since: \"2021-03-01T11:00:00 02:00\" is not a date and time such as "
       "2021-03-01T12:00:00Z or 2021-03-01T12:00:00-05:00 (send a plus sign as %2B)"},
      {"since=2021-02-29T00:00:00Z",
       "since: \"2021-02-29T00:00:00Z\" is not a date and time such as 2021-03-01T12:00:00Z or "
       "2021-03-01T12:00:00-05:00"},
      {"until=tomorrow%0Aplease",
       "until: \"tomorrow\\nplease\" is not a date and time such as 2021-03-01T12:00:00Z or "
       "2021-03-01T12:00:00-05:00"},
      {"since=2021-03-01T11:00:00Z&until=2021-03-01T10:59:59Z",
       "until: 2021-03-01 10:59:59 is before since 2021-03-01 11:00:00"},
  };
  for (const auto& c : kCases) {
    HttpReply r = httpRequest("GET", std::string("/data/summary?") + c.Query);
    if (*c.Line == '\0') {
      EXPECT_EQ(r.Status, 200) << c.Query << ": " << r.Body;
    } else {
      EXPECT_EQ(r.Status, 400) << c.Query;
      EXPECT_EQ(r.Body, std::string(c.Line) + "\n") << c.Query;
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << c.Query;
    }
  }
  EXPECT_EQ(httpRequest("HEAD", "/data/summary").Status, 405);
  EXPECT_EQ(httpRequest("POST", "/data/summary").Status, 405);
  EXPECT_EQ(httpRequest("GET", "/data/summary/").Status, 404);
  // Client mistakes are no failures of the service: nothing is printed.
  EXPECT_EQ(service.stdoutText(), service.listeningLine());
}

TEST_F(SummaryServiceTest, WithoutTheRollupTheSameBucketsAndAFailureReplyWithoutTheRows) {
  TestDb db;
  db.exec(kReadings);
  Service service = startService(options(db.serviceEnv()));
  const std::string query = "/data/summary?since=2021-03-01T00:00:00Z&until=2021-03-02T00:00:00Z";
  const std::string withRollup = httpRequest("GET", query).Body;
  db.exec("DROP TABLE snapshot_rollup");
  EXPECT_EQ(httpRequest("GET", query).Body, withRollup);

  db.exec("DROP TABLE snapshots");
  HttpReply failed = httpRequest("GET", query + "&x");
  const std::string text =
      "Internal Server Error! Happened during GET request for pattern '" + query +
      "&x': couldn't get summary from db: couldn't execute summary query: Error 1146: Table '" +
      db.Name + ".snapshots' doesn't exist\n";
  EXPECT_EQ(failed.Status, 500);
  EXPECT_EQ(failed.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(failed.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(failed.Body, text);
  EXPECT_TRUE(eventually([&] { return service.stdoutText().find(text) != std::string::npos; }, 5s))
      << service.stdoutText();
}

TEST_F(SummaryServiceTest, AnAccountWithoutTheRightToKeepTheRollupStillGetsTheRightBuckets) {
  PrivateMariaDb server;
  TestDb db(server.server(), {});
  db.exec(kReadings);
  // A bucket that no row backs, so that the first check wants to rebuild at once.
  db.exec(
      "INSERT INTO snapshot_rollup (step, start, count, temp_sum, humidity_sum, co2_sum) "
      "VALUES (300, TO_SECONDS('2021-03-01 11:05:00'), 5, 0, 0, 0)");
  // What older deployments granted: reading and inserting, no updates.
  server.sqlAsRoot("CREATE USER 'reader'@'%' IDENTIFIED BY 'pw';\nGRANT SELECT, INSERT ON `" +
                   db.Name + "`.* TO 'reader'@'%';\n");
  auto env = db.serviceEnv();
  env["AMBREL_DB_USER"] = "reader";
  env["AMBREL_DB_PASSWORD"] = "pw";
  Service service = startService(options(env));
  const std::string line =
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d summaries are not kept up to date: couldn't rebuild )"
      R"(the rollup: Error 1142: UPDATE command denied to user 'reader'@'[^']+' for table .*; )"
      R"(GET /data/summary sums the snapshots themselves, which is slower\n)";
  ASSERT_TRUE(eventually([&] { return !service.stderrText().empty(); }, 20s));
  EXPECT_TRUE(matchWhole(service.stderrText(), line)) << service.stderrText();
  // Nothing above the watermark (0) comes from the rollup: the buckets are right.
  EXPECT_EQ(
      httpRequest("GET",
                  "/data/summary?since=2021-03-01T11:00:00Z&until=2021-03-01T17:00:00Z"
                  "&points=10")
          .Body,
      R"({"step":3600,"buckets":[{"time":"2021-03-01 11:00:00","count":2,"temp":[21.3,21.65,22],)"
      R"("humidity":[45.7,47.85,50],"co2":[415.5,957.75,1500]}]})");
  EXPECT_EQ(db.value("SELECT count FROM snapshot_rollup WHERE step = 300"), "5");
}

}  // namespace
}  // namespace ambrel::testing
