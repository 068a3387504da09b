// The three snapshot endpoints of the real binary against a real MariaDB: every reply byte for
// byte, the failure text on standard output equal to the reply body, and the since bound.
#include <atomic>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "support/HttpClient.h"
#include "support/Service.h"
#include "support/TestDb.h"

namespace ambrel::testing {
namespace {

using namespace std::chrono_literals;

// The words that open a failure reply. expectFailure and the Prefix cases add the method, the
// pattern and the chain of causes to them, so a change of this wording in the service needs only
// this one edit for both.
constexpr std::string_view kFailurePrefix = "Internal Server Error! Happened during ";

// A working directory with a sensor script, or none, on PATH.
struct Fixture {
  // Becomes the whole PATH of the service, so the sensor script is found here or nowhere.
  TempDir Bin;
  TempDir Work;

  // Writes the sensor script under the name the service looks up, executable through mode 0755.
  // Call it before startService, because the sampler takes a reading at start. PATH holds nothing
  // but Bin, so a body has to do with what the shell has built in, such as printf.
  void script(std::string_view body) {
    writeFile(Bin.path("tavrik.py"), "#!/bin/sh\n" + std::string(body) + "\n", 0755);
  }
  // PATH is set after dbEnv is copied, so Bin wins over a PATH given there. It replaces the search
  // path rather than extending it: a tavrik.py installed on the machine can't step in, and the
  // tests without a script rely on that.
  ServiceOptions options(const std::map<std::string, std::string>& dbEnv) const {
    ServiceOptions options{.WorkDir = Work.Path, .Env = dbEnv};
    options.Env["PATH"] = Bin.Path;
    return options;
  }
};

// Holds no state of its own. Each test makes its database, fixture and service itself, because
// schema, script and server differ from test to test and the script has to stand before the
// service starts.
class EndpointsTest : public ::testing::Test {
 protected:
  // The reply must be the failure reply with exactly `message`, and the same text must stand
  // on the service's standard output.
  void expectFailure(const Service& service, const HttpReply& reply, std::string_view method,
                     std::string_view url, std::string_view chain) {
    // The url goes in as it was sent, escapes and query included. The closing newline belongs to
    // the text, in the reply body as well as on standard output.
    std::string text = std::string(kFailurePrefix) + std::string(method) +
                       " request for pattern '" + std::string(url) + "': " + std::string(chain) +
                       "\n";
    EXPECT_EQ(reply.Status, 500);
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(reply.Body, text);
    // Polls for up to 5 seconds, as the service's output may reach the test later than the reply.
    // It searches the whole output because the listening line and earlier failures stand there
    // too.
    EXPECT_TRUE(
        eventually([&] { return service.stdoutText().find(text) != std::string::npos; }, 5s))
        << service.stdoutText();
  }
};

// No script is written, so the sampler has no reading to store: the highest id is that of the
// posted row, and the service's output stays at the listening line.
TEST_F(EndpointsTest, PostStoresTheSnapshotAndAnswersItsIdAsPlainText) {
  TestDb db;
  Fixture fixture;
  Service service = startService(fixture.options(db.serviceEnv()));
  HttpReply reply = httpRequest(
      "POST", "/", R"({"Timestamp":"2021-03-01 12:00:00","Temp":21.5,"Humidity":40,"Co2":415})");
  ASSERT_EQ(reply.Status, 200) << reply.Body;
  std::string id = db.value("SELECT MAX(id) FROM snapshots").value();
  // The 6 counts the characters around the id, "{id: " with five and "}" with one. Id 7 gives
  // "{id: 7}", 7 bytes long.
  EXPECT_EQ(reply.rawWithoutDate(),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\n"
            "Content-Length: " +
                std::to_string(6 + id.size()) + "\r\nConnection: close\r\n\r\n{id: " + id + "}");
  auto rows = db.rows("SELECT time, temp, humidity, co2 FROM snapshots WHERE id = " + id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "2021-03-01 12:00:00");
  EXPECT_EQ(rows[0][1], "21.5");
  EXPECT_EQ(rows[0][2], "40");
  EXPECT_EQ(rows[0][3], "415");
  EXPECT_EQ(service.stdoutText(), service.listeningLine());
}

TEST_F(EndpointsTest, PostFailuresAnswerTheChainAndStoreNothing) {
  TestDb db;
  Fixture fixture;
  Service service = startService(fixture.options(db.serviceEnv()));
  // The cases fail at different stages: reading the body, parsing it, converting a value for the
  // query, and the insert itself. The million digits make a body of 1,000,009 bytes, still below 1
  // MiB, so it is parsed and fails on its number. The last body is 1,048,577 bytes, one more than
  // 1 MiB, and fails while being read.
  static const struct {
    std::string Body;
    std::string Chain;  // the whole chain, or its beginning when Prefix
    // Set where the message goes on with words this test does not fix. Such a case is compared by
    // its beginning and is not looked up on standard output.
    bool Prefix = false;
  } kCases[] = {
      {"",
       "couldn't create snapshot from JSON: couldn't unmarshal json: unexpected end of JSON input"},
      {"{\"Temp\":tru}",
       "couldn't create snapshot from JSON: couldn't unmarshal json: invalid character '}' in "
       "literal true (expecting 'e')"},
      {"{\"Temp\":1} {\"Temp\":2}",
       "couldn't create snapshot from JSON: couldn't unmarshal json: invalid character '{' after "
       "top-level value"},
      {"[1]",
       "couldn't create snapshot from JSON: couldn't unmarshal json: json: cannot unmarshal array "
       "into snapshot submission of type SnapshotSubmission"},
      {"{\"Temp\":1e400}",
       "couldn't create snapshot from JSON: couldn't unmarshal json: json: cannot unmarshal number "
       "1e400 into field SnapshotSubmission.Temp of type double"},
      {R"({"Timestamp":"2021-03-01 12:00:00","Temp":1,"Humidity":2,"Co2":{"a":1}})",
       "couldn't submit snapshot into the database: couldn't execute query to write snapshot to "
       "db: sql: converting argument $3 type: ",
       true},
      {R"({"Temp":1,"Humidity":2,"Co2":3})",
       "couldn't submit snapshot into the database: couldn't execute query to write snapshot to "
       "db: Error 1048: Column 'time' cannot be null"},
      // A value quoted in a message is cut: the reply and the log line stay small.
      {"{\"Temp\":" + std::string(1'000'000, '9') + "}",
       "couldn't create snapshot from JSON: couldn't unmarshal json: json: cannot unmarshal "
       "number " +
           std::string(256, '9') + "\u2026 into field SnapshotSubmission.Temp of type double"},
      {"{\"Co2\":" + std::string(400, '9') + "}",
       "couldn't create snapshot from JSON: couldn't unmarshal json: json: cannot unmarshal "
       "number " +
           std::string(256, '9') + "\u2026 into field SnapshotSubmission.Co2 of type double"},
      {std::string(1 << 20, ' ') + "1",
       "couldn't create snapshot from JSON: error reading body stream: http: request body too "
       "large"},
  };
  for (const auto& c : kCases) {
    HttpReply reply = httpRequest("POST", "/", c.Body);
    // Bodies run to a megabyte, so only their first 60 characters name the case in a test message.
    std::string label = c.Body.substr(0, 60);
    if (c.Prefix) {
      std::string start = std::string(kFailurePrefix) + "POST request for pattern '/': " + c.Chain;
      EXPECT_EQ(reply.Status, 500) << label;
      // Searching backwards from position 0 can match nowhere but at 0, so this asks whether the
      // body starts with the text.
      EXPECT_EQ(reply.Body.rfind(start, 0), 0u) << label << ": " << reply.Body;
    } else {
      expectFailure(service, reply, "POST", "/", c.Chain);
    }
  }
  // Zero holds only because the fixture has no script; with one, the sampler would add rows of its
  // own.
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM snapshots"), "0");
}

// The service's clock `seconds` from now, as a stored time stamp.
std::string localTimeIn(std::time_t seconds) {
  // The conversion uses the time zone of the test process, so the result matches the service's
  // clock only while both run in the same zone. The text takes 19 characters and its end mark,
  // which fit the buffer of 32.
  const std::time_t then = std::time(nullptr) + seconds;
  std::tm local{};
  localtime_r(&then, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

TEST_F(EndpointsTest, PostRefusesTimeStampsThatAreNoRealMomentOrADayAhead) {
  TestDb db;
  Fixture fixture;
  Service service = startService(fixture.options(db.serviceEnv()));
  // The time stamp is put in as raw JSON: a string must bring its own quotes, and a bare number
  // such as 20260106 can be sent too.
  auto body = [](const std::string& timestamp) {
    return R"({"Timestamp":)" + timestamp + R"(,"Temp":21.5,"Humidity":40,"Co2":415})";
  };
  const std::string context = "couldn't submit snapshot into the database: time stamp ";
  const std::string notReal = " is not a real date and time";
  const std::string ahead = " is more than 24 hours ahead of the service's clock";
  // One minute past the 24 hours allowed. The minute is the time the test has to send it: once
  // more than 60 seconds have gone by, the same stamp would lie within the bound and be accepted.
  const std::string dayAhead = localTimeIn(24 * 3600 + 60);
  // A real date followed by 300 blanks, 319 characters in all. The blanks don't make it unreal, so
  // it is refused for lying ahead, and the message quotes its first 256 characters, the date and
  // 237 blanks, before the ellipsis.
  const std::string farAhead = "9999-12-31 23:59:59" + std::string(300, ' ');
  // The message repeats the value as it stood in the JSON, strings with their quotes and the
  // number without. Zero dates, a zero month or day, month 13, 30 February and hour 24 are no real
  // moments; the last three cases are real but too far ahead.
  const struct {
    std::string Timestamp;  // as JSON
    std::string Chain;
  } kRefused[] = {
      {R"("0000-00-00 00:00:00")", context + R"("0000-00-00 00:00:00")" + notReal},
      {R"("2026-00-00")", context + R"("2026-00-00")" + notReal},
      {R"("2026-13-01 10:00:00")", context + R"("2026-13-01 10:00:00")" + notReal},
      {R"("2026-02-30 10:00:00")", context + R"("2026-02-30 10:00:00")" + notReal},
      {R"("2026-03-01 24:00:00")", context + R"("2026-03-01 24:00:00")" + notReal},
      {"20260000", context + "20260000" + notReal},
      {R"("9999-12-31 23:59:59")", context + R"("9999-12-31 23:59:59")" + ahead},
      {"\"" + dayAhead + "\"", context + "\"" + dayAhead + "\"" + ahead},
      {"\"" + farAhead + "\"", context + "\"" + farAhead.substr(0, 256) + "\u2026\"" + ahead},
  };
  for (const auto& c : kRefused)
    expectFailure(service, httpRequest("POST", "/", body(c.Timestamp)), "POST", "/", c.Chain);
  // Has to come before the accepted stamps below, which do add rows.
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM snapshots"), "0");

  // What the server reads as a real moment, up to a day ahead, is stored as it reads it.
  const std::string hoursAhead = localTimeIn(23 * 3600);
  // Other spellings are stored in the full form: single digits are padded, a T between date and
  // time is taken, 14 digits are read as date and time, and a bare number of 8 digits is midnight
  // of that day. The stamp 23 hours ahead keeps an hour's distance from the bound.
  const struct {
    std::string Timestamp;
    std::string Stored;
  } kAccepted[] = {
      {R"("2021-03-01 12:00:00")", "2021-03-01 12:00:00"},
      {R"("2024-02-29 23:59:59")", "2024-02-29 23:59:59"},
      {R"("2026-1-5 5:6:7")", "2026-01-05 05:06:07"},
      {R"("2026-01-05T01:02:03")", "2026-01-05 01:02:03"},
      {R"("20260102030405")", "2026-01-02 03:04:05"},
      {"20260106", "2026-01-06 00:00:00"},
      {"\"" + hoursAhead + "\"", hoursAhead},
  };
  for (const auto& c : kAccepted) {
    HttpReply reply = httpRequest("POST", "/", body(c.Timestamp));
    ASSERT_EQ(reply.Status, 200) << c.Timestamp << ": " << reply.Body;
    // Cuts the id out of "{id: N}": skip the 5 characters before it and leave off the brace. For
    // "{id: 42}", 8 characters long, this takes 2 from position 5, "42".
    const std::string id = reply.Body.substr(5, reply.Body.size() - 6);
    EXPECT_EQ(db.value("SELECT time FROM snapshots WHERE id = " + id), c.Stored) << c.Timestamp;
  }
}

TEST_F(EndpointsTest, PostWithTheDatabaseStoppedFailsAndWorksAgainAfterItsRestart) {
  // A server of this test's own, since it is stopped and started again below. It is declared
  // before the database and the service, so it is destroyed after them.
  PrivateMariaDb server;
  TestDb db(server.server(), {});
  Fixture fixture;
  Service service = startService(fixture.options(db.serviceEnv()));
  const std::string body = R"({"Timestamp":"2021-03-01 12:00:00","Temp":1,"Humidity":2,"Co2":3})";
  EXPECT_EQ(httpRequest("POST", "/", body).Status, 200);
  server.stop();
  HttpReply failed = httpRequest("POST", "/", body);
  EXPECT_EQ(failed.Status, 500);
  // With the server gone the insert already fails when its query is prepared, not when it is
  // executed. The reason that follows is left open.
  EXPECT_NE(failed.Body.find("POST request for pattern '/': couldn't submit snapshot into the "
                             "database: couldn't prepare snapshot query: "),
            std::string::npos)
      << failed.Body;
  server.start();
  // The service is still the same process, so it has to find its way back to the database without
  // a restart.
  HttpReply again = httpRequest("POST", "/", body);
  EXPECT_EQ(again.Status, 200) << again.Body;
  SqlSession session(server.server(), db.Name);  // the test's own session died with the server
  // The first and the third post. The one that failed must not turn up later either.
  EXPECT_EQ(session.value("SELECT COUNT(*) FROM snapshots"), "2");
}

TEST_F(EndpointsTest, ListingSinceAnInstantIsNewestFirstAndStrict) {
  TestDb db;
  db.exec(
      "INSERT INTO snapshots (id, time, temp, humidity, co2) VALUES "
      "(3, '2021-03-01 10:00:00', 20.5, 40, 400), (5, '2021-03-01 11:00:00', 21.3, 41.5, 415.5),"
      "(9, '2021-03-01 12:00:00', 0.1, 45.7, 1000)");
  Fixture fixture;
  Service service = startService(fixture.options(db.serviceEnv()));
  const std::string all =
      R"({"snapshots":[{"id":9,"time":"2021-03-01 12:00:00","temp":0.1,"humidity":45.7,"co2":1000},)"
      R"({"id":5,"time":"2021-03-01 11:00:00","temp":21.3,"humidity":41.5,"co2":415.5},)"
      R"({"id":3,"time":"2021-03-01 10:00:00","temp":20.5,"humidity":40,"co2":400}]})";
  HttpReply reply = httpRequest("GET", "/data?since=2021-03-01T09:00:00Z");
  EXPECT_EQ(reply.rawWithoutDate(),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: "
            "<date>\r\nContent-Length: " +
                std::to_string(all.size()) + "\r\nConnection: close\r\n\r\n" + all);
  // Strict: a row whose time equals the bound is left out.
  EXPECT_EQ(
      httpRequest("GET", "/data?since=2021-03-01T11:00:00Z").Body,
      R"({"snapshots":[{"id":9,"time":"2021-03-01 12:00:00","temp":0.1,"humidity":45.7,"co2":1000}]})");
  EXPECT_EQ(httpRequest("GET", "/data?since=2021-03-01T12:00:00Z").Body, R"({"snapshots":[]})");
  // Without since (or empty) the bound is now: all these rows lie in the past.
  EXPECT_EQ(httpRequest("GET", "/data").Body, R"({"snapshots":[]})");
  EXPECT_EQ(httpRequest("GET", "/data?since=").Body, R"({"snapshots":[]})");
  // A row ahead of the clock shows which bound was used: with now as the bound it is listed alone,
  // while the bound of 09:00 would list all four rows.
  db.exec(
      "INSERT INTO snapshots (id, time, temp, humidity, co2) VALUES (20, '2099-01-01 00:00:00', 1, "
      "2, 3)");
  EXPECT_EQ(
      httpRequest("GET", "/data").Body,
      R"({"snapshots":[{"id":20,"time":"2099-01-01 00:00:00","temp":1,"humidity":2,"co2":3}]})");
  // A since with a malformed escape is dropped, so the bound is now again.
  EXPECT_EQ(
      httpRequest("GET", "/data?since=2021-03-01T09:00:00Z%zz").Body,
      R"({"snapshots":[{"id":20,"time":"2099-01-01 00:00:00","temp":1,"humidity":2,"co2":3}]})");
  EXPECT_EQ(service.stdoutText(), service.listeningLine());
}

TEST_F(EndpointsTest, SinceValuesAcceptedOrAnsweredWithTheRedirect) {
  TestDb db;
  db.exec(
      "INSERT INTO snapshots (time, temp, humidity, co2) VALUES ('2021-03-01 12:00:00', 1, 2, 3)");
  Fixture fixture;
  Service service = startService(fixture.options(db.serviceEnv()));
  // The only row stands at 12:00:00, so an accepted earlier bound lists 1. Accepted are a fraction
  // of up to nine digits after a point, an hour of one digit, and an offset whose plus is sent as
  // %2B. Ten digits, a comma, a small t or z, a missing zone, text after the zone, and dates or
  // times that don't exist lead to the redirect. An ampersand inside a value starts a second
  // parameter.
  static const struct {
    const char* Since;
    int Listed;  // rows listed, or -1 for the redirect
  } kCases[] = {
      {"2021-03-01T11:00:00Z", 1},
      {"2021-03-01T11:00:00.5Z", 1},
      {"2021-03-01T11:00:00.123456789Z", 1},
      {"2021-03-01T11:00:00%2B02:00", 1},
      {"2021-03-01T06:00:00-05:00", 1},
      {"2021-03-01T9:00:00Z", 1},
      {"2021-03-01T12:00:00.999999999Z", 0},  // the fraction is cut off: not later than 12:00:00
      {"2021-03-01T11:00:00+02:00", -1},      // a plain + reads as a blank
      {"2021-03-01T11:00:00", -1},
      {"2021-03-01t11:00:00Z", -1},
      {"2021-03-01T11:00:00z", -1},
      {"2021-03-01T11:00:00.1234567890Z", -1},
      {"2021-03-01T11:00:00,5Z", -1},
      {"2021-02-29T11:00:00Z", -1},
      {"2021-04-31T11:00:00Z", -1},
      {"2021-03-01T24:00:00Z", -1},
      {"2021-03-01T11:60:00Z", -1},
      {"2021-03-01T11:00:60Z", -1},
      {"2021-03-01T11:00:00Zx", -1},
      {"2021-03-01T11:00:00Z&since=2000-01-01T00:00:00Z", 1},  // the first since counts
      {"bad&since=2021-03-01T11:00:00Z", -1},
  };
  for (const auto& c : kCases) {
    std::string target = std::string("/data?since=") + c.Since;
    HttpReply reply = httpRequest("GET", target);
    if (c.Listed < 0) {
      // A bound that can't be read is answered with a way back to the page, not with an error. The
      // 35 bytes are the link with its full stop and two newlines.
      EXPECT_EQ(reply.rawWithoutDate(),
                "HTTP/1.1 303 See Other\r\nLocation: /ambrel/\r\nContent-Type: text/html; "
                "charset=utf-8\r\nDate: <date>\r\nContent-Length: 35\r\nConnection: "
                "close\r\n\r\n<a href=\"/ambrel/\">See Other</a>.\n\n")
          << c.Since;
    } else {
      EXPECT_EQ(reply.Status, 200) << c.Since;
      EXPECT_EQ(reply.header("Content-Type"), "application/json") << c.Since;
      std::size_t count = 0;
      // Counts rows by their id key. Stepping one character past each match keeps the search from
      // finding the same one again.
      for (std::size_t p = 0; (p = reply.Body.find("\"id\":", p)) != std::string::npos; ++p)
        ++count;
      EXPECT_EQ(count, static_cast<std::size_t>(c.Listed)) << c.Since << ": " << reply.Body;
    }
  }
  // Redirects are not failures and leave nothing on standard output.
  EXPECT_EQ(service.stdoutText(), service.listeningLine());
}

// Both bounds name the same instant, but rows are compared with the clock time as written, without
// conversion. 10:00:00Z lists all three rows; 12:00:00+02:00 is taken as 12:00:00 and leaves only
// the row of 12:30:00.
TEST_F(EndpointsTest, TheSameMomentWithAnotherOffsetSelectsOtherRows) {
  TestDb db;
  db.exec(
      "INSERT INTO snapshots (id, time, temp, humidity, co2) VALUES "
      "(1, '2021-03-01 10:30:00', 1, 2, 3), (2, '2021-03-01 11:30:00', 1, 2, 3), "
      "(3, '2021-03-01 12:30:00', 1, 2, 3)");
  Fixture fixture;
  Service service = startService(fixture.options(db.serviceEnv()));
  std::string utc = httpRequest("GET", "/data?since=2021-03-01T10:00:00Z").Body;
  std::string east = httpRequest("GET", "/data?since=2021-03-01T12:00:00%2B02:00").Body;
  // The comma ends the number, so id 1 can't be mistaken for 10 or 11.
  EXPECT_NE(utc.find("\"id\":1,"), std::string::npos) << utc;
  EXPECT_EQ(east.find("\"id\":1,"), std::string::npos) << east;
  EXPECT_EQ(east.find("\"id\":2,"), std::string::npos) << east;
  EXPECT_NE(east.find("\"id\":3,"), std::string::npos) << east;
}

TEST_F(EndpointsTest, AListingThatCannotBeReadFailsWithTheQueryInTheText) {
  // This table lets temp be NULL, which the listing can't turn into a number, so the query
  // succeeds and reading its row fails.
  TestDb db(
      {"CREATE TABLE snapshots (id BIGINT AUTO_INCREMENT PRIMARY KEY, time DATETIME, "
       "temp FLOAT, humidity FLOAT, co2 FLOAT)",
       "INSERT INTO snapshots (time, temp, humidity, co2) VALUES "
       "('2021-03-01 12:00:00', NULL, 2, 3)"});
  Fixture fixture;
  Service service = startService(fixture.options(db.serviceEnv()));
  HttpReply reply = httpRequest("GET", "/data?since=2021-03-01T00:00:00Z&x=%41&");
  // The query is expected as sent: %41 is not decoded to A, and the trailing ampersand stays.
  expectFailure(service, reply, "GET", "/data?since=2021-03-01T00:00:00Z&x=%41&",
                "couldn't get snapshots from db: couldn't read rows from the database: sql: Scan "
                "error on column index 1, name \"temp\": converting NULL to a 32-bit float is "
                "unsupported");
}

TEST_F(EndpointsTest, APercentSignInAStoredTimeReachesTheClientUnchanged) {
  // The time column is text here, so it can hold percent signs that a DATETIME would not take.
  // Were the value ever used as a format string, %d and %s would be replaced.
  TestDb db(
      {"CREATE TABLE snapshots (id BIGINT AUTO_INCREMENT PRIMARY KEY, time VARCHAR(64), "
       "temp FLOAT, humidity FLOAT, co2 FLOAT)",
       "INSERT INTO snapshots (time, temp, humidity, co2) VALUES "
       "('2099-01-01 00:00:00 100%d%s', 1, 2, 3)"});
  Fixture fixture;
  // The shell's printf turns %s into x and %% into one percent sign, so the service reads
  // "2099-01-02 x 50%" as the time.
  fixture.script("printf '2099-01-02 %s 50%%\\n1\\n2\\n3' x");
  Service service = startService(fixture.options(db.serviceEnv()));
  // Looks for the one entry instead of comparing the whole body, because the sampler's reading may
  // be listed too.
  EXPECT_NE(httpRequest("GET", "/data?since=2021-03-01T00:00:00Z")
                .Body.find("\"time\":\"2099-01-01 00:00:00 100%d%s\""),
            std::string::npos);
  HttpReply now = httpRequest("GET", "/data/now");
  EXPECT_EQ(now.Status, 200) << now.Body;
  EXPECT_NE(now.Body.find("\"time\":\"2099-01-02 x 50%\""), std::string::npos) << now.Body;
}

TEST_F(EndpointsTest, TakeAReadingNowStoresItAndSendsItsOwnRow) {
  TestDb db;
  Fixture fixture;
  // One value a line, in the order time, temp, humidity, co2, and no newline after the last: with
  // one the output would be refused.
  fixture.script("printf '2030-01-01 00:00:00\\n21.5\\n40\\n415'");
  Service service = startService(fixture.options(db.serviceEnv()));
  HttpReply reply = httpRequest("GET", "/data/now");
  ASSERT_EQ(reply.Status, 200) << reply.Body;
  // The sampler stores a reading of its own at start, so the row is found by the id sent.
  std::size_t idAt = reply.Body.find("\"id\":") + 5;
  // The id runs from behind its key, which is 5 characters long, to the next comma.
  std::string id = reply.Body.substr(idAt, reply.Body.find(',', idAt) - idAt);
  EXPECT_EQ(db.rows("SELECT time, temp, humidity, co2 FROM snapshots WHERE id = " + id),
            (std::vector<SqlRow>{{"2030-01-01 00:00:00", "21.5", "40", "415"}}));
  std::string json = R"({"snapshots":[{"id":)" + id +
                     R"(,"time":"2030-01-01 00:00:00","temp":21.5,"humidity":40,"co2":415}]})";
  EXPECT_EQ(
      reply.rawWithoutDate(),
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: <date>\r\nContent-Length: " +
          std::to_string(json.size()) + "\r\nConnection: close\r\n\r\n" + json);
}

// Four threads keep inserting rows full of 99 while sixteen requests take readings. An answer
// built from the newest row, instead of the row just stored, would sooner or later show a 99.
TEST_F(EndpointsTest, TakeAReadingNowUnderConcurrentInsertsAnswersItsOwnReading) {
  TestDb db;
  Fixture fixture;
  fixture.script("printf '2030-01-01 00:00:00\\n21.5\\n40\\n415'");
  Service service = startService(fixture.options(db.serviceEnv()));
  // Atomic because this thread sets it while the four posters read it.
  std::atomic<bool> done{false};
  std::vector<std::thread> posters;
  for (int i = 0; i < 4; ++i) {
    posters.emplace_back([&] {
      while (!done) {
        (void)httpRequest(
            "POST", "/", R"({"Timestamp":"2021-01-01 00:00:00","Temp":99,"Humidity":99,"Co2":99})");
      }
    });
  }
  // Sized before the threads start and not resized after, so the reference each thread holds to
  // its own element stays valid and no two threads write the same string.
  std::vector<std::string> bodies(16);
  std::vector<std::thread> readers;
  for (auto& body : bodies) {
    readers.emplace_back([&body] { body = httpRequest("GET", "/data/now").Body; });
  }
  // The readers are joined while the posters still run, so inserts go on for as long as readings
  // are taken. No ASSERT may stand between starting and joining: it would leave the test early,
  // and destroying a thread that is not joined ends the whole process.
  for (auto& t : readers)
    t.join();
  done = true;
  for (auto& t : posters)
    t.join();
  for (const auto& body : bodies) {
    EXPECT_NE(body.find(R"("time":"2030-01-01 00:00:00","temp":21.5,"humidity":40,"co2":415)"),
              std::string::npos)
        << body;
  }
}

TEST_F(EndpointsTest, TakeAReadingNowFailures) {
  {
    // Each block has its own database, fixture and service, declared in this order so that the
    // service is destroyed first when the block ends.
    TestDb db;
    Fixture fixture;  // no script on PATH
    Service service = startService(fixture.options(db.serviceEnv()));
    HttpReply reply = httpRequest("GET", "/data/now?x");
    expectFailure(service, reply, "GET", "/data/now?x",
                  "couldn't create a snapshot: exec: \"tavrik.py\": executable file not found in "
                  "$PATH");
    // Neither the request nor the sampler could run a script, so there is no row at all.
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM snapshots"), "0");
  }
  {
    // Stored, but the text in temp cannot be read back: the entry is null.
    TestDb db(
        {"CREATE TABLE snapshots (id BIGINT AUTO_INCREMENT PRIMARY KEY, time DATETIME, "
         "temp VARCHAR(16), humidity FLOAT, co2 FLOAT)"});
    Fixture fixture;
    // The table above keeps temp as text, so "warm" can be stored and fails only when the row is
    // read back as a number.
    fixture.script("printf '2030-01-01 00:00:00\\nwarm\\n40\\n415'");
    Service service = startService(fixture.options(db.serviceEnv()));
    HttpReply reply = httpRequest("GET", "/data/now");
    EXPECT_EQ(reply.Status, 200);
    EXPECT_EQ(reply.Body, R"({"snapshots":[null]})");
    // Not compared with 1, since the sampler runs the same script and may have stored a row as
    // well.
    EXPECT_NE(db.value("SELECT COUNT(*) FROM snapshots WHERE temp = 'warm'"), "0");
  }
  {
    TestDb db;
    Fixture fixture;
    // The newline after the last value is enough to refuse the output. It is kept in the message,
    // so the reply ends with two newlines, this one and that of the failure text.
    fixture.script("printf '2030-01-01 00:00:00\\n1\\n2\\n3\\n'");
    Service service = startService(fixture.options(db.serviceEnv()));
    HttpReply reply = httpRequest("GET", "/data/now");
    expectFailure(
        service, reply, "GET", "/data/now",
        "couldn't create a snapshot: Strange python output: 2030-01-01 00:00:00\n1\n2\n3\n");
  }
  {
    TestDb db;
    Fixture fixture;
    // Four lines pass as sensor output whatever they say. The time is turned down only by the
    // database, with its error 1292, and the wording after that number is the server's, so it is
    // not compared.
    fixture.script("printf 'not a time\\n1\\n2\\n3'");
    Service service = startService(fixture.options(db.serviceEnv()));
    HttpReply reply = httpRequest("GET", "/data/now");
    EXPECT_EQ(reply.Status, 500);
    EXPECT_NE(reply.Body.find("request for pattern '/data/now': couldn't save snapshot to db: "
                              "couldn't execute query to write snapshot to db: Error 1292: "),
              std::string::npos)
        << reply.Body;
  }
}

}  // namespace
}  // namespace ambrel::testing
