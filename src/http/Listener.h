#pragma once

#include <string_view>

#include "base/Error.h"
#include "http/Connection.h"

namespace ambrel::http {

// Listens on TCP `port` on all local addresses, IPv6 and IPv4 alike, and serves each accepted
// connection on a thread of its own with `handler`. Never returns while serving works; returns
// the failure that ended it, in the form "listen tcp :8001: bind: address already in use".
// A temporary accept failure (such as running out of descriptors) is logged and retried after
// a pause of 5 ms that doubles up to 1 s and starts again after a success.
[[nodiscard]] Error listenAndServe(std::string_view port, Handler handler);

// The pause before accept retry number `failures` (1 for the first): 5 ms doubling to 1 s.
[[nodiscard]] int acceptRetryDelayMs(int failures);

// A pause as the retry log line writes it: "5ms", "640ms", "1s".
[[nodiscard]] std::string formatDelay(int milliseconds);

}  // namespace ambrel::http
