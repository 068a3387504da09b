#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Error.h"
#include "metrics/Counter.h"
#include "mqtt/BrokerUrl.h"

namespace ambrel::mqtt {

// What the client connects with. The will is published by the broker, retained, when the
// connection ends without a clean stop, and by the client itself on stopClient.
struct ClientSettings {
  BrokerUrl Broker;
  std::string Password;  // with Broker.User
  std::string CaFile;    // empty: the system's CA store alone (mqtts:// only)
  std::string ClientId;
  std::string WillTopic;
  std::string WillPayload;
  std::vector<std::string> Subscriptions;  // subscribed again on every connection
  std::chrono::seconds KeepAlive{30};
  // The pause before connecting again after a failure: it starts at FirstPause, doubles after
  // each failure up to LastPause, and starts again after a connection the broker accepted.
  std::chrono::milliseconds FirstPause{1000};
  std::chrono::milliseconds LastPause{60000};
};

// What GET /metrics shows of a client.
struct ClientCounts {
  std::atomic<bool> Connected{false};
  metrics::Counter PublishesOk;      // acknowledged by the broker
  metrics::Counter PublishesFailed;  // refused by the library or lost with their connection
};

struct Client;

// Called on the client's own thread with each message of the subscriptions.
using MessageHandler =
    std::function<void(Client& client, std::string_view topic, std::string_view payload)>;

struct ClientStop {
  void operator()(Client* client) const;
};
// Stops the client as stopClient does and frees it.
using ClientPtr = std::unique_ptr<Client, ClientStop>;

// Starts a client on a thread of its own that connects, keeps connecting again with growing
// pauses for as long as it runs, and keeps the broker's retained messages of setRetained up to
// date. Nothing it does waits on the callers of the functions below. Fails only when the
// library cannot set up a client with these settings (a CA file it cannot read, for example).
[[nodiscard]] Result<ClientPtr> startClient(ClientSettings settings, MessageHandler onMessage);

// Makes `payload` the retained message of `topic` (QoS 1): published as soon as the client is
// connected, and again after every reconnection and republishRetained. Only the newest payload
// of a topic is kept, so nothing queues up while the broker is away. Safe from any thread;
// never waits for the network.
void setRetained(Client& client, std::string topic, std::string payload);

// Publishes again every retained message whose topic begins with `topicPrefix` (for a
// consumer that asks for them anew).
void republishRetained(Client& client, std::string_view topicPrefix);

[[nodiscard]] const ClientCounts& clientCounts(const Client& client);

// Publishes the will payload, disconnects cleanly (waiting up to two seconds for the broker)
// and ends the client's thread. Waits for the thread; call it from no handler of this client.
void stopClient(Client& client);

}  // namespace ambrel::mqtt
