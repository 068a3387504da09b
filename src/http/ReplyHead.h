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
  bool Chunked = false;          // a streamed body goes in chunks (RFC 9112 section 7.1)
};

// The head of the reply `response` to `request`, with no I/O: the handler's fields in their
// order (Content-Length and Transfer-Encoding left out), then the framing fields that it did
// not set: a sniffed Content-Type, Date at `unixSeconds`, Content-Length, Connection. The
// connection closes after it when `closeAfter` or when the handler set "Connection: close".
[[nodiscard]] ReplyHead buildReplyHead(const Request& request, const Response& response,
                                       bool closeAfter, std::int64_t unixSeconds);

// The head of a reply whose body follows in pieces of a length not known yet: the handler's
// fields as buildReplyHead writes them, Date and Connection, no Content-Length and no sniffed
// type, and "Transfer-Encoding: chunked" for HTTP/1.1. An HTTP/1.0 client learns the body's
// end from the connection's close, so the connection always closes after the reply then.
[[nodiscard]] ReplyHead buildStreamedReplyHead(const Request& request, const Response& response,
                                               bool closeAfter, std::int64_t unixSeconds);

}  // namespace ambrel::http
