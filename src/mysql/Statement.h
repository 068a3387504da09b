#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/Error.h"
#include "mysql/Attempt.h"
#include "mysql/Pool.h"

namespace ambrel::mysql {

// A value the client cannot send; `Reason` says why, naming its type.
struct Unsupported {
  std::string Reason;
};

// One bound parameter: NULL, a string of bytes as they are, a DOUBLE, a TINY integer, or a
// value that makes the execution fail before anything is sent.
using Param = std::variant<std::monostate, std::string_view, double, std::int8_t, Unsupported>;

// A statement prepared on one lent connection. The connection keeps it prepared for the next
// user of the same text; closing the statement (or its end) gives the connection back.
struct Statement {
  Lease Lent;
  MYSQL_STMT* Handle = nullptr;  // kept by Lent's connection
  std::string Sql;
  bool ResultPending = false;  // the last execution's rows are not read to their end

  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { close(); }

  void close();
};

// Prepares `sql` on a connection of `pool`, or finds it prepared there already. A connection
// found broken is replaced, up to three attempts in all, the third on a new connection; then
// "driver: bad connection". A server error is "Error %d: %s"; a connection that cannot be
// opened fails at once. The connection is lent for `share`.
[[nodiscard]] Result<Statement> prepare(Pool& pool, std::string_view sql, Share share = Share::Any);

struct ExecOutcome {
  std::uint64_t LastInsertId = 0;
  std::uint64_t AffectedRows = 0;
};

// Executes `statement` with `params` (as many as it has markers). An Unsupported parameter
// fails with "sql: converting argument $N type: REASON" before anything is sent. A statement
// that the server no longer knows is prepared again and sent once more (nothing ran). A broken
// connection is replaced as in `prepare`, preparing there, as far as `replay` allows.
[[nodiscard]] Result<ExecOutcome> execute(Statement& statement, std::span<const Param> params,
                                          Replay replay);

}  // namespace ambrel::mysql
