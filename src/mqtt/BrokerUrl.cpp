/*
 * Splits a broker URL into its parts by cutting pieces off one shrinking view: scheme, final
 * slash, user, then host and port. The scheme sets the default port, which a written port replaces
 * at the end. No error message quotes the URL, so a password in it is not repeated there.
 */
#include "mqtt/BrokerUrl.h"

#include "base/Text.h"

namespace ambrel::mqtt {
namespace {

bool hasControlOrBlank(std::string_view text) {
  // Read as unsigned so that bytes from 0x80 up, as in UTF-8 names, don't turn negative and count
  // as control characters.
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7F)
      return true;
  }
  return false;
}

}  // namespace

Result<BrokerUrl> parseBrokerUrl(std::string_view text) {
  BrokerUrl url;
  std::string_view rest = text;
  if (rest.starts_with("mqtt://")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("mqtts://")) {
    rest.remove_prefix(8);
    url.Tls = true;
    url.Port = 8883;
  } else {
    return std::unexpected(makeError("not an mqtt:// or mqtts:// URL"));
  }
  if (hasControlOrBlank(rest))
    return std::unexpected(makeError("the URL holds a blank or a control character"));
  // Takes off a single slash; of "host//" one remains and is refused below.
  if (rest.ends_with("/"))
    rest.remove_suffix(1);
  if (rest.find_first_of("/?#") != std::string_view::npos)
    return std::unexpected(makeError("the URL may name only [user@]host[:port]"));
  // Splits at the last "@", so any earlier one lands in the user part and is refused there.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view user = rest.substr(0, at);
    if (user.find(':') != std::string_view::npos) {
      return std::unexpected(
          makeError("the URL holds a password; give it in AMBREL_MQTT_PASSWORD instead"));
    }
    if (user.empty() || user.find('@') != std::string_view::npos)
      return std::unexpected(makeError("the user name before \"@\" is empty or holds \"@\""));
    url.User = std::string(user);
    rest.remove_prefix(at + 1);
  }
  std::string_view port;
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    // A `close` of 1 means "[]", an address with nothing in it.
    if (close == std::string_view::npos || close == 1)
      return std::unexpected(makeError("an IPv6 address must stand in brackets"));
    url.Host = std::string(rest.substr(1, close - 1));
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(":"))
        return std::unexpected(makeError("only \":port\" may follow the host"));
      port = after.substr(1);
      if (port.empty())
        return std::unexpected(makeError("the port after \":\" is empty"));
    }
  } else {
    // Splits at the first colon, so an unbracketed "fe80::1" leaves ":1" as its port and fails the
    // number check.
    auto colon = rest.find(':');
    url.Host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = rest.substr(colon + 1);
      if (port.empty())
        return std::unexpected(makeError("the port after \":\" is empty"));
    }
    if (url.Host.find_first_of("[]") != std::string::npos)
      return std::unexpected(makeError("an IPv6 address must stand in brackets"));
  }
  if (url.Host.empty())
    return std::unexpected(makeError("the URL names no host"));
  // An empty `port` here means that no colon was written, as a bare colon has already failed; the
  // scheme's default then stands.
  if (!port.empty()) {
    auto value = parseWholeNumber(port, 1, 65535);
    if (!value)
      return std::unexpected(makeError("the port is not a whole number from 1 to 65535"));
    url.Port = static_cast<std::uint16_t>(*value);
  }
  return url;
}

}  // namespace ambrel::mqtt
