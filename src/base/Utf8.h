#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ambrel {

// The length (2 to 4) of the well-formed UTF-8 sequence that starts at text[at], a byte of 0x80
// or above; 0 when that byte starts no such sequence (a stray continuation byte, an overlong
// form, a surrogate, a code point above U+10FFFF or a truncated sequence).
[[nodiscard]] std::size_t utf8SequenceLength(std::string_view text, std::size_t at);

// Whether `text` is well-formed UTF-8 throughout.
[[nodiscard]] bool isUtf8(std::string_view text);

// Appends `codePoint` (at most U+10FFFF, not a surrogate) to `out` as UTF-8.
void appendUtf8(std::string& out, char32_t codePoint);

}  // namespace ambrel
