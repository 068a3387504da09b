#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/Error.h"
#include "http/Connection.h"

namespace ambrel::http {

// Where the server listens: one IP address, or every local address (IPv6 and IPv4 alike).
struct ListenAddress {
  std::string Host;  // a numeric IPv4 or IPv6 address (without brackets); empty: every address
  std::uint16_t Port = 8001;
};

// Reads ":PORT" (every address), "IPV4:PORT" or "[IPV6]:PORT", the address numeric and the port
// a whole number from 1 to 65535. Fails with a message that names the accepted forms.
[[nodiscard]] Result<ListenAddress> parseListenAddress(std::string_view text);

// The address as the server's messages name it: ":8001", "127.0.0.1:8001", "[::1]:9000".
[[nodiscard]] std::string listenAddressText(const ListenAddress& address);

// Listens on TCP `address` and serves each accepted connection on a thread of its own with
// `handler`. Never returns while serving works; returns the failure that ended it, in the form
// "listen tcp :8001: bind: address already in use".
// A temporary accept failure (such as running out of descriptors) is logged and retried after
// a pause of 5 ms that doubles up to 1 s and starts again after a success. Every connection
// keeps `limits`. Connections are bounded by the descriptor limit less its reserve (read at
// each accept): at the bound the longest-idle connection is closed to make room, and when none
// is idle a new one is closed at once.
[[nodiscard]] Error listenAndServe(const ListenAddress& address, Handler handler,
                                   ConnectionLimits limits = {});

// The pause before accept retry number `failures` (1 for the first): 5 ms doubling to 1 s.
[[nodiscard]] int acceptRetryDelayMs(int failures);

}  // namespace ambrel::http
