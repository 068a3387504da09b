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
};

// The head of the reply `response` to `request`, with no I/O: the handler's fields in their
// order (Content-Length and Transfer-Encoding left out), then the framing fields that it did
// not set: a sniffed Content-Type, Date at `unixSeconds`, Content-Length, Connection. The
// connection closes after it when `closeAfter` or when the handler set "Connection: close".
[[nodiscard]] ReplyHead buildReplyHead(const Request& request, const Response& response,
                                       bool closeAfter, std::int64_t unixSeconds);

}  // namespace ambrel::http
