#include "mqtt/Client.h"

#include <mosquitto.h>
#include <signal.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "base/Log.h"

namespace ambrel::mqtt {
namespace {

// How long one turn of the loop waits for the socket: also how soon a new retained payload or
// a stop is seen.
constexpr int kLoopMilliseconds = 100;
constexpr std::chrono::seconds kStopLimit{2};

// The Mid of a message that publishPending is handing to the library.
constexpr int kSending = -1;

struct Retained {
  std::string Payload;
  bool Pending = true;  // to be published
  int Mid = 0;          // the publication the broker has not acknowledged yet; 0: none
};

}  // namespace

struct Client {
  ClientSettings Settings;
  MessageHandler OnMessage;
  ClientCounts Counts;
  mosquitto* Handle = nullptr;
  std::thread Thread;

  std::mutex Mutex;
  std::condition_variable Woken;
  std::map<std::string, Retained> Messages;  // by topic; under Mutex
  bool Stopping = false;                     // under Mutex

  // Used by the client's thread alone (the library calls the callbacks on it).
  bool Accepted = false;  // the broker accepted the connection just made
  bool Connected = false;
  std::string Refusal;  // why the broker refused the last connection
  int StopMid = 0;
  bool StopAcknowledged = false;
};

namespace {

std::string brokerName(const BrokerUrl& broker) {
  return (broker.Tls ? "mqtts://" : "mqtt://") + broker.Host + ":" + std::to_string(broker.Port);
}

std::string libraryMessage(int rc) {
  if (rc == MOSQ_ERR_ERRNO)
    return std::strerror(errno);
  return mosquitto_strerror(rc);
}

bool stopping(Client& client) {
  std::lock_guard lock(client.Mutex);
  return client.Stopping;
}

void onConnect(mosquitto*, void* data, int rc) {
  auto& client = *static_cast<Client*>(data);
  if (rc == 0)
    client.Accepted = true;
  else
    client.Refusal = mosquitto_connack_string(rc);
}

void onPublish(mosquitto*, void* data, int mid) {
  auto& client = *static_cast<Client*>(data);
  if (mid == client.StopMid)
    client.StopAcknowledged = true;
  std::lock_guard lock(client.Mutex);
  for (auto& [topic, message] : client.Messages) {
    if (message.Mid == mid) {
      message.Mid = 0;
      metrics::increment(client.Counts.PublishesOk);
      return;
    }
  }
}

void receive(mosquitto*, void* data, const mosquitto_message* message) {
  auto& client = *static_cast<Client*>(data);
  if (!client.OnMessage || message->topic == nullptr)
    return;
  std::string_view payload(
      static_cast<const char*>(message->payload),
      message->payload != nullptr ? static_cast<std::size_t>(message->payloadlen) : 0);
  client.OnMessage(client, message->topic, payload);
}

// The connection is gone: what the broker did not acknowledge counts as failed and goes out
// again on the next connection.
void markDisconnected(Client& client) {
  client.Connected = false;
  client.Accepted = false;
  client.Counts.Connected.store(false);
  std::lock_guard lock(client.Mutex);
  for (auto& [topic, message] : client.Messages) {
    if (message.Mid != 0) {
      message.Mid = 0;
      message.Pending = true;
      metrics::increment(client.Counts.PublishesFailed);
    }
  }
}

void startSession(Client& client) {
  client.Connected = true;
  client.Counts.Connected.store(true);
  for (const std::string& topic : client.Settings.Subscriptions)
    (void)mosquitto_subscribe(client.Handle, nullptr, topic.c_str(),
                              1);  // a failure drops the link
  std::lock_guard lock(client.Mutex);
  for (auto& [topic, message] : client.Messages)
    message.Pending = true;
}

// One publication per topic at a time: a newer payload waits for the broker's answer to the
// one before, so at most one message per topic is ever queued. The library is called without
// Mutex held: it calls onPublish with its own locks held, which takes Mutex.
void publishPending(Client& client) {
  std::vector<std::pair<std::string, std::string>> due;
  {
    std::lock_guard lock(client.Mutex);
    for (auto& [topic, message] : client.Messages) {
      if (!message.Pending || message.Mid != 0)
        continue;
      message.Pending = false;
      message.Mid = kSending;
      due.emplace_back(topic, message.Payload);
    }
  }
  for (auto& [topic, payload] : due) {
    int mid = 0;
    int rc = mosquitto_publish(client.Handle, &mid, topic.c_str(), static_cast<int>(payload.size()),
                               payload.data(), 1, true);
    std::lock_guard lock(client.Mutex);
    Retained& message = client.Messages[topic];
    if (rc == MOSQ_ERR_SUCCESS) {
      message.Mid = mid;
      continue;
    }
    message.Mid = 0;
    if (rc == MOSQ_ERR_NO_CONN)
      message.Pending = true;  // the connection is going; sent on the next one
    else
      metrics::increment(client.Counts.PublishesFailed);
  }
}

// Waits `pause` or until the client is stopped; returns whether it goes on.
bool pauseUnlessStopped(Client& client, std::chrono::milliseconds pause) {
  std::unique_lock lock(client.Mutex);
  return !client.Woken.wait_for(lock, pause, [&] { return client.Stopping; });
}

// The will's payload published by the client itself, then a clean DISCONNECT.
void leave(Client& client) {
  const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
  const ClientSettings& settings = client.Settings;
  if (!settings.WillTopic.empty() &&
      mosquitto_publish(client.Handle, &client.StopMid, settings.WillTopic.c_str(),
                        static_cast<int>(settings.WillPayload.size()), settings.WillPayload.data(),
                        1, true) == MOSQ_ERR_SUCCESS) {
    while (!client.StopAcknowledged && std::chrono::steady_clock::now() < deadline) {
      if (mosquitto_loop(client.Handle, kLoopMilliseconds, 1) != MOSQ_ERR_SUCCESS)
        return;
    }
  }
  (void)mosquitto_disconnect(client.Handle);
  while (std::chrono::steady_clock::now() < deadline) {
    if (mosquitto_loop(client.Handle, kLoopMilliseconds, 1) != MOSQ_ERR_SUCCESS ||
        mosquitto_socket(client.Handle) < 0)
      return;
  }
}

void runClient(Client& client) {
  // OpenSSL writes to the socket with write(): a broker gone mid-write must give EPIPE on
  // this thread, not end the process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  const ClientSettings& settings = client.Settings;
  const std::string name = brokerName(settings.Broker);
  std::chrono::milliseconds pause = settings.FirstPause;
  bool failing = false;
  while (!stopping(client)) {
    client.Refusal.clear();
    int rc =
        mosquitto_connect_async(client.Handle, settings.Broker.Host.c_str(), settings.Broker.Port,
                                static_cast<int>(settings.KeepAlive.count()));
    while (rc == MOSQ_ERR_SUCCESS && !stopping(client)) {
      rc = mosquitto_loop(client.Handle, kLoopMilliseconds, 1);
      if (client.Accepted && !client.Connected) {
        startSession(client);
        pause = settings.FirstPause;
        if (failing)
          logLine("mqtt: connected to " + name + " again");
        failing = false;
      }
      if (rc == MOSQ_ERR_SUCCESS && client.Connected)
        publishPending(client);
    }
    // Read before anything else can change errno.
    const std::string reason = client.Refusal.empty() ? libraryMessage(rc) : client.Refusal;
    if (stopping(client))
      break;
    const bool wasConnected = client.Connected;
    markDisconnected(client);
    // One line when the broker becomes unreachable, not one per attempt.
    if (!failing) {
      logLine("mqtt: " +
              std::string(wasConnected ? "lost the connection to " : "couldn't connect to ") +
              name + ": " + reason + "; trying again with growing pauses");
    }
    failing = true;
    if (!pauseUnlessStopped(client, pause))
      break;
    pause = std::min(pause * 2, settings.LastPause);
  }
  if (client.Connected)
    leave(client);
  markDisconnected(client);
}

}  // namespace

void ClientStop::operator()(Client* client) const {
  stopClient(*client);
  if (client->Handle != nullptr)
    mosquitto_destroy(client->Handle);
  delete client;
}

Result<ClientPtr> startClient(ClientSettings settings, MessageHandler onMessage) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { mosquitto_lib_init(); });
  ClientPtr client(new Client);
  client->Settings = std::move(settings);
  client->OnMessage = std::move(onMessage);
  const ClientSettings& s = client->Settings;
  client->Handle =
      mosquitto_new(s.ClientId.empty() ? nullptr : s.ClientId.c_str(), true, client.get());
  if (client->Handle == nullptr)
    return std::unexpected(
        makeError("couldn't set up an MQTT client: " + libraryMessage(MOSQ_ERR_ERRNO)));
  mosquitto* handle = client->Handle;
  (void)mosquitto_int_option(handle, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  auto check = [](int rc, std::string_view what) -> Status {
    if (rc == MOSQ_ERR_SUCCESS)
      return {};
    return std::unexpected(makeError("couldn't set up an MQTT client: " + std::string(what) + ": " +
                                     libraryMessage(rc)));
  };
  if (!s.Broker.User.empty()) {
    if (Status st =
            check(mosquitto_username_pw_set(handle, s.Broker.User.c_str(),
                                            s.Password.empty() ? nullptr : s.Password.c_str()),
                  "the login");
        !st)
      return std::unexpected(std::move(st.error()));
  }
  if (!s.WillTopic.empty()) {
    if (Status st = check(
            mosquitto_will_set(handle, s.WillTopic.c_str(), static_cast<int>(s.WillPayload.size()),
                               s.WillPayload.data(), 1, true),
            "the will");
        !st)
      return std::unexpected(std::move(st.error()));
  }
  if (s.Broker.Tls) {
    if (Status st = check(mosquitto_int_option(handle, MOSQ_OPT_TLS_USE_OS_CERTS, 1),
                          "the system's CA store");
        !st)
      return std::unexpected(std::move(st.error()));
    if (!s.CaFile.empty()) {
      if (Status st =
              check(mosquitto_tls_set(handle, s.CaFile.c_str(), nullptr, nullptr, nullptr, nullptr),
                    "the CA file " + s.CaFile);
          !st)
        return std::unexpected(std::move(st.error()));
    }
  }
  mosquitto_connect_callback_set(handle, onConnect);
  mosquitto_publish_callback_set(handle, onPublish);
  mosquitto_message_callback_set(handle, receive);
  Client* raw = client.get();
  raw->Thread = std::thread([raw] { runClient(*raw); });
  return client;
}

void setRetained(Client& client, std::string topic, std::string payload) {
  std::lock_guard lock(client.Mutex);
  Retained& message = client.Messages[std::move(topic)];
  message.Payload = std::move(payload);
  message.Pending = true;
}

void republishRetained(Client& client, std::string_view topicPrefix) {
  std::lock_guard lock(client.Mutex);
  for (auto& [topic, message] : client.Messages) {
    if (topic.starts_with(topicPrefix))
      message.Pending = true;
  }
}

const ClientCounts& clientCounts(const Client& client) {
  return client.Counts;
}

void stopClient(Client& client) {
  {
    std::lock_guard lock(client.Mutex);
    client.Stopping = true;
  }
  client.Woken.notify_all();
  if (client.Thread.joinable())
    client.Thread.join();
}

}  // namespace ambrel::mqtt
