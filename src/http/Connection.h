#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "http/Message.h"

namespace ambrel::http {

// Builds the whole reply to one request in `response`; the server sends it afterwards.
using Handler = std::function<void(Response& response, Request& request)>;

// A body that the handler left unread is read and dropped up to this bound; beyond it the
// connection closes after the reply.
inline constexpr std::size_t kMaxDiscardedBodyBytes = 256 << 10;

// How long a connection may keep its thread waiting for the peer (each time limit ends the
// connection without a reply), and what unfinished heads may hold.
struct ConnectionLimits {
  std::chrono::milliseconds Head{60'000};   // from the first byte of a head to its end
  std::chrono::milliseconds Body{60'000};   // the longest pause while a body arrives
  std::chrono::milliseconds Idle{75'000};   // waiting for the first byte of a request
  std::chrono::milliseconds Write{60'000};  // the longest the peer may leave a reply unread
  // All unfinished heads of the process together may hold this many bytes beyond their first
  // 16 KiB; a head that would need more is refused with 431.
  std::size_t HeadBudget = 64 << 20;
  // Descriptors kept for everything but connections (the database, the sensor script, files);
  // connections may use half of the rest, so that each can open a file besides its socket.
  std::size_t DescriptorReserve = 128;
};

// What the starter of a connection learns of it: when it waits for the first byte of a
// request (and may be closed to make room), when a request has begun, and when it is about to
// close its descriptor. Each may be unset.
struct ConnectionHooks {
  std::function<void()> Idle;
  std::function<void()> Busy;
  std::function<void()> Closing;
};

// Serves the requests of one connection, one after the other, until the peer closes it, it
// can no longer be used or one of `limits` runs out; then closes `fd`. `peer` names the peer
// in log lines. An exception that escapes `handler` is logged and ends this connection only.
void serveConnection(int fd, std::string peer, const Handler& handler,
                     const ConnectionLimits& limits = {}, const ConnectionHooks& hooks = {});

}  // namespace ambrel::http
