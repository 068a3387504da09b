/*
 * Runs the MQTT client against a broker that the test starts, stops and restarts, and watches the
 * result through a separate subscriber. What counts is what the broker hands on, so the tests wait
 * for messages with time limits instead of looking into the client. The client's own counters
 * serve only to tell when it is connected and has published.
 */
#include "mqtt/Client.h"

#include <gtest/gtest.h>

#include "support/Broker.h"
#include "support/Service.h"

namespace ambrel::mqtt {
namespace {

using namespace std::chrono_literals;
using testing::startBroker;

ClientSettings settingsFor(const testing::Broker& broker) {
  ClientSettings settings;
  settings.Broker = {.Host = "127.0.0.1", .Port = static_cast<std::uint16_t>(broker.Port)};
  settings.ClientId = "client-test";
  settings.WillTopic = "t/status";
  settings.WillPayload = "gone";
  // A short first pause keeps the reconnection after the restart well inside the tests' time
  // limits.
  settings.FirstPause = 100ms;
  return settings;
}

// While the broker is away only the newest payload of a topic is kept, and it arrives once the
// broker is back; a stop leaves the will's payload.
TEST(ClientTest, KeepsOnlyTheNewestPayloadWhileTheBrokerIsAwayAndLeavesItsWill) {
  auto broker = startBroker();
  // Starting and then stopping the broker yields a port that the client can be given while the
  // broker is away.
  testing::stopBroker(*broker);
  auto client = startClient(settingsFor(*broker), {});
  ASSERT_TRUE(client) << client.error().Message;
  for (int i = 0; i < 1000; ++i)
    setRetained(**client, "t/state", std::to_string(i));
  setRetained(**client, "t/status", "here");
  EXPECT_FALSE(clientCounts(**client).Connected.load());
  testing::restartBroker(*broker);
  ASSERT_TRUE(testing::eventually([&] { return clientCounts(**client).Connected.load(); }, 20s));

  // A thousand payloads for t/state and one for t/status make two publishes, because a waiting
  // payload is replaced by the next one for its topic.
  ASSERT_TRUE(testing::eventually(
      [&] { return metrics::valueOf(clientCounts(**client).PublishesOk) == 2; }, 20s));
  // Subscribing only after both publishes means the first messages come from the broker's retained
  // store, which is why Retain is set on them.
  auto subscriber = testing::subscribe(*broker, "t/#");
  auto state = testing::waitForMessage(*subscriber, "t/state", 20s);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->Payload, "999");
  EXPECT_TRUE(state->Retain);
  ASSERT_TRUE(testing::waitForMessage(*subscriber, "t/status", 20s, "here"));

  setRetained(**client, "t/state", "next");
  ASSERT_TRUE(testing::waitForMessage(*subscriber, "t/state", 20s, "next"));
  // Destroying the client is the stop under test; the payload of its will must then replace "here"
  // on t/status.
  client->reset();
  EXPECT_TRUE(testing::waitForMessage(*subscriber, "t/status", 20s, "gone"));
  for (const auto& m : testing::messagesSoFar(*subscriber))
    EXPECT_NE(m.Payload, "998") << "an older payload went out";
}

TEST(ClientTest, HandsOnTheMessagesOfItsSubscriptionsAndRepublishesByPrefix) {
  auto broker = startBroker();
  ClientSettings settings = settingsFor(*broker);
  settings.Subscriptions = {"ask"};
  // The handler works with the client it is handed, since the variable being initialized here
  // cannot be used yet.
  auto client =
      startClient(settings, [](Client& c, std::string_view topic, std::string_view payload) {
        if (topic == "ask" && payload == "again")
          republishRetained(c, "a/");
      });
  ASSERT_TRUE(client);
  setRetained(**client, "a/1", "one");
  setRetained(**client, "b/1", "two");
  auto subscriber = testing::subscribe(*broker, "#");
  ASSERT_TRUE(testing::waitForMessage(*subscriber, "a/1", 20s, "one"));
  ASSERT_TRUE(testing::waitForMessage(*subscriber, "b/1", 20s, "two"));
  // The count is taken before asking, so the wait below skips the first "one" on a/1 and accepts
  // only a later copy.
  const std::size_t seen = testing::messagesSoFar(*subscriber).size();
  testing::publish(*subscriber, "ask", "again");
  auto again = testing::waitForMessage(*subscriber, "a/1", 20s, "one", seen);
  ASSERT_TRUE(again);
  // A broker clears the retain flag on messages it passes to a subscription that already exists,
  // so this copy was published anew and not read from the store.
  EXPECT_FALSE(again->Retain);
  // The client is stopped before counting, so it cannot publish b/1 again after the loop has
  // looked.
  client->reset();
  int others = 0;
  for (const auto& m : testing::messagesSoFar(*subscriber))
    others += m.Topic == "b/1" ? 1 : 0;
  EXPECT_EQ(others, 1) << "b/1 is not under a/";
}

}  // namespace
}  // namespace ambrel::mqtt
