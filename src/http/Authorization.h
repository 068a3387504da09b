#pragma once

#include <optional>
#include <string_view>

#include "http/Message.h"

namespace ambrel::http {

// The token of the request's "Authorization: Bearer TOKEN" field (the first such field; the
// scheme in any case, RFC 9110 §11.1), without the blanks around it; none without such a field
// or with another scheme.
[[nodiscard]] std::optional<std::string_view> bearerToken(const Request& request);

}  // namespace ambrel::http
