/*
 * Holds plain rules for HTTP messages: which characters make a token, how a list of header fields
 * is searched and changed, which phrase and body a status may have, and how a file-backed reply is
 * walked piece by piece. headerValue and hasHeader both go through findHeader, so the first match
 * counts when a name is repeated. Nothing here keeps state; the functions work on what they are
 * passed.
 */
#include "http/Message.h"

#include <algorithm>

namespace ambrel::http {

// Plain ASCII ranges keep the answer free of the locale, and bytes above 0x7e are refused.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
    return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool isToken(std::string_view text) {
  // The loop alone would accept an empty text, having found no bad character in it.
  if (text.empty())
    return false;
  for (char c : text) {
    if (!isTokenChar(c))
      return false;
  }
  return true;
}

// The pointer goes into `fields`, so a later setHeader, addHeader or removeHeader may leave it
// dangling.
const HeaderField* findHeader(const HeaderFields& fields, std::string_view name) {
  for (const HeaderField& field : fields) {
    if (equalsIgnoreCase(field.Name, name))
      return &field;
  }
  return nullptr;
}

// A missing field and one with an empty value both give ""; hasHeader tells them apart.
std::string_view headerValue(const HeaderFields& fields, std::string_view name) {
  const HeaderField* field = findHeader(fields, name);
  return field ? std::string_view(field->Value) : std::string_view();
}

bool hasHeader(const HeaderFields& fields, std::string_view name) {
  return findHeader(fields, name) != nullptr;
}

void setHeader(HeaderFields& fields, std::string_view name, std::string_view value) {
  auto first = std::find_if(fields.begin(), fields.end(),
                            [&](const HeaderField& f) { return equalsIgnoreCase(f.Name, name); });
  if (first == fields.end()) {
    fields.push_back(HeaderField{std::string(name), std::string(value)});
    return;
  }
  // The first match keeps its place and its spelling: setting "a" to 9 in A:1, b:2, a:3 leaves
  // A:9, b:2.
  first->Value.assign(value);
  fields.erase(std::remove_if(first + 1, fields.end(),
                              [&](const HeaderField& f) { return equalsIgnoreCase(f.Name, name); }),
               fields.end());
}

void addHeader(HeaderFields& fields, std::string_view name, std::string_view value) {
  fields.push_back(HeaderField{std::string(name), std::string(value)});
}

void removeHeader(HeaderFields& fields, std::string_view name) {
  fields.erase(std::remove_if(fields.begin(), fields.end(),
                              [&](const HeaderField& f) { return equalsIgnoreCase(f.Name, name); }),
               fields.end());
}

std::string_view statusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

bool bodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199)
    return false;
  return status != 204 && status != 304;
}

bool forEachSegment(const Response& response,
                    const std::function<bool(const BodySegment&)>& visit) {
  // SegmentAt wins over Segments when both are set. File is not looked at, so the caller must know
  // that the body is file-backed.
  if (!response.SegmentAt) {
    for (const BodySegment& segment : response.Segments) {
      if (!visit(segment))
        return false;
    }
    return true;
  }
  // One segment is filled again for each index, so a visitor must copy what it wants to keep.
  BodySegment segment;
  // For two segments SegmentAt is asked for 0, 1 and 2; its false for 2 ends the walk.
  for (std::size_t i = 0; response.SegmentAt(i, segment); ++i) {
    if (!visit(segment))
      return false;
  }
  return true;
}

}  // namespace ambrel::http
