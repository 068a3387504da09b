/*
 * Wraps a body stream in one that counts down an allowance and fails when bytes follow it.
 */
#include "http/BodyLimit.h"

#include <memory>

namespace ambrel::http {

ReadStream limitBody(ReadStream& body, std::size_t maxBytes) {
  // Held by shared pointer so that copies of Read draw on one count.
  auto remaining = std::make_shared<std::size_t>(maxBytes);
  ReadStream limited;
  limited.Read = [&body, remaining](char* data, std::size_t size) -> Result<std::size_t> {
    if (*remaining == 0) {
      // At the limit: only the end of the body may follow.
      char probe;
      // A body of exactly maxBytes is allowed, so one more byte must be tried.
      auto n = body.Read(&probe, 1);
      if (!n)
        return n;
      if (*n == 0)
        return 0;
      return std::unexpected(makeError("http: request body too large"));
    }
    auto n = body.Read(data, std::min(size, *remaining));
    if (n)
      *remaining -= *n;
    return n;
  };
  limited.Close = [&body] { return body.Close(); };
  return limited;
}

}  // namespace ambrel::http
