#include "mysql/Pool.h"

#include <errmsg.h>
#include <fcntl.h>
#include <mysql.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "base/SystemError.h"
#include "base/UniqueFd.h"
#include "mysql/Failure.h"

namespace ambrel::mysql {
namespace {

Status setUpLibrary() {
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

std::string hostPort(std::string_view host, std::uint16_t port) {
  std::string text;
  if (host.find(':') != std::string_view::npos)
    text.append("[").append(host).append("]");
  else
    text.append(host);
  return text + ":" + std::to_string(port);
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
// the library reports EINPROGRESS instead of the reason. The probe never sends a byte; each
// address gets at most five seconds, after which the library's own words are used.
DialOutcome probeDial(const Settings& settings) {
  DialOutcome outcome;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* addresses = nullptr;
  const std::string port = std::to_string(settings.Port);
  if (::getaddrinfo(settings.Host.c_str(), port.c_str(), &hints, &addresses) != 0)
    return outcome;
  for (addrinfo* a = addresses; a != nullptr; a = a->ai_next) {
    outcome.Address = hostPort(numericAddress(*a), settings.Port);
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
      rc = ::poll(&polled, 1, 5000);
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

// The error of a connection that could not be opened: "dial tcp ADDRESS: connect: REASON"
// for the network's refusals, "dial tcp: lookup HOST: REASON" for an unknown host, the
// server's "Error %d: %s" for a refused login.
Error connectError(const Settings& settings, MYSQL* handle) {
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
      return makeError("dial tcp " + hostPort(settings.Host, settings.Port) +
                       ": connect: " + systemReason(number));
    const DialOutcome outcome = probeDial(settings);
    if (!outcome.Connected && outcome.Errno != 0)
      return makeError("dial tcp " + outcome.Address + ": connect: " + systemReason(outcome.Errno));
    return makeError("dial tcp " + hostPort(settings.Host, settings.Port) + ": " + message);
  }
  if (isBrokenConnection(code))
    logFailure("mysql_real_connect", describeCode(code, message));
  return errorFromCode(code, message);
}

void markCloseOnExec(MYSQL* handle) {
  const int fd = mysql_get_socket(handle);
  if (fd < 0)
    return;
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0)
    ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// One login. `charset` empty: the library's default.
Result<MYSQL*> connectOnce(const Settings& settings, const std::string& charset) {
  MYSQL* handle = mysql_init(nullptr);
  if (handle == nullptr)
    return std::unexpected(makeError("sql: out of memory for a new connection"));
  // TCP even for "localhost", which the library would otherwise take for its Unix socket.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(handle, MYSQL_OPT_PROTOCOL, &protocol);
  if (!charset.empty())
    mysql_options(handle, MYSQL_SET_CHARSET_NAME, charset.c_str());
  if (mysql_real_connect(handle, settings.Host.c_str(), settings.User.c_str(),
                         settings.Password.c_str(), settings.Database.c_str(), settings.Port,
                         nullptr, 0) == nullptr) {
    Error error = connectError(settings, handle);
    mysql_close(handle);
    return std::unexpected(std::move(error));
  }
  // The library opens its sockets without close-on-exec; children must not inherit them.
  markCloseOnExec(handle);
  return handle;
}

// The character set that the server's greeting announced, when the library knows it.
std::string announcedCharset(MYSQL* handle) {
  const MARIADB_CHARSET_INFO* info = mariadb_get_charset_by_nr(handle->server_language);
  return info != nullptr && info->csname != nullptr ? info->csname : "";
}

// Opens a connection that uses the server's default character set. The library cannot take
// it from the greeting by itself, so the pool remembers what the server announced and logs
// in again once when a login used another one.
Result<MYSQL*> openConnection(Pool& pool) {
  std::string charset;
  {
    std::lock_guard lock(pool.Mutex);
    charset = pool.ServerCharset;
  }
  auto handle = connectOnce(pool.Config, charset);
  if (!handle)
    return handle;
  const std::string announced = announcedCharset(*handle);
  if (announced.empty() || announced == mysql_character_set_name(*handle))
    return handle;
  {
    std::lock_guard lock(pool.Mutex);
    pool.ServerCharset = announced;
  }
  mysql_close(*handle);
  return connectOnce(pool.Config, announced);
}

void closeHandle(Pool& pool, MYSQL* handle) {
  mysql_close(handle);
  std::lock_guard lock(pool.Mutex);
  --pool.Open;
}

}  // namespace

Lease::Lease(Lease&& other) noexcept
    : Owner(std::exchange(other.Owner, nullptr)),
      Handle(std::exchange(other.Handle, nullptr)),
      Broken(std::exchange(other.Broken, false)) {}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    giveBack();
    Owner = std::exchange(other.Owner, nullptr);
    Handle = std::exchange(other.Handle, nullptr);
    Broken = std::exchange(other.Broken, false);
  }
  return *this;
}

void Lease::giveBack() {
  if (Handle == nullptr)
    return;
  MYSQL* handle = std::exchange(Handle, nullptr);
  {
    std::lock_guard lock(Owner->Mutex);
    if (!Broken && !Owner->Closed && Owner->Idle.size() < Pool::kIdleLimit) {
      Owner->Idle.push_back(handle);
      return;
    }
  }
  closeHandle(*Owner, handle);
}

Pool::~Pool() {
  for (MYSQL* handle : Idle)
    mysql_close(handle);
}

Result<std::unique_ptr<Pool>> createPool(Settings settings) {
  if (auto ready = setUpLibrary(); !ready)
    return std::unexpected(std::move(ready.error()));
  auto pool = std::make_unique<Pool>();
  pool->Config = std::move(settings);
  return pool;
}

Status closePool(Pool& pool) {
  std::vector<MYSQL*> idle;
  {
    std::lock_guard lock(pool.Mutex);
    if (pool.Closed)
      return {};
    pool.Closed = true;
    idle.swap(pool.Idle);
  }
  for (MYSQL* handle : idle)
    closeHandle(pool, handle);
  return {};
}

Result<Lease> lend(Pool& pool, Reuse reuse) {
  for (;;) {
    MYSQL* idle = nullptr;
    {
      std::lock_guard lock(pool.Mutex);
      if (pool.Closed)
        return std::unexpected(makeError("sql: database is closed"));
      if (reuse == Reuse::IdleOrNew && !pool.Idle.empty()) {
        idle = pool.Idle.back();
        pool.Idle.pop_back();
      } else {
        ++pool.Open;
      }
    }
    if (idle == nullptr)
      break;
    std::string why;
    if (idleConnectionLooksAlive(idle, why))
      return Lease(&pool, idle);
    logFailure("idle connection check", why);
    closeHandle(pool, idle);
  }
  auto handle = openConnection(pool);
  if (!handle) {
    std::lock_guard lock(pool.Mutex);
    --pool.Open;
    return std::unexpected(std::move(handle.error()));
  }
  return Lease(&pool, *handle);
}

PoolCounts poolCounts(Pool& pool) {
  std::lock_guard lock(pool.Mutex);
  return PoolCounts{pool.Open, pool.Idle.size()};
}

}  // namespace ambrel::mysql
