#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/Error.h"

namespace ambrel::mqtt {

// Where a broker listens and whom to log in as.
struct BrokerUrl {
  bool Tls = false;  // mqtts://
  std::string User;  // empty: no login
  std::string Host;  // a name, an IPv4 address or an IPv6 address without its brackets
  std::uint16_t Port = 1883;
};

// Reads "mqtt://[user@]host[:port]" or "mqtts://..." (ports 1883 and 8883 by default; an IPv6
// address in brackets; one final "/" allowed). Fails with a message that says what is wrong:
// another scheme, a password in the URL (it belongs in its own setting), no host, a port that
// is not 1 to 65535, or a path, query or fragment.
[[nodiscard]] Result<BrokerUrl> parseBrokerUrl(std::string_view text);

}  // namespace ambrel::mqtt
