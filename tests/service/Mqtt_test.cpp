// Publishing to MQTT and Home Assistant's discovery, seen from outside: the real binary, a
// real broker (Debian's mosquitto) with a password file and a TLS listener, and a subscriber
// that reads the messages back.
#include <signal.h>

#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "json/Decoder.h"
#include "support/Broker.h"
#include "support/HttpClient.h"
#include "support/Service.h"
#include "support/TestDb.h"

namespace ambrel::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 20s;
const std::string kBase = "ambrel/test_room";

std::string reading(std::string_view time, std::string_view co2) {
  return "{\"Timestamp\":\"" + std::string(time) +
         "\",\"Temp\":21.5,\"Humidity\":40,\"Co2\":" + std::string(co2) + "}";
}

// The members of a JSON object that `keys` name; fails the test for text that does not parse.
std::map<std::string, json::Value> members(const std::string& text,
                                           const std::vector<std::string>& keys) {
  std::vector<json::Value> values(keys.size());
  std::vector<json::Field> fields;
  for (std::size_t i = 0; i < keys.size(); ++i)
    fields.push_back({keys[i], &values[i]});
  auto decoded = json::decodeObjectFields(text, fields);
  EXPECT_TRUE(decoded && decoded->TopLevel == json::Kind::Object) << text;
  std::map<std::string, json::Value> out;
  for (std::size_t i = 0; i < keys.size(); ++i)
    out[keys[i]] = std::move(values[i]);
  return out;
}

std::string text(const json::Value& value) {
  const auto* s = std::get_if<std::string>(&value.Data);
  return s ? *s : "<not a text>";
}

class MqttTest : public ::testing::Test {
 protected:
  TestDb Db;
  TempDir Bin;  // PATH without a sensor script: only the readings a test posts are stored

  ServiceOptions options(const Broker& broker, std::map<std::string, std::string> extra = {}) {
    ServiceOptions o{.Env = Db.serviceEnv()};
    o.Env["PATH"] = Bin.Path;
    o.Env["TZ"] = "Europe/Berlin";
    o.Env["AMBREL_NAME"] = "Test Room";
    std::string user = broker.Options.User.empty() ? "" : broker.Options.User + "@";
    o.Env["AMBREL_MQTT_URL"] = "mqtt://" + user + "127.0.0.1:" + std::to_string(broker.Port);
    if (!broker.Options.Password.empty())
      o.Env["AMBREL_MQTT_PASSWORD"] = broker.Options.Password;
    for (auto& [name, value] : extra)
      o.Env[name] = value;
    return o;
  }

  std::string metrics(const Service& service) {
    return httpRequest(service, "GET", "/metrics").Body;
  }
};

TEST_F(MqttTest, StateStatusAndDiscoveryAreRetainedWithEveryField) {
  auto broker = startBroker({.User = "ambrel", .Password = "s3cret pass"});
  Service service =
      startService(options(*broker, {{"AMBREL_PUBLIC_URL", "http://pi.local:8001/"}}));
  ASSERT_FALSE(service.ExitStatus) << service.stderrText();
  ASSERT_EQ(httpRequest(service, "POST", "/", reading("2026-12-20 03:20:04", "1234")).Status, 200);
  auto live = subscribe(*broker, "#");
  ASSERT_TRUE(waitForMessage(
      *live, kBase + "/state", kWait,
      R"({"time":"2026-12-20T03:20:04+01:00","co2":1234,"temp":21.5,"humidity":40})"))
      << service.stderrText();

  // A new subscriber gets each as a retained message.
  auto late = subscribe(*broker, "#");
  auto state = waitForMessage(*late, kBase + "/state", kWait);
  auto status = waitForMessage(*late, kBase + "/status", kWait, "online");
  ASSERT_TRUE(state && status);
  EXPECT_TRUE(state->Retain);
  EXPECT_TRUE(status->Retain);
  EXPECT_EQ(state->Payload,
            R"({"time":"2026-12-20T03:20:04+01:00","co2":1234,"temp":21.5,"humidity":40})");

  const struct {
    const char* Object;
    const char* Name;
    const char* DeviceClass;
    const char* Unit;
    const char* Template;
  } kSensors[] = {
      {"co2", "CO2", "carbon_dioxide", "ppm", "{{ value_json.co2 }}"},
      {"temperature", "Temperature", "temperature", "\u00b0C", "{{ value_json.temp }}"},
      {"humidity", "Humidity", "humidity", "%", "{{ value_json.humidity }}"},
  };
  ASSERT_TRUE(eventually(
      [&] {
        int configs = 0;
        for (const auto& m : messagesSoFar(*late))
          configs += m.Topic.starts_with("homeassistant/sensor/") ? 1 : 0;
        return configs == 3;
      },
      kWait));
  std::string deviceId;
  for (const auto& sensor : kSensors) {
    SCOPED_TRACE(sensor.Object);
    auto configs = messagesSoFar(*late);
    const ReceivedMessage* config = nullptr;
    for (const auto& m : configs) {
      if (m.Topic.starts_with("homeassistant/sensor/") &&
          m.Topic.ends_with(std::string("/") + sensor.Object + "/config"))
        config = &m;
    }
    ASSERT_NE(config, nullptr);
    EXPECT_TRUE(config->Retain);
    auto fields = members(
        config->Payload, {"name", "unique_id", "device_class", "unit_of_measurement", "state_class",
                          "state_topic", "value_template", "expire_after", "availability_topic",
                          "payload_available", "payload_not_available", "device"});
    EXPECT_EQ(text(fields["name"]), sensor.Name);
    EXPECT_EQ(text(fields["device_class"]), sensor.DeviceClass);
    EXPECT_EQ(text(fields["unit_of_measurement"]), sensor.Unit);
    EXPECT_EQ(text(fields["state_class"]), "measurement");
    EXPECT_EQ(text(fields["state_topic"]), kBase + "/state");
    EXPECT_EQ(text(fields["value_template"]), sensor.Template);
    EXPECT_EQ(text(fields["availability_topic"]), kBase + "/status");
    EXPECT_EQ(text(fields["payload_available"]), "online");
    EXPECT_EQ(text(fields["payload_not_available"]), "offline");
    const double* expire = std::get_if<double>(&fields["expire_after"].Data);
    ASSERT_NE(expire, nullptr);
    EXPECT_EQ(*expire, 90);
    const auto* device = std::get_if<json::ValueMap>(&fields["device"].Data);
    ASSERT_NE(device, nullptr);
    std::map<std::string, const json::Value*> d;
    for (const auto& [key, value] : *device)
      d[key] = &value;
    ASSERT_TRUE(d.count("identifiers") && d.count("name") && d.count("sw_version") &&
                d.count("configuration_url"));
    EXPECT_EQ(text(*d["name"]), "Test Room");
    EXPECT_EQ(text(*d["configuration_url"]), "http://pi.local:8001/");
    EXPECT_EQ(text(*d["sw_version"]), "0.1.0");
    const auto* ids = std::get_if<json::ValueList>(&d["identifiers"]->Data);
    ASSERT_TRUE(ids != nullptr && ids->size() == 1);
    if (deviceId.empty())
      deviceId = text((*ids)[0]);
    EXPECT_EQ(text((*ids)[0]), deviceId) << "one device for all three sensors";
    EXPECT_EQ(text(fields["unique_id"]), deviceId + "_" + sensor.Object);
    EXPECT_EQ(config->Topic, "homeassistant/sensor/" + deviceId + "/" + sensor.Object + "/config");
  }

  std::string shown = metrics(service);
  EXPECT_NE(shown.find("\nambrel_mqtt_connected 1\n"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("ambrel_mqtt_publishes_total{result=\"ok\"} 0\n"), std::string::npos)
      << shown;

  // The identifier survives a restart of the service.
  stopService(service);
  Service again = startService(options(*broker));
  ASSERT_FALSE(again.ExitStatus);
  auto after = subscribe(*broker, "homeassistant/sensor/+/co2/config");
  auto config = waitForMessage(*after, "homeassistant/sensor/" + deviceId + "/co2/config", kWait);
  EXPECT_TRUE(config);
}

TEST_F(MqttTest, BackfilledReadingLeavesTheStateAloneAndAStoredNewerOneMovesIt) {
  auto broker = startBroker();
  Service service = startService(options(*broker));
  ASSERT_FALSE(service.ExitStatus);
  auto live = subscribe(*broker, kBase + "/state");
  ASSERT_EQ(httpRequest(service, "POST", "/", reading("2026-07-01 12:00:00", "800")).Status, 200);
  ASSERT_TRUE(waitForMessage(
      *live, kBase + "/state", kWait,
      R"({"time":"2026-07-01T12:00:00+02:00","co2":800,"temp":21.5,"humidity":40})"));
  ASSERT_EQ(httpRequest(service, "POST", "/", reading("2026-06-30 12:00:00", "500")).Status, 200);
  // The publisher reads within a tenth of a second; this leaves it time to publish wrongly.
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(httpRequest(service, "POST", "/", reading("2026-07-01 12:00:31", "900")).Status, 200);
  ASSERT_TRUE(
      waitForMessage(*live, kBase + "/state", kWait,
                     R"({"time":"2026-07-01T12:00:31+02:00","co2":900,"temp":21.5,"humidity":40})"))
      << "a newer reading moves the state";
  for (const auto& m : messagesSoFar(*live))
    EXPECT_EQ(m.Payload.find("\"co2\":500"), std::string::npos) << m.Payload;
}

// The sampler's readings and those of GET /data/now are published as those of POST / are.
TEST_F(MqttTest, TheSamplerAndDataNowPublishTheirReadings) {
  auto broker = startBroker();
  writeFile(Bin.path("tavrik.py"), "#!/bin/sh\nprintf '2025-01-01 00:00:00\\n21.5\\n40\\n415'\n",
            0755);
  auto live = subscribe(*broker, kBase + "/state");
  Service service = startService(options(*broker));
  ASSERT_FALSE(service.ExitStatus);
  ASSERT_TRUE(
      waitForMessage(*live, kBase + "/state", kWait,
                     R"({"time":"2025-01-01T00:00:00+01:00","co2":415,"temp":21.5,"humidity":40})"))
      << "the sampler's first reading";
  writeFile(Bin.path("tavrik.py"), "#!/bin/sh\nprintf '2025-01-01 00:00:05\\n22\\n41\\n416'\n",
            0755);
  ASSERT_EQ(httpRequest(service, "GET", "/data/now").Status, 200);
  EXPECT_TRUE(
      waitForMessage(*live, kBase + "/state", kWait,
                     R"({"time":"2025-01-01T00:00:05+01:00","co2":416,"temp":22,"humidity":41})"));
}

TEST_F(MqttTest, TheWillSaysOfflineAfterKill9) {
  auto broker = startBroker({.User = "u", .Password = "p"});
  ServiceOptions fromFile = options(*broker);
  fromFile.Env.erase("AMBREL_MQTT_PASSWORD");
  fromFile.Env["AMBREL_MQTT_PASSWORD_FILE"] = Bin.path("mqtt-password");
  writeFile(Bin.path("mqtt-password"), "p\n", 0600);
  Service service = startService(fromFile);
  ASSERT_FALSE(service.ExitStatus);
  auto live = subscribe(*broker, kBase + "/status");
  ASSERT_TRUE(waitForMessage(*live, kBase + "/status", kWait, "online"));
  const std::size_t seen = messagesSoFar(*live).size();
  stopService(service);  // SIGKILL
  auto offline = waitForMessage(*live, kBase + "/status", kWait, "offline", seen);
  ASSERT_TRUE(offline);
  auto late = subscribe(*broker, kBase + "/status");
  auto retained = waitForMessage(*late, kBase + "/status", kWait);
  ASSERT_TRUE(retained);
  EXPECT_EQ(retained->Payload, "offline");
  EXPECT_TRUE(retained->Retain);
}

TEST_F(MqttTest, ABrokerRestartedIsConnectedAgainAndGetsTheNewestStateWhileWritesGoOn) {
  auto broker = startBroker();
  Service service = startService(options(*broker));
  ASSERT_FALSE(service.ExitStatus);
  {
    auto live = subscribe(*broker, kBase + "/status");
    ASSERT_TRUE(waitForMessage(*live, kBase + "/status", kWait, "online"));
  }
  stopBroker(*broker);
  ASSERT_TRUE(eventually(
      [&] { return metrics(service).find("\nambrel_mqtt_connected 0\n") != std::string::npos; },
      kWait));
  // Meanwhile every write succeeds, as without MQTT.
  for (int i = 0; i < 20; ++i) {
    std::string time = "2026-12-20 04:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    HttpReply reply = httpRequest(service, "POST", "/", reading(time, std::to_string(600 + i)));
    ASSERT_EQ(reply.Status, 200) << reply.Body;
  }
  EXPECT_EQ(Db.value("SELECT COUNT(*) FROM snapshots"), "20");
  restartBroker(*broker);
  // The broker lost every retained message; the service publishes them anew.
  auto live = subscribe(*broker, "#");
  EXPECT_TRUE(waitForMessage(*live, kBase + "/status", kWait, "online"));
  EXPECT_TRUE(waitForMessage(
      *live, kBase + "/state", kWait,
      R"({"time":"2026-12-20T04:00:19+01:00","co2":619,"temp":21.5,"humidity":40})"));
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& m : messagesSoFar(*live)) {
          if (m.Topic.ends_with("/co2/config"))
            return true;
        }
        return false;
      },
      kWait));
  ASSERT_TRUE(eventually(
      [&] { return metrics(service).find("\nambrel_mqtt_connected 1\n") != std::string::npos; },
      kWait));
  std::string err = service.stderrText();
  EXPECT_NE(err.find("mqtt: lost the connection to mqtt://127.0.0.1:"), std::string::npos) << err;
  EXPECT_NE(err.find("mqtt: connected to mqtt://127.0.0.1:"), std::string::npos) << err;
}

TEST_F(MqttTest, HomeAssistantsOnlineAnnouncementBringsTheDiscoveryAgain) {
  auto broker = startBroker();
  Service service = startService(options(*broker, {{"AMBREL_MQTT_DISCOVERY", "ha"}}));
  ASSERT_FALSE(service.ExitStatus);
  auto live = subscribe(*broker, "ha/sensor/#");
  ASSERT_TRUE(eventually([&] { return messagesSoFar(*live).size() == 3; }, kWait));
  publish(*live, "ha/status", "offline");
  publish(*live, "ha/status", "online");
  ASSERT_TRUE(eventually([&] { return messagesSoFar(*live).size() == 6; }, kWait));
  auto all = messagesSoFar(*live);
  for (std::size_t i = 3; i < 6; ++i) {
    EXPECT_FALSE(all[i].Retain) << "sent anew to a present subscriber";
    EXPECT_TRUE(all[i].Topic.ends_with("/config")) << all[i].Topic;
  }
}

TEST_F(MqttTest, DiscoveryOffPublishesOnlyStatusAndState) {
  auto broker = startBroker();
  Service service = startService(
      options(*broker, {{"AMBREL_MQTT_DISCOVERY", "off"}, {"AMBREL_MQTT_TOPIC", "home/air"}}));
  ASSERT_FALSE(service.ExitStatus);
  auto live = subscribe(*broker, "#");
  ASSERT_TRUE(waitForMessage(*live, "home/air/status", kWait, "online"));
  ASSERT_EQ(httpRequest(service, "POST", "/", reading("2026-12-20 03:20:04", "700")).Status, 200);
  ASSERT_TRUE(waitForMessage(*live, "home/air/state", kWait));
  for (const auto& m : messagesSoFar(*live))
    EXPECT_TRUE(m.Topic.starts_with("home/air/")) << m.Topic;
}

TEST_F(MqttTest, TlsIsVerifiedAgainstTheGivenCaAndRefusedWithoutIt) {
  auto broker = startBroker({.User = "u", .Password = "p", .Tls = true});
  const std::string url = "mqtts://u@127.0.0.1:" + std::to_string(broker->TlsPort);
  Service trusted = startService(
      options(*broker, {{"AMBREL_MQTT_URL", url}, {"AMBREL_MQTT_CA_FILE", broker->CaFile}}));
  ASSERT_FALSE(trusted.ExitStatus);
  auto live = subscribe(*broker, kBase + "/status");
  ASSERT_TRUE(waitForMessage(*live, kBase + "/status", kWait, "online")) << trusted.stderrText();
  stopService(trusted);
  ASSERT_TRUE(waitForMessage(*live, kBase + "/status", kWait, "offline"));
  const std::size_t seen = messagesSoFar(*live).size();

  // The system's store does not know this CA: no connection, but the service serves on.
  Service untrusted = startService(options(*broker, {{"AMBREL_MQTT_URL", url}}));
  ASSERT_FALSE(untrusted.ExitStatus);
  ASSERT_TRUE(eventually(
      [&] {
        return untrusted.stderrText().find("mqtt: couldn't connect to " + url.substr(0, 8) +
                                           "127.0.0.1:") != std::string::npos;
      },
      kWait))
      << untrusted.stderrText();
  EXPECT_EQ(httpRequest(untrusted, "POST", "/", reading("2026-12-20 03:20:04", "1")).Status, 200);
  EXPECT_NE(metrics(untrusted).find("\nambrel_mqtt_connected 0\n"), std::string::npos);
  EXPECT_EQ(messagesSoFar(*live).size(), seen);
}

TEST_F(MqttTest, AWrongPasswordIsOneLineAndTheServiceServesOn) {
  auto broker = startBroker({.User = "u", .Password = "right"});
  Service service = startService(options(*broker, {{"AMBREL_MQTT_PASSWORD", "wrong"}}));
  ASSERT_FALSE(service.ExitStatus);
  ASSERT_TRUE(eventually(
      [&] { return service.stderrText().find("mqtt: couldn't connect to") != std::string::npos; },
      kWait));
  EXPECT_EQ(httpRequest(service, "POST", "/", reading("2026-12-20 03:20:04", "1")).Status, 200);
  // Attempts at 0, 1 and 3 seconds.
  std::this_thread::sleep_for(3500ms);
  std::string err = service.stderrText();
  EXPECT_EQ(err.find("mqtt: "), err.rfind("mqtt: ")) << "one line, not one per attempt: " << err;
  EXPECT_NE(err.find("not authorised"), std::string::npos) << err;
  EXPECT_EQ(err.find("right"), std::string::npos);
  EXPECT_EQ(err.find("wrong"), std::string::npos);
}

TEST(MqttSettingsTest, BadValuesEndTheStartWithOneLineAndStatus2) {
  TempDir dir;
  writeFile(dir.path("ca.pem"), "x");
  const struct {
    std::map<std::string, std::string> Env;
    std::string Line;
  } kCases[] = {
      {{{"AMBREL_MQTT_URL", "http://broker"}}, "AMBREL_MQTT_URL: not an mqtt:// or mqtts:// URL"},
      {{{"AMBREL_MQTT_URL", "mqtt://u:secret@broker"}},
       "AMBREL_MQTT_URL: the URL holds a password; give it in AMBREL_MQTT_PASSWORD instead"},
      {{{"AMBREL_MQTT_URL", "mqtt://broker:0"}},
       "AMBREL_MQTT_URL: the port is not a whole number from 1 to 65535"},
      {{{"AMBREL_MQTT_URL", "mqtt://broker/topic"}},
       "AMBREL_MQTT_URL: the URL may name only [user@]host[:port]"},
      {{{"AMBREL_MQTT_URL", "mqtt://"}}, "AMBREL_MQTT_URL: the URL names no host"},
      {{{"AMBREL_MQTT_URL", "mqtt://b"}, {"AMBREL_MQTT_TOPIC", "a/+/b"}},
       "AMBREL_MQTT_TOPIC: \"a/+/b\" is not a topic (no \"+\", \"#\", control character, empty "
       "level or \"/\" at either end)"},
      {{{"AMBREL_MQTT_URL", "mqtt://b"}, {"AMBREL_MQTT_TOPIC", "a/"}},
       "AMBREL_MQTT_TOPIC: \"a/\" is not a topic (no \"+\", \"#\", control character, empty "
       "level or \"/\" at either end)"},
      {{{"AMBREL_MQTT_URL", "mqtt://b"}, {"AMBREL_MQTT_DISCOVERY", "#"}},
       "AMBREL_MQTT_DISCOVERY: \"#\" is neither \"off\" nor a topic prefix (no \"+\", \"#\", "
       "control character, empty level or \"/\" at either end)"},
      {{{"AMBREL_MQTT_URL", "mqtt://b"}, {"AMBREL_MQTT_CA_FILE", dir.path("ca.pem")}},
       "AMBREL_MQTT_CA_FILE: needs an mqtts:// AMBREL_MQTT_URL"},
      {{{"AMBREL_MQTT_URL", "mqtts://b"}, {"AMBREL_MQTT_CA_FILE", dir.path("none.pem")}},
       "AMBREL_MQTT_CA_FILE: open " + dir.path("none.pem") + ": no such file or directory"},
      {{{"AMBREL_MQTT_URL", "mqtt://b"}, {"AMBREL_PUBLIC_URL", "ftp://pi/"}},
       "AMBREL_PUBLIC_URL: \"ftp://pi/\" is not an http:// or https:// URL"},
      {{{"AMBREL_MQTT_URL", "mqtt://b"}, {"AMBREL_NAME", "a\tb"}},
       "AMBREL_NAME: the name holds a control character"},
      {{{"AMBREL_MQTT_PASSWORD", "p"}, {"AMBREL_MQTT_PASSWORD_FILE", dir.path("ca.pem")}},
       "AMBREL_MQTT_PASSWORD_FILE: AMBREL_MQTT_PASSWORD is set as well; set only one of them"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Line);
    Service service = startService({.Env = c.Env, .WaitUntilServing = false});
    auto status = waitForExit(service, 20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 2);
    std::string err = service.stderrText();
    EXPECT_TRUE(err.ends_with(" " + c.Line + "\n")) << err;
    EXPECT_EQ(err.find("secret"), std::string::npos);
    EXPECT_EQ(service.stdoutText(), "");
  }
}

}  // namespace
}  // namespace ambrel::testing
