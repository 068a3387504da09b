#pragma once

#include <string_view>

namespace ambrel::http {

// The content type of `data` by the MIME Sniffing standard, looking at no more than its
// first 512 bytes; "application/octet-stream" when nothing fits.
[[nodiscard]] std::string_view detectContentType(std::string_view data);

}  // namespace ambrel::http
