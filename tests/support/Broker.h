#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/TempDir.h"

struct mosquitto;

// A private MQTT broker (Debian's mosquitto) on free loopback ports, and a subscriber that
// reads its messages back. Every helper throws std::runtime_error with a message that names
// what failed, which fails the current test.
namespace ambrel::testing {

struct BrokerOptions {
  std::string User;  // with Password: logins only with it; empty: anonymous
  std::string Password;
  bool Tls = false;  // also a TLS listener, with a certificate of a CA of its own
};

struct Broker {
  BrokerOptions Options;
  TempDir Dir;
  pid_t Pid = -1;
  int Port = 0;
  int TlsPort = 0;     // 0 without TLS
  std::string CaFile;  // the CA that signed the TLS listener's certificate (for 127.0.0.1)

  Broker() = default;
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;
  ~Broker();
};

// Starts a broker; returns once its port accepts connections.
[[nodiscard]] std::unique_ptr<Broker> startBroker(BrokerOptions options = {});
// Ends the broker (SIGTERM) and reaps it; its retained messages go with it.
void stopBroker(Broker& broker);
// Starts it again on the same ports.
void restartBroker(Broker& broker);

struct ReceivedMessage {
  std::string Topic;
  std::string Payload;
  bool Retain = false;
};

// A client logged in as the broker's user, subscribed to a topic filter at QoS 1.
struct Subscriber {
  mosquitto* Handle = nullptr;
  std::mutex Mutex;
  std::condition_variable Arrived;
  std::vector<ReceivedMessage> Messages;  // in the order received
  bool Subscribed = false;

  Subscriber() = default;
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;
  ~Subscriber();
};

// Subscribes to `filter`; returns once the broker has acknowledged the subscription.
[[nodiscard]] std::unique_ptr<Subscriber> subscribe(const Broker& broker,
                                                    const std::string& filter);

// Waits up to `timeout` for a message on `topic` received after the first `after` messages;
// with `payload`, one with that payload.
[[nodiscard]] std::optional<ReceivedMessage> waitForMessage(
    Subscriber& subscriber, std::string_view topic, std::chrono::milliseconds timeout,
    std::optional<std::string_view> payload = std::nullopt, std::size_t after = 0);

// A copy of what has arrived so far.
[[nodiscard]] std::vector<ReceivedMessage> messagesSoFar(Subscriber& subscriber);

// Publishes through the subscriber's connection (QoS 1, not retained); its thread sends it.
void publish(Subscriber& subscriber, const std::string& topic, std::string_view payload);

}  // namespace ambrel::testing
