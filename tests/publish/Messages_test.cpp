/*
 * Checks the text that goes out to a message broker: stored times turned into RFC 3339, the JSON
 * state, topic names, device ids, and the discovery and alert messages built from PublishSettings.
 * Nothing is sent; each builder is called directly and its result compared as exact text, so key
 * order and number spelling count. Tests whose result depends on the local zone run on ZoneTest,
 * which pins it; the others use plain TEST, and the message tests start from settings().
 */
#include "publish/Messages.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace ambrel {
namespace {

// Runs the test body in a zone with summer time.
class ZoneTest : public ::testing::Test {
 protected:
  // TZ is copied into a string before setenv, because the pointer from getenv may not outlive a
  // change to the environment. nullopt records that the variable was unset, which differs from
  // being set to an empty text.
  void SetUp() override {
    const char* zone = std::getenv("TZ");
    Saved = zone ? std::optional<std::string>(zone) : std::nullopt;
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
  }
  // The second tzset matters as much as the first: the C library keeps the zone it last parsed, so
  // later tests in this process could otherwise still see Berlin.
  void TearDown() override {
    if (Saved)
      ::setenv("TZ", Saved->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  std::optional<std::string> Saved;
};

// The two cases of 2026-03-29 sit on either side of the jump from 02:00 to 03:00: 01:59:59 still
// gets +01:00, and the very next second, 03:00:00, gets +02:00. A fixed offset, or the offset of
// today, would fail one of them.
TEST_F(ZoneTest, StoredTimesGetTheOffsetOfTheirDay) {
  static const struct {
    const char* Stored;
    const char* Written;
  } kCases[] = {
      {"2026-12-20 03:20:04", "2026-12-20T03:20:04+01:00"},
      {"2026-07-01 12:00:00", "2026-07-01T12:00:00+02:00"},
      {"2026-07-01 12:00:00.250000", "2026-07-01T12:00:00.250000+02:00"},
      {"2026-03-29 01:59:59", "2026-03-29T01:59:59+01:00"},
      {"2026-03-29 03:00:00", "2026-03-29T03:00:00+02:00"},
      // Not a stored time: unchanged.
      {"2026-12-20T03:20:04", "2026-12-20T03:20:04"},
      {"2026-12-20 03:20", "2026-12-20 03:20"},
      {"2026-12-20 03:20:04.", "2026-12-20 03:20:04."},
      {"2026-12-20 03:20:04x", "2026-12-20 03:20:04x"},
      {"", ""},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(storedTimeAsRfc3339(c.Stored), c.Written) << c.Stored;
}

TEST_F(ZoneTest, StateHoldsTheFourValuesInTheirJsonForms) {
  SnapshotRecord record{
      .Id = 7,
      .Submission = {
          .Timestamp = "2026-12-20 03:20:04", .Temp = 21.5f, .Humidity = 40.1f, .Co2 = 1234}};
  // Temp and Humidity are floats, so 40.1 must be printed as the shortest text that reads back as
  // the same float, not as the widened 40.09999847.
  EXPECT_EQ(stateJson(record),
            R"({"time":"2026-12-20T03:20:04+01:00","co2":1234,"temp":21.5,"humidity":40.1})");
  // Negative zero keeps its sign, and a small value switches to an exponent without a padding
  // zero: 1e-7, not 1e-07.
  record.Submission.Temp = -0.0f;
  record.Submission.Co2 = 1e-7f;
  EXPECT_EQ(stateJson(record),
            R"({"time":"2026-12-20T03:20:04+01:00","co2":1e-7,"temp":-0,"humidity":40.1})");
  // JSON has no spelling for infinity, so one such value withholds the whole message rather than
  // one key.
  record.Submission.Humidity = std::numeric_limits<float>::infinity();
  EXPECT_EQ(stateJson(record), std::nullopt);
}

TEST(MessagesTest, TopicNamesKeepOnlyLowerLettersDigitsUnderscoresAndHyphens) {
  // Replacement goes byte by byte: the ü of "Küche" is two bytes in UTF-8 and leaves two
  // underscores. When nothing but underscores would remain, as for "...", the fallback name is
  // used.
  static const struct {
    const char* Name;
    const char* Topic;
  } kCases[] = {
      {"bedroom", "bedroom"},
      {"Living Room", "living_room"},
      {"pi-4.local", "pi-4_local"},
      {"Küche", "k__che"},
      {"a/b+#", "a_b__"},
      {"", "ambrel"},
      {"...", "ambrel"},
      {"___", "ambrel"},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(topicName(c.Name), c.Topic) << c.Name;
}

TEST(MessagesTest, DeviceIdsAreStableAndDifferPerMachineAndTopic) {
  // The id is the cleaned name plus eight characters that depend on machine and topic, so two
  // devices of one name stay apart, and a repeated call gives the same id.
  const std::string id = deviceIdOf("Living Room", "machine-1", "ambrel/living_room");
  EXPECT_EQ(id, deviceIdOf("Living Room", "machine-1", "ambrel/living_room"));
  EXPECT_TRUE(id.starts_with("ambrel_living_room_")) << id;
  EXPECT_EQ(id.size(), std::string("ambrel_living_room_").size() + 8);
  EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"), std::string::npos);
  EXPECT_NE(id, deviceIdOf("Living Room", "machine-2", "ambrel/living_room"));
  EXPECT_NE(id, deviceIdOf("Living Room", "machine-1", "ambrel/other"));
  // topicName keeps a hyphen, but an id may not hold one, so "pi-4" needs a further replacement
  // here.
  EXPECT_EQ(deviceIdOf("pi-4", "m", "t").find('-'), std::string::npos);
}

TEST(MessagesTest, PlainTopics) {
  for (const char* good : {"ambrel/x", "a", "home/air quality/1"})
    EXPECT_TRUE(isPlainTopic(good)) << good;
  // Refused are empty levels (a leading, trailing or doubled slash), the MQTT wildcards + and #,
  // and control characters including DEL. A blank inside a level is accepted above.
  for (const char* bad : {"", "/a", "a/", "a//b", "a/+", "#", "a\nb", "a\x7f"})
    EXPECT_FALSE(isPlainTopic(bad)) << bad;
}

// DiscoveryPrefix is left at its default, which the expected topics show to be "homeassistant".
PublishSettings settings() {
  PublishSettings s;
  s.BaseTopic = "ambrel/bedroom";
  s.Name = "Bedroom";
  s.DeviceId = "ambrel_bedroom_0123abcd";
  return s;
}

TEST(MessagesTest, SensorDiscoveryNamesOneDeviceAndLeavesOutAnUnsetUrl) {
  auto messages = sensorDiscovery(settings(), "1.2.3");
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].Topic, "homeassistant/sensor/ambrel_bedroom_0123abcd/co2/config");
  EXPECT_EQ(
      messages[0].Payload,
      R"({"name":"CO2","unique_id":"ambrel_bedroom_0123abcd_co2","device_class":"carbon_dioxide",)"
      R"("unit_of_measurement":"ppm","state_class":"measurement","state_topic":"ambrel/bedroom/state",)"
      R"("value_template":"{{ value_json.co2 }}","expire_after":90,)"
      R"("availability_topic":"ambrel/bedroom/status","payload_available":"online",)"
      R"("payload_not_available":"offline","device":{"identifiers":["ambrel_bedroom_0123abcd"],)"
      R"("name":"Bedroom","manufacturer":"Ambrel","model":"Ambrel air readings","sw_version":"1.2.3"},)"
      R"("origin":{"name":"Ambrel","sw_version":"1.2.3"}})");
  EXPECT_EQ(messages[1].Topic, "homeassistant/sensor/ambrel_bedroom_0123abcd/temperature/config");
  EXPECT_EQ(messages[2].Topic, "homeassistant/sensor/ambrel_bedroom_0123abcd/humidity/config");

  // An empty prefix is the switch that turns discovery off: no messages at all, instead of topics
  // that begin with a slash.
  PublishSettings off = settings();
  off.DiscoveryPrefix.clear();
  EXPECT_TRUE(sensorDiscovery(off, "1").empty());
}

TEST(MessagesTest, AlertRulesAreProblemSensorsWithStatesOfTheirOwn) {
  // Each rule yields two messages, its config and then its state, so co2_high takes indexes 0 and
  // 1 and silent takes 2 and 3.
  auto messages = alertMessages(
      settings(), "1", {{"co2_high", "co2 > 1000 for 10m", true}, {"silent", "silent 5m", false}});
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0].Topic,
            "homeassistant/binary_sensor/ambrel_bedroom_0123abcd/alert_co2_high/config");
  EXPECT_NE(
      messages[0].Payload.find(
          R"("device_class":"problem","state_topic":"ambrel/bedroom/alert/co2_high/state","payload_on":"ON","payload_off":"OFF")"),
      std::string::npos)
      << messages[0].Payload;
  EXPECT_NE(messages[0].Payload.find(R"("name":"co2 \u003e 1000 for 10m")"), std::string::npos);
  EXPECT_EQ(messages[1].Topic, "ambrel/bedroom/alert/co2_high/state");
  EXPECT_EQ(messages[1].Payload, "ON");
  EXPECT_EQ(messages[3].Topic, "ambrel/bedroom/alert/silent/state");
  EXPECT_EQ(messages[3].Payload, "OFF");
}

}  // namespace
}  // namespace ambrel
