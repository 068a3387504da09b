#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/Error.h"

namespace ambrel {

// A readable byte stream that its reader must close, such as a request body.
struct ReadStream {
  // Fills up to `size` bytes at `data`; returns how many, 0 only at the end of the stream.
  std::function<Result<std::size_t>(char* data, std::size_t size)> Read;
  // Releases the stream; reading after closing fails.
  std::function<Status()> Close;
};

// Reads `stream` to its end into one text.
[[nodiscard]] Result<std::string> readAll(ReadStream& stream);

}  // namespace ambrel
