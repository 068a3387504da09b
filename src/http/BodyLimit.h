#pragma once

#include <cstddef>

#include "base/Stream.h"

namespace ambrel::http {

// A view of `body` that yields at most `maxBytes`; reading a body that holds more fails with
// "http: request body too large". `body` must outlive the view.
[[nodiscard]] ReadStream limitBody(ReadStream& body, std::size_t maxBytes);

}  // namespace ambrel::http
