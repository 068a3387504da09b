#pragma once

#include <cstdint>
#include <string>

#include "http/Message.h"

namespace ambrel::http {

// The head of one reply as it goes on the wire, and what is to follow it.
struct ReplyHead {
  std::string Text;              // from the status line through the empty line that ends the head
  std::uint64_t BodyLength = 0;  // what Content-Length counts; 0 for a status without a body
  bool SendBody = false;         // the body follows the head: not for HEAD, nor for no bytes
  bool CloseAfter = false;       // the connection closes once the reply is sent
  bool Chunked = false;          // a streamed body goes in chunks
};

// The head of the reply `response` to `request`, with no I/O: the handler's fields in their
// order (Content-Length and Transfer-Encoding left out), then the framing fields that it did
// not set: a sniffed Content-Type, Date at `unixSeconds`, Content-Length, Connection. The
// connection closes after it when `closeAfter` or when the handler set "Connection: close".
[[nodiscard]] ReplyHead buildReplyHead(const Request& request, const Response& response,
                                       bool closeAfter, std::int64_t unixSeconds);

// The head of a reply whose body follows in pieces while it is made, so that its length is
// unknown: "Transfer-Encoding: chunked" for HTTP/1.1, and for HTTP/1.0 no length and the end
// of the connection after the body. `response.Body` is not looked at; a missing Content-Type
// is sniffed from nothing, which gives "text/plain; charset=utf-8".
[[nodiscard]] ReplyHead buildStreamedReplyHead(const Request& request, const Response& response,
                                               bool closeAfter, std::int64_t unixSeconds);

}  // namespace ambrel::http
