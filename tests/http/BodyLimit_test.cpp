/*
 * Reads bodies of sizes around a limit of 100 bytes through limitBody, in source chunks of several
 * sizes, and expects either the same text or an error.
 */
#include "http/BodyLimit.h"

#include <gtest/gtest.h>

namespace ambrel::http {
namespace {

// The stream refers to `text`, so the string must outlive it. The offset is shared, so copies of
// the stream advance together.
ReadStream streamOf(const std::string& text, std::size_t chunk) {
  auto offset = std::make_shared<std::size_t>(0);
  ReadStream stream;
  stream.Read = [&text, offset, chunk](char* data, std::size_t size) -> Result<std::size_t> {
    std::size_t n = std::min({size, chunk, text.size() - *offset});
    text.copy(data, n, *offset);
    *offset += n;
    return n;
  };
  stream.Close = [] { return Status(); };
  return stream;
}

TEST(BodyLimitTest, ABodyUpToTheLimitPassesAndALargerOneFails) {
  static const struct {
    std::size_t Size;
    bool Fits;
  } kCases[] = {{0, true}, {1, true}, {99, true}, {100, true}, {101, false}, {5000, false}};
  for (const auto& c : kCases) {
    // Chunks of 7 put the limit inside a chunk (14 of them make 98 bytes); chunks of 100 end
    // exactly on it.
    for (std::size_t chunk : {1u, 7u, 100u, 4096u}) {
      std::string text(c.Size, 'x');
      ReadStream raw = streamOf(text, chunk);
      ReadStream limited = limitBody(raw, 100);
      auto all = readAll(limited);
      if (c.Fits) {
        ASSERT_TRUE(all) << c.Size << "/" << chunk;
        EXPECT_EQ(*all, text);
      } else {
        ASSERT_FALSE(all) << c.Size << "/" << chunk;
        EXPECT_EQ(all.error().Message, "http: request body too large");
      }
    }
  }
}

}  // namespace
}  // namespace ambrel::http
