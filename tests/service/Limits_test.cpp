// Clients that hold a connection without finishing with it, against the real binary with short
// time limits: each is closed, and the service goes on answering everyone else.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "support/HttpClient.h"
#include "support/Service.h"
#include "support/TestDb.h"

namespace ambrel::testing {
namespace {

using namespace std::chrono_literals;

std::string submission(int humidity) {
  return R"({"Timestamp":"2021-03-01 12:00:00","Temp":20,"Humidity":)" + std::to_string(humidity) +
         R"(,"Co2":400})";
}

// A POST / of `submission(humidity)` on a connection of its own, answered on a thread.
struct PendingPost {
  HttpConnection Connection;
  HttpReply Reply;
  std::thread Thread;

  PendingPost(const Service& service, int humidity) : Connection(service) {
    const std::string body = submission(humidity);
    Connection.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body);
    Thread = std::thread([this] { Reply = Connection.readReply(); });
  }
  ~PendingPost() {
    if (Thread.joinable())
      Thread.join();
  }
  HttpReply& reply() {
    Thread.join();
    return Reply;
  }
};

TEST(LimitsTest, SilentIdleAndSlowConnectionsAreClosedAndTheProbeIsAnswered) {
  Service service = startService({.Env = {{"AMBREL_HEAD_TIMEOUT", "1"},
                                          {"AMBREL_BODY_TIMEOUT", "1"},
                                          {"AMBREL_IDLE_TIMEOUT", "1"},
                                          {"AMBREL_WRITE_TIMEOUT", "1"}}});
  ASSERT_FALSE(service.ExitStatus) << service.stderrText();
  std::vector<std::unique_ptr<HttpConnection>> held;
  for (int i = 0; i < 200; ++i) {
    auto connection = std::make_unique<HttpConnection>(service);
    ASSERT_GE(connection->Fd, 0);
    switch (i % 4) {
      case 0:  // says nothing
        break;
      case 1:  // half a head
        connection->send("GET /healthz HTTP/1.1\r\nHost: x\r\n");
        break;
      case 2:  // half a body
        connection->send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{");
        break;
      case 3: {  // one request, then idle
        connection->send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
        HttpReply reply = connection->readReply();
        EXPECT_EQ(reply.Status, 200);
        break;
      }
    }
    held.push_back(std::move(connection));
  }
  EXPECT_EQ(httpRequest(service, "GET", "/healthz").Body, "ok\n");
  for (std::size_t i = 0; i < held.size(); ++i) {
    HttpReply last = held[i]->readReply();
    // Only the half body gets an answer: the failure of its read.
    EXPECT_EQ(last.Status, i % 4 == 2 ? 500 : 0) << i << ": " << last.Raw;
    EXPECT_TRUE(held[i]->closedByPeer(20'000)) << i;
  }
  EXPECT_EQ(httpRequest(service, "GET", "/healthz").Body, "ok\n");
}

TEST(LimitsTest, AStalledDatabaseBoundsTheWaitTurnsUnreadyAndStoresNothingForAClientThatLeft) {
  TestDb db;
  TempDir bin;  // no sensor script: the sampler stores nothing
  auto env = db.serviceEnv();
  env["PATH"] = bin.Path;
  env["AMBREL_DB_MAX_CONNECTIONS"] = "2";
  env["AMBREL_DB_WAIT"] = "9";
  Service service = startService({.Env = env});
  ASSERT_FALSE(service.ExitStatus) << service.stderrText();
  ASSERT_EQ(httpRequest(service, "GET", "/readyz").Body, "ready\n");
  // The rollup keeper's first round runs at the start and reads `snapshots`: under the lock
  // below it would hold one of the two connections. Its next round comes 15 s later, when the
  // inserts hold both and it waits in the pool like any statement.
  ASSERT_TRUE(eventually(
      [&] {
        return db.value("SELECT COUNT(*) FROM information_schema.processlist WHERE db = '" +
                        db.Name + "' AND command <> 'Sleep' AND id <> CONNECTION_ID()") == "0";
      },
      10s));
  std::this_thread::sleep_for(2s);

  // Declared before the lock, so that a failed assertion ends the lock before it waits for
  // their replies.
  std::optional<PendingPost> first, second, third;
  // Inserts reach the server and wait there, as under a backup's read lock.
  ambrel::testing::SqlSession lock(db.Server, db.Name);
  lock.exec("LOCK TABLES `snapshots` WRITE");
  // Only this test's database: other tests insert into theirs on the same server meanwhile.
  auto insertsWaiting = [&] {
    return db
        .value("SELECT COUNT(*) FROM information_schema.processlist WHERE db = '" + db.Name +
               "' AND info LIKE 'INSERT INTO `snapshots`%'")
        .value_or("?");
  };
  first.emplace(service, 1);
  ASSERT_TRUE(eventually([&] { return insertsWaiting() == "1"; }, 10s));
  second.emplace(service, 2);
  ASSERT_TRUE(eventually([&] { return insertsWaiting() == "2"; }, 10s));
  third.emplace(service, 3);  // finds no connection free
  EXPECT_TRUE(eventually(
      [&] {
        HttpReply ready = httpRequest(service, "GET", "/readyz");
        return ready.Status == 503 &&
               ready.Body ==
                   "couldn't check the database: statements have waited more than 5s for a "
                   "database connection\n";
      },
      20s));
  EXPECT_EQ(httpRequest(service, "GET", "/healthz").Body, "ok\n");
  HttpReply& gaveUp = third->reply();
  EXPECT_EQ(gaveUp.Status, 500);
  EXPECT_EQ(gaveUp.Body,
            "Internal Server Error! Happened during POST request for pattern '/': couldn't submit "
            "snapshot into the database: couldn't prepare snapshot query: no database connection "
            "free within 9s\n");

  // A client that gives up while its insert waits for a connection.
  {
    PendingPost left(service, 4);
    ::shutdown(left.Connection.Fd, SHUT_RDWR);
  }
  std::this_thread::sleep_for(300ms);  // lets it reach the pool before the stall ends
  lock.exec("UNLOCK TABLES");
  EXPECT_EQ(first->reply().Status, 200);
  EXPECT_EQ(second->reply().Status, 200);
  EXPECT_TRUE(
      eventually([&] { return httpRequest(service, "GET", "/readyz").Status == 200; }, 20s));
  EXPECT_EQ(httpRequest(service, "POST", "/", submission(5)).Status, 200);
  EXPECT_EQ(db.rows("SELECT humidity FROM snapshots ORDER BY humidity"),
            (std::vector<SqlRow>{{"1"}, {"2"}, {"5"}}));
  EXPECT_FALSE(waitForExit(service, 0ms));
}

TEST(LimitsTest, SecretsAreWipedFromTheInitialEnvironmentBlock) {
  TestDb db;
  auto env = db.serviceEnv();
  env["AMBREL_WRITE_TOKEN"] = "token-that-nobody-may-read";
  env["AMBREL_DB_PASSWORD"] = db.Server.Password;
  Service service = startService({.Env = env});
  ASSERT_FALSE(service.ExitStatus) << service.stderrText();
  const std::string block = readFile("/proc/" + std::to_string(service.Pid) + "/environ");
  EXPECT_NE(block.find("AMBREL_DB_USER=" + db.Server.User), std::string::npos);
  EXPECT_EQ(block.find("token-that-nobody-may-read"), std::string::npos);
  EXPECT_EQ(block.find("AMBREL_WRITE_TOKEN"), std::string::npos);
  EXPECT_EQ(block.find("AMBREL_DB_PASSWORD"), std::string::npos);
  if (!db.Server.Password.empty()) {
    EXPECT_EQ(block.find(db.Server.Password), std::string::npos);
  }
  // The service kept both for itself.
  EXPECT_EQ(httpRequest(service, "POST", "/", submission(7),
                        "Authorization: Bearer token-that-nobody-may-read\r\n")
                .Status,
            200);
  EXPECT_EQ(httpRequest(service, "POST", "/", submission(8)).Status, 401);
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM snapshots"), "1");
}

// The value of the metric `name` in an exposition `text`; "" when it is missing.
std::string gauge(const std::string& text, const std::string& name) {
  const std::size_t at = text.find("\n" + name + " ");
  if (at == std::string::npos)
    return "";
  const std::size_t start = at + name.size() + 2;
  return text.substr(start, text.find('\n', start) - start);
}

// A connection to `service` that takes in little at a time, so that a large reply stalls.
int connectSmallReceiver(const Service& service) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(service.Port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(LimitsTest, ReadersThatNeverReadALongListingAreDroppedAndHoldNoDatabaseConnection) {
  TestDb db;
  db.exec(
      "INSERT INTO snapshots (time, temp, humidity, co2) "
      "SELECT '2021-03-01 12:00:00', seq, 45.5, 1000 FROM seq_1_to_100000");
  TempDir bin;
  auto env = db.serviceEnv();
  env["PATH"] = bin.Path;
  env["AMBREL_DB_MAX_CONNECTIONS"] = "4";
  env["AMBREL_WRITE_TIMEOUT"] = "1";
  Service service = startService({.Env = env});
  ASSERT_FALSE(service.ExitStatus) << service.stderrText();
  const std::string request =
      "GET /data?since=2000-01-01T00:00:00Z HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::vector<std::unique_ptr<HttpConnection>> stalled;
  for (int i = 0; i < 6; ++i) {
    stalled.push_back(std::make_unique<HttpConnection>(connectSmallReceiver(service)));
    ASSERT_TRUE(stalled.back()->send(request));
  }
  // Listings hold at most half of the pool: inserts and the probe go on meanwhile.
  EXPECT_EQ(httpRequest(service, "GET", "/healthz").Body, "ok\n");
  HttpReply stored = httpRequest(service, "POST", "/", submission(60));
  EXPECT_EQ(stored.Status, 200) << stored.Body;
  // Every stalled reader is dropped by the write limit and gives its connection back.
  EXPECT_TRUE(eventually(
      [&] {
        const std::string text = httpRequest(service, "GET", "/metrics").Body;
        return gauge(text, "ambrel_db_pool_waiting_statements") == "0" &&
               gauge(text, "ambrel_db_pool_idle_connections") ==
                   gauge(text, "ambrel_db_pool_open_connections");
      },
      60s));
  HttpReply whole = httpRequest(service, "GET", "/data?since=2000-01-01T00:00:00Z");
  for (std::size_t i = 0; i < stalled.size(); ++i) {
    timeval limit{20, 0};
    ::setsockopt(stalled[i]->Fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::size_t received = 0;
    char buffer[65536];
    for (ssize_t n; (n = ::recv(stalled[i]->Fd, buffer, sizeof buffer, 0)) > 0;)
      received += static_cast<std::size_t>(n);
    EXPECT_LT(received, whole.Body.size() / 2) << i;
  }
  stalled.clear();
  ASSERT_EQ(whole.Status, 200);
  EXPECT_EQ(whole.header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(whole.hasHeader("Content-Length"));
  EXPECT_EQ(whole.header("Content-Type"), "application/json");
  EXPECT_TRUE(whole.Body.starts_with("{\"snapshots\":[{\"id\":"));
  EXPECT_TRUE(whole.Body.ends_with("}]}"));
  std::size_t records = 0;
  for (std::size_t p = 0; (p = whole.Body.find("\"id\":", p)) != std::string::npos; ++p)
    ++records;
  EXPECT_EQ(records, 100001u);
  // A short listing keeps its length.
  HttpReply recent = httpRequest(service, "GET", "/data?since=2099-01-01T00:00:00Z");
  EXPECT_EQ(recent.Body, "{\"snapshots\":[]}");
  EXPECT_FALSE(recent.hasHeader("Transfer-Encoding"));
  EXPECT_EQ(recent.header("Content-Length"), std::to_string(recent.Body.size()));
  const std::string open = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" +
                           db.Name + "' AND ID <> CONNECTION_ID() AND COMMAND <> 'Sleep'";
  EXPECT_EQ(db.value(open), "0");
  EXPECT_EQ(service.stdoutText(), service.listeningLine());
  EXPECT_FALSE(waitForExit(service, 0ms));
}

TEST(LimitsTest, ConnectionsStayWithinTheDescriptorLimitLongestIdleClosedFirst) {
  TestDb db;
  TempDir bin;
  auto env = db.serviceEnv();
  env["PATH"] = bin.Path;
  // 256 descriptors, 128 of them kept back: 64 connections at once.
  Service service = startService({.Env = env, .OpenFileLimit = 256});
  ASSERT_FALSE(service.ExitStatus) << service.stderrText();
  std::vector<std::unique_ptr<HttpConnection>> silent;
  for (int i = 0; i < 300; ++i) {
    silent.push_back(std::make_unique<HttpConnection>(service));
    ASSERT_GE(silent.back()->Fd, 0) << i;
    if (i % 50 == 49) {
      // Each new client makes room by closing the connection that has been idle longest.
      HttpReply probe = httpRequest(service, "GET", "/healthz");
      EXPECT_EQ(probe.Body, "ok\n") << i;
    }
  }
  HttpReply stored = httpRequest(service, "POST", "/", submission(9));
  EXPECT_EQ(stored.Status, 200) << stored.Body;
  std::size_t closed = 0;
  for (auto& connection : silent)
    closed += connection->closedByPeer(5) ? 1 : 0;
  EXPECT_GE(closed, 300u - 64u);
  // The newest are still open and served.
  ASSERT_TRUE(silent.back()->send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(silent.back()->readReply().Body, "ok\n");
  silent.clear();

  // Connections in the middle of a request are never closed for room: beyond the bound, new
  // clients are refused at once.
  std::vector<std::unique_ptr<HttpConnection>> busy;
  while (busy.size() < 64) {
    busy.push_back(std::make_unique<HttpConnection>(service));
    ASSERT_TRUE(busy.back()->send("GET /healthz HTTP/1.1\r\nHost: x\r\n"));
    // Only once it has been read is it surely busy; a refused one shows as closed.
    if (busy.back()->closedByPeer(20))
      busy.pop_back();
  }
  HttpConnection refused(service);
  EXPECT_TRUE(refused.closedByPeer(10'000));
  busy.clear();
  EXPECT_TRUE(
      eventually([&] { return httpRequest(service, "GET", "/healthz").Status == 200; }, 10s));
  EXPECT_EQ(service.stderrText().find("too many open files"), std::string::npos)
      << service.stderrText();
  EXPECT_FALSE(waitForExit(service, 0ms));
}

TEST(LimitsTest, AStoppedDatabaseServerBoundsTheWaitAndStoresNothingForAClientThatLeft) {
  PrivateMariaDb server;
  TestDb db(server.server(), {});
  TempDir bin;
  auto env = db.serviceEnv();
  env["PATH"] = bin.Path;
  env["AMBREL_DB_MAX_CONNECTIONS"] = "2";
  env["AMBREL_DB_WAIT"] = "2";
  Service service = startService({.Env = env});
  ASSERT_FALSE(service.ExitStatus) << service.stderrText();
  ASSERT_EQ(httpRequest(service, "POST", "/", submission(0)).Status, 200);
  // The process stops: connections stay open, nothing answers.
  server.freeze();
  std::vector<std::unique_ptr<PendingPost>> posts;
  for (int humidity = 1; humidity <= 3; ++humidity) {
    posts.push_back(std::make_unique<PendingPost>(service, humidity));
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(httpRequest(service, "GET", "/healthz").Body, "ok\n");
  // The client that leaves while its insert waits for a connection.
  {
    PendingPost left(service, 4);
    ::shutdown(left.Connection.Fd, SHUT_RDWR);
  }
  // Whoever found no connection free (the rollup keeper may hold one too) gave up after the
  // wait limit; the others were stored once the server went on.
  std::this_thread::sleep_for(2500ms);
  server.thaw();
  std::vector<SqlRow> stored = {{"0"}};
  int gaveUp = 0;
  for (int i = 0; i < 3; ++i) {
    HttpReply& reply = posts[static_cast<std::size_t>(i)]->reply();
    if (reply.Status == 200) {
      stored.push_back({std::to_string(i + 1)});
      continue;
    }
    ++gaveUp;
    EXPECT_EQ(reply.Status, 500) << i;
    EXPECT_TRUE(
        reply.Body.ends_with(": couldn't prepare snapshot query: no database connection "
                             "free within 2s\n"))
        << reply.Body;
  }
  EXPECT_GE(gaveUp, 1);
  EXPECT_TRUE(
      eventually([&] { return httpRequest(service, "GET", "/readyz").Status == 200; }, 20s));
  EXPECT_EQ(db.rows("SELECT humidity FROM snapshots ORDER BY humidity"), stored);
  EXPECT_FALSE(waitForExit(service, 0ms));
}

}  // namespace
}  // namespace ambrel::testing
