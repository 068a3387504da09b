// The service's start, its settings and the HTTP server core, seen from outside: the real
// binary, on a port of its own or on its default port 8001.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/HttpClient.h"
#include "support/Pattern.h"
#include "support/Service.h"

namespace ambrel::testing {
namespace {

using namespace std::chrono_literals;

const std::string kLoggerLine = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*\n)";

class LifecycleTest : public ::testing::Test {};

TEST_F(LifecycleTest, ListeningLineComesFirstAndNothingElseOnANormalStartOnPort8001) {
  requireServicePortFree();
  TempDir emptyPath;
  Service service = startService({.Env = {{"PATH", emptyPath.Path}}, .DefaultPort = true});
  ASSERT_FALSE(service.ExitStatus) << service.stderrText();
  HttpReply reply = httpRequest("GET", "/nothing");
  EXPECT_EQ(reply.Status, 404);
  EXPECT_EQ(service.stdoutText(), "Listening on port 8001...\n");
  EXPECT_EQ(service.stderrText(), "");
}

TEST_F(LifecycleTest, PortAlreadyInUseGivesOneLoggerLineAndStatus1) {
  int holder = ::socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  int on = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // earlier tests' TIME_WAIT
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  const int port = freeTcpPort();
  address.sin6_port = htons(static_cast<std::uint16_t>(port));
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  const std::string listen = ":" + std::to_string(port);
  Service service = startService({.Env = {{"AMBREL_LISTEN", listen}}, .WaitUntilServing = false});
  auto status = waitForExit(service, 20s);
  ::close(holder);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(service.stdoutText(), service.listeningLine());
  std::string err = service.stderrText();
  EXPECT_TRUE(matchWhole(err, kLoggerLine)) << err;
  EXPECT_NE(err.find(" listen tcp " + listen + ": bind: address already in use\n"),
            std::string::npos)
      << err;
}

TEST_F(LifecycleTest, BadSettingsEndWithStatus2WithoutListening) {
  TempDir dir;
  writeFile(dir.path("secret"), "pw\n", 0000);
  static const struct {
    std::map<std::string, std::string> Env;
    std::string Mention;  // the variable, or more of the line
  } kCases[] = {
      {{{"AMBREL_DB_PORT", "abc"}}, "AMBREL_DB_PORT"},
      {{{"AMBREL_DB_PORT", "0"}}, "AMBREL_DB_PORT"},
      {{{"AMBREL_DB_PORT", "65536"}}, "AMBREL_DB_PORT"},
      {{{"AMBREL_DB_PORT", "-1"}}, "AMBREL_DB_PORT"},
      {{{"AMBREL_DB_PORT", "33 06"}}, "AMBREL_DB_PORT"},
      {{{"AMBREL_DB_PORT", "3306x"}}, "AMBREL_DB_PORT"},
      {{{"AMBREL_DB_HOST", "db1,,db2"}}, "AMBREL_DB_HOST: \"db1,,db2\": entry 2 is empty"},
      {{{"AMBREL_DB_HOST", "db1,"}}, "AMBREL_DB_HOST"},
      {{{"AMBREL_DB_HOST", "db:0"}}, "AMBREL_DB_HOST"},
      {{{"AMBREL_DB_HOST", "db1,[::1"}}, "AMBREL_DB_HOST"},
      {{{"AMBREL_DB_MAX_CONNECTIONS", "0"}}, "AMBREL_DB_MAX_CONNECTIONS"},
      {{{"AMBREL_DB_MAX_CONNECTIONS", "10001"}}, "AMBREL_DB_MAX_CONNECTIONS"},
      {{{"AMBREL_DB_MAX_CONNECTIONS", "-4"}}, "AMBREL_DB_MAX_CONNECTIONS"},
      {{{"AMBREL_DB_MAX_CONNECTIONS", "8.5"}}, "AMBREL_DB_MAX_CONNECTIONS"},
      {{{"AMBREL_DB_MAX_CONNECTIONS", "16 "}}, "AMBREL_DB_MAX_CONNECTIONS"},
      {{{"AMBREL_DB_MAX_CONNECTIONS", "many"}}, "AMBREL_DB_MAX_CONNECTIONS"},
      {{{"AMBREL_DB_MAX_CONNECTIONS", "99999999999999999999"}}, "AMBREL_DB_MAX_CONNECTIONS"},
      {{{"AMBREL_HEAD_TIMEOUT", "0"}}, "AMBREL_HEAD_TIMEOUT: \"0\" is not a number of seconds"},
      {{{"AMBREL_BODY_TIMEOUT", "1.5"}}, "AMBREL_BODY_TIMEOUT"},
      {{{"AMBREL_IDLE_TIMEOUT", "86401"}}, "AMBREL_IDLE_TIMEOUT"},
      {{{"AMBREL_WRITE_TIMEOUT", "60s"}}, "AMBREL_WRITE_TIMEOUT"},
      {{{"AMBREL_DB_WAIT", "0"}}, "AMBREL_DB_WAIT: \"0\" is not a number of seconds"},
      {{{"AMBREL_DB_PASSWORD_FILE", "/nonexistent/secret"}}, "AMBREL_DB_PASSWORD_FILE"},
      {{{"AMBREL_OUTDOOR_CO2", "0"}}, "AMBREL_OUTDOOR_CO2: \"0\" is not a whole number"},
      {{{"AMBREL_OUTDOOR_CO2", "2001"}}, "AMBREL_OUTDOOR_CO2"},
      {{{"AMBREL_OUTDOOR_CO2", "420.5"}}, "AMBREL_OUTDOOR_CO2"},
      {{{"AMBREL_OUTDOOR_CO2", "outside"}}, "AMBREL_OUTDOOR_CO2"},
      {{{"AMBREL_DB_PASSWORD_FILE", dir.Path}}, "AMBREL_DB_PASSWORD_FILE"},
      {{{"AMBREL_SAMPLE_SECONDS", "0"}},
       "AMBREL_SAMPLE_SECONDS: \"0\" is not a pause in seconds (a whole number from 1 to 86400)"},
      {{{"AMBREL_SAMPLE_SECONDS", "86401"}}, "AMBREL_SAMPLE_SECONDS"},
      {{{"AMBREL_SAMPLE_SECONDS", "2.5"}}, "AMBREL_SAMPLE_SECONDS"},
      {{{"AMBREL_SAMPLE_SECONDS", "-1"}}, "AMBREL_SAMPLE_SECONDS"},
      {{{"AMBREL_BACKLOG", "100001"}},
       "AMBREL_BACKLOG: \"100001\" is not a number of readings (a whole number from 0 to 100000)"},
      {{{"AMBREL_BACKLOG", "many"}}, "AMBREL_BACKLOG"},
      {{{"AMBREL_BACKLOG_FILE", "/nonexistent/backlog"}},
       "AMBREL_BACKLOG_FILE: /nonexistent/backlog: open: no such file or directory"},
      {{{"AMBREL_BACKLOG_FILE", dir.Path}}, "AMBREL_BACKLOG_FILE: " + dir.Path},
      {{{"AMBREL_ALERTS", "co2 > 1000; co2 >> 5"}},
       " AMBREL_ALERTS: rule 2 \"co2 >> 5\": expected a number after \">\"\n"},
      {{{"AMBREL_ALERTS", "co2 > 1000 clear 1200"}},
       " AMBREL_ALERTS: rule 1 \"co2 > 1000 clear 1200\": the clear value must not be above"},
      {{{"AMBREL_NOTIFY_URL", "http://a/, ftp://b/"}},
       " AMBREL_NOTIFY_URL: URL 2 \"ftp://b/\": not an http:// or https:// URL\n"},
      {{{"AMBREL_NOTIFY_URL", "https://"}}, " AMBREL_NOTIFY_URL: URL 1 \"https://\": no host\n"},
      {{{"AMBREL_NOTIFY_URL", "http://a/,"}}, " AMBREL_NOTIFY_URL: URL 2 \"\": not an http://"},
      {{{"AMBREL_NOTIFY_FORMAT", "xml"}},
       " AMBREL_NOTIFY_FORMAT: \"xml\" is not a format (json or ntfy)\n"},
      {{{"AMBREL_NOTIFY_CA_FILE", "/nonexistent/ca.pem"}}, " AMBREL_NOTIFY_CA_FILE: "},
  };
  for (const auto& c : kCases) {
    std::string label = c.Env.begin()->first + "=" + c.Env.begin()->second;
    Service service =
        startService({.Env = c.Env, .Unset = {"AMBREL_DB_PASSWORD"}, .WaitUntilServing = false});
    auto status = waitForExit(service, 20s);
    ASSERT_TRUE(status) << label;
    EXPECT_EQ(*status, 2) << label;
    EXPECT_EQ(service.stdoutText(), "") << label;
    std::string err = service.stderrText();
    EXPECT_TRUE(matchWhole(err, kLoggerLine)) << label << ": " << err;
    EXPECT_NE(err.find(c.Mention), std::string::npos) << label << ": " << err;
  }
}

TEST_F(LifecycleTest, PasswordIsNeverPrinted) {
  TempDir dir;
  writeFile(dir.path("secret"), "s3cr3t-from-file\n", 0600);
  Service service = startService({.Env = {{"AMBREL_DB_PASSWORD", "s3cr3t-in-env"},
                                          {"AMBREL_DB_PASSWORD_FILE", dir.path("secret")}},
                                  .WaitUntilServing = false});
  auto status = waitForExit(service, 20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 2) << "both password settings at once are refused";
  std::string all = service.stdoutText() + service.stderrText();
  EXPECT_EQ(all.find("s3cr3t"), std::string::npos) << all;
}

TEST_F(LifecycleTest, UnknownPathGetsThePlain404ByteForByte) {
  Service service = startService();
  HttpReply reply = httpRequest("GET", "/nothing");
  EXPECT_EQ(reply.rawWithoutDate(),
            "HTTP/1.1 404 Not Found\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Date: <date>\r\n"
            "Content-Length: 19\r\n"
            "Connection: close\r\n"
            "\r\n"
            "404 page not found\n");
  EXPECT_TRUE(matchWhole(reply.header("Date"),
                         R"([A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT)"))
      << reply.header("Date");
}

TEST_F(LifecycleTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  Service service = startService();
  {
    HttpConnection connection;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(connection.send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
      HttpReply reply = connection.readReply();
      EXPECT_EQ(reply.Status, 404) << i;
      EXPECT_FALSE(reply.hasHeader("Connection")) << i;
    }
    // Pipelined: both requests in one write, both replies in order.
    ASSERT_TRUE(
        connection.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(connection.readReply().Status, 404);
    EXPECT_EQ(connection.readReply().Status, 404);
    EXPECT_FALSE(connection.closedByPeer(100));
  }
  {
    HttpConnection connection;
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(connection.send("GET /nothing HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
      HttpReply reply = connection.readReply();
      EXPECT_EQ(reply.Version, "HTTP/1.0");
      EXPECT_EQ(reply.Status, 404);
      EXPECT_EQ(reply.header("Connection"), "keep-alive");
    }
  }
  {
    HttpConnection connection;
    ASSERT_TRUE(connection.send("GET /nothing HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(connection.readReply().Status, 404);
    EXPECT_TRUE(connection.closedByPeer());
  }
}

TEST_F(LifecycleTest, OversizedHeaderBlockGets431AndTheConnectionCloses) {
  Service service = startService();
  HttpConnection connection;
  std::string request = "GET / HTTP/1.1\r\nHost: x\r\n";
  std::string filler(1000, 'a');
  while (request.size() < (1 << 20) + 8192)
    request += "X-Filler: " + filler + "\r\n";
  request += "\r\n";
  connection.send(request);
  HttpReply reply = connection.readReply();
  EXPECT_EQ(reply.Status, 431);
  EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.Body, "431 Request Header Fields Too Large");
  EXPECT_TRUE(connection.closedByPeer());

  // A block just under the limit is read.
  std::string fits = "GET /nothing HTTP/1.1\r\nHost: x\r\n";
  while (fits.size() < (1 << 20) - 2048)
    fits += "X-Filler: " + filler + "\r\n";
  EXPECT_EQ(exchangeRaw(fits + "\r\n").Status, 404);
}

TEST_F(LifecycleTest, AsteriskTargetGets400WithEmptyBody) {
  Service service = startService();
  HttpReply reply = exchangeRaw("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(reply.rawWithoutDate(),
            "HTTP/1.1 400 Bad Request\r\n"
            "Connection: close\r\n"
            "Date: <date>\r\n"
            "Content-Length: 0\r\n"
            "\r\n");
  HttpReply old = exchangeRaw("OPTIONS * HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.Status, 400);
  EXPECT_FALSE(old.hasHeader("Connection"));
}

TEST_F(LifecycleTest, MalformedRequestsGet400AndTheConnectionCloses) {
  Service service = startService();
  static const char* kCases[] = {
      "GARBAGE\r\n\r\n",
      "GET / HTTP/1.10\r\nHost: x\r\n\r\n",
      "GET / HTTP/1.1\r\nNo colon here\r\n\r\n",
      "GET / HTTP/1.1\r\n\r\n",  // HTTP/1.1 without Host
      "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: "
      "chunked\r\n\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
  };
  for (const char* raw : kCases) {
    HttpConnection connection;
    connection.send(raw);
    HttpReply reply = connection.readReply();
    EXPECT_EQ(reply.Status, 400) << raw;
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8") << raw;
    EXPECT_EQ(reply.Body.rfind("400 Bad Request", 0), 0u) << raw;
    EXPECT_TRUE(connection.closedByPeer()) << raw;
  }
}

}  // namespace
}  // namespace ambrel::testing
