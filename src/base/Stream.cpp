/*
 * Collects a stream of unknown length in a buffer that doubles as it fills; closing the stream is
 * left to the caller.
 */
#include "base/Stream.h"

#include <string>

namespace ambrel {

Result<std::string> readAll(ReadStream& stream) {
  std::string data;
  std::size_t used = 0;
  for (;;) {
    // Keeps at least 4096 bytes free, so Read never gets a size of 0, whose result would look like
    // the end.
    if (data.size() - used < 4096)
      data.resize(data.empty() ? 4096 : data.size() * 2);
    auto n = stream.Read(data.data() + used, data.size() - used);
    if (!n)
      return std::unexpected(std::move(n.error()));
    if (*n == 0)
      break;
    used += *n;
  }
  data.resize(used);
  return data;
}

}  // namespace ambrel
