#pragma once

#include <cstddef>
#include <string_view>

namespace ambrel::http {

// How many leading bytes of a resource content sniffing looks at.
inline constexpr std::size_t kSniffBytes = 512;

// The content type of `data` by the MIME Sniffing standard's rules for a resource of unknown
// type (HTML and XML included), looking at no more than its first kSniffBytes bytes: markup,
// PDF and PostScript, text with a byte order mark, images, audio and video, fonts, archives,
// then "text/plain; charset=utf-8" when no binary byte occurs, else
// "application/octet-stream".
[[nodiscard]] std::string_view detectContentType(std::string_view data);

}  // namespace ambrel::http
