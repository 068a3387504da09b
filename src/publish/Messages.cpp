/*
 * Turns settings, readings and alert states into MQTT topics and payloads; sending them as
 * retained messages is left to the publisher. Discovery configs are JSON text grown member by
 * member in a string, and they name the topics and payload words that the state, alert and status
 * messages use, so both sides must change together. No state is kept between calls, but
 * storedTimeAsRfc3339 depends on the process's time zone.
 */
#include "publish/Messages.h"

#include <cstdio>
#include <ctime>

#include "base/Text.h"
#include "json/Writer.h"

namespace ambrel {
namespace {

// `out` must already hold the opening "{": its last character decides whether a comma is needed,
// and back() on an empty string is undefined. The caller adds the closing brace.
void appendMember(std::string& out, std::string_view key, std::string_view text) {
  if (out.back() != '{')
    out += ',';
  json::appendJsonString(out, key);
  out += ':';
  json::appendJsonString(out, text);
}

// `raw` is copied without quoting or escaping, so it must already be valid JSON, such as a number,
// an array or a finished object.
void appendRawMember(std::string& out, std::string_view key, std::string_view raw) {
  if (out.back() != '{')
    out += ',';
  json::appendJsonString(out, key);
  out += ':';
  out += raw;
}

// runPublisher builds this same topic on its own; if the two differ, the sensors listen where
// nothing is published.
std::string stateTopic(const PublishSettings& settings) {
  return settings.BaseTopic + "/state";
}

std::string statusTopic(const PublishSettings& settings) {
  return settings.BaseTopic + "/status";
}

// The members that every entity of the device shares.
void appendDeviceMembers(std::string& out, const PublishSettings& settings,
                         std::string_view version) {
  // startPublisher publishes "online" to this topic and registers "offline" as the client's will
  // there, so the topic and both words must match it exactly.
  appendMember(out, "availability_topic", statusTopic(settings));
  appendMember(out, "payload_available", "online");
  appendMember(out, "payload_not_available", "offline");
  std::string device = "{";
  // Each entity repeats the same identifier, which is how Home Assistant groups them under one
  // device.
  appendRawMember(device, "identifiers", [&] {
    std::string list = "[";
    json::appendJsonString(list, settings.DeviceId);
    return list + "]";
  }());
  appendMember(device, "name", settings.Name);
  appendMember(device, "manufacturer", "Ambrel");
  appendMember(device, "model", "Ambrel air readings");
  appendMember(device, "sw_version", version);
  if (!settings.PublicUrl.empty())
    appendMember(device, "configuration_url", settings.PublicUrl);
  appendRawMember(out, "device", device + "}");
  std::string origin = "{";
  appendMember(origin, "name", "Ambrel");
  appendMember(origin, "sw_version", version);
  appendRawMember(out, "origin", origin + "}");
}

}  // namespace

// Works byte by byte, so a UTF-8 letter outside ASCII becomes one underscore per byte: "Büro 1"
// gives "b__ro_1".
std::string topicName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z')
      out += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')
      out += c;
    else
      out += '_';
  }
  // The fallback covers an empty name as well as one made only of underscores; "---" is kept,
  // because a hyphen counts as content.
  return out.find_first_not_of('_') == std::string::npos ? "ambrel" : out;
}

std::string deviceIdOf(std::string_view name, std::string_view machineId,
                       std::string_view baseTopic) {
  // FNV-1a: stable across versions and machines, unlike std::hash.
  std::uint64_t hash = 14695981039346656037ull;
  auto feed = [&](std::string_view text) {
    for (unsigned char c : text) {
      hash ^= c;
      hash *= 1099511628211ull;
    }
  };
  feed(machineId);
  // The separator keeps the two texts apart: without it "ab" with "c" would hash the same as "a"
  // with "bc".
  feed("\n");
  feed(baseTopic);
  char digits[9];
  // Folds the upper half of the hash into the lower, so that all 64 bits count in the 32 that are
  // printed. Eight digits and the terminator fill the nine bytes exactly.
  std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(hash ^ (hash >> 32)));
  std::string id = "ambrel_" + topicName(name) + "_" + digits;
  // topicName lets hyphens through, but a DeviceId allows only [a-z0-9_].
  for (char& c : id) {
    if (c == '-')
      c = '_';
  }
  return id;
}

bool isPlainTopic(std::string_view topic) {
  if (topic.empty() || topic.front() == '/' || topic.back() == '/' ||
      topic.find("//") != std::string_view::npos)
    return false;
  // The bytes are taken as unsigned so that those of UTF-8 letters, 0x80 and above, pass; as
  // signed values they would be negative and fall under the 0x20 test.
  for (unsigned char c : topic) {
    if (c < 0x20 || c == 0x7F || c == '+' || c == '#')
      return false;
  }
  return true;
}

std::string storedTimeAsRfc3339(std::string_view stored) {
  int year, month, day, hour, minute, second;
  if (!readDecimalDigits(stored, 0, 4, year) || !readDecimalDigits(stored, 5, 2, month) ||
      !readDecimalDigits(stored, 8, 2, day) || !readDecimalDigits(stored, 11, 2, hour) ||
      !readDecimalDigits(stored, 14, 2, minute) || !readDecimalDigits(stored, 17, 2, second) ||
      stored[4] != '-' || stored[7] != '-' || stored[10] != ' ' || stored[13] != ':' ||
      stored[16] != ':')
    return std::string(stored);
  std::string_view fraction = stored.substr(19);
  if (!fraction.empty()) {
    // A lone "." is refused: a fraction needs at least one digit after the point.
    if (fraction.size() < 2 || fraction[0] != '.' ||
        fraction.substr(1).find_first_not_of("0123456789") != std::string_view::npos)
      return std::string(stored);
  }
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  // A negative value lets mktime work out whether summer time applies on that date, which the
  // stored text does not say.
  local.tm_isdst = -1;
  if (std::mktime(&local) == static_cast<std::time_t>(-1))
    return std::string(stored);
  const long offset = local.tm_gmtoff;
  // The sign is printed separately, so the minutes are taken from the absolute offset: 3600 s
  // gives 60 and "+01:00", -12600 s gives 210 and "-03:30". The remainder by 6000 keeps the hours
  // to two digits.
  const int minutes = static_cast<int>((offset < 0 ? -offset : offset) / 60 % (100 * 60));
  char zone[16];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  // Date and time are copied from the stored text, not from `local`; mktime serves only to find
  // the offset. The first 19 characters end with the seconds, and the fraction follows unchanged.
  std::string out(stored.substr(0, 19));
  out[10] = 'T';
  out.append(fraction).append(zone);
  return out;
}

std::optional<std::string> stateJson(const SnapshotRecord& record) {
  const JsonSnapshotSubmission& reading = record.Submission;
  std::string out = "{\"time\":";
  json::appendJsonString(out, storedTimeAsRfc3339(reading.Timestamp));
  // The value templates in sensorDiscovery read these keys, so renaming one here means changing
  // its Key there.
  const struct {
    const char* Key;
    float Value;
  } kFields[] = {{"co2", reading.Co2}, {"temp", reading.Temp}, {"humidity", reading.Humidity}};
  for (const auto& field : kFields) {
    out += ",\"";
    out += field.Key;
    out += "\":";
    // One value that cannot be written drops the whole payload, and runPublisher then leaves the
    // previous retained state in place.
    if (!json::appendJsonFloat32(out, field.Value))
      return std::nullopt;
  }
  return out + "}";
}

std::vector<TopicMessage> sensorDiscovery(const PublishSettings& settings,
                                          std::string_view version) {
  if (settings.DiscoveryPrefix.empty())
    return {};
  // Object and Key may differ: the temperature sensor has "temperature" in its topic and unique id
  // but reads "temp" from the state. Home Assistant recognises an entity by its unique id, so
  // changing Object creates a new one.
  const struct {
    const char* Object;  // of the topic and the unique id
    const char* Name;
    const char* DeviceClass;
    const char* Unit;
    const char* Key;  // in the state's JSON
  } kSensors[] = {
      {"co2", "CO2", "carbon_dioxide", "ppm", "co2"},
      {"temperature", "Temperature", "temperature", "\u00b0C", "temp"},
      {"humidity", "Humidity", "humidity", "%", "humidity"},
  };
  // Readings older than a few sampling periods leave the sensors unavailable.
  const std::string expireAfter = std::to_string(3 * settings.SamplePeriodSeconds);
  std::vector<TopicMessage> messages;
  for (const auto& sensor : kSensors) {
    std::string config = "{";
    appendMember(config, "name", sensor.Name);
    appendMember(config, "unique_id", settings.DeviceId + "_" + sensor.Object);
    appendMember(config, "device_class", sensor.DeviceClass);
    appendMember(config, "unit_of_measurement", sensor.Unit);
    appendMember(config, "state_class", "measurement");
    appendMember(config, "state_topic", stateTopic(settings));
    appendMember(config, "value_template", std::string("{{ value_json.") + sensor.Key + " }}");
    // Written raw because it is a number of seconds: 90 for the default sampling period of 30.
    appendRawMember(config, "expire_after", expireAfter);
    appendDeviceMembers(config, settings, version);
    config += '}';
    messages.push_back({settings.DiscoveryPrefix + "/sensor/" + settings.DeviceId + "/" +
                            sensor.Object + "/config",
                        std::move(config)});
  }
  return messages;
}

std::vector<TopicMessage> alertMessages(const PublishSettings& settings, std::string_view version,
                                        const std::vector<AlertEntity>& alerts) {
  std::vector<TopicMessage> messages;
  for (const AlertEntity& alert : alerts) {
    // Used both in the discovery config and as the topic of the state message below, which keeps
    // the two in step.
    const std::string state = settings.BaseTopic + "/alert/" + alert.Key + "/state";
    if (!settings.DiscoveryPrefix.empty()) {
      std::string config = "{";
      appendMember(config, "name", alert.Name);
      // The "_alert_" part keeps a rule whose key is "co2" from taking the unique id of the CO2
      // sensor.
      appendMember(config, "unique_id", settings.DeviceId + "_alert_" + alert.Key);
      appendMember(config, "device_class", "problem");
      appendMember(config, "state_topic", state);
      appendMember(config, "payload_on", "ON");
      appendMember(config, "payload_off", "OFF");
      appendDeviceMembers(config, settings, version);
      config += '}';
      messages.push_back({settings.DiscoveryPrefix + "/binary_sensor/" + settings.DeviceId +
                              "/alert_" + alert.Key + "/config",
                          std::move(config)});
    }
    // Sent even when discovery is off, and after the rule's config when it is on, so each alert
    // yields one or two messages.
    messages.push_back({state, alert.Firing ? "ON" : "OFF"});
  }
  return messages;
}

}  // namespace ambrel
