#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/Error.h"
#include "mysql/Hosts.h"

typedef struct st_mysql MYSQL;
typedef struct st_mysql_stmt MYSQL_STMT;

namespace ambrel::mysql {

// Connections open at once unless the settings say otherwise. Measured (bench/RESULTS.md): a
// burst of hundreds of clients inserts as fast with 32 as with 64, and far below a server's
// usual limit of 151 a second service and an administrator can still log in.
inline constexpr std::size_t kDefaultMaxConnections = 32;

// Where and as whom the pool logs in, and the limits it keeps.
struct Settings {
  std::string User;
  std::string Password;
  std::string Host;  // an address or a name; always reached over TCP
  std::uint16_t Port = 3306;
  std::string Database;
  std::size_t MaxConnections = kDefaultMaxConnections;  // open at once, idle ones included
  // Opening a connection (TCP connect, the server's greeting and the login) takes at most this.
  std::chrono::milliseconds OpenTimeout{10'000};
  // TCP keep-alive: a probe after this much silence, then one per interval; a peer that answers
  // none of KeepAliveProbes probes, or acknowledges nothing sent for as long, is given up.
  std::chrono::seconds KeepAliveIdle{15};
  std::chrono::seconds KeepAliveInterval{15};
  int KeepAliveProbes = 3;
  // The servers in the order of preference, when there are several (a cluster); empty: Host
  // and Port alone. A new connection goes to the first that answers.
  std::vector<Endpoint> Hosts;
  // A host that failed is passed over for HostBackoff, doubled with each further failure in a
  // row up to HostBackoffMax. When it is tried again while other hosts are left, its opening
  // may take at most HostRetryOpenTimeout, so that a host that swallows connections holds up
  // the statement that tries it only that long before it moves on.
  std::chrono::milliseconds HostBackoff{1000};
  std::chrono::milliseconds HostBackoffMax{10'000};
  std::chrono::milliseconds HostRetryOpenTimeout{3000};
  // A connection left idle this long is closed: after a quiet night the server would have
  // dropped it anyway (wait_timeout), and each dead one would cost a check and a log line.
  std::chrono::milliseconds IdleTimeout{10 * 60'000};
  // A statement waits at most this long for a connection when all are in use, so that a
  // stalled server holds up each caller a bounded time instead of piling them up.
  std::chrono::milliseconds WaitTimeout{30'000};
};

// Which of the pool's connections a user may have: any, or (for long reads) only while fewer
// than half of them are lent to such users, so that the others always find one.
enum class Share { Any, Half };

// A statement prepared on a connection and kept there for the next use.
struct KeptStatement {
  std::string Sql;
  MYSQL_STMT* Handle = nullptr;
  std::uint64_t LastUse = 0;
};

// One connection of a pool, with the statements prepared on it. The pool owns it; a lease
// lends it to one user at a time.
struct Connection {
  MYSQL* Handle = nullptr;
  std::vector<KeptStatement> Statements;
  std::uint64_t Uses = 0;
  std::size_t Host = 0;  // its server's place in the pool's list of hosts
  std::chrono::steady_clock::time_point IdleSince{};  // when it was last given back
};

// Connections to one database, at most Settings::MaxConnections open at once; those given back
// stay open for reuse until they have been idle for Settings::IdleTimeout. Safe for any number of
// threads; no lock is held while talking to the server. Opaque: read its state through poolCounts.
struct Pool;
struct PoolDeleter {
  void operator()(Pool* pool) const;
};
using PoolPtr = std::unique_ptr<Pool, PoolDeleter>;

// A connection lent by a pool: given back when the lease ends, or closed when it is marked
// broken or the pool is closed.
struct Lease {
  Pool* Owner = nullptr;
  Connection* Conn = nullptr;
  bool Broken = false;
  Share Kind = Share::Any;  // what an empty lease asks for when it is lent one

  Lease() = default;
  Lease(Pool* owner, Connection* connection, Share kind = Share::Any)
      : Owner(owner), Conn(connection), Kind(kind) {}
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { giveBack(); }

  void giveBack();
};

// Sets up the client library (once per process) and creates a pool that has not connected
// yet. Fails only when the client library cannot be set up.
[[nodiscard]] Result<PoolPtr> createPool(Settings settings);

// Closes the idle connections now and lent ones when they are given back; statements waiting
// for a connection and later requests fail with "sql: database is closed". Closing twice does
// nothing.
[[nodiscard]] Status closePool(Pool& pool);

// Lends an idle connection that still looks alive (dead ones are logged and closed), or opens
// a new one while fewer than the bound are open; otherwise waits, first come first served,
// until one is given back or closed. A Share::Half user also waits while half of the bound
// (at least one) are lent to such users, and lets later users of any kind pass meanwhile.
// After Settings::WaitTimeout of waiting it fails with "no database connection free within
// 30s". A failed opening is returned as it is: the address and the reason in words, "dial tcp
// ADDRESS: i/o timeout" past Settings::OpenTimeout.
//
// With several hosts, a new connection goes to the first one that answers, passing over
// those in their back-off; the failure of every host tried is returned joined by "; ". A
// connection to a later host than one that may answer again (or to a host that failed since)
// is closed when it would be lent, and a new one opened in its place, so that the pool
// returns to its first choice one connection at a time.
[[nodiscard]] Result<Lease> lend(Pool& pool, Share share = Share::Any);

enum class Reuse { IdleOrNew, NewOnly };

// Closes the connection of `lease`, found broken, and puts another one in its place without
// waiting: an idle one that looks alive when `reuse` allows, otherwise a new one. Fails, leaving
// `lease` empty, as opening fails in `lend`.
[[nodiscard]] Status renew(Lease& lease, Reuse reuse);

// Records that the server of `connection` refused a statement because it is not ready for use
// (a cluster node without quorum). True when the pool has another host to try.
[[nodiscard]] bool leaveHost(Pool& pool, const Connection& connection);

struct PoolCounts {
  std::size_t Open = 0;  // idle, lent or being opened
  std::size_t Idle = 0;
  std::size_t Waiting = 0;                   // statements waiting for a connection
  std::chrono::milliseconds LongestWait{0};  // how long the first of them has waited
};
// A consistent snapshot under the pool's lock; cheap enough to read at any time.
[[nodiscard]] PoolCounts poolCounts(Pool& pool);

}  // namespace ambrel::mysql
