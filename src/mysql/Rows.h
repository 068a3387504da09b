#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/Error.h"
#include "mysql/Cell.h"
#include "mysql/Statement.h"

typedef struct st_mysql_res MYSQL_RES;

namespace ambrel::mysql {

// The bound result columns of a prepared statement (binary protocol).
struct BoundResult;
struct BoundResultDeleter {
  void operator()(BoundResult* bound) const;
};

// A result read one row at a time straight from the connection, which it holds until it is
// closed (or ends). Either a text-protocol result or the rows of a prepared statement.
struct Rows {
  Lease Lent;  // text protocol
  MYSQL_RES* Result = nullptr;
  Statement Prepared;  // binary protocol
  std::vector<std::string> ColumnNames;
  std::vector<Cell> Current;
  std::unique_ptr<BoundResult, BoundResultDeleter> Bound;
  bool Finished = false;

  Rows() = default;
  Rows(Rows&& other) noexcept;
  Rows& operator=(Rows&& other) = delete;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  ~Rows() { close(); }

  void close();
};

// Runs `sql` as a plain statement (text protocol) on a connection of `pool`, retried on a
// broken connection as `prepare` is and as far as `replay` allows.
[[nodiscard]] Result<Rows> queryText(Pool& pool, std::string_view sql, Replay replay);

// Prepares (or finds prepared) and executes `sql` with `params` (binary protocol); the rows
// are not buffered. The connection is lent for `share`.
[[nodiscard]] Result<Rows> queryPrepared(Pool& pool, std::string_view sql,
                                         std::span<const Param> params, Replay replay,
                                         Share share = Share::Any);

// Moves to the next row: true when there is one, false at the end. A failure while reading
// ("Error %d: %s", or "driver: bad connection" when the connection broke) is not retried.
[[nodiscard]] Result<bool> next(Rows& rows);

// Moves to the first row; fails as `next` does, or with "sql: no rows in result set" when
// there is none.
[[nodiscard]] Status firstRow(Rows& rows);

// Calls `visit` on each row in turn to the end. A failed fetch is reported, never taken for
// the end, which would make the caller's list silently short. Fails with the error of the
// fetch or of `visit`, as it is; the rows read until then have been visited.
[[nodiscard]] Status forEachRow(Rows& rows, const std::function<Status(const Rows&)>& visit);

// forEachRow for rows read into records: `read` turns the current row into a Result of a
// record, which is handed to `visit`. Fails with the first error of a fetch or of `read`.
template <typename Read, typename Visit>
[[nodiscard]] Status forEachRecord(Rows& rows, Read read, Visit visit) {
  return forEachRow(rows, [&](const Rows& row) -> Status {
    auto record = read(row);
    if (!record)
      return std::unexpected(std::move(record.error()));
    visit(std::move(*record));
    return {};
  });
}

// The current row's value of `column` converted as cellInt64, cellFloat32 and cellText do;
// a column beyond the row fails with a scan error too.
[[nodiscard]] Result<std::int64_t> scanInt64(const Rows& rows, std::size_t column);
[[nodiscard]] Result<float> scanFloat32(const Rows& rows, std::size_t column);
[[nodiscard]] Result<std::string> scanText(const Rows& rows, std::size_t column);

}  // namespace ambrel::mysql
