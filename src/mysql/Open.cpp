#include "mysql/Open.h"

#include <errmsg.h>
#include <fcntl.h>
#include <mysql.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <utility>

#include "base/SystemError.h"
#include "base/UniqueFd.h"
#include "mysql/Failure.h"
#include "mysql/Hosts.h"

namespace ambrel::mysql {
namespace {

using Clock = std::chrono::steady_clock;

// The library runs a non-blocking login on a stack of its own; the name lookup runs there too
// and needs room. Mapped on its own, so only the pages used take memory.
constexpr std::size_t kLoginStackBytes = 256 * 1024;

int millisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1'000'000'000));
}

std::string numericAddress(const addrinfo& address) {
  char text[NI_MAXHOST];
  if (::getnameinfo(address.ai_addr, address.ai_addrlen, text, sizeof text, nullptr, 0,
                    NI_NUMERICHOST) != 0)
    return "?";
  return text;
}

// The number the library puts in brackets at the end of its connect messages: an errno, or a
// resolver code for an unknown host.
bool trailingNumber(std::string_view message, int& number) {
  if (message.empty() || message.back() != ')')
    return false;
  const auto open = message.rfind('(');
  if (open == std::string_view::npos)
    return false;
  const char* first = message.data() + open + 1;
  const char* last = message.data() + message.size() - 1;
  auto [end, ec] = std::from_chars(first, last, number);
  return ec == std::errc() && end == last;
}

struct DialOutcome {
  bool Connected = false;
  int Errno = 0;
  std::string Address;  // the last address tried, host:port
};

// Connects once to every address of host:port, as the library did, to learn why that failed:
// the library may report EINPROGRESS instead of the reason. The probe never sends a byte; each
// address gets at most five seconds and all of them end by `deadline`, after which the
// library's own words are used.
DialOutcome probeDial(const Settings& settings, Clock::time_point deadline) {
  DialOutcome outcome;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* addresses = nullptr;
  const std::string port = std::to_string(settings.Port);
  if (::getaddrinfo(settings.Host.c_str(), port.c_str(), &hints, &addresses) != 0)
    return outcome;
  for (addrinfo* a = addresses; a != nullptr; a = a->ai_next) {
    outcome.Address = endpointText({numericAddress(*a), settings.Port});
    UniqueFd fd(::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) {
      outcome.Errno = errno;
      continue;
    }
    int rc = ::connect(fd.Fd, a->ai_addr, a->ai_addrlen);
    if (rc == 0) {
      outcome.Connected = true;
      break;
    }
    if (errno != EINPROGRESS) {
      outcome.Errno = errno;
      continue;
    }
    pollfd polled{fd.Fd, POLLOUT, 0};
    do {
      rc = ::poll(&polled, 1, std::min(5000, millisecondsUntil(deadline)));
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0) {
      outcome.Errno = 0;
      continue;
    }
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd.Fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error == 0) {
      outcome.Connected = true;
      break;
    }
    outcome.Errno = error;
  }
  ::freeaddrinfo(addresses);
  return outcome;
}

// A login cut off at the time limit. When the connection itself stood and the greeting or the
// login did not come, that is a failed read on it, logged as such.
Error timeoutError(const Settings& settings, MYSQL* handle) {
  Error error =
      makeError("dial tcp " + endpointText({settings.Host, settings.Port}) + ": i/o timeout");
  if (isBrokenConnection(mysql_errno(handle)))
    logFailure("mysql_real_connect", error.Message);
  return error;
}

// The error of a login that failed: "dial tcp ADDRESS: connect: REASON" for the network's
// refusals, "dial tcp: lookup HOST: REASON" for an unknown host, the server's "Error %d: %s"
// for a refused login.
Error connectError(const Settings& settings, MYSQL* handle, Clock::time_point deadline) {
  const unsigned code = mysql_errno(handle);
  const std::string message = mysql_error(handle);
  int number = 0;
  const bool hasNumber = trailingNumber(message, number);
  if (code == CR_UNKNOWN_HOST) {
    std::string reason = hasNumber ? std::string(gai_strerror(number)) : message;
    if (!reason.empty())
      reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return makeError("dial tcp: lookup " + settings.Host + ": " + reason);
  }
  if (code == CR_CONNECTION_ERROR || code == CR_CONN_HOST_ERROR) {
    if (hasNumber && number != EINPROGRESS && number > 0)
      return systemError(number,
                         "dial tcp " + endpointText({settings.Host, settings.Port}) + ": connect");
    const DialOutcome outcome = probeDial(settings, deadline);
    if (!outcome.Connected && outcome.Errno != 0)
      return systemError(outcome.Errno, "dial tcp " + outcome.Address + ": connect");
    return makeError("dial tcp " + endpointText({settings.Host, settings.Port}) + ": " + message);
  }
  if (isBrokenConnection(code))
    logFailure("mysql_real_connect", describeCode(code, message));
  return errorFromCode(code, message);
}

void setOption(int fd, int level, int name, int value) {
  ::setsockopt(fd, level, name, &value, sizeof value);
}

// The library opens its sockets without close-on-exec, so children would inherit them; and
// without keep-alive, so a peer that vanished without a reset (power loss, a firewall that
// forgot the connection) would keep a statement waiting for good. TCP_USER_TIMEOUT bounds the
// same wait for a request sent into the void, where keep-alive probes do not start.
void prepareSocket(MYSQL* handle, const Settings& settings) {
  const int fd = mysql_get_socket(handle);
  if (fd < 0)
    return;
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0)
    ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  const int idle = std::max<int>(1, static_cast<int>(settings.KeepAliveIdle.count()));
  const int interval = std::max<int>(1, static_cast<int>(settings.KeepAliveInterval.count()));
  const int probes = std::max(1, settings.KeepAliveProbes);
  setOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  setOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, idle);
  setOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, interval);
  setOption(fd, IPPROTO_TCP, TCP_KEEPCNT, probes);
  setOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, (idle + interval * probes) * 1000);
}

enum class Login { Done, Failed, TimedOut };

// Runs the library's login, waiting on its socket here so that all of it (connect, greeting,
// authentication) ends by `deadline`. At the deadline the library is told that its wait timed
// out, which makes it give the attempt up and clean up after itself.
Login logIn(MYSQL* handle, const Settings& settings, Clock::time_point deadline) {
  MYSQL* connected = nullptr;
  int wanted = mysql_real_connect_start(&connected, handle, settings.Host.c_str(),
                                        settings.User.c_str(), settings.Password.c_str(),
                                        settings.Database.c_str(), settings.Port, nullptr, 0);
  bool timedOut = false;
  while (wanted != 0) {
    int happened = 0;
    int wait = millisecondsUntil(deadline);
    const bool ownTimeout = (wanted & MYSQL_WAIT_TIMEOUT) != 0;
    if (ownTimeout)
      wait = std::min(wait, static_cast<int>(mysql_get_timeout_value_ms(handle)));
    if (wait <= 0 && !ownTimeout) {
      happened = MYSQL_WAIT_TIMEOUT;
      timedOut = true;
    } else {
      pollfd polled{mysql_get_socket(handle), 0, 0};
      if (wanted & MYSQL_WAIT_READ)
        polled.events |= POLLIN;
      if (wanted & MYSQL_WAIT_WRITE)
        polled.events |= POLLOUT;
      if (wanted & MYSQL_WAIT_EXCEPT)
        polled.events |= POLLPRI;
      const int ready = ::poll(&polled, 1, wait);
      if (ready < 0 && errno == EINTR)
        continue;
      if (ready <= 0) {
        happened = MYSQL_WAIT_TIMEOUT;
        timedOut = Clock::now() >= deadline;
      } else {
        if (polled.revents & POLLIN)
          happened |= MYSQL_WAIT_READ;
        if (polled.revents & POLLOUT)
          happened |= MYSQL_WAIT_WRITE;
        if (polled.revents & POLLPRI)
          happened |= MYSQL_WAIT_EXCEPT;
        // An error or hang-up ends whatever it waits for; the library reads the reason.
        if (polled.revents & (POLLERR | POLLHUP | POLLNVAL))
          happened |= wanted & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT);
      }
    }
    wanted = mysql_real_connect_cont(&connected, handle, happened);
  }
  if (connected != nullptr)
    return Login::Done;
  return timedOut ? Login::TimedOut : Login::Failed;
}

// One login by `deadline`. `charset` empty: the library's default.
Result<MYSQL*> connectOnce(const Settings& settings, const std::string& charset,
                           Clock::time_point deadline) {
  MYSQL* handle = mysql_init(nullptr);
  if (handle == nullptr)
    return std::unexpected(makeError("sql: out of memory for a new connection"));
  // TCP even for "localhost", which the library would otherwise take for its Unix socket.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(handle, MYSQL_OPT_PROTOCOL, &protocol);
  std::size_t stack = kLoginStackBytes;
  mysql_options(handle, MYSQL_OPT_NONBLOCK, &stack);
  if (!charset.empty())
    mysql_options(handle, MYSQL_SET_CHARSET_NAME, charset.c_str());
  const Login login = logIn(handle, settings, deadline);
  if (login != Login::Done) {
    Error error = login == Login::TimedOut ? timeoutError(settings, handle)
                                           : connectError(settings, handle, deadline);
    mysql_close(handle);
    return std::unexpected(std::move(error));
  }
  prepareSocket(handle, settings);
  return handle;
}

// The character set that the server's greeting announced, when the library knows it.
std::string announcedCharset(MYSQL* handle) {
  const MARIADB_CHARSET_INFO* info = mariadb_get_charset_by_nr(handle->server_language);
  return info != nullptr && info->csname != nullptr ? info->csname : "";
}

}  // namespace

Status setUpClientLibrary() {
  static const bool ready = [] {
    // The library ignores SIGPIPE for the whole process, which children would inherit; it
    // sends with MSG_NOSIGNAL itself, so the disposition it found is put back.
    struct sigaction before {};
    ::sigaction(SIGPIPE, nullptr, &before);
    const bool ok = mysql_library_init(0, nullptr, nullptr) == 0;
    ::sigaction(SIGPIPE, &before, nullptr);
    return ok;
  }();
  if (!ready)
    return std::unexpected(makeError("the MySQL client library could not be initialised"));
  return {};
}

// The library cannot take the server's default character set from the greeting by itself, so
// the pool remembers what the server announced and logs in again once when a login used
// another one. Both logins share one time limit.
Result<MYSQL*> openConnection(const Settings& settings, std::string& charset) {
  const Clock::time_point deadline = Clock::now() + settings.OpenTimeout;
  auto handle = connectOnce(settings, charset, deadline);
  if (!handle)
    return handle;
  const std::string announced = announcedCharset(*handle);
  if (announced.empty() || announced == mysql_character_set_name(*handle))
    return handle;
  charset = announced;
  mysql_close(*handle);
  return connectOnce(settings, announced, deadline);
}

}  // namespace ambrel::mysql
