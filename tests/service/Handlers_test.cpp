/*
 * Runs the handler from makeServiceHandler without a socket or a database. FakeStore supplies the
 * callbacks the handler works on, call() hands it one request built by hand, and the Reply that
 * comes back is compared with exact statuses, fields and texts. The callbacks keep a pointer to
 * the FakeStore, so a test steers the next request by assigning to its fields and reads the
 * counters afterwards. The last test leaves the handler aside and drives loadServerSettings
 * through environment variables and token files. Stdout, the working directory and the environment
 * belong to the whole process and are borrowed and put back, so these tests cannot share a process
 * with others running at the same time.
 */
#include "service/Routes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "sensor/ScriptReader.h"
#include "service/Settings.h"
#include "support/TempDir.h"

// The route table and its handlers in this process, over stand-ins for the store and the
// sensor: what each route calls, the write token, the metrics text and the settings of the
// HTTP side. The real binary against a real database is in service/.
namespace ambrel {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::writeFile;

// Stand-ins that answer as told and count their calls.
struct FakeStore {
  // Empty stands for a table without rows, which is a success and not a failure.
  std::optional<SnapshotRecord> Newest;
  // Once set, it takes precedence over Newest.
  std::optional<std::string> NewestFailure;
  std::optional<std::string> ReadyFailure;
  // Stays 0 until CheckDb runs, so a test can tell from it that the database was not asked.
  std::chrono::milliseconds ReadyLimit{0};
  int Readings = 0;
  int Writes = 0;
  int NewestReads = 0;

  // The lambdas capture `this`: the FakeStore has to stay in place and outlive each handler built
  // from these parts. An empty token means that no token is configured and writes are open.
  ServerParts parts(std::string token = "") {
    return ServerParts{
        .TakeReading =
            [this] {
              ++Readings;
              // The script's text goes through the real parser, one value a line: time,
              // temperature, humidity, CO2.
              return parseScriptOutput("2021-03-01 12:00:00\n21.5\n40\n415");
            },
        .WriteSnapshot =
            [this](const SnapshotSubmission&) {
              ++Writes;
              // This id comes back in the reply to a submission, as "{id: 42}".
              return Result<std::int64_t>(42);
            },
        .ReadSnapshot =
            [](std::int64_t id) {
              // Echoes the id it was asked for, with the same values TakeReading gives.
              return Result<SnapshotRecord>(
                  SnapshotRecord{id, {"2021-03-01 12:00:00", 21.5f, 40, 415}});
            },
        .ReadNewestSnapshot = [this]() -> Result<std::optional<SnapshotRecord>> {
          ++NewestReads;
          if (NewestFailure)
            return std::unexpected(makeError(*NewestFailure));
          return Newest;
        },
        .VisitSnapshots = [](const Instant&,
                             const std::function<void(SnapshotRecord &&)>&) { return Status(); },
        .CheckDb = [this](std::chrono::milliseconds limit) -> Status {
          // Noted before the failure check, so the limit is known for a failing check too.
          ReadyLimit = limit;
          if (ReadyFailure)
            return std::unexpected(makeError(*ReadyFailure));
          return {};
        },
        .PoolCounts =
            [] {
              // Three different numbers, so that gauges mixed up with one another would show: 3
              // open, 1 idle, 2 waiting.
              return std::optional<mysql::PoolCounts>(mysql::PoolCounts{3, 1, 2});
            },
        .WriteToken = std::move(token),
    };
  }
};

struct Reply {
  int Status = 0;
  http::HeaderFields Header;
  std::string Body;

  [[nodiscard]] std::string header(std::string_view name) const {
    return std::string(http::headerValue(Header, name));
  }
};

// Calls `handler` for one request; stdout (where failure texts go) is kept in `printed`.
Reply call(const http::Handler& handler, std::string method, std::string target,
           std::string body = "", std::string authorization = "", std::string* printed = nullptr) {
  http::Request request;
  request.Method = std::move(method);
  // Copied and not moved, because the target is split further down.
  request.Target = target;
  // Splits at the first '?': "/data/latest?x=1" gives the path "/data/latest" and the query "x=1".
  // Without a '?' find returns npos, and substr takes the whole target. Path equals RawPath here,
  // as nothing is percent-decoded; targets given to call() should hold no escapes.
  const auto query = target.find('?');
  request.Path = request.RawPath = target.substr(0, query);
  if (query != std::string::npos) {
    request.HasQuery = true;
    request.RawQuery = target.substr(query + 1);
  }
  // An empty argument sends no Authorization field at all, which is not the same as a field with
  // an empty value.
  if (!authorization.empty())
    http::addHeader(request.Header, "Authorization", authorization);
  // The position lives behind a shared pointer because the lambda is const and may be copied:
  // copies of Read then continue from one place instead of each starting the body again.
  auto offset = std::make_shared<std::size_t>(0);
  request.Body.Read = [body, offset](char* data, std::size_t size) -> Result<std::size_t> {
    // Hands out what is left, at most `size` bytes; 0 marks the end. A body of 5 bytes read with a
    // size of 4 gives 4, 1 and then 0.
    std::size_t n = std::min(size, body.size() - *offset);
    std::copy_n(body.data() + *offset, n, data);
    *offset += n;
    return n;
  };
  request.Body.Close = [] { return Status(); };

  TempDir out;
  // Stdout is swapped at the descriptor, so output is caught whichever way it is written. Text
  // still in a stdio buffer when the old descriptor returns would miss the file, so the handler's
  // output has to be flushed by then.
  const int saved = ::dup(STDOUT_FILENO);
  const int file = ::open(out.path("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(file, STDOUT_FILENO);
  ::close(file);
  http::Response response;
  handler(response, request);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  if (printed != nullptr)
    *printed = testing::readFile(out.path("stdout"));
  // Status 0 means the handler set none, which counts as 200.
  return Reply{response.Status == 0 ? 200 : response.Status, response.Header, response.Body};
}

// The value of the sample `key` (name and labels as written) in a metrics text, or "" when it
// is not there.
std::string sample(const std::string& text, const std::string& key) {
  // The newline ties the key to the start of a line and the space ends it, so a key that is only
  // part of a longer name does not match.
  const std::string line = "\n" + key + " ";
  // The text gets a newline in front as well, so that a sample on its first line is found.
  const auto at = ("\n" + text).find(line);
  if (at == std::string::npos)
    return "";
  // `at` counts in the text with the extra newline, hence the -1. For "a 1\nb 22\n" and the key
  // "b", `at` is 4 and `line` has 3 characters, so the value starts at 6 and reads "22". On a last
  // line without a newline the length is huge and substr cuts it at the end.
  const auto start = at + line.size() - 1;
  return text.substr(start, text.find('\n', start) - start);
}

TEST(ServerTest, DataLatestSendsTheNewestRowInTheFormOfDataNow) {
  FakeStore store;
  // A float cannot hold 21.7 exactly. The reply must still say 21.7, not the digits that appear
  // when the float is widened to a double (21.7000007...).
  store.Newest = SnapshotRecord{9, {"2021-03-01 12:00:00", 21.7f, 40.5f, 612}};
  http::Handler handler = makeServiceHandler(store.parts());
  Reply reply = call(handler, "GET", "/data/latest?ignored=1");
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  EXPECT_EQ(reply.Body,
            "{\"snapshots\":[{\"id\":9,\"time\":\"2021-03-01 "
            "12:00:00\",\"temp\":21.7,\"humidity\":40.5,\"co2\":612}]}");
  // The counters only go up, so a sum of 0 means both are 0.
  EXPECT_EQ(store.Readings + store.Writes, 0) << "no reading is taken or stored";

  // The handler built above sees this change. A table without rows gives an empty array with the
  // same outer form, not an error.
  store.Newest.reset();
  EXPECT_EQ(call(handler, "GET", "/data/latest").Body, "{\"snapshots\":[]}");
}

TEST(ServerTest, DataLatestFailureIsTheUsual500) {
  FakeStore store;
  store.NewestFailure = "couldn't read newest snapshot from the database: driver: bad connection";
  http::Handler handler = makeServiceHandler(store.parts());
  std::string printed;
  Reply reply = call(handler, "GET", "/data/latest?x=1", "", "", &printed);
  // The text grows from the inside out: the store's message, then what the route was doing, then
  // the method and the target. The target is quoted with its query, and the same text goes to the
  // client and to stdout.
  const std::string text =
      "Internal Server Error! Happened during GET request for pattern '/data/latest?x=1': "
      "couldn't get latest snapshot from db: couldn't read newest snapshot from the database: "
      "driver: bad connection\n";
  EXPECT_EQ(reply.Status, 500);
  EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(reply.Body, text);
  EXPECT_EQ(printed, text);
}

TEST(ServerTest, MethodsOfTheNewRoutes) {
  FakeStore store;
  http::Handler handler = makeServiceHandler(store.parts());
  // The monitoring routes take GET and HEAD, while /data/latest takes GET alone. A known path with
  // another method is 405; a path with something added, even just a slash, is another path and
  // 404.
  static const struct {
    const char* Method;
    const char* Path;
    int Status;
  } kCases[] = {
      {"GET", "/healthz", 200},     {"HEAD", "/healthz", 200},     {"POST", "/healthz", 405},
      {"GET", "/readyz", 200},      {"HEAD", "/readyz", 200},      {"PUT", "/readyz", 405},
      {"GET", "/metrics", 200},     {"HEAD", "/metrics", 200},     {"DELETE", "/metrics", 405},
      {"GET", "/data/latest", 200}, {"HEAD", "/data/latest", 405}, {"POST", "/data/latest", 405},
      {"GET", "/healthz/", 404},    {"GET", "/metrics/x", 404},
  };
  for (const auto& c : kCases) {
    Reply reply = call(handler, c.Method, c.Path);
    EXPECT_EQ(reply.Status, c.Status) << c.Method << " " << c.Path;
    if (c.Status == 405) {
      EXPECT_EQ(reply.Body, "") << c.Method << " " << c.Path;
    }
  }
  // HEAD is built as GET is; the connection leaves the body out and keeps its length.
  EXPECT_EQ(call(handler, "HEAD", "/healthz").Body, "ok\n");
}

TEST(ServerTest, HealthAndReadiness) {
  FakeStore store;
  http::Handler handler = makeServiceHandler(store.parts());
  Reply health = call(handler, "GET", "/healthz");
  EXPECT_EQ(health.Body, "ok\n");
  EXPECT_EQ(health.header("Content-Type"), "text/plain; charset=utf-8");
  // 0 is the initial value: a call of CheckDb would have replaced it with the route's limit.
  EXPECT_EQ(store.ReadyLimit, 0ms) << "/healthz asks no database";

  Reply ready = call(handler, "GET", "/readyz");
  EXPECT_EQ(ready.Status, 200);
  EXPECT_EQ(ready.Body, "ready\n");
  // The limit comes from the route, which allows the check 2 s.
  EXPECT_EQ(store.ReadyLimit, 2000ms);

  // The line break in this message must reach the client as a space, so that the reply stays a
  // single line.
  store.ReadyFailure = "dial tcp 127.0.0.1:1: connect: connection refused\nand more";
  Reply failed = call(handler, "GET", "/readyz");
  EXPECT_EQ(failed.Status, 503);
  EXPECT_EQ(failed.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(failed.Body,
            "couldn't check the database: dial tcp 127.0.0.1:1: connect: connection refused and "
            "more\n");
}

// GET /data/now is guarded like POST / because it stores the reading it takes.
TEST(ServerTest, WriteTokenGuardsSubmissionsAndReadingsOnly) {
  const std::string kToken = "s3cret-Token";
  const std::string kBody = R"({"Timestamp":"2021-03-01 12:00:00","Temp":1,"Humidity":2,"Co2":3})";
  // The near misses differ from the token by the case of one letter, one character more and one
  // less; then come another scheme and the token with no scheme. The last row shows what is
  // tolerated: a scheme name in lower case and extra spaces around the token.
  static const struct {
    const char* Authorization;
    bool Allowed;
  } kCases[] = {
      {"", false},
      {"Bearer wrong", false},
      {"Bearer s3cret-token", false},
      {"Bearer s3cret-Token2", false},
      {"Bearer s3cret-Toke", false},
      {"Basic czNjcmV0LVRva2Vu", false},
      {"s3cret-Token", false},
      {"Bearer s3cret-Token", true},
      {"bearer  s3cret-Token ", true},
  };
  for (const auto& c : kCases) {
    for (const char* method : {"POST", "GET"}) {
      // A new store for each combination, so the counts below belong to one request.
      FakeStore store;
      http::Handler handler = makeServiceHandler(store.parts(kToken));
      const bool post = std::string_view(method) == "POST";
      std::string printed;
      Reply reply =
          call(handler, method, post ? "/" : "/data/now", kBody, c.Authorization, &printed);
      const std::string label = std::string(method) + " with '" + c.Authorization + "'";
      if (c.Allowed) {
        EXPECT_EQ(reply.Status, 200) << label << ": " << reply.Body;
        EXPECT_EQ(store.Writes, 1) << label;
        // A submission brings its own values and runs no sensor; /data/now takes one reading and
        // then writes it.
        EXPECT_EQ(store.Readings, post ? 0 : 1) << label;
        continue;
      }
      EXPECT_EQ(reply.Status, 401) << label;
      EXPECT_EQ(reply.header("WWW-Authenticate"), "Bearer") << label;
      EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8") << label;
      EXPECT_EQ(reply.Body, "401 Unauthorized\n") << label;
      EXPECT_EQ(store.Writes + store.Readings, 0) << label << ": nothing stored, nothing run";
      // A refusal leaves no line on stdout, unlike the failures answered with 500.
      EXPECT_EQ(printed, "") << label;
    }
  }
}

TEST(ServerTest, WithATokenEveryReadRouteStaysOpen) {
  FakeStore store;
  store.Newest = SnapshotRecord{1, {"2021-03-01 12:00:00", 1, 2, 3}};
  TempDir work;
  writeFile(work.path("charts.html"), "<p>charts</p>");
  writeFile(work.path("static/a.css"), "p {}");
  const std::string previous = std::filesystem::current_path();
  // The chart page and the static tree are looked up relative to the working directory, so the
  // test moves to where it has written them.
  std::filesystem::current_path(work.Path);
  http::Handler handler = makeServiceHandler(store.parts("s3cret"));
  for (const char* target : {"/", "/data", "/data/latest", "/healthz", "/readyz", "/metrics",
                             "/static/a.css", "/static/"}) {
    Reply reply = call(handler, "GET", target);
    EXPECT_EQ(reply.Status, 200) << target << ": " << reply.Body;
    EXPECT_FALSE(http::hasHeader(reply.Header, "WWW-Authenticate")) << target;
    // The token must not show up in any of these bodies, the metrics text included.
    EXPECT_EQ(reply.Body.find("s3cret"), std::string::npos) << target;
  }
  // The checks above are EXPECT and not ASSERT, which would return early and leave later tests in
  // the temporary directory.
  std::filesystem::current_path(previous);
}

TEST(ServerTest, WithoutATokenWritesStayOpenAndAuthorizationIsIgnored) {
  for (const char* authorization : {"", "Bearer anything", "Basic YTpi"}) {
    FakeStore store;
    http::Handler handler = makeServiceHandler(store.parts());
    EXPECT_EQ(call(handler, "POST", "/", R"({"Timestamp":"t","Temp":1,"Humidity":2,"Co2":3})",
                   authorization)
                  .Body,
              "{id: 42}")
        << authorization;
    EXPECT_EQ(call(handler, "GET", "/data/now", "", authorization).Status, 200) << authorization;
    // One write from the submission and one from /data/now.
    EXPECT_EQ(store.Writes, 2) << authorization;
  }
}

TEST(ServerTest, MetricsCountEveryRequestByPatternAndShowTheNewestReading) {
  FakeStore store;
  store.Newest = SnapshotRecord{9, {"2021-03-01 12:00:00", 21.7f, 40.5f, 612}};
  http::Handler handler = makeServiceHandler(store.parts());
  // Nothing has been counted yet on this new handler, so the first scrape shows the state before
  // any request.
  Reply first = call(handler, "GET", "/metrics");
  EXPECT_EQ(first.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(sample(first.Body, "ambrel_co2_ppm"), "612");
  EXPECT_EQ(sample(first.Body, "ambrel_temperature_celsius"), "21.7");
  EXPECT_EQ(sample(first.Body, "ambrel_humidity_percent"), "40.5");
  EXPECT_NE(sample(first.Body, "ambrel_reading_timestamp_seconds"), "");
  EXPECT_EQ(sample(first.Body, "ambrel_db_pool_open_connections"), "3");
  EXPECT_EQ(sample(first.Body, "ambrel_db_pool_idle_connections"), "1");
  EXPECT_EQ(sample(first.Body, "ambrel_db_pool_waiting_statements"), "2");
  // The scrape counts itself only once it is answered.
  EXPECT_EQ(first.Body.find("ambrel_http_requests_total{"), std::string::npos) << first.Body;

  // Requests with a known outcome, to be found again in the table below. The route "other"
  // collects four of them: two unknown paths (404), HEAD on /data/latest (405) and "//data" (301).
  for (int i = 0; i < 3; ++i)
    (void)call(handler, "GET", "/data/latest");
  (void)call(handler, "POST", "/", R"({"Timestamp":"t","Temp":1,"Humidity":2,"Co2":3})");
  (void)call(handler, "POST", "/", "");  // 500
  (void)call(handler, "GET", "/nothing/here?x=1");
  (void)call(handler, "GET", "/other/path");
  (void)call(handler, "HEAD", "/data/latest");
  (void)call(handler, "GET", "//data");
  (void)call(handler, "GET", "/static/missing");
  (void)call(handler, "GET", "/healthz");

  // Sees the first scrape but not itself, hence the count of 1 for /metrics.
  Reply second = call(handler, "GET", "/metrics");
  const std::string& text = second.Body;
  // The seconds count of a route adds up its codes: "/" has one 200 and one 500, so 2. The +Inf
  // bucket holds every request of its route and equals that count. A route not called yet, such as
  // /readyz, still has its count, at 0.
  static const struct {
    const char* Key;
    const char* Value;
  } kCounts[] = {
      {"ambrel_http_requests_total{route=\"/metrics\",code=\"200\"}", "1"},
      {"ambrel_http_requests_total{route=\"/data/latest\",code=\"200\"}", "3"},
      {"ambrel_http_requests_total{route=\"/\",code=\"200\"}", "1"},
      {"ambrel_http_requests_total{route=\"/\",code=\"500\"}", "1"},
      {"ambrel_http_requests_total{route=\"other\",code=\"404\"}", "2"},
      {"ambrel_http_requests_total{route=\"other\",code=\"405\"}", "1"},
      {"ambrel_http_requests_total{route=\"other\",code=\"301\"}", "1"},
      {"ambrel_http_requests_total{route=\"/static/\",code=\"404\"}", "1"},
      {"ambrel_http_requests_total{route=\"/healthz\",code=\"200\"}", "1"},
      {"ambrel_http_request_seconds_count{route=\"/data/latest\"}", "3"},
      {"ambrel_http_request_seconds_count{route=\"/\"}", "2"},
      {"ambrel_http_request_seconds_count{route=\"other\"}", "4"},
      {"ambrel_http_request_seconds_count{route=\"/readyz\"}", "0"},
      {"ambrel_http_request_seconds_bucket{route=\"other\",le=\"+Inf\"}", "4"},
  };
  for (const auto& c : kCounts)
    EXPECT_EQ(sample(text, c.Key), c.Value) << c.Key << "\n" << text;
  // With raw paths as labels, the number of series would grow with whatever paths clients think
  // up.
  EXPECT_EQ(text.find("/nothing"), std::string::npos) << "no raw path becomes a label";
  // A pair of route and code that has not occurred is left out, not listed with 0.
  EXPECT_EQ(text.find("code=\"200\"} 0"), std::string::npos);

  // Without a row the gauges disappear; a 0 would look like a measured value.
  store.Newest.reset();
  Reply empty = call(handler, "GET", "/metrics");
  EXPECT_EQ(empty.Body.find("ambrel_co2_ppm"), std::string::npos);
  EXPECT_EQ(empty.Body.find("ambrel_reading_timestamp_seconds"), std::string::npos);
  store.NewestFailure = "down";
  Reply failing = call(handler, "GET", "/metrics");
  EXPECT_EQ(failing.Status, 200) << "a failing database leaves the gauges out, nothing more";
  EXPECT_EQ(failing.Body.find("ambrel_co2_ppm"), std::string::npos);
  // The metrics that need no database are still sent.
  EXPECT_NE(failing.Body.find("process_open_fds"), std::string::npos);
}

// Sets and unsets variables for one test and puts the previous values back.
struct ScopedEnvironment {
  // nullopt records that the variable was not set; a name missing from the map was not touched by
  // this object.
  std::map<std::string, std::optional<std::string>> Previous;

  void set(const std::string& name, const std::optional<std::string>& value) {
    // Only the first call for a name saves its value, so setting it twice still restores the
    // original and not the value in between.
    if (!Previous.contains(name)) {
      const char* old = std::getenv(name.c_str());
      // Copied into a string, since the pointer from getenv may not survive the setenv below.
      Previous[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  // Restores from the saved copies, so it also brings back a variable that the code under test
  // removed itself.
  ~ScopedEnvironment() {
    for (const auto& [name, value] : Previous) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
};

TEST(ServerTest, ServerSettings) {
  TempDir dir;
  // One newline at the end of the file is dropped, so this gives "from-file". In "two-lines" the
  // inner newline remains and in "crlf" the carriage return, and both are refused as control
  // characters.
  writeFile(dir.path("token"), "from-file\n");
  writeFile(dir.path("empty"), "");
  writeFile(dir.path("two-lines"), "a\nb\n");
  writeFile(dir.path("crlf"), "tok\r\n");
  const std::string missing = dir.path("missing");
  // nullopt leaves a variable unset, "" sets it to nothing, and the difference matters. An empty
  // AMBREL_LISTEN or AMBREL_WRITE_TOKEN_FILE behaves as if unset, but an empty AMBREL_WRITE_TOKEN
  // is an error. When a token file is named too, the complaint about both being set comes first,
  // even for an empty token.
  static const struct {
    std::optional<std::string> Listen;
    std::optional<std::string> Token;
    std::optional<std::string> TokenFile;
    std::string Error;  // empty: loads
    // The empty host stands for every address, as ":9000" asks. An IPv6 host loses its brackets:
    // "[::1]:9000" gives "::1".
    std::string Host = "";
    int Port = 8001;
    std::string WriteToken = "";
  } kCases[] = {
      {},
      {"", {}, ""},
      {"", "", "",
       "AMBREL_WRITE_TOKEN: the variable is set but empty; give it a token, or remove it to let "
       "anyone write"},
      {":9000", {}, {}, "", "", 9000},
      {"127.0.0.1:8001", {}, {}, "", "127.0.0.1", 8001},
      {"[::1]:9000", {}, {}, "", "::1", 9000},
      {"8001",
       {},
       {},
       "AMBREL_LISTEN: \"8001\" is not an address and port (:PORT for every "
       "address, IPV4:PORT or [IPV6]:PORT, the port a whole number from 1 to "
       "65535)"},
      {{}, "abc", {}, "", "", 8001, "abc"},
      {{}, {}, "token", "", "", 8001, "from-file"},
      {{},
       "abc",
       "token",
       "AMBREL_WRITE_TOKEN_FILE: AMBREL_WRITE_TOKEN is set as well; set only one of them"},
      {{},
       "",
       "token",
       "AMBREL_WRITE_TOKEN_FILE: AMBREL_WRITE_TOKEN is set as well; set only one of them"},
      {{}, {}, "missing", "AMBREL_WRITE_TOKEN_FILE: open MISSING: no such file or directory"},
      {{}, {}, "empty", "AMBREL_WRITE_TOKEN_FILE: the file holds no token"},
      {{},
       {},
       "two-lines",
       "AMBREL_WRITE_TOKEN_FILE: the token holds a control character, which no Authorization "
       "header can carry"},
      {{},
       {},
       "crlf",
       "AMBREL_WRITE_TOKEN_FILE: the token holds a control character, which no Authorization "
       "header can carry"},
      {{},
       "tab\there",
       {},
       "AMBREL_WRITE_TOKEN: the token holds a control character, which no Authorization header "
       "can carry"},
  };
  for (const auto& c : kCases) {
    // Made anew in each round, so its destructor restores the environment before the next case,
    // also when an ASSERT leaves the test.
    ScopedEnvironment env;
    env.set("AMBREL_LISTEN", c.Listen);
    env.set("AMBREL_WRITE_TOKEN", c.Token);
    std::optional<std::string> file = c.TokenFile;
    // The table holds bare file names, as the directory is known only at run time. An empty name
    // stays empty, or it would name the directory itself.
    if (file && !file->empty())
      file = dir.path(*file);
    env.set("AMBREL_WRITE_TOKEN_FILE", file);
    const std::string label =
        c.Listen.value_or("-") + " " + c.Token.value_or("-") + " " + c.TokenFile.value_or("-");
    auto settings = loadServerSettings();
    // The token has to leave the environment whether loading succeeds or fails, so this comes
    // before the two outcomes part; a process started later cannot inherit it.
    EXPECT_EQ(std::getenv("AMBREL_WRITE_TOKEN"), nullptr) << label << ": still in the environment";
    if (!c.Error.empty()) {
      ASSERT_FALSE(settings) << label;
      std::string expected = c.Error;
      // MISSING (7 characters) holds the place of the real path, which the table cannot know.
      if (auto at = expected.find("MISSING"); at != std::string::npos)
        expected.replace(at, 7, missing);
      EXPECT_EQ(settings.error().Message, expected) << label;
      continue;
    }
    ASSERT_TRUE(settings) << label << ": " << settings.error().Message;
    EXPECT_EQ(settings->Listen.Host, c.Host) << label;
    EXPECT_EQ(settings->Listen.Port, c.Port) << label;
    EXPECT_EQ(settings->WriteToken, c.WriteToken) << label;
  }
}

}  // namespace
}  // namespace ambrel
