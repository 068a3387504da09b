/*
 * Checks how listen addresses are parsed and printed, and which delay belongs to which accept
 * retry. Each table row goes through parseListenAddress, and an accepted one goes back through
 * listenAddressText, so both directions are tested on the same value. Shown differs from Text only
 * where the port has a leading zero: ":08001" comes back as ":8001".
 */
#include "http/Listener.h"

#include <gtest/gtest.h>

namespace ambrel::http {
namespace {

TEST(ListenerTest, ParsesListenAddresses) {
  static const struct {
    std::string_view Text;
    bool Ok;
    std::string_view Host;
    int Port;
    std::string_view Shown;
  } kCases[] = {
      {":8001", true, "", 8001, ":8001"},
      {"127.0.0.1:8001", true, "127.0.0.1", 8001, "127.0.0.1:8001"},
      {"0.0.0.0:80", true, "0.0.0.0", 80, "0.0.0.0:80"},
      {"[::1]:9000", true, "::1", 9000, "[::1]:9000"},
      {"[::]:1", true, "::", 1, "[::]:1"},
      {"[fe80::1%lo]:9000", false},
      {":65535", true, "", 65535, ":65535"},
      {":08001", true, "", 8001, ":8001"},
      {"8001", false},
      {":", false},
      {"", false},
      {":0", false},
      {":65536", false},
      {":-1", false},
      {":+80", false},
      {": 80", false},
      {":80 ", false},
      {"localhost:8001", false},  // names are not looked up
      {"127.0.0.1", false},
      {"127.0.0.256:80", false},
      {"::1:9000", false},  // an IPv6 address needs its brackets
      {"[127.0.0.1]:80", false},
      {"[::1:9000", false},
      {"[]:80", false},
  };
  for (const auto& c : kCases) {
    auto parsed = parseListenAddress(c.Text);
    // ASSERT leaves the whole test on a mismatch, so the code below never reads an error or a
    // value that is not there.
    ASSERT_EQ(parsed.has_value(), c.Ok) << c.Text;
    if (!c.Ok) {
      EXPECT_EQ(parsed.error().Message,
                "\"" + std::string(c.Text) +
                    "\" is not an address and port (:PORT for every address, IPV4:PORT or "
                    "[IPV6]:PORT, the port a whole number from 1 to 65535)");
      continue;
    }
    EXPECT_EQ(parsed->Host, c.Host) << c.Text;
    EXPECT_EQ(parsed->Port, c.Port) << c.Text;
    EXPECT_EQ(listenAddressText(*parsed), c.Shown) << c.Text;
  }
}

TEST(ListenerTest, AcceptRetryDelays) {
  EXPECT_EQ(acceptRetryDelayMs(1), 5);
  EXPECT_EQ(acceptRetryDelayMs(2), 10);
  // The delay doubles from 5 ms, so 8 gives 5 * 128 = 640; 9 would give 1280 and is held at 1000.
  EXPECT_EQ(acceptRetryDelayMs(8), 640);
  EXPECT_EQ(acceptRetryDelayMs(9), 1000);
  EXPECT_EQ(acceptRetryDelayMs(100), 1000);
}

}  // namespace
}  // namespace ambrel::http
