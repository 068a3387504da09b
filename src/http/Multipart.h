#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/Error.h"
#include "http/Form.h"
#include "http/Message.h"

namespace ambrel::http {

// The largest multipart/form-data body that is read as a form; a longer one adds no fields.
inline constexpr std::size_t kMaxMultipartFormBytes = 1 << 20;

// The boundary of a "multipart/form-data" Content-Type value; nullopt for any other type and
// for a missing or empty boundary, or one longer than 70 bytes (RFC 2046 section 5.1.1).
[[nodiscard]] std::optional<std::string> multipartFormBoundary(std::string_view contentType);

// The fields of a multipart/form-data body (RFC 7578) in order: each part with a
// "form-data" disposition, a name and no file name. Parts with a file name are skipped. Fails
// when the body does not follow the multipart syntax.
[[nodiscard]] Result<FormFields> parseMultipartForm(std::string_view body,
                                                    std::string_view boundary);

// Reads the request body whole, at most kMaxMultipartFormBytes, closes it and parses it with
// parseMultipartForm. Fails for a read error, a longer body or a malformed one.
[[nodiscard]] Result<FormFields> readMultipartForm(Request& request, std::string_view boundary);

}  // namespace ambrel::http
