#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Stream.h"
#include "base/Text.h"
#include "base/UniqueFd.h"

namespace ambrel::http {

struct HeaderField {
  std::string Name;
  std::string Value;
};

// Header fields in the order they were received or set. Names compare without regard to
// ASCII case (equalsIgnoreCase).
using HeaderFields = std::vector<HeaderField>;

// Whether `c` may stand in a token (tchar of RFC 9110 section 5.6.2): a field name, a method, a
// transfer coding, a parameter name.
[[nodiscard]] bool isTokenChar(char c);

// Whether `text` is one or more token characters.
[[nodiscard]] bool isToken(std::string_view text);

// The first field named `name`, or null.
[[nodiscard]] const HeaderField* findHeader(const HeaderFields& fields, std::string_view name);

// The value of the first field named `name`, or "" when there is none.
[[nodiscard]] std::string_view headerValue(const HeaderFields& fields, std::string_view name);

[[nodiscard]] bool hasHeader(const HeaderFields& fields, std::string_view name);

// Replaces every field named `name` with one field holding `value`.
void setHeader(HeaderFields& fields, std::string_view name, std::string_view value);

void addHeader(HeaderFields& fields, std::string_view name, std::string_view value);

void removeHeader(HeaderFields& fields, std::string_view name);

struct Response;

// One received request, as a handler sees it.
struct Request {
  std::string Method;
  std::string Target;     // the request target exactly as sent
  std::string Scheme;     // set only for an absolute-form target ("http://host/path")
  std::string Host;       // likewise
  std::string RawPath;    // the path as sent, escapes kept
  std::string Path;       // the path with its %XX escapes decoded
  std::string RawQuery;   // what followed the first "?", as sent
  bool HasQuery = false;  // the target held a "?", even with nothing after it
  int VersionMajor = 1;
  int VersionMinor = 1;
  HeaderFields Header;
  std::string RemoteAddress;  // "ip:port" of the peer
  ReadStream Body;            // ends at once for a request without a body
  // Whether the peer still has its connection open, looked at without waiting: false once it
  // has closed it (or only its sending side), so that work for a client that has given up
  // can be left undone. Unset: nobody can tell.
  std::function<bool()> PeerConnected;
};

// A piece of a file-backed body: `Bytes`, then `FileLength` bytes of the file from
// `FileOffset`.
struct BodySegment {
  std::string Bytes;
  std::uint64_t FileOffset = 0;
  std::uint64_t FileLength = 0;
};

struct Response;

// The server's side of a body that the handler sends while it runs (http/StreamedBody.h).
struct BodySink {
  // Sends the head of `response` with the first piece, then each piece of the body as it
  // comes, and after `last` the body's end; false once the peer is gone.
  std::function<bool(const Response& response, std::string_view piece, bool last)> Send;
  bool Started = false;   // the head is out: the reply can no longer change
  bool Finished = false;  // the body's end is out
};

// The reply a handler builds. The server sends it after the handler returns, adding the
// framing fields (Date, Content-Length, Connection). A body without a status is sent as 200;
// a non-empty body without a Content-Type is typed by content sniffing.
struct Response {
  int Status = 0;
  HeaderFields Header;
  std::string Body;
  // When `File` is open the body is `Segments` (and `Body` is ignored).
  UniqueFd File;
  std::vector<BodySegment> Segments;
  // When set, it stands for `Segments`: it makes segment `index` in `segment` (false past the
  // last), as the reply is measured and again as it is sent, so that a body of many pieces
  // never exists whole. It must give the same segments each time.
  std::function<bool(std::size_t index, BodySegment& segment)> SegmentAt;
  // Set by the server for a streamed body; null where no connection sends the reply.
  BodySink* Sink = nullptr;
};

// Calls `visit` on each segment of the file-backed body of `response` in order (SegmentAt's
// or Segments), until `visit` returns false; false then, true after the last segment.
[[nodiscard]] bool forEachSegment(const Response& response,
                                  const std::function<bool(const BodySegment&)>& visit);

// The reason phrase of a status code ("Not Found"), or "" for an unknown code.
[[nodiscard]] std::string_view statusText(int status);

// Whether a reply with this status may carry a body (not 1xx, 204 or 304).
[[nodiscard]] bool bodyAllowedForStatus(int status);

}  // namespace ambrel::http
