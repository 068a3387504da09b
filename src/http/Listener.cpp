#include "http/Listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/Log.h"
#include "base/SystemError.h"
#include "base/Text.h"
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

Result<Listening> listenTcp(const ListenAddress& address) {
  const std::string prefix = "listen tcp " + listenAddressText(address) + ": ";
  auto fail = [&](std::string_view step, int err) {
    return std::unexpected(systemError(err, prefix + std::string(step)));
  };
  in6_addr host6 = in6addr_any;
  in_addr host4{htonl(INADDR_ANY)};
  // Every address: IPv6 with IPv4 mapped into it, or IPv4 alone where IPv6 is missing.
  bool v6 = true;
  const bool everyAddress = address.Host.empty();
  if (!everyAddress) {
    if (::inet_pton(AF_INET, address.Host.c_str(), &host4) == 1)
      v6 = false;
    else if (::inet_pton(AF_INET6, address.Host.c_str(), &host6) != 1)
      return std::unexpected(makeError(prefix + "invalid address"));
  }

  Listening listening;
  listening.Socket = UniqueFd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listening.Socket.valid() && errno == EAFNOSUPPORT && everyAddress) {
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
  if (v6 && everyAddress && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
    return fail("setsockopt", errno);
  }
  int rc;
  if (v6) {
    sockaddr_in6 bound{};
    bound.sin6_family = AF_INET6;
    bound.sin6_addr = host6;
    bound.sin6_port = htons(address.Port);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound);
  } else {
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr = host4;
    bound.sin_port = htons(address.Port);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound);
  }
  if (rc != 0)
    return fail("bind", errno);
  if (::listen(fd, 4096) != 0)
    return fail("listen", errno);
  const std::string port = std::to_string(address.Port);
  if (everyAddress)
    listening.Address = (v6 ? "[::]:" : "0.0.0.0:") + port;
  else
    listening.Address = listenAddressText(address);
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

// The connections being served, and those of them that wait for a request, longest-waiting
// first. A connection leaves the table before it closes its descriptor, so a descriptor found
// here under the lock is still that connection's.
struct ConnectionTable {
  struct Entry {
    int Fd = -1;
    bool Idle = false;
    bool Evicted = false;  // shut down to make room; its thread is ending
    std::list<Entry*>::iterator InIdle;
  };

  std::mutex Mutex;
  std::size_t Live = 0;      // threads serving a connection
  std::size_t Evicting = 0;  // of them, shut down and ending
  std::list<Entry*> Idle;

  void markIdle(Entry& entry) {
    std::lock_guard lock(Mutex);
    if (entry.Idle || entry.Evicted)
      return;
    entry.Idle = true;
    entry.InIdle = Idle.insert(Idle.end(), &entry);
  }
  void markBusy(Entry& entry) {
    std::lock_guard lock(Mutex);
    if (entry.Idle)
      Idle.erase(entry.InIdle);
    entry.Idle = false;
  }
  void remove(Entry& entry) {
    std::lock_guard lock(Mutex);
    if (entry.Idle)
      Idle.erase(entry.InIdle);
    entry.Idle = false;
    --Live;
    if (entry.Evicted)
      --Evicting;
  }
  // Whether one more connection may be served with at most `bound` at once; when they are
  // that many, the longest-idle one is shut down to make room. Counts the new one as live.
  bool admit(std::size_t bound) {
    std::lock_guard lock(Mutex);
    if (Live - Evicting >= bound) {
      if (Idle.empty())
        return false;
      Entry* oldest = Idle.front();
      Idle.pop_front();
      oldest->Idle = false;
      oldest->Evicted = true;
      ++Evicting;
      ::shutdown(oldest->Fd, SHUT_RDWR);  // its thread sees the end and closes it
    }
    ++Live;
    return true;
  }
};

// Connections may use half of the descriptors left after the reserve, read at each accept so
// that a limit raised while running counts. A limit that leaves nothing beyond the reserve
// bounds nothing: accept then runs out of descriptors and its failures are paced.
std::size_t connectionBound(const ConnectionLimits& limits) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY)
    return SIZE_MAX;
  const auto soft = static_cast<std::size_t>(files.rlim_cur);
  if (soft <= limits.DescriptorReserve)
    return SIZE_MAX;
  return std::max<std::size_t>(1, (soft - limits.DescriptorReserve) / 2);
}

struct ConnectionStart {
  int Fd;
  std::string Peer;
  const Handler* Serve;
  const ConnectionLimits* Limits;
  ConnectionTable* Table;
};

void* connectionThread(void* argument) {
  std::unique_ptr<ConnectionStart> start(static_cast<ConnectionStart*>(argument));
  ConnectionTable& table = *start->Table;
  ConnectionTable::Entry entry;
  entry.Fd = start->Fd;
  ConnectionHooks hooks{
      .Idle = [&] { table.markIdle(entry); },
      .Busy = [&] { table.markBusy(entry); },
      .Closing = [&] { table.remove(entry); },
  };
  serveConnection(start->Fd, std::move(start->Peer), *start->Serve, *start->Limits, hooks);
  return nullptr;
}

// Starts a detached thread that serves `fd`, already counted in `table`; closes it when no
// thread can be started.
void startConnection(int fd, std::string peer, const Handler* handler,
                     const ConnectionLimits* limits, ConnectionTable* table) {
  auto* start = new ConnectionStart{fd, std::move(peer), handler, limits, table};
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
    ConnectionTable::Entry never;
    table->remove(never);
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

Result<ListenAddress> parseListenAddress(std::string_view text) {
  auto refuse = [&] {
    std::string message = "\"";
    message.append(text).append(
        "\" is not an address and port (:PORT for every address, IPV4:PORT or [IPV6]:PORT, the "
        "port a whole number from 1 to 65535)");
    return std::unexpected(makeError(std::move(message)));
  };
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos)
    return refuse();
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  ListenAddress address;
  auto number = parseWholeNumber(port, 1, 65535);
  if (!number)
    return refuse();
  address.Port = static_cast<std::uint16_t>(*number);
  if (host.empty())
    return address;
  const bool bracketed = host.front() == '[';
  if (bracketed) {
    if (host.size() < 3 || host.back() != ']')
      return refuse();
    host = host.substr(1, host.size() - 2);
  }
  address.Host = std::string(host);
  in_addr v4;
  in6_addr v6;
  const bool isV4 = ::inet_pton(AF_INET, address.Host.c_str(), &v4) == 1;
  const bool isV6 = ::inet_pton(AF_INET6, address.Host.c_str(), &v6) == 1;
  if (bracketed ? !isV6 : !isV4)
    return refuse();
  return address;
}

std::string listenAddressText(const ListenAddress& address) {
  std::string port = ":";
  port.append(std::to_string(address.Port));
  if (address.Host.empty())
    return port;
  if (address.Host.find(':') != std::string::npos)
    return "[" + address.Host + "]" + port;
  return address.Host + port;
}

Error listenAndServe(const ListenAddress& address, Handler handler, ConnectionLimits limits) {
  auto listening = listenTcp(address);
  if (!listening)
    return std::move(listening.error());
  const int listenFd = listening->Socket.Fd;
  // Connection threads outlive no one: the process ends when this function returns.
  const auto* serve = new Handler(std::move(handler));
  const auto* connectionLimits = new ConnectionLimits(limits);
  auto* table = new ConnectionTable;
  int failures = 0;
  for (;;) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (isConnectionFailure(err))
        continue;
      std::string failure = "accept tcp " + listening->Address + ": accept4: " + systemReason(err);
      if (!isTemporaryShortage(err))
        return makeError(failure);
      int delay = acceptRetryDelayMs(++failures);
      logLine("http: Accept error: " + failure + "; retrying in " +
              durationText(std::chrono::milliseconds(delay)));
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      continue;
    }
    failures = 0;
    // Beyond the bound a client is refused at once rather than left in the accept queue.
    if (!table->admit(connectionBound(*connectionLimits))) {
      ::close(fd);
      continue;
    }
    tuneConnection(fd);
    startConnection(fd, peerName(peer), serve, connectionLimits, table);
  }
}

}  // namespace ambrel::http
