// Clients that hold a connection without finishing with it, against the real binary with short
// time limits: each is closed, and the service goes on answering everyone else.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <memory>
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

  // Inserts reach the server and wait there, as under a backup's read lock.
  ambrel::testing::SqlSession lock(db.Server, db.Name);
  lock.exec("LOCK TABLES `snapshots` WRITE");
  auto insertsWaiting = [&] {
    return db
        .value(
            "SELECT COUNT(*) FROM information_schema.processlist WHERE info LIKE "
            "'INSERT INTO `snapshots`%'")
        .value_or("?");
  };
  PendingPost first(service, 1);
  ASSERT_TRUE(eventually([&] { return insertsWaiting() == "1"; }, 10s));
  PendingPost second(service, 2);
  ASSERT_TRUE(eventually([&] { return insertsWaiting() == "2"; }, 10s));
  PendingPost third(service, 3);  // finds no connection free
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
  HttpReply& gaveUp = third.reply();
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
  EXPECT_EQ(first.reply().Status, 200);
  EXPECT_EQ(second.reply().Status, 200);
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

}  // namespace
}  // namespace ambrel::testing
