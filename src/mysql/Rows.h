#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/Error.h"
#include "mysql/Statement.h"

typedef struct st_mysql_res MYSQL_RES;

namespace ambrel::mysql {

// One value of the current row as it came from the server. Date and time values are kept as
// text: the server's own text on the text protocol; on the binary protocol YYYY-MM-DD
// HH:MM:SS with ".ffffff" only for a non-zero fraction (the zero date as 0000-00-00 00:00:00).
struct Cell {
  enum class Kind { Null, Signed, Unsigned, Float, Double, Text };
  Kind Type = Kind::Null;
  std::int64_t Signed = 0;
  std::uint64_t Unsigned = 0;
  float Float = 0;
  double Double = 0;
  std::string Text;
};

// The bound result columns of a prepared statement (binary protocol).
struct BoundResult;
struct BoundResultDeleter {
  void operator()(BoundResult* bound) const;
};

// A result read one row at a time straight from the connection, which it holds until it is
// closed (or ends). Either a text-protocol result or the rows of a prepared statement.
struct Rows {
  Lease Connection;  // text protocol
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

// Prepares and executes `sql` with `params` (binary protocol); the rows are not buffered.
[[nodiscard]] Result<Rows> queryPrepared(Pool& pool, std::string_view sql,
                                         std::span<const Param> params, Replay replay);

// Moves to the next row: true when there is one, false at the end. A failure while reading
// ("Error %d: %s", or "driver: bad connection" when the connection broke) is not retried.
[[nodiscard]] Result<bool> next(Rows& rows);

// The current row's value of `column` converted; failures read "sql: Scan error on column
// index %d, name %q: REASON", the reason naming NULL, or the quoted value that is not a
// number or out of range for the type.
[[nodiscard]] Result<std::int64_t> scanInt64(const Rows& rows, std::size_t column);
// The nearest 32-bit float; text is read as a decimal number.
[[nodiscard]] Result<float> scanFloat32(const Rows& rows, std::size_t column);
// The value as text: bytes as they came, numbers in decimal (shortest form for floats).
[[nodiscard]] Result<std::string> scanText(const Rows& rows, std::size_t column);

// A text between double quotes with backslash escapes (quotes, backslashes, control bytes
// and bytes that are not UTF-8).
[[nodiscard]] std::string quoteText(std::string_view text);

}  // namespace ambrel::mysql
