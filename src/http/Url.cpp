/*
 * Splits a request target into scheme, host, path and query, and turns paths from escaped to plain
 * form and back. Parsing keeps the path twice, as sent and decoded, because decoding loses the
 * difference between "%2F" and "/". Building the text of a URL prefers the form as sent, but only
 * while it still decodes to the request's current path.
 */
#include "http/Url.h"

#include "base/Text.h"

namespace ambrel::http {
namespace {

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// RFC 3986 section 3.3: unreserved characters and the sub-delimiters ":" and "@" may stand in
// a path; "?" may not, and "/" separates segments.
bool pathNeedsEscape(char c) {
  if (isAlnum(c))
    return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return false;
    default:
      return true;
  }
}

// Whether `raw` may be shown as it was sent: every byte either allowed in a path or part of
// an escape. Browsers send "!", "(", ")", "*", "'", "[" and "]" unescaped.
bool isValidEscapedPath(std::string_view raw) {
  for (char c : raw) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      // Any "%" passes here; whether two hex digits follow is left to unescapePath, which
      // escapedPath calls next.
      case '%':
        continue;
      default:
        if (pathNeedsEscape(c))
          return false;
    }
  }
  return true;
}

bool hasControlByte(std::string_view text) {
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f)
      return true;
  }
  return false;
}

bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
    return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

}  // namespace

std::optional<std::string> unescapePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    // Both digits must exist: in "a%4" the "%" is at 1, and 1 + 2 reaches the size 3, so decoding
    // fails.
    if (i + 2 >= raw.size())
      return std::nullopt;
    int hi = hexDigitValue(raw[i + 1]);
    int lo = hexDigitValue(raw[i + 2]);
    if (hi < 0 || lo < 0)
      return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string escapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (!pathNeedsEscape(c)) {
      out.push_back(c);
      continue;
    }
    // Unsigned, because a byte such as 0xC3 can be negative as a char and would then index before
    // the digit table.
    auto b = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(kHexDigitsUpper[b >> 4]);
    out.push_back(kHexDigitsUpper[b & 15]);
  }
  return out;
}

Result<RequestTarget> parseRequestTarget(std::string_view target) {
  if (target.empty())
    return std::unexpected(makeError("empty request target"));
  if (hasControlByte(target)) {
    return std::unexpected(makeError("invalid control character in URL"));
  }
  RequestTarget parsed;
  std::string_view rest = target;
  if (rest.front() != '/') {
    std::size_t i = 0;
    while (i < rest.size() && isSchemeChar(rest[i], i == 0))
      ++i;
    // "host:443" fails here, since ":44" follows the scheme characters instead of "://"; "*" has
    // no scheme character at all.
    if (i == 0 || rest.substr(i, 3) != "://") {
      return std::unexpected(makeError("invalid URI for request"));
    }
    parsed.Scheme = asciiLowered(rest.substr(0, i));
    rest.remove_prefix(i + 3);
    // A query may follow the host directly: "h?x=1" after the scheme gives host "h", an empty path
    // and the query "x=1".
    std::size_t hostEnd = rest.find_first_of("/?");
    parsed.Host.assign(rest.substr(0, hostEnd));
    rest = hostEnd == std::string_view::npos ? std::string_view() : rest.substr(hostEnd);
  }
  // The query is cut off before decoding, so an escaped "%3F" stays part of the path. "/a?" sets
  // HasQuery with an empty query, which lets requestUrlText write the "?" back for a request that
  // carries both.
  std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    parsed.HasQuery = true;
    parsed.RawQuery.assign(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  parsed.RawPath.assign(rest);
  auto path = unescapePath(rest);
  if (!path)
    return std::unexpected(makeError("invalid URL escape"));
  parsed.Path = std::move(*path);
  return parsed;
}

std::string escapedPath(const Request& request) {
  if (!request.RawPath.empty() && isValidEscapedPath(request.RawPath)) {
    auto decoded = unescapePath(request.RawPath);
    // A path that differs from the decoded raw one is escaped anew; while they agree, "/a%2Fb"
    // keeps its "%2F".
    if (decoded && *decoded == request.Path)
      return request.RawPath;
  }
  return escapePath(request.Path);
}

std::string requestUrlText(const Request& request) {
  std::string text;
  if (!request.Scheme.empty()) {
    text.append(request.Scheme).append("://").append(request.Host);
  }
  std::string path = escapedPath(request);
  // Without this slash, host "h" and path "a" would run together as "ha".
  if (!request.Host.empty() && !path.empty() && path.front() != '/')
    text.push_back('/');
  text.append(path);
  if (request.HasQuery)
    text.append("?").append(request.RawQuery);
  return text;
}

}  // namespace ambrel::http
