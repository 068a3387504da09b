#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/Error.h"

namespace ambrel::json {

// Containers nest at most this deep; the opening bracket one level deeper fails the check.
inline constexpr std::size_t kMaxJsonDepth = 10000;

// Checks that `input` is exactly one JSON text (RFC 8259): one value with only blanks, tabs,
// line feeds and carriage returns around it. Fails with "unexpected end of JSON input" or
// "invalid character 'c' <where>" for the first byte that breaks the grammar.
[[nodiscard]] Status checkJson(std::string_view input);

// The byte `c` between single quotes as the syntax messages show it.
[[nodiscard]] std::string quoteJsonByte(unsigned char c);

}  // namespace ambrel::json
