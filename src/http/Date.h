#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ambrel::http {

// `unixSeconds` as an HTTP date in IMF-fixdate form: "Sun, 06 Nov 1994 08:49:37 GMT".
[[nodiscard]] std::string formatHttpDate(std::int64_t unixSeconds);

// Reads an HTTP date in any of the three forms of RFC 9110 section 5.6.7 (IMF-fixdate,
// RFC 850, asctime); nullopt when the text is none of them.
[[nodiscard]] std::optional<std::int64_t> parseHttpDate(std::string_view text);

}  // namespace ambrel::http
