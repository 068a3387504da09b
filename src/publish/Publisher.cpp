#include "publish/Publisher.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#ifndef AMBREL_VERSION
#define AMBREL_VERSION "unknown"
#endif

namespace ambrel {
namespace {

// At most this many reads of the newest reading per second, however fast readings arrive:
// the retained state needs only the last of a burst.
constexpr std::chrono::milliseconds kReadGap{100};
// After a failed read, tried again after a pause that doubles up to the last one.
constexpr std::chrono::milliseconds kFirstRetry{1000};
constexpr std::chrono::milliseconds kLastRetry{30000};

}  // namespace

struct Publisher {
  PublishSettings Settings;
  ReadNewestReading ReadNewest;
  mqtt::ClientPtr Client;
  std::thread Thread;

  std::mutex Mutex;
  std::condition_variable Woken;
  bool Stored = true;  // read at the start; under Mutex
  bool Stopping = false;
};

namespace {

// Waits `pause` unless the publisher stops meanwhile; returns whether it goes on.
bool pauseUnlessStopped(Publisher& publisher, std::chrono::milliseconds pause) {
  std::unique_lock lock(publisher.Mutex);
  return !publisher.Woken.wait_for(lock, pause, [&] { return publisher.Stopping; });
}

void runPublisher(Publisher& publisher) {
  std::optional<std::int64_t> published;
  std::chrono::milliseconds retry = kFirstRetry;
  const std::string stateTopic = publisher.Settings.BaseTopic + "/state";
  for (;;) {
    {
      std::unique_lock lock(publisher.Mutex);
      publisher.Woken.wait(lock, [&] { return publisher.Stored || publisher.Stopping; });
      if (publisher.Stopping)
        return;
      publisher.Stored = false;
    }
    auto newest = publisher.ReadNewest();
    if (!newest) {
      {
        std::lock_guard lock(publisher.Mutex);
        publisher.Stored = true;
      }
      if (!pauseUnlessStopped(publisher, retry))
        return;
      retry = std::min(retry * 2, kLastRetry);
      continue;
    }
    retry = kFirstRetry;
    // A back-filled reading leaves the newest as it was: nothing to publish.
    if (*newest && (!published || (*newest)->Id != *published)) {
      if (auto state = stateJson(**newest)) {
        mqtt::setRetained(*publisher.Client, stateTopic, std::move(*state));
        published = (*newest)->Id;
      }
    }
    if (!pauseUnlessStopped(publisher, kReadGap))
      return;
  }
}

}  // namespace

void PublisherStop::operator()(Publisher* publisher) const {
  {
    std::lock_guard lock(publisher->Mutex);
    publisher->Stopping = true;
  }
  publisher->Woken.notify_all();
  if (publisher->Thread.joinable())
    publisher->Thread.join();
  publisher->Client.reset();
  delete publisher;
}

Result<PublisherPtr> startPublisher(PublishSettings settings, ReadNewestReading readNewest) {
  auto broker = mqtt::parseBrokerUrl(settings.BrokerUrl);
  if (!broker)
    return std::unexpected(wrapError(std::move(broker.error()), "AMBREL_MQTT_URL"));
  PublisherPtr publisher(new Publisher);
  publisher->Settings = std::move(settings);
  publisher->ReadNewest = std::move(readNewest);
  const PublishSettings& s = publisher->Settings;
  const std::string statusTopic = s.BaseTopic + "/status";
  mqtt::ClientSettings client;
  client.Broker = std::move(*broker);
  client.Password = s.Password;
  client.CaFile = s.CaFile;
  client.ClientId = s.DeviceId;
  client.WillTopic = statusTopic;
  client.WillPayload = "offline";
  std::string birthTopic;
  if (!s.DiscoveryPrefix.empty()) {
    birthTopic = s.DiscoveryPrefix + "/status";
    client.Subscriptions.push_back(birthTopic);
  }
  // Home Assistant announces itself after a restart and asks for discovery anew.
  const std::string discoveryTopics = s.DiscoveryPrefix + "/";
  auto onMessage = [birthTopic, discoveryTopics](mqtt::Client& c, std::string_view topic,
                                                 std::string_view payload) {
    if (topic == birthTopic && payload == "online")
      mqtt::republishRetained(c, discoveryTopics);
  };
  auto started = mqtt::startClient(std::move(client), std::move(onMessage));
  if (!started)
    return std::unexpected(std::move(started.error()));
  publisher->Client = std::move(*started);
  mqtt::setRetained(*publisher->Client, statusTopic, "online");
  for (TopicMessage& message : sensorDiscovery(s, AMBREL_VERSION))
    mqtt::setRetained(*publisher->Client, std::move(message.Topic), std::move(message.Payload));
  Publisher* raw = publisher.get();
  raw->Thread = std::thread([raw] { runPublisher(*raw); });
  return publisher;
}

void noteReadingStored(Publisher& publisher) {
  bool wake = false;
  {
    std::lock_guard lock(publisher.Mutex);
    wake = !publisher.Stored;
    publisher.Stored = true;
  }
  // Woken once per read: a burst of readings must not wake the thread once per reading.
  if (wake)
    publisher.Woken.notify_one();
}

void publishAlerts(Publisher& publisher, const std::vector<AlertEntity>& alerts) {
  for (TopicMessage& message : alertMessages(publisher.Settings, AMBREL_VERSION, alerts))
    mqtt::setRetained(*publisher.Client, std::move(message.Topic), std::move(message.Payload));
}

const mqtt::ClientCounts& publisherCounts(const Publisher& publisher) {
  return mqtt::clientCounts(*publisher.Client);
}

}  // namespace ambrel
