#include "mysql/Hosts.h"

#include <gtest/gtest.h>

namespace ambrel::mysql {
namespace {

using namespace std::chrono_literals;

std::string show(const std::vector<Endpoint>& hosts) {
  std::string text;
  for (const Endpoint& endpoint : hosts) {
    if (!text.empty())
      text += " ";
    text += endpoint.Host + "|" + std::to_string(endpoint.Port);
  }
  return text;
}

TEST(HostsTest, ParseHostList) {
  static const struct {
    const char* Text;
    const char* Expected;  // "host|port ..." or the error
  } kCases[] = {
      {"127.0.0.1", "127.0.0.1|3306"},
      {"db.example.lan", "db.example.lan|3306"},
      {"localhost:3307", "localhost|3307"},
      {"db1,db2:3307,db3", "db1|3306 db2|3307 db3|3306"},
      {" db1 , db2:1\t", "db1|3306 db2|1"},
      {"db:65535", "db|65535"},
      {"[::1]:3307,[fd00::2]", "::1|3307 fd00::2|3306"},
      {"::1", "::1|3306"},
      {"fe80::1:2", "fe80::1:2|3306"},
      {"10.0.0.1:3306,::1,[::1]:1", "10.0.0.1|3306 ::1|3306 ::1|1"},
      {"", "entry 1 is empty"},
      {"db1,", "entry 2 is empty"},
      {"db1,, db3", "entry 2 is empty"},
      {",db", "entry 1 is empty"},
      {"db1, ", "entry 2 is empty"},
      {"db:0", "entry 1 \"db:0\": \"0\" is not a port number (a whole number from 1 to 65535)"},
      {"db:65536",
       "entry 1 \"db:65536\": \"65536\" is not a port number (a whole number from 1 to 65535)"},
      {"db1,db:x", "entry 2 \"db:x\": \"x\" is not a port number (a whole number from 1 to 65535)"},
      {"db:", "entry 1 \"db:\": \"\" is not a port number (a whole number from 1 to 65535)"},
      {"db:+1", "entry 1 \"db:+1\": \"+1\" is not a port number (a whole number from 1 to 65535)"},
      {"db: 1", "entry 1 \"db: 1\": \" 1\" is not a port number (a whole number from 1 to 65535)"},
      {":3306", "entry 1 \":3306\": no host before \":\""},
      {"[::1", "entry 1 \"[::1\": \"[\" without \"]\""},
      {"[]:3306", "entry 1 \"[]:3306\": no address between \"[\" and \"]\""},
      {"[::1]3307", "entry 1 \"[::1]3307\": only \":PORT\" may follow \"]\""},
      {"[::1]:", "entry 1 \"[::1]:\": \"\" is not a port number (a whole number from 1 to 65535)"},
  };
  for (const auto& c : kCases) {
    auto hosts = parseHostList(c.Text, 3306);
    EXPECT_EQ(hosts ? show(*hosts) : hosts.error().Message, c.Expected) << c.Text;
  }
}

TEST(HostsTest, EndpointsAreWrittenWithIpv6InBrackets) {
  EXPECT_EQ(endpointText({"db", 3306}), "db:3306");
  EXPECT_EQ(endpointText({"10.0.0.1", 1}), "10.0.0.1:1");
  EXPECT_EQ(endpointText({"::1", 3307}), "[::1]:3307");
}

struct Choice {
  HostChoice Hosts;
  HostClock::time_point Now{};

  explicit Choice(std::size_t count) : Hosts(std::vector<Endpoint>(count, Endpoint{"h", 1})) {
    Hosts.Initial = 1s;
    Hosts.Max = 8s;
  }
  // The order in which one opening would try the hosts if all of them failed.
  std::string order() {
    std::vector<std::size_t> tried;
    std::string text;
    while (auto next = nextHost(Hosts, tried, Now)) {
      tried.push_back(next->Index);
      text += std::to_string(next->Index);
    }
    for (std::size_t i : tried)  // not reported: leave no host marked as being tried
      Hosts.States[i].Probing = false;
    return text;
  }
  // The host one opening would try first, and whether it tries it again after a failure.
  std::string pick() {
    auto next = nextHost(Hosts, {}, Now);
    return next ? std::to_string(next->Index) + (next->Retry ? " again" : "") : "none";
  }
  void fail(std::size_t index) { reportHost(Hosts, index, false, Now); }
  void answer(std::size_t index) { reportHost(Hosts, index, true, Now); }
};

TEST(HostsTest, AFailedHostIsTriedLastUntilItsBackoffRunsOut) {
  Choice c(3);
  EXPECT_EQ(c.order(), "012");
  c.fail(0);
  EXPECT_EQ(c.order(), "120");
  c.Now += 999ms;
  EXPECT_EQ(c.order(), "120");
  c.Now += 1ms;
  EXPECT_EQ(c.order(), "012");
  c.fail(0);
  c.fail(1);
  EXPECT_EQ(c.order(), "201");
  c.answer(0);  // a last resort that answered is first again at once
  EXPECT_EQ(c.order(), "021");
}

TEST(HostsTest, BackoffDoublesWhileFailuresComeInARowAndStartsOverAfterAQuietSpell) {
  Choice c(2);
  auto backoff = [&] { return c.Hosts.States[0].Backoff; };
  c.fail(0);
  EXPECT_EQ(backoff(), 1s);
  for (auto expected : {2s, 4s, 8s, 8s}) {
    c.Now = c.Hosts.States[0].SkipUntil;
    c.fail(0);
    EXPECT_EQ(backoff(), expected);
  }
  // A node that accepts logins but refuses statements: the login's success does not reset.
  c.Now = c.Hosts.States[0].SkipUntil + 1s;
  c.answer(0);
  c.fail(0);
  EXPECT_EQ(backoff(), 8s);
  c.Now = c.Hosts.States[0].SkipUntil + 8s + 1ms;
  c.fail(0);
  EXPECT_EQ(backoff(), 1s);
}

TEST(HostsTest, OneConnectionAtATimeTriesAHostAgain) {
  Choice c(2);
  c.fail(0);
  c.Now += 1s;
  EXPECT_EQ(c.pick(), "0 again");
  // While that one tries, the others go to the next host, and connections to it stay.
  EXPECT_EQ(c.pick(), "1");
  EXPECT_FALSE(betterHostAvailable(c.Hosts, 1, c.Now));
  c.fail(0);
  EXPECT_EQ(c.pick(), "1");
  c.Now += 2s;
  EXPECT_EQ(c.pick(), "0 again");
  c.answer(0);
  EXPECT_EQ(c.pick(), "0");
  EXPECT_EQ(c.pick(), "0");
}

TEST(HostsTest, ConnectionsMakeWayForAnEarlierHostThatMayAnswerAndLeaveAFailedOne) {
  Choice c(3);
  EXPECT_FALSE(betterHostAvailable(c.Hosts, 0, c.Now));
  EXPECT_TRUE(betterHostAvailable(c.Hosts, 1, c.Now));
  c.fail(0);
  EXPECT_TRUE(betterHostAvailable(c.Hosts, 0, c.Now));  // failed: its connections move on
  EXPECT_FALSE(betterHostAvailable(c.Hosts, 1, c.Now));
  EXPECT_TRUE(betterHostAvailable(c.Hosts, 2, c.Now));
  c.fail(1);
  EXPECT_FALSE(betterHostAvailable(c.Hosts, 2, c.Now));
  c.fail(2);
  EXPECT_FALSE(betterHostAvailable(c.Hosts, 0, c.Now));  // all failed: nowhere better to go
  c.Now += 1s;                                           // all back-offs ran out
  EXPECT_TRUE(betterHostAvailable(c.Hosts, 1, c.Now));
  EXPECT_TRUE(betterHostAvailable(c.Hosts, 2, c.Now));
}

TEST(HostsTest, ASingleHostIsAlwaysTried) {
  Choice c(1);
  c.fail(0);
  EXPECT_EQ(c.order(), "0");
  EXPECT_EQ(c.pick(), "0");  // a last resort, with the full time to answer
  c.Now += 1s;
  EXPECT_EQ(c.pick(), "0 again");
  EXPECT_EQ(c.pick(), "0");  // also while another one tries it
  EXPECT_FALSE(betterHostAvailable(c.Hosts, 0, c.Now));
}

}  // namespace
}  // namespace ambrel::mysql
