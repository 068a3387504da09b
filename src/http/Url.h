#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/Error.h"
#include "http/Message.h"

namespace ambrel::http {

struct RequestTarget {
  std::string Scheme;  // absolute-form only, lower case
  std::string Host;    // absolute-form only
  std::string RawPath;
  std::string Path;
  std::string RawQuery;
  bool HasQuery = false;
};

// Splits an origin-form ("/path?query") or absolute-form ("http://host/path?query") target
// and decodes its path. Fails for other forms (the caller handles "*"), control characters
// and malformed %XX escapes in the path.
[[nodiscard]] Result<RequestTarget> parseRequestTarget(std::string_view target);

// Decodes every "%XX" of a URL path; nullopt when a "%" is not followed by two hex digits.
[[nodiscard]] std::optional<std::string> unescapePath(std::string_view raw);

// Percent-encodes (upper-case hex) every byte that may not stand in a URL path; "/" and the
// reserved characters allowed in a path stay as they are.
[[nodiscard]] std::string escapePath(std::string_view path);

// The request's path in escaped form: the path as sent when that is a valid encoding of the
// decoded path, otherwise the decoded path escaped anew.
[[nodiscard]] std::string escapedPath(const Request& request);

// The request URL as text: scheme and host for an absolute-form target, the escaped path, and
// "?" with the query as received when the target held a "?".
[[nodiscard]] std::string requestUrlText(const Request& request);

}  // namespace ambrel::http
