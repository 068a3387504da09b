#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/Snapshot.h"

namespace ambrel {

// What the readings are published as, and where.
struct PublishSettings {
  std::string BrokerUrl;  // AMBREL_MQTT_URL as given (mqtt::parseBrokerUrl reads it)
  std::string Password;   // AMBREL_MQTT_PASSWORD(_FILE)
  std::string CaFile;     // AMBREL_MQTT_CA_FILE; empty: the system's CA store alone
  std::string BaseTopic;  // AMBREL_MQTT_TOPIC; ambrel/<node name>
  // AMBREL_MQTT_DISCOVERY; empty ("off"): no discovery messages.
  std::string DiscoveryPrefix = "homeassistant";
  std::string Name;       // AMBREL_NAME, or the host name: the device's name
  std::string DeviceId;   // stable across restarts, unique per service; [a-z0-9_] only
  std::string PublicUrl;  // AMBREL_PUBLIC_URL: the chart page; empty: none
  std::int64_t SamplePeriodSeconds = 30;
};

// A retained message.
struct TopicMessage {
  std::string Topic;
  std::string Payload;
};

// `name` lowered to [a-z0-9_-]: ASCII letters lowered, every other character an underscore;
// "ambrel" when nothing is left.
[[nodiscard]] std::string topicName(std::string_view name);

// The device's identifier: "ambrel_", the topic name of `name` and eight hexadecimal digits of
// a hash of `machineId` and `baseTopic` (two services of one machine differ in their topics).
[[nodiscard]] std::string deviceIdOf(std::string_view name, std::string_view machineId,
                                     std::string_view baseTopic);

// Whether `topic` may be a base topic or a discovery prefix: not empty, no "+", "#", control
// character or empty level, no "/" at either end.
[[nodiscard]] bool isPlainTopic(std::string_view topic);

// A stored time "YYYY-MM-DD HH:MM:SS" (with an optional fraction) in the service's zone as
// RFC 3339 with that zone's offset at that time: "2026-12-20T03:20:04+01:00". Any other text
// comes back unchanged.
[[nodiscard]] std::string storedTimeAsRfc3339(std::string_view stored);

// The payload of <base>/state: {"time":...,"co2":...,"temp":...,"humidity":...}, the numbers
// as the JSON forms write them; none for a value that is not finite.
[[nodiscard]] std::optional<std::string> stateJson(const SnapshotRecord& record);

// The Home Assistant discovery messages of the three sensors (none when discovery is off).
[[nodiscard]] std::vector<TopicMessage> sensorDiscovery(const PublishSettings& settings,
                                                        std::string_view version);

// An alert rule as Home Assistant sees it: a problem sensor that is ON while the rule fires.
struct AlertEntity {
  std::string Key;   // [a-z0-9_], unique among the rules and stable across restarts
  std::string Name;  // what the rule says, "co2 > 1000 for 10m"
  bool Firing = false;
};

// Each rule's discovery message (a binary_sensor with device_class "problem", none when
// discovery is off) and its state, "ON" or "OFF", under <base>/alert/<key>/state.
[[nodiscard]] std::vector<TopicMessage> alertMessages(const PublishSettings& settings,
                                                      std::string_view version,
                                                      const std::vector<AlertEntity>& alerts);

}  // namespace ambrel
