/*
 * Checks and writes UTF-8 by hand. isUtf8 steps over ASCII itself and asks utf8SequenceLength
 * about every other byte, while appendUtf8 goes the opposite way, from code point to bytes.
 */
#include "base/Utf8.h"

namespace ambrel {

std::size_t utf8SequenceLength(std::string_view text, std::size_t at) {
  // Past the end this gives 0, which is no continuation byte, so a truncated sequence fails
  // without a length check of its own.
  auto byte = [&](std::size_t i) -> unsigned {
    return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0;
  };
  auto continuation = [](unsigned b) { return (b & 0xC0) == 0x80; };
  unsigned b0 = byte(0);
  // C0 and C1 are left out: they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF)
    return continuation(byte(1)) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned b1 = byte(1);
    // E0 needs A0..BF (no overlong forms), ED needs 80..9F (no surrogates).
    unsigned low = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned high = b0 == 0xED ? 0x9F : 0xBF;
    return b1 >= low && b1 <= high && continuation(byte(2)) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned b1 = byte(1);
    // F0 needs 90..BF (no overlong forms), F4 needs 80..8F (nothing above U+10FFFF).
    unsigned low = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned high = b0 == 0xF4 ? 0x8F : 0xBF;
    return b1 >= low && b1 <= high && continuation(byte(2)) && continuation(byte(3)) ? 4 : 0;
  }
  return 0;
}

bool isUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = c < 0x80 ? 1 : utf8SequenceLength(text, i);
    if (length == 0)
      return false;
    i += length;
  }
  return true;
}

// The lead byte takes the top bits and each later byte six more: U+20AC becomes E2 82 AC. The
// range is not checked here.
void appendUtf8(std::string& out, char32_t codePoint) {
  auto put = [&](unsigned b) { out.push_back(static_cast<char>(b)); };
  if (codePoint < 0x80) {
    put(codePoint);
  } else if (codePoint < 0x800) {
    put(0xC0 | (codePoint >> 6));
    put(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    put(0xE0 | (codePoint >> 12));
    put(0x80 | ((codePoint >> 6) & 0x3F));
    put(0x80 | (codePoint & 0x3F));
  } else {
    put(0xF0 | (codePoint >> 18));
    put(0x80 | ((codePoint >> 12) & 0x3F));
    put(0x80 | ((codePoint >> 6) & 0x3F));
    put(0x80 | (codePoint & 0x3F));
  }
}

}  // namespace ambrel
