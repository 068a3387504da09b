// The routes for operators, the write token and the listen address, of the real binary against
// a real MariaDB: /healthz and /readyz with the database stopped and started again,
// /data/latest, /metrics checked by promtool and by its counts before and after traffic, and
// the settings that guard writes and place the listening socket.
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "support/HttpClient.h"
#include "support/Pattern.h"
#include "support/Program.h"
#include "support/Service.h"
#include "support/TestDb.h"

namespace ambrel::testing {
namespace {

using namespace std::chrono_literals;

const std::string kLoggerLine = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*\n)";
const std::string kReading = "printf '2021-03-01 12:00:00\\n21.5\\n40\\n415'";

// A working directory and a sensor script on PATH that logs each run to a file.
struct Fixture {
  TempDir Bin;
  TempDir Work;

  explicit Fixture(std::string_view output = kReading) {
    writeFile(Bin.path("tavrik.py"),
              "#!/bin/sh\necho run >>" + Bin.path("runs") + "\n/usr/bin/env >" + Bin.path("env") +
                  "\n" + std::string(output) + "\n",
              0755);
  }
  [[nodiscard]] int runs() const {
    std::string log;
    try {
      log = readFile(Bin.path("runs"));
    } catch (const std::exception&) {
      return 0;
    }
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
  }
  [[nodiscard]] ServiceOptions options(std::map<std::string, std::string> env) const {
    env["PATH"] = Bin.Path;
    return ServiceOptions{.WorkDir = Work.Path, .Env = std::move(env)};
  }
};

// The value of the sample `key` (name and labels as written), or -1 when it is missing.
double sample(const std::string& text, const std::string& key) {
  const std::string wanted = "\n" + key + " ";
  const std::string lines = "\n" + text;
  const auto at = lines.find(wanted);
  if (at == std::string::npos)
    return -1;
  return std::stod(lines.substr(at + wanted.size(), lines.find('\n', at + 1) - at - wanted.size()));
}

// promtool's verdict on a metrics text: "" when it finds nothing wrong.
std::string promtoolFindings(const std::string& text) {
  ProgramResult checked = runProgram({"promtool", "check", "metrics"}, text);
  if (checked.Status == 0)
    return "";
  return "promtool check metrics failed (" + std::to_string(checked.Status) +
         "): " + checked.Output;
}

class OperationsTest : public ::testing::Test {};

TEST_F(OperationsTest, ReadinessFollowsTheDatabaseWhileHealthStaysUp) {
  PrivateMariaDb server;
  TestDb db(server.server(), {});
  Fixture fixture;
  Service service = startService(fixture.options(db.serviceEnv()));
  HttpReply ready = httpRequest("GET", "/readyz");
  EXPECT_EQ(ready.rawWithoutDate(),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: "
            "<date>\r\nContent-Length: 6\r\nConnection: close\r\n\r\nready\n");
  HttpReply head = httpRequest("HEAD", "/readyz");
  EXPECT_EQ(head.Status, 200);
  EXPECT_EQ(head.header("Content-Length"), "6");
  EXPECT_EQ(head.Body, "");

  server.stop();
  HttpReply down = httpRequest("GET", "/readyz");
  EXPECT_EQ(down.Status, 503);
  EXPECT_EQ(down.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(down.Body, "couldn't check the database: dial tcp 127.0.0.1:" +
                           std::to_string(server.Port) + ": connect: connection refused\n");
  HttpReply health = httpRequest("GET", "/healthz");
  EXPECT_EQ(health.rawWithoutDate(),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: "
            "<date>\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n");
  EXPECT_EQ(
      sample(httpRequest("GET", "/metrics").Body, "ambrel_db_errors_total{operation=\"ping\"}"), 1);

  server.start();
  EXPECT_TRUE(eventually([] { return httpRequest("GET", "/readyz").Status == 200; }, 10s));
  EXPECT_EQ(service.stdoutText(), service.listeningLine()) << "a 503 prints nothing";
}

TEST_F(OperationsTest, ReadinessOfAHungDatabaseEndsAfterTwoSeconds) {
  PrivateMariaDb server;
  TestDb db(server.server(), {});
  Fixture fixture;
  Service service = startService(fixture.options(db.serviceEnv()));
  ASSERT_EQ(httpRequest("GET", "/readyz").Status, 200);
  server.freeze();
  const auto started = std::chrono::steady_clock::now();
  HttpReply hung = httpRequest("GET", "/readyz");
  const auto took = std::chrono::steady_clock::now() - started;
  server.thaw();
  EXPECT_EQ(hung.Status, 503);
  EXPECT_EQ(hung.Body, "couldn't check the database: no answer within 2s\n");
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(eventually([] { return httpRequest("GET", "/readyz").Status == 200; }, 10s));
}

TEST_F(OperationsTest, LatestIsTheNewestRowByTimeThenId) {
  TestDb db;
  Fixture fixture("exit 1");  // the sampler stores nothing
  Service service = startService(fixture.options(db.serviceEnv()));
  EXPECT_EQ(httpRequest("GET", "/data/latest").rawWithoutDate(),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: "
            "<date>\r\nContent-Length: 16\r\nConnection: close\r\n\r\n{\"snapshots\":[]}");
  db.exec(
      "INSERT INTO snapshots (id, time, temp, humidity, co2) VALUES "
      "(3, '2021-03-01 12:00:00', 20.5, 40, 400), (9, '2021-03-01 11:00:00', 1, 2, 3),"
      "(5, '2021-03-01 12:00:00', 21.3, 41.5, 415.5), (4, '2021-03-01 12:00:00', 1, 2, 3)");
  const std::string newest =
      R"({"snapshots":[{"id":5,"time":"2021-03-01 12:00:00","temp":21.3,"humidity":41.5,"co2":415.5}]})";
  HttpReply reply = httpRequest("GET", "/data/latest");
  EXPECT_EQ(
      reply.rawWithoutDate(),
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: <date>\r\nContent-Length: " +
          std::to_string(newest.size()) + "\r\nConnection: close\r\n\r\n" + newest);
  EXPECT_EQ(fixture.runs(), 1) << "only the sampler's run at the start";
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM snapshots"), "4");
  EXPECT_EQ(httpRequest("HEAD", "/data/latest").Status, 405);
}

TEST_F(OperationsTest, ARowAheadOfTheClockIsNotTheNewest) {
  TestDb db;
  Fixture fixture("exit 1");  // the sampler stores nothing
  Service service = startService(fixture.options(db.serviceEnv()));
  // Stored by another writer: far ahead, a day ahead, and the present ones below them.
  db.exec(
      "INSERT INTO snapshots (id, time, temp, humidity, co2) VALUES "
      "(7, '9999-12-31 23:59:59', 99, 99, 99999), (6, '2099-01-01 00:00:00', 1, 2, 3),"
      "(8, NOW() + INTERVAL 2 HOUR, 1, 2, 3),"
      "(2, '2021-03-01 12:00:00', 21.5, 40, 415), (1, '2021-03-01 11:00:00', 1, 2, 3)");
  EXPECT_EQ(
      httpRequest("GET", "/data/latest").Body,
      R"({"snapshots":[{"id":2,"time":"2021-03-01 12:00:00","temp":21.5,"humidity":40,"co2":415}]})");
  const std::string text = httpRequest("GET", "/metrics").Body;
  EXPECT_EQ(sample(text, "ambrel_co2_ppm"), 415) << text;
  std::tm local{.tm_sec = 0,
                .tm_min = 0,
                .tm_hour = 12,
                .tm_mday = 1,
                .tm_mon = 2,
                .tm_year = 121,
                .tm_isdst = -1};
  EXPECT_EQ(sample(text, "ambrel_reading_timestamp_seconds"),
            static_cast<double>(std::mktime(&local)))
      << text;
}

TEST_F(OperationsTest, LatestFailuresAreTheUsual500) {
  TestDb db(
      {"CREATE TABLE snapshots (id BIGINT AUTO_INCREMENT PRIMARY KEY, time DATETIME, "
       "temp FLOAT, humidity FLOAT, co2 FLOAT)",
       "INSERT INTO snapshots (time, temp, humidity, co2) VALUES "
       "('2021-03-01 12:00:00', NULL, 2, 3)"});
  Fixture fixture("exit 1");
  Service service = startService(fixture.options(db.serviceEnv()));
  const std::string text =
      "Internal Server Error! Happened during GET request for pattern '/data/latest?a=b': "
      "couldn't get latest snapshot from db: couldn't read newest snapshot from the database: "
      "sql: Scan error on column index 1, name \"temp\": converting NULL to a 32-bit float is "
      "unsupported\n";
  HttpReply reply = httpRequest("GET", "/data/latest?a=b");
  EXPECT_EQ(reply.Status, 500);
  EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(reply.Body, text);
  EXPECT_TRUE(
      eventually([&] { return service.stdoutText() == service.listeningLine() + text; }, 5s))
      << service.stdoutText();

  PrivateMariaDb server;
  const int port = server.Port;
  server.stop();
  auto env = db.serviceEnv();
  env["AMBREL_DB_PORT"] = std::to_string(port);
  stopService(service);
  Service unreachable = startService(fixture.options(env));
  EXPECT_EQ(httpRequest("GET", "/data/latest").Body,
            "Internal Server Error! Happened during GET request for pattern '/data/latest': "
            "couldn't get latest snapshot from db: couldn't read newest snapshot from the "
            "database: dial tcp 127.0.0.1:" +
                std::to_string(port) + ": connect: connection refused\n");
}

TEST_F(OperationsTest, MetricsPassPromtoolAndMoveByExactlyTheRequestsMade) {
  TestDb db;
  Fixture fixture;
  const double started = static_cast<double>(std::time(nullptr));
  Service service = startService(fixture.options(db.serviceEnv()));
  ASSERT_TRUE(eventually([&] { return db.value("SELECT COUNT(*) FROM snapshots") == "1"; }, 10s));

  HttpReply first = httpRequest("GET", "/metrics");
  ASSERT_EQ(first.Status, 200);
  EXPECT_EQ(first.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(promtoolFindings(first.Body), "") << first.Body;
  EXPECT_EQ(sample(first.Body, "ambrel_sensor_runs_total{result=\"ok\"}"), 1);
  EXPECT_EQ(sample(first.Body, "ambrel_sensor_run_seconds_count"), 1);
  EXPECT_EQ(sample(first.Body, "ambrel_http_requests_total{route=\"/metrics\",code=\"200\"}"), -1)
      << "a scrape counts once it is answered";

  const std::string body = R"({"Timestamp":"2021-03-02 08:00:00","Temp":19.25,"Humidity":55,)"
                           R"("Co2":1234})";
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(httpRequest("GET", "/data/latest").Status, 200);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(httpRequest("GET", "/data/now").Status, 200);
  EXPECT_EQ(httpRequest("POST", "/", body).Status, 200);
  EXPECT_EQ(httpRequest("POST", "/", "{").Status, 500);
  EXPECT_EQ(httpRequest("GET", "/no/such/page").Status, 404);
  EXPECT_EQ(httpRequest("GET", "/data/").Status, 404);
  EXPECT_EQ(httpRequest("DELETE", "/data/now").Status, 405);
  EXPECT_EQ(httpRequest("GET", "/static/../data").Status, 301);
  EXPECT_EQ(httpRequest("HEAD", "/healthz").Status, 200);
  EXPECT_EQ(httpRequest("GET", "/data?since=2021-01-01T00:00:00Z").Status, 200);

  HttpReply second = httpRequest("GET", "/metrics");
  const std::string& text = second.Body;
  EXPECT_EQ(promtoolFindings(text), "") << text;
  static const struct {
    const char* Key;
    double Value;
  } kCounts[] = {
      {"ambrel_http_requests_total{route=\"/metrics\",code=\"200\"}", 1},
      {"ambrel_http_requests_total{route=\"/data/latest\",code=\"200\"}", 3},
      {"ambrel_http_requests_total{route=\"/data/now\",code=\"200\"}", 2},
      {"ambrel_http_requests_total{route=\"/\",code=\"200\"}", 1},
      {"ambrel_http_requests_total{route=\"/\",code=\"500\"}", 1},
      {"ambrel_http_requests_total{route=\"/data\",code=\"200\"}", 1},
      {"ambrel_http_requests_total{route=\"/healthz\",code=\"200\"}", 1},
      {"ambrel_http_requests_total{route=\"other\",code=\"404\"}", 2},
      {"ambrel_http_requests_total{route=\"other\",code=\"405\"}", 1},
      {"ambrel_http_requests_total{route=\"other\",code=\"301\"}", 1},
      {"ambrel_http_request_seconds_count{route=\"/\"}", 2},
      {"ambrel_http_request_seconds_count{route=\"other\"}", 4},
      {"ambrel_http_request_seconds_count{route=\"/readyz\"}", 0},
      {"ambrel_db_errors_total{operation=\"insert\"}", 0},
      {"ambrel_db_errors_total{operation=\"read\"}", 0},
      {"ambrel_sensor_runs_total{result=\"failed\"}", 0},
      {"ambrel_sensor_runs_total{result=\"timeout\"}", 0},
  };
  for (const auto& c : kCounts)
    EXPECT_EQ(sample(text, c.Key), c.Value) << c.Key << "\n" << text;
  // Every stored reading but the one posted came from a run of the script: the sampler's
  // (one at the start, and any later cycle) and those of /data/now.
  const int rows = std::stoi(db.value("SELECT COUNT(*) FROM snapshots").value_or("0"));
  EXPECT_EQ(sample(text, "ambrel_sensor_runs_total{result=\"ok\"}"), rows - 1);
  EXPECT_EQ(sample(text, "ambrel_sensor_run_seconds_count"), rows - 1);
  EXPECT_EQ(fixture.runs(), rows - 1);

  // The gauges are the newest row by time: the posted reading, later than the script's.
  EXPECT_EQ(sample(text, "ambrel_co2_ppm"), 1234);
  EXPECT_EQ(sample(text, "ambrel_temperature_celsius"), 19.25);
  EXPECT_EQ(sample(text, "ambrel_humidity_percent"), 55);
  std::tm local{};
  local.tm_year = 2021 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 2;
  local.tm_hour = 8;
  local.tm_isdst = -1;
  EXPECT_EQ(sample(text, "ambrel_reading_timestamp_seconds"),
            static_cast<double>(std::mktime(&local)));
  EXPECT_GE(sample(text, "ambrel_db_pool_open_connections"), 1);
  EXPECT_GE(sample(text, "ambrel_db_pool_idle_connections"), 1);
  EXPECT_EQ(sample(text, "ambrel_db_pool_waiting_statements"), 0);
  EXPECT_GT(sample(text, "process_resident_memory_bytes"), 1 << 20);
  EXPECT_GT(sample(text, "process_open_fds"), 3);
  EXPECT_GE(sample(text, "process_cpu_seconds_total"), 0);
  EXPECT_GE(sample(text, "process_start_time_seconds"), started - 2);
  EXPECT_LE(sample(text, "process_start_time_seconds"), started + 5);
  EXPECT_EQ(text.find("/no/such"), std::string::npos) << "no raw path becomes a label";
  EXPECT_EQ(service.stdoutText().find(service.listeningLine()), 0u);
}

TEST_F(OperationsTest, AFailingSensorShowsOnlyInTheMetrics) {
  TestDb db;
  Fixture fixture("printf 'not four lines'");
  Service service = startService(fixture.options(db.serviceEnv()));
  ASSERT_TRUE(eventually([&] { return fixture.runs() == 1; }, 10s));
  std::string text;
  EXPECT_TRUE(eventually(
      [&] {
        text = httpRequest("GET", "/metrics").Body;
        return sample(text, "ambrel_sensor_runs_total{result=\"failed\"}") == 1;
      },
      5s))
      << text;
  EXPECT_EQ(sample(text, "ambrel_sensor_runs_total{result=\"ok\"}"), 0);
  EXPECT_EQ(text.find("ambrel_co2_ppm"), std::string::npos) << "no reading, no gauges";
  EXPECT_EQ(promtoolFindings(text), "") << text;
  EXPECT_EQ(service.stdoutText(), service.listeningLine());
  EXPECT_EQ(service.stderrText(), "");
}

TEST_F(OperationsTest, TheWriteTokenGuardsWritesOnly) {
  const std::string kToken = "tok-3f9a1c77e2";
  TempDir secrets;
  writeFile(secrets.path("token"), kToken + "\n", 0600);
  const std::string body = R"({"Timestamp":"2021-03-01 12:00:00","Temp":1,"Humidity":2,"Co2":3})";
  for (const bool fromFile : {false, true}) {
    SCOPED_TRACE(fromFile ? "AMBREL_WRITE_TOKEN_FILE" : "AMBREL_WRITE_TOKEN");
    TestDb db;
    Fixture fixture;
    auto env = db.serviceEnv();
    if (fromFile)
      env["AMBREL_WRITE_TOKEN_FILE"] = secrets.path("token");
    else
      env["AMBREL_WRITE_TOKEN"] = kToken;
    Service service = startService(fixture.options(env));
    ASSERT_TRUE(eventually([&] { return db.value("SELECT COUNT(*) FROM snapshots") == "1"; }, 10s));

    const std::vector<std::string> kRefused = {"", "Authorization: Bearer wrong\r\n",
                                               "Authorization: Bearer " + kToken + "x\r\n",
                                               "Authorization: Basic " + kToken + "\r\n"};
    for (const std::string& authorization : kRefused) {
      HttpReply post = httpRequest("POST", "/", body, authorization);
      EXPECT_EQ(post.rawWithoutDate(),
                "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain; charset=utf-8\r\n"
                "X-Content-Type-Options: nosniff\r\nWWW-Authenticate: Bearer\r\nDate: "
                "<date>\r\nContent-Length: 17\r\nConnection: close\r\n\r\n401 Unauthorized\n")
          << authorization;
      HttpReply now = httpRequest("GET", "/data/now", "", authorization);
      EXPECT_EQ(now.Status, 401) << authorization;
      EXPECT_EQ(now.header("WWW-Authenticate"), "Bearer") << authorization;
    }
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM snapshots"), "1") << "nothing stored";
    EXPECT_EQ(fixture.runs(), 1) << "no script run but the sampler's";

    const std::string right = "Authorization: Bearer " + kToken + "\r\n";
    EXPECT_EQ(httpRequest("POST", "/", body, right).Status, 200);
    EXPECT_EQ(httpRequest("GET", "/data/now", "", right).Status, 200);
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM snapshots"), "3");
    EXPECT_EQ(fixture.runs(), 2);

    for (const char* target : {"/data?since=2021-01-01T00:00:00Z", "/data/latest", "/metrics",
                               "/healthz", "/readyz", "/static/"}) {
      HttpReply read = httpRequest("GET", target);
      EXPECT_NE(read.Status, 401) << target;
      EXPECT_EQ(read.Body.find(kToken), std::string::npos) << target;
    }
    const std::string everything =
        service.stdoutText() + service.stderrText() + readFile(fixture.Bin.path("env"));
    EXPECT_EQ(everything.find(kToken), std::string::npos) << everything;
    EXPECT_EQ(readFile(fixture.Bin.path("env")).find("AMBREL_WRITE_TOKEN="), std::string::npos)
        << "the script does not inherit the token";
  }
}

TEST_F(OperationsTest, BadWriteTokenSettingsEndWithStatus2AndNeverShowTheToken) {
  const std::string kToken = "tok-never-shown";
  TempDir dir;
  writeFile(dir.path("token"), kToken, 0600);
  writeFile(dir.path("empty"), "", 0600);
  writeFile(dir.path("unreadable"), kToken, 0000);
  static const struct {
    const char* Name;
    std::map<std::string, std::string> Env;
    const char* Message;
  } kCases[] = {
      {"both",
       {{"AMBREL_WRITE_TOKEN", "tok-never-shown"}, {"AMBREL_WRITE_TOKEN_FILE", "token"}},
       "AMBREL_WRITE_TOKEN_FILE: AMBREL_WRITE_TOKEN is set as well; set only one of them"},
      {"empty file",
       {{"AMBREL_WRITE_TOKEN_FILE", "empty"}},
       "AMBREL_WRITE_TOKEN_FILE: the file holds no token"},
      {"missing file", {{"AMBREL_WRITE_TOKEN_FILE", "missing"}}, "AMBREL_WRITE_TOKEN_FILE: open "},
      {"empty variable",
       {{"AMBREL_WRITE_TOKEN", ""}},
       "AMBREL_WRITE_TOKEN: the variable is set but empty"},
      {"line feed",
       {{"AMBREL_WRITE_TOKEN", "tok-never-shown\n2"}},
       "AMBREL_WRITE_TOKEN: the token holds a control character"},
  };
  for (const auto& c : kCases) {
    auto env = c.Env;
    if (auto file = env.find("AMBREL_WRITE_TOKEN_FILE"); file != env.end())
      file->second = dir.path(file->second);
    Service service = startService({.Env = env, .WaitUntilServing = false});
    auto status = waitForExit(service, 20s);
    ASSERT_TRUE(status) << c.Name;
    EXPECT_EQ(*status, 2) << c.Name;
    EXPECT_EQ(service.stdoutText(), "") << c.Name;
    const std::string err = service.stderrText();
    EXPECT_TRUE(matchWhole(err, kLoggerLine)) << c.Name << ": " << err;
    EXPECT_NE(err.find(c.Message), std::string::npos) << c.Name << ": " << err;
    EXPECT_EQ(err.find(kToken), std::string::npos) << c.Name << ": " << err;
  }
}

TEST_F(OperationsTest, TheListenSettingPlacesTheSocket) {
  const int port = freeTcpPort();
  {
    Service service =
        startService({.Env = {{"AMBREL_LISTEN", "127.0.0.1:" + std::to_string(port)}}});
    ASSERT_FALSE(service.ExitStatus) << service.stderrText();
    EXPECT_EQ(service.stdoutText(), "Listening on port " + std::to_string(port) + "...\n");
    EXPECT_EQ(httpRequest(service, "GET", "/healthz").Body, "ok\n");
    EXPECT_EQ(connectTcp(port, "::1"), -1) << "IPv4 loopback only";
  }
  {
    Service service = startService({.Env = {{"AMBREL_LISTEN", "[::1]:" + std::to_string(port)}}});
    ASSERT_FALSE(service.ExitStatus) << service.stderrText();
    EXPECT_EQ(httpRequest(service, "GET", "/healthz").Body, "ok\n");
    EXPECT_EQ(connectTcp(port, "127.0.0.1"), -1) << "IPv6 loopback only";
  }
  {
    Service service = startService({.Env = {{"AMBREL_LISTEN", ":" + std::to_string(port)}}});
    ASSERT_FALSE(service.ExitStatus) << service.stderrText();
    EXPECT_EQ(httpRequest(service, "GET", "/healthz").Status, 200);
    const int v6 = connectTcp(port, "::1");
    EXPECT_GE(v6, 0) << "every address: IPv6 too";
    if (v6 >= 0)
      ::close(v6);
    // A second service on the same address: the first holds it.
    Service second = startService({.Env = {{"AMBREL_LISTEN", "127.0.0.1:" + std::to_string(port)}},
                                   .WaitUntilServing = false});
    auto status = waitForExit(second, 20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_NE(second.stderrText().find(" listen tcp 127.0.0.1:" + std::to_string(port) +
                                       ": bind: address already in use\n"),
              std::string::npos)
        << second.stderrText();
  }
  for (const char* bad : {"8001", "localhost:8001", ":0", "127.0.0.1:99999", "::1:9000", " :80"}) {
    Service service = startService({.Env = {{"AMBREL_LISTEN", bad}}, .WaitUntilServing = false});
    auto status = waitForExit(service, 20s);
    ASSERT_TRUE(status) << bad;
    EXPECT_EQ(*status, 2) << bad;
    EXPECT_EQ(service.stdoutText(), "") << bad;
    const std::string err = service.stderrText();
    EXPECT_TRUE(matchWhole(err, kLoggerLine)) << bad << ": " << err;
    EXPECT_NE(err.find(" AMBREL_LISTEN: \"" + std::string(bad) + "\" is not an address and port"),
              std::string::npos)
        << err;
  }
}

}  // namespace
}  // namespace ambrel::testing
