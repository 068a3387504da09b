/*
 * Fills in redirect replies and escapes text for HTML. replyRedirect resolves its target against
 * the request's path and may add a short HTML link; replyLocalRedirect uses its target without
 * cleaning it, carries the request's query over and sends no body. Both escape the Location value
 * and discard any body the response already had.
 */
#include "http/Redirect.h"

#include "base/Text.h"
#include "http/Path.h"

namespace ambrel::http {
namespace {

bool hasScheme(std::string_view target) {
  std::size_t colon = target.find(':');
  if (colon == std::string_view::npos || colon == 0)
    return false;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = target[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && !(i > 0 && other))
      return false;
  }
  return true;
}

// A header value must not carry control bytes (they could end the field) and should be ASCII.
std::string escapeForHeader(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    // The byte is unsigned so that values from 0x80 up index the digit table correctly: a line
    // feed becomes %0A. A "%" passes unchanged, which keeps existing escapes from being escaped
    // twice.
    if (b < 0x20 || b >= 0x7f) {
      out.push_back('%');
      out.push_back(kHexDigitsUpper[b >> 4]);
      out.push_back(kHexDigitsUpper[b & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string cleanTarget(const Request& request, std::string_view target) {
  if (hasScheme(target))
    return std::string(target);
  // The query is set aside so that cleaning does not touch slashes or dots in it. From request
  // path /a/b, "../c?p=x//y" becomes "/c?p=x//y".
  std::string_view query;
  if (std::size_t q = target.find('?'); q != std::string_view::npos) {
    query = target.substr(q);
    target = target.substr(0, q);
  }
  std::string path;
  if (target.empty() || target.front() != '/') {
    std::string_view directory = request.Path;
    std::size_t slash = directory.rfind('/');
    directory =
        slash == std::string_view::npos ? std::string_view() : directory.substr(0, slash + 1);
    path.assign(directory).append(target);
  } else {
    path.assign(target);
  }
  std::string cleaned = cleanRequestPath(path);
  cleaned.append(query);
  return cleaned;
}

}  // namespace

// Both kinds of quote are escaped too, so the result can stand inside a quoted attribute, as in
// replyRedirect's href.
std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&#34;");
        break;
      case '\'':
        out.append("&#39;");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

void replyRedirect(Response& response, const Request& request, std::string_view target,
                   int status) {
  std::string url = cleanTarget(request, target);
  // Read before the type is set below; otherwise the body test at the end would take that type for
  // the handler's own and leave out the link.
  const bool hadType = hasHeader(response.Header, "Content-Type");
  setHeader(response.Header, "Location", escapeForHeader(url));
  const bool getOrHead = request.Method == "GET" || request.Method == "HEAD";
  if (!hadType && getOrHead)
    setHeader(response.Header, "Content-Type", "text/html; charset=utf-8");
  response.Status = status;
  // An open File would make the server ignore Body, so the file and its segments go first.
  response.File.reset();
  response.Segments.clear();
  response.SegmentAt = nullptr;
  response.Body.clear();
  // HEAD gets the Content-Type but no body.
  if (!hadType && request.Method == "GET") {
    response.Body.append("<a href=\"").append(htmlEscape(url)).append("\">");
    response.Body.append(statusText(status)).append("</a>.\n\n");
  }
}

void replyLocalRedirect(Response& response, const Request& request, std::string_view target) {
  std::string location(target);
  // Target "/dir/" with query "a=1" gives "/dir/?a=1"; an empty query adds no "?".
  if (!request.RawQuery.empty())
    location.append("?").append(request.RawQuery);
  setHeader(response.Header, "Location", escapeForHeader(location));
  response.Status = 301;
  response.File.reset();
  response.Segments.clear();
  response.SegmentAt = nullptr;
  response.Body.clear();
}

}  // namespace ambrel::http
