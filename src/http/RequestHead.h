#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/Message.h"

namespace ambrel::http {

// The head block of a request (request line to the end of the empty line) may hold this many
// bytes; a longer one is refused with 431. There is no limit of its own for one field.
inline constexpr std::size_t kMaxHeaderBytes = 1 << 20;
inline constexpr std::size_t kHeaderAllowance = 4096;
inline constexpr std::size_t kMaxHeadBlockBytes = kMaxHeaderBytes + kHeaderAllowance;

enum class BodyFraming {
  None,     // no body
  Length,   // Content-Length bytes
  Chunked,  // the chunked transfer coding
};

// How the body of a request is delimited, and what the connection does after it.
struct RequestFraming {
  BodyFraming Body = BodyFraming::None;
  std::uint64_t ContentLength = 0;  // for Length: more than zero
  bool KeepAlive = true;            // the connection may carry another request afterwards
  bool ExpectsContinue = false;     // an HTTP/1.1 client waits for "100 Continue"
};

// A request that no handler sees. The reply is `Status` with `Text` as its plain-text body,
// and the connection closes; an empty `Text` stands for an empty reply framed like a
// handler's (Date, Content-Length: 0), sent to the version of the request.
struct Refusal {
  int Status = 400;
  std::string Text;
};

enum class HeadState {
  NeedMore,  // the head is not complete yet: read more and call again
  Done,      // `Message` and `Framing` hold the request
  Refused,   // `Refused` says how to answer; then the connection closes
};

struct HeadResult {
  HeadState State = HeadState::NeedMore;
  // Bytes at the front of the input that are used up: the empty lines before the request line
  // (also with NeedMore) and, with Done, the head itself. The caller drops them before the
  // next call.
  std::size_t Consumed = 0;
  Request Message;  // with Done (and with a 417 refusal): all but RemoteAddress and Body
  RequestFraming Framing;
  Refusal Refused;
};

// What the reader keeps between calls for one head: how far the input has been searched.
struct HeadReader {
  std::size_t Scanned = 0;
};

// Reads the head of the next request from `input`, which holds the bytes received after the
// previous request (minus what earlier calls consumed). `atEnd` says that no more bytes will
// come: a head that is still incomplete then gets NeedMore, and the connection just closes.
// Empty lines before the request line are skipped; a block longer than kMaxHeadBlockBytes
// is refused with 431, a malformed one with 400 ("400 Bad Request", or with the reason after
// a colon), another protocol version than HTTP/1.x with 505, a transfer coding that is not
// supported below "chunked" with 501, an expectation other than "100-continue" with 417.
// HTTP/1.x above 1.1 is read as HTTP/1.1.
[[nodiscard]] HeadResult readRequestHead(HeadReader& reader, std::string_view input, bool atEnd);

// Whether a Host field value is a host with an optional port (RFC 3986 section 3.2.2: a
// registered name, an IPv4 address or an IP literal in brackets); the empty value is allowed.
[[nodiscard]] bool isValidHost(std::string_view value);

}  // namespace ambrel::http
