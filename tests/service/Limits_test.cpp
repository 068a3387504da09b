// Clients that hold a connection without finishing with it, against the real binary with short
// time limits: each is closed, and the service goes on answering everyone else.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "support/HttpClient.h"
#include "support/Service.h"

namespace ambrel::testing {
namespace {

using namespace std::chrono_literals;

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

}  // namespace
}  // namespace ambrel::testing
