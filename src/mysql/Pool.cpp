#include "mysql/Pool.h"

#include <mysql.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/Text.h"
#include "mysql/Failure.h"
#include "mysql/Open.h"

namespace ambrel::mysql {

namespace {

// A statement waiting for a connection. Whoever hands it one removes it from the queue,
// sets one of the fields and signals it, all under the pool's lock.
struct Waiter {
  std::condition_variable Ready;
  Share Kind = Share::Any;
  std::chrono::steady_clock::time_point Since{};
  Connection* Given = nullptr;  // an open connection, handed over as it was given back
  bool MayOpen = false;         // a place freed by a closed connection: open a new one in it
  bool Closed = false;          // the pool was closed
};

}  // namespace

// Every open connection holds one of MaxConnections places, from the moment its opening
// begins until it is closed. A place that frees up while statements wait goes straight to the
// first of them, as a connection or as the right to open one, so a newcomer can never pass a
// waiting statement. Hence: idle connections exist only while nobody waits, apart from
// Share::Half users held back by their share, who are served when a lease of their kind ends.
struct Pool {
  Settings Config;
  std::mutex Mutex;
  std::vector<Connection*> Idle;  // most recently given back last
  std::deque<Waiter*> Waiting;    // first come first served
  std::size_t Open = 0;           // places taken: idle, lent and being opened
  std::size_t HalfLent = 0;       // places lent to Share::Half users (or being opened for them)
  bool Closed = false;
  // The server's default character set as its greeting announced it; empty until a
  // connection has seen one.
  std::string ServerCharset;
  std::unique_ptr<HostChoice> Hosts;

  ~Pool();
};

namespace {

Error closedError() {
  return makeError("sql: database is closed");
}

std::size_t halfShare(const Pool& pool) {
  return std::max<std::size_t>(1, pool.Config.MaxConnections / 2);
}

// Takes the first waiting statement that may have a place now out of the queue, counting its
// share; null when there is none. Call with the lock held.
Waiter* takeFirstServable(Pool& pool) {
  for (auto it = pool.Waiting.begin(); it != pool.Waiting.end(); ++it) {
    Waiter* waiter = *it;
    if (waiter->Kind == Share::Half) {
      if (pool.HalfLent >= halfShare(pool))
        continue;
      ++pool.HalfLent;
    }
    pool.Waiting.erase(it);
    return waiter;
  }
  return nullptr;
}

// The kept statements go with their connection: closing the connection detaches them from
// it, after which closing them only frees their memory.
void closeConnection(Connection* connection) {
  mysql_close(connection->Handle);
  for (KeptStatement& kept : connection->Statements)
    mysql_stmt_close(kept.Handle);
  delete connection;
}

// Gives up one place, held by a user of `kind`: to the first waiting statement that may have
// it, or back to the pool.
void releasePlace(Pool& pool, Share kind) {
  std::lock_guard lock(pool.Mutex);
  if (kind == Share::Half)
    --pool.HalfLent;
  if (Waiter* first = takeFirstServable(pool)) {
    first->MayOpen = true;
    first->Ready.notify_one();
    return;
  }
  --pool.Open;
}

// Opens a connection in a place already taken by a user of `kind`, to the first host that
// answers; on failure the place is given up.
Result<Connection*> openInPlace(Pool& pool, Share kind) {
  std::string charset;
  {
    std::lock_guard lock(pool.Mutex);
    charset = pool.ServerCharset;
  }
  const std::string known = charset;
  HostChoice& hosts = *pool.Hosts;
  std::vector<std::size_t> tried;
  std::string failures;
  Result<MYSQL*> handle = std::unexpected(Error{});
  std::optional<HostPick> host = nextHost(hosts, tried, HostClock::now());
  while (host) {
    const Endpoint& endpoint = hosts.Hosts[host->Index];
    Settings target = pool.Config;
    target.Host = endpoint.Host;
    target.Port = endpoint.Port;
    if (host->Retry && hosts.Hosts.size() > 1)
      target.OpenTimeout = std::min(target.OpenTimeout, target.HostRetryOpenTimeout);
    handle = openConnection(target, charset);
    reportHost(hosts, host->Index, handle.has_value(), HostClock::now());
    if (handle)
      break;
    tried.push_back(host->Index);
    failures.append(failures.empty() ? "" : "; ").append(handle.error().Message);
    host = nextHost(hosts, tried, HostClock::now());
    if (host)
      logFailure("mysql_real_connect",
                 handle.error().Message + "; trying " + endpointText(hosts.Hosts[host->Index]));
  }
  if (charset != known) {
    std::lock_guard lock(pool.Mutex);
    pool.ServerCharset = charset;
  }
  if (!handle) {
    releasePlace(pool, kind);
    if (tried.size() > 1)
      return std::unexpected(makeError(std::move(failures)));
    return std::unexpected(std::move(handle.error()));
  }
  return new Connection{*handle, {}, 0, host->Index};
}

// Whether `connection` should make way for a new one to a host earlier in the list, or away
// from its own host, which failed since.
bool misplaced(Pool& pool, const Connection& connection) {
  return pool.Hosts->Hosts.size() > 1 &&
         betterHostAvailable(*pool.Hosts, connection.Host, HostClock::now());
}

// Takes out the connections idle for longer than the limit. Idle holds them in the order they
// were given back, so those are at its front; nobody waits while connections are idle, so
// their places go back to the pool. Call with the lock held; close them after releasing it.
std::vector<Connection*> takeExpired(Pool& pool) {
  std::vector<Connection*> expired;
  const auto oldest = std::chrono::steady_clock::now() - pool.Config.IdleTimeout;
  std::size_t n = 0;
  while (n < pool.Idle.size() && pool.Idle[n]->IdleSince < oldest)
    ++n;
  if (n == 0)
    return expired;
  expired.assign(pool.Idle.begin(), pool.Idle.begin() + static_cast<std::ptrdiff_t>(n));
  pool.Idle.erase(pool.Idle.begin(), pool.Idle.begin() + static_cast<std::ptrdiff_t>(n));
  pool.Open -= n;
  return expired;
}

void closeAll(const std::vector<Connection*>& connections) {
  for (Connection* connection : connections)
    closeConnection(connection);
}

// Checks `candidate`, taken from the idle connections together with its place, and when it
// is dead the idle connections after it, until one looks alive; dead ones are logged and
// closed. When none looks alive (or `candidate` is null), the caller is left holding one
// place without a connection, to open one in.
//
// A living connection that is misplaced is closed as well, and the caller opens one in its
// place: one per lending, so that a host that is tried again costs one login when it still
// fails, and the connections move over one by one when it answers.
Connection* firstAlive(Pool& pool, Connection* candidate) {
  while (candidate != nullptr) {
    std::string why;
    if (idleConnectionLooksAlive(candidate->Handle, why)) {
      if (!misplaced(pool, *candidate))
        return candidate;
      closeConnection(candidate);
      return nullptr;
    }
    logFailure("idle connection check", why);
    closeConnection(candidate);
    std::lock_guard lock(pool.Mutex);
    if (pool.Idle.empty())
      return nullptr;
    candidate = pool.Idle.back();
    pool.Idle.pop_back();
    // Nobody waits while connections are idle, so the place held besides goes back.
    --pool.Open;
  }
  return nullptr;
}

}  // namespace

Pool::~Pool() {
  for (Connection* connection : Idle)
    closeConnection(connection);
}

void PoolDeleter::operator()(Pool* pool) const {
  delete pool;
}

Lease::Lease(Lease&& other) noexcept
    : Owner(std::exchange(other.Owner, nullptr)),
      Conn(std::exchange(other.Conn, nullptr)),
      Broken(std::exchange(other.Broken, false)),
      Kind(other.Kind) {}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    giveBack();
    Owner = std::exchange(other.Owner, nullptr);
    Conn = std::exchange(other.Conn, nullptr);
    Broken = std::exchange(other.Broken, false);
    Kind = other.Kind;
  }
  return *this;
}

void Lease::giveBack() {
  if (Conn == nullptr)
    return;
  Connection* connection = std::exchange(Conn, nullptr);
  const bool broken = std::exchange(Broken, false);
  std::vector<Connection*> expired;
  {
    std::lock_guard lock(Owner->Mutex);
    if (Kind == Share::Half)
      --Owner->HalfLent;
    if (!broken && !Owner->Closed) {
      Waiter* first = takeFirstServable(*Owner);
      if (first == nullptr) {
        connection->IdleSince = std::chrono::steady_clock::now();
        Owner->Idle.push_back(connection);
        expired = takeExpired(*Owner);
      } else {
        first->Given = connection;
        first->Ready.notify_one();
      }
      connection = nullptr;
    }
  }
  closeAll(expired);
  if (connection == nullptr)
    return;
  closeConnection(connection);
  releasePlace(*Owner, Share::Any);  // its share was given up above
}

Result<PoolPtr> createPool(Settings settings) {
  if (auto ready = setUpClientLibrary(); !ready)
    return std::unexpected(std::move(ready.error()));
  if (settings.MaxConnections == 0)
    settings.MaxConnections = 1;
  PoolPtr pool(new Pool);
  std::vector<Endpoint> hosts = settings.Hosts;
  if (hosts.empty())
    hosts.push_back(Endpoint{settings.Host, settings.Port});
  pool->Hosts = std::make_unique<HostChoice>(std::move(hosts));
  pool->Hosts->Initial = settings.HostBackoff;
  pool->Hosts->Max = std::max(settings.HostBackoff, settings.HostBackoffMax);
  pool->Config = std::move(settings);
  return pool;
}

Status closePool(Pool& pool) {
  std::vector<Connection*> idle;
  {
    std::lock_guard lock(pool.Mutex);
    if (pool.Closed)
      return {};
    pool.Closed = true;
    idle.swap(pool.Idle);
    pool.Open -= idle.size();
    for (Waiter* waiter : pool.Waiting) {
      waiter->Closed = true;
      waiter->Ready.notify_one();
    }
    pool.Waiting.clear();
  }
  for (Connection* connection : idle)
    closeConnection(connection);
  return {};
}

Result<Lease> lend(Pool& pool, Share share) {
  Connection* candidate = nullptr;
  Connection* given = nullptr;
  std::vector<Connection*> expired;
  {
    std::unique_lock lock(pool.Mutex);
    if (pool.Closed)
      return std::unexpected(closedError());
    expired = takeExpired(pool);
    const bool withinShare = share == Share::Any || pool.HalfLent < halfShare(pool);
    if (withinShare && !pool.Idle.empty()) {
      candidate = pool.Idle.back();
      pool.Idle.pop_back();
      pool.HalfLent += share == Share::Half ? 1 : 0;
    } else if (withinShare && pool.Open < pool.Config.MaxConnections) {
      ++pool.Open;
      pool.HalfLent += share == Share::Half ? 1 : 0;
    } else {
      Waiter waiter;
      waiter.Kind = share;
      waiter.Since = std::chrono::steady_clock::now();
      pool.Waiting.push_back(&waiter);
      const bool served =
          waiter.Ready.wait_until(lock, waiter.Since + pool.Config.WaitTimeout,
                                  [&] { return waiter.Given || waiter.MayOpen || waiter.Closed; });
      if (!served) {
        pool.Waiting.erase(std::find(pool.Waiting.begin(), pool.Waiting.end(), &waiter));
        lock.unlock();
        closeAll(expired);
        return std::unexpected(makeError("no database connection free within " +
                                         durationText(pool.Config.WaitTimeout)));
      }
      if (waiter.Closed)
        return std::unexpected(closedError());
      given = waiter.Given;
    }
  }
  if (given != nullptr) {
    // A connection handed over has just been in use: no need to look at it again.
    if (!misplaced(pool, *given))
      return Lease(&pool, given, share);
    closeConnection(given);  // its place is ours: a new connection goes in it
  }
  closeAll(expired);
  if (Connection* alive = firstAlive(pool, candidate))
    return Lease(&pool, alive, share);
  auto opened = openInPlace(pool, share);
  if (!opened)
    return std::unexpected(std::move(opened.error()));
  return Lease(&pool, *opened, share);
}

Status renew(Lease& lease, Reuse reuse) {
  Pool& pool = *lease.Owner;
  closeConnection(std::exchange(lease.Conn, nullptr));
  lease.Broken = false;
  Connection* candidate = nullptr;
  {
    std::lock_guard lock(pool.Mutex);
    if (pool.Closed) {
      --pool.Open;
      pool.HalfLent -= lease.Kind == Share::Half ? 1 : 0;
      return std::unexpected(closedError());
    }
    if (reuse == Reuse::IdleOrNew && !pool.Idle.empty()) {
      candidate = pool.Idle.back();
      pool.Idle.pop_back();
      --pool.Open;
    }
  }
  if (Connection* alive = firstAlive(pool, candidate)) {
    lease.Conn = alive;
    return {};
  }
  auto opened = openInPlace(pool, lease.Kind);
  if (!opened)
    return std::unexpected(std::move(opened.error()));
  lease.Conn = *opened;
  return {};
}

bool leaveHost(Pool& pool, const Connection& connection) {
  reportHost(*pool.Hosts, connection.Host, false, HostClock::now());
  return pool.Hosts->Hosts.size() > 1;
}

PoolCounts poolCounts(Pool& pool) {
  std::lock_guard lock(pool.Mutex);
  PoolCounts counts{pool.Open, pool.Idle.size(), pool.Waiting.size()};
  if (!pool.Waiting.empty()) {
    counts.LongestWait = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - pool.Waiting.front()->Since);
  }
  return counts;
}

}  // namespace ambrel::mysql
