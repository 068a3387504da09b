#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/Error.h"

typedef struct st_mysql MYSQL;

namespace ambrel::mysql {

// Where and as whom the pool logs in.
struct Settings {
  std::string User;
  std::string Password;
  std::string Host;  // an address or a name; always reached over TCP
  std::uint16_t Port = 3306;
  std::string Database;
};

// Connections to one database, opened on demand without limit; at most kIdleLimit idle
// ones are kept. Safe for any number of threads; no lock is held while talking to the server.
struct Pool {
  static constexpr std::size_t kIdleLimit = 2;

  Settings Config;
  std::mutex Mutex;
  std::vector<MYSQL*> Idle;  // most recently given back last
  std::size_t Open = 0;      // idle and lent
  bool Closed = false;
  // The server's default character set as its greeting announced it; empty until a
  // connection has seen one.
  std::string ServerCharset;

  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // Closes the idle connections; none may still be lent.
  ~Pool();
};

// A connection lent by a pool: given back when the lease ends, or closed when it is marked
// broken, the pool is closed or enough connections are idle.
struct Lease {
  Pool* Owner = nullptr;
  MYSQL* Handle = nullptr;
  bool Broken = false;

  Lease() = default;
  Lease(Pool* owner, MYSQL* handle) : Owner(owner), Handle(handle) {}
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { giveBack(); }

  void giveBack();
};

// Sets up the client library (once per process) and creates a pool that has not connected
// yet. Fails only when the client library cannot be set up.
[[nodiscard]] Result<std::unique_ptr<Pool>> createPool(Settings settings);

// Closes the idle connections now and lent ones when they are given back; later requests for
// a connection fail with "sql: database is closed". Closing twice does nothing.
[[nodiscard]] Status closePool(Pool& pool);

enum class Reuse { IdleOrNew, NewOnly };

// Lends an idle connection that still looks alive (dead ones are logged and closed) or opens
// a new one. A failed connect is returned as it is, with the address and reason in words.
[[nodiscard]] Result<Lease> lend(Pool& pool, Reuse reuse);

struct PoolCounts {
  std::size_t Open = 0;
  std::size_t Idle = 0;
};
[[nodiscard]] PoolCounts poolCounts(Pool& pool);

}  // namespace ambrel::mysql
