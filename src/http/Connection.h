#pragma once

#include <functional>
#include <string>

#include "http/Message.h"

namespace ambrel::http {

// Builds the whole reply to one request in `response`; the server sends it afterwards.
using Handler = std::function<void(Response& response, Request& request)>;

// A body that the handler left unread is read and dropped up to this bound; beyond it the
// connection closes after the reply.
inline constexpr std::size_t kMaxDiscardedBodyBytes = 256 << 10;

// Serves the requests of one connection, one after the other, until the peer closes it or it
// can no longer be used; then closes `fd`. `peer` names the peer in log lines. An exception
// that escapes `handler` is logged and ends this connection only.
void serveConnection(int fd, std::string peer, const Handler& handler);

}  // namespace ambrel::http
