// GET /data/csv of the real binary against a real MariaDB: the rows of a window byte for byte,
// the bounds read as the summary reads them, a million rows in little memory, and a database
// that goes away in the middle of the reply.
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/HttpClient.h"
#include "support/SensorlessService.h"
#include "support/Service.h"
#include "support/TestDb.h"

namespace ambrel::testing {
namespace {

using namespace std::chrono_literals;

// Ids out of time order, two readings in one second, the window's ends.
const std::string kReadings =
    "INSERT INTO snapshots (id, time, temp, humidity, co2) VALUES "
    "(1, '2021-03-01 09:59:59', 20, 40, 400), (5, '2021-03-01 10:00:00', 20.5, 41, 420), "
    "(3, '2021-03-01 10:30:00', 21.3, 45.7, 415.5), (2, '2021-03-01 10:30:00', 0.1, 0, 1e6), "
    "(4, '2021-03-01 11:59:59', -3.25, 99.9, 1500), (6, '2021-03-01 12:00:00', 22, 50, 800)";

class CsvServiceTest : public SensorlessServiceTest {};

// A field of /proc/PID/status in KiB ("VmHWM": the peak resident memory).
long statusKiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":"))
      return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

TEST_F(CsvServiceTest, TheRowsOfTheWindowOldestFirst) {
  TestDb db;
  db.exec(kReadings);
  Service service = startService(options(db.serviceEnv()));
  const std::string body =
      "time,temp,humidity,co2\r\n"
      "2021-03-01 10:00:00,20.5,41,420\r\n"
      "2021-03-01 10:30:00,0.1,0,1000000\r\n"
      "2021-03-01 10:30:00,21.3,45.7,415.5\r\n"
      "2021-03-01 11:59:59,-3.25,99.9,1500\r\n";
  HttpReply reply =
      httpRequest("GET", "/data/csv?since=2021-03-01T10:00:00Z&until=2021-03-01T12:00:00Z");
  EXPECT_EQ(reply.rawWithoutDate(),
            "HTTP/1.1 200 OK\r\nContent-Type: text/csv; charset=utf-8\r\n"
            "Content-Disposition: attachment; "
            "filename=\"ambrel-2021-03-01T100000-2021-03-01T120000.csv\"\r\n"
            "Date: <date>\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);

  static const struct {
    const char* Query;
    const char* Times;  // the clock times of the rows, in their order
  } kCases[] = {
      // Each bound stands for its clock time in the zone it names, as in the summary.
      {"since=2021-03-01T12:00:00%2B02:00&until=2021-03-01T12:00:01%2B02:00", "12:00:00 "},
      {"since=2021-03-01T09:00:00-05:00&until=2021-03-01T10:30:00-05:00", "09:59:59 10:00:00 "},
      {"since=2021-03-01T10:30:00Z&until=2021-03-01T10:30:00Z", ""},
      {"since=2021-03-01T10:30:00.999Z&until=2021-03-01T10:30:01Z", "10:30:00 10:30:00 "},
      {"since=2021-03-01T13:00:00Z&until=2021-03-02T00:00:00Z", ""},
      // No since: the 24 hours before until.
      {"until=2021-03-02T11:59:59Z", "11:59:59 12:00:00 "},
  };
  for (const auto& c : kCases) {
    HttpReply r = httpRequest("GET", std::string("/data/csv?") + c.Query);
    EXPECT_EQ(r.Status, 200) << c.Query;
    std::istringstream lines(r.Body);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "time,temp,humidity,co2\r") << c.Query;
    std::string times;
    while (std::getline(lines, line))
      times += line.substr(11, 8) + " ";
    EXPECT_EQ(times, c.Times) << c.Query << ":\n" << r.Body;
  }
  // The readings of the last 24 hours without any bound; none here.
  EXPECT_EQ(httpRequest("GET", "/data/csv").Body, "time,temp,humidity,co2\r\n");
}

TEST_F(CsvServiceTest, BadBoundsGetTheOneLine400OfTheSummary) {
  TestDb db;
  Service service = startService(options(db.serviceEnv()));
  for (const char* query :
       {"since=yesterday", "until=2021-02-29T00:00:00Z", "since=2021-03-01T11:00:00+02:00",
        "since=2021-03-01T11:00:00Z&until=2021-03-01T10:59:59Z"}) {
    HttpReply csv = httpRequest("GET", std::string("/data/csv?") + query);
    HttpReply summary = httpRequest("GET", std::string("/data/summary?") + query);
    EXPECT_EQ(csv.Status, 400) << query;
    EXPECT_EQ(csv.rawWithoutDate(), summary.rawWithoutDate()) << query;
  }
  // points plays no part here.
  EXPECT_EQ(httpRequest("GET", "/data/csv?points=1").Status, 200);
  EXPECT_EQ(httpRequest("HEAD", "/data/csv").Status, 405);
  EXPECT_EQ(httpRequest("POST", "/data/csv").Status, 405);
  EXPECT_EQ(httpRequest("GET", "/ambrel/data/csv?since=yesterday").Status, 400);
  EXPECT_EQ(service.stdoutText(), service.listeningLine());
}

TEST_F(CsvServiceTest, AFailingDatabaseBeforeTheFirstRowIsThe500) {
  TestDb db;
  db.exec("DROP TABLE snapshots");
  Service service = startService(options(db.serviceEnv()));
  HttpReply reply = httpRequest("GET", "/data/csv?since=2021-03-01T10:00:00Z");
  EXPECT_EQ(reply.Status, 500);
  EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(reply.hasHeader("Content-Disposition"));
  const std::string prefix =
      "Internal Server Error! Happened during GET request for pattern "
      "'/data/csv?since=2021-03-01T10:00:00Z': couldn't get snapshots from db: couldn't execute "
      "select query: ";
  EXPECT_TRUE(reply.Body.starts_with(prefix)) << reply.Body;
  EXPECT_NE(reply.Body.find("doesn't exist"), std::string::npos) << reply.Body;
  EXPECT_EQ(service.stdoutText(), service.listeningLine() + reply.Body);
}

// A million readings, one every 30 s from 2021-01-01 on (about 347 days).
void fillMillion(TestDb& db) {
  db.exec(
      "INSERT INTO snapshots (time, temp, humidity, co2) "
      "SELECT TIMESTAMP'2021-01-01 00:00:00' + INTERVAL seq * 30 SECOND, 20 + seq % 50 / 10, "
      "40 + seq % 7, 400 + seq % 1000 FROM seq_0_to_999999");
}

TEST_F(CsvServiceTest, AMillionRowsStreamInLittleMemoryAndACutDatabaseCutsTheReply) {
  TestDb db;
  fillMillion(db);
  MySqlProxy proxy(db.Server);
  auto env = db.serviceEnv();
  env["AMBREL_DB_HOST"] = proxy.server().Host;
  env["AMBREL_DB_PORT"] = std::to_string(proxy.server().Port);
  Service service = startService(options(env));
  const std::string target = "/data/csv?since=2021-01-01T00:00:00Z&until=2022-01-01T00:00:00Z";
  EXPECT_EQ(
      httpRequest("GET", "/data/csv?since=2020-01-01T00:00:00Z&until=2020-01-02T00:00:00Z").Status,
      200);
  const long before = statusKiB(service.Pid, "VmHWM");

  HttpReply reply = httpRequest("GET", target);
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(reply.hasHeader("Content-Length"));
  EXPECT_TRUE(reply.Raw.ends_with("\r\n0\r\n\r\n"));
  std::size_t lines = 0;
  for (char c : reply.Body)
    lines += c == '\n';
  EXPECT_EQ(lines, 1'000'001u);
  EXPECT_TRUE(reply.Body.starts_with("time,temp,humidity,co2\r\n2021-01-01 00:00:00,20,40,400\r\n"))
      << reply.Body.substr(0, 100);
  // seq 999999: 347 days and 19,170 s on, 20 + 49 / 10, 40 + 999999 % 7, 400 + 999.
  EXPECT_TRUE(reply.Body.ends_with("\r\n2021-12-14 05:19:30,24.9,40,1399\r\n"))
      << reply.Body.substr(reply.Body.size() - 100);
  const long after = statusKiB(service.Pid, "VmHWM");
  // The reply is about 34 MB; the service's peak memory hardly moves.
  EXPECT_GT(reply.Body.size(), 30u << 20);
  if (!kSanitized) {
    EXPECT_LT(after - before, 8 * 1024)
        << "peak resident KiB before " << before << ", after " << after;
  }

  // The database goes away while the reply is on its way: the reply ends without its last
  // chunk, so no client takes the cut file for a whole one.
  HttpConnection client;
  ASSERT_TRUE(client.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string received;
  char buffer[65536];
  while (received.size() < 200'000) {
    ssize_t n = ::recv(client.Fd, buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0);
    received.append(buffer, static_cast<std::size_t>(n));
  }
  proxy.cutAll();
  for (int reads = 0; reads < 100'000; ++reads) {
    pollfd p{client.Fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20'000), 1) << "the reply neither went on nor ended";
    ssize_t n = ::recv(client.Fd, buffer, sizeof buffer, 0);
    if (n <= 0)
      break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_TRUE(received.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_NE(received.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_FALSE(received.ends_with("\r\n0\r\n\r\n"));
  EXPECT_LT(received.size(), reply.Raw.size());
  const std::string line = service.stdoutText().substr(service.listeningLine().size());
  EXPECT_TRUE(line.starts_with("Internal Server Error! Happened during GET request for pattern '" +
                               target +
                               "': couldn't get snapshots from db: couldn't read rows from the "
                               "database: "))
      << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  // The service goes on.
  EXPECT_EQ(
      httpRequest("GET", "/data/csv?since=2021-01-01T00:00:00Z&until=2021-01-01T00:01:00Z").Body,
      "time,temp,humidity,co2\r\n2021-01-01 00:00:00,20,40,400\r\n"
      "2021-01-01 00:00:30,20.1,41,401\r\n");
}

}  // namespace
}  // namespace ambrel::testing
