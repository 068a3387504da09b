/*
 * Runs parseBrokerUrl over two tables, one of URLs it must split into their parts and one of texts
 * it must refuse with an exact message. Each row is independent, and no broker or network is
 * needed. To take a new form or refuse one, add a row to the matching table.
 */
#include "mqtt/BrokerUrl.h"

#include <gtest/gtest.h>

namespace ambrel::mqtt {
namespace {

TEST(BrokerUrlTest, ReadsTheFormsItTakes) {
  static const struct {
    const char* Text;
    bool Tls;
    const char* User;
    // An IPv6 address is expected without its brackets, which only serve to keep its colons apart
    // from the port's.
    const char* Host;
    // Without a port in the text the scheme decides: 1883 for mqtt and 8883 for mqtts.
    int Port;
  } kCases[] = {
      {"mqtt://broker", false, "", "broker", 1883},
      {"mqtt://broker/", false, "", "broker", 1883},
      {"mqtts://broker.home.arpa", true, "", "broker.home.arpa", 8883},
      {"mqtt://ambrel@10.0.0.2:1884", false, "ambrel", "10.0.0.2", 1884},
      {"mqtts://me@[::1]:8884", true, "me", "::1", 8884},
      {"mqtt://[fe80::1]", false, "", "fe80::1", 1883},
  };
  for (const auto& c : kCases) {
    // The checks below do not name their row, so the trace adds the URL to whatever fails.
    SCOPED_TRACE(c.Text);
    auto url = parseBrokerUrl(c.Text);
    ASSERT_TRUE(url) << url.error().Message;
    EXPECT_EQ(url->Tls, c.Tls);
    EXPECT_EQ(url->User, c.User);
    EXPECT_EQ(url->Host, c.Host);
    EXPECT_EQ(url->Port, c.Port);
  }
}

TEST(BrokerUrlTest, RefusesOthersSayingWhy) {
  static const struct {
    const char* Text;
    const char* Message;
  } kCases[] = {
      {"", "not an mqtt:// or mqtts:// URL"},
      {"tcp://broker", "not an mqtt:// or mqtts:// URL"},
      {"MQTT://broker", "not an mqtt:// or mqtts:// URL"},
      {"mqtt://", "the URL names no host"},
      {"mqtt://u@", "the URL names no host"},
      {"mqtt://:1883", "the URL names no host"},
      {"mqtt://u:pw@broker", "the URL holds a password; give it in AMBREL_MQTT_PASSWORD instead"},
      {"mqtt://@broker", "the user name before \"@\" is empty or holds \"@\""},
      {"mqtt://broker:", "the port after \":\" is empty"},
      {"mqtt://broker:0", "the port is not a whole number from 1 to 65535"},
      {"mqtt://broker:65536", "the port is not a whole number from 1 to 65535"},
      {"mqtt://broker:+1", "the port is not a whole number from 1 to 65535"},
      {"mqtt://broker/x", "the URL may name only [user@]host[:port]"},
      {"mqtt://broker?x", "the URL may name only [user@]host[:port]"},
      {"mqtt://broker//", "the URL may name only [user@]host[:port]"},
      {"mqtt://bro ker", "the URL holds a blank or a control character"},
      {"mqtt://broker\n", "the URL holds a blank or a control character"},
      {"mqtt://::1", "the URL names no host"},
      {"mqtt://a@b@host", "the user name before \"@\" is empty or holds \"@\""},
      {"mqtt://[::1", "an IPv6 address must stand in brackets"},
      {"mqtt://[]", "an IPv6 address must stand in brackets"},
      {"mqtt://[::1]x", "only \":port\" may follow the host"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Text);
    auto url = parseBrokerUrl(c.Text);
    // A URL accepted by mistake has no error to read, so the test stops here.
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().Message, c.Message);
  }
}

}  // namespace
}  // namespace ambrel::mqtt
