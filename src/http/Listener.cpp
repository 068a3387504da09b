#include "http/Listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <string>
#include <thread>

#include "base/Log.h"
#include "base/SystemError.h"
#include "base/UniqueFd.h"

namespace ambrel::http {
namespace {

// Connection threads never recurse deeply; the stack only has to hold the client library's
// and the resolver's buffers.
constexpr std::size_t kConnectionStackBytes = 512 << 10;

struct Listening {
  UniqueFd Socket;
  std::string Address;  // as accept failures name it: "[::]:8001"
};

Result<Listening> listenTcp(std::string_view port) {
  const std::string prefix = "listen tcp :" + std::string(port) + ": ";
  auto fail = [&](std::string_view step, int err) {
    return std::unexpected(makeError(prefix + std::string(step) + ": " + systemReason(err)));
  };
  std::uint16_t number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (ec != std::errc() || end != port.data() + port.size()) {
    return std::unexpected(makeError(prefix + "invalid port"));
  }

  Listening listening;
  bool v6 = true;
  listening.Socket = UniqueFd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listening.Socket.valid() && errno == EAFNOSUPPORT) {
    v6 = false;
    listening.Socket = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  }
  if (!listening.Socket.valid())
    return fail("socket", errno);
  const int fd = listening.Socket.Fd;
  int on = 1;
  int off = 0;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return fail("setsockopt", errno);
  }
  if (v6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
    return fail("setsockopt", errno);
  }
  int rc;
  if (v6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(number);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(number);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (rc != 0)
    return fail("bind", errno);
  if (::listen(fd, 4096) != 0)
    return fail("listen", errno);
  listening.Address = (v6 ? "[::]:" : "0.0.0.0:") + std::string(port);
  return listening;
}

std::string peerName(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (address.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in6&>(address);
  if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
    inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a.sin6_port));
  }
  inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
  std::string name = "[";
  name.append(text).append("]:").append(std::to_string(ntohs(a.sin6_port)));
  return name;
}

// Failures that concern only the connection being accepted (accept(2): pending network
// errors are passed on by accept and should be treated like EAGAIN).
bool isConnectionFailure(int err) {
  switch (err) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// Shortages that pass: descriptors, buffers and memory come back as connections close.
bool isTemporaryShortage(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == ECONNRESET ||
         err == ETIMEDOUT;
}

struct ConnectionStart {
  int Fd;
  std::string Peer;
  const Handler* Serve;
};

void* connectionThread(void* argument) {
  std::unique_ptr<ConnectionStart> start(static_cast<ConnectionStart*>(argument));
  serveConnection(start->Fd, std::move(start->Peer), *start->Serve);
  return nullptr;
}

// Starts a detached thread that serves `fd`; closes it when no thread can be started.
void startConnection(int fd, std::string peer, const Handler* handler) {
  auto* start = new ConnectionStart{fd, std::move(peer), handler};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kConnectionStackBytes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attributes, connectionThread, start);
  pthread_attr_destroy(&attributes);
  if (rc != 0) {
    logLine("http: couldn't start a thread for connection from " + start->Peer + ": " +
            systemReason(rc));
    ::close(fd);
    delete start;
  }
}

void tuneConnection(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Keep-alive probes find peers that vanished without closing, so that their threads end.
  int seconds = 15;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

}  // namespace

int acceptRetryDelayMs(int failures) {
  int delay = 5;
  for (int i = 1; i < failures && delay < 1000; ++i)
    delay *= 2;
  return delay > 1000 ? 1000 : delay;
}

std::string formatDelay(int milliseconds) {
  if (milliseconds >= 1000 && milliseconds % 1000 == 0) {
    return std::to_string(milliseconds / 1000) + "s";
  }
  return std::to_string(milliseconds) + "ms";
}

Error listenAndServe(std::string_view port, Handler handler) {
  auto listening = listenTcp(port);
  if (!listening)
    return std::move(listening.error());
  const int listenFd = listening->Socket.Fd;
  // Connection threads outlive no one: the process ends when this function returns.
  const auto* serve = new Handler(std::move(handler));
  int failures = 0;
  for (;;) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (isConnectionFailure(err))
        continue;
      std::string failure = "accept tcp " + listening->Address + ": accept4: " + systemReason(err);
      if (!isTemporaryShortage(err))
        return makeError(failure);
      int delay = acceptRetryDelayMs(++failures);
      logLine("http: Accept error: " + failure + "; retrying in " + formatDelay(delay));
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      continue;
    }
    failures = 0;
    tuneConnection(fd);
    startConnection(fd, peerName(address), serve);
  }
}

}  // namespace ambrel::http
