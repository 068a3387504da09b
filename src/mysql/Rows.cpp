/*
 * Reads query results one row at a time from a MySQL connection, over either the text protocol or
 * the binary one of prepared statements. queryText leaves a MYSQL_RES in Result, while
 * queryPrepared moves an executed statement into Prepared and binds a buffer to each column. next
 * picks the path from that, overwrites Current with the fetched row, and sets Finished at the end
 * or when a fetch fails. The scan functions convert cells of Current, so a value must be taken
 * before the following next. The rows are not buffered, so the connection stays occupied until
 * they are read or closed.
 */
#include "mysql/Rows.h"

#include <mysql.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "mysql/Failure.h"

namespace ambrel::mysql {

// One bound column: the buffers that the library fills for each fetched row.
struct BoundColumn {
  // The type the server declares, which decides which of the buffers below holds the value.
  enum_field_types Type = MYSQL_TYPE_STRING;
  bool IsUnsigned = false;
  std::int64_t Integer = 0;
  float Float = 0;
  double Double = 0;
  MYSQL_TIME Time{};
  char Bytes[256];
  // Full length of the value, which can exceed what fits in Bytes.
  unsigned long Length = 0;
  my_bool IsNull = 0;
  my_bool Truncated = 0;
};

struct BoundResult {
  std::vector<BoundColumn> Columns;  // never resized after binding: Binds point into it
  std::vector<MYSQL_BIND> Binds;
};

// Defined here because the header only declares BoundResult, and delete needs the complete type.
void BoundResultDeleter::operator()(BoundResult* bound) const {
  delete bound;
}

namespace {

Error badConnection() {
  return makeError(std::string(kBadConnection));
}

// bindResult and nextPrepared both ask this, so the buffer bound is also the one read back. A type
// in neither this list nor the other branches, such as DECIMAL, goes through the text buffer.
bool isIntegerType(enum_field_types type) {
  switch (type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return true;
    default:
      return false;
  }
}

bool isTimeType(enum_field_types type) {
  switch (type) {
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      return true;
    default:
      return false;
  }
}

// DATETIME and TIMESTAMP set no Type and keep the default of TimeValue.
TimeValue timeValueOf(enum_field_types type, const MYSQL_TIME& time) {
  TimeValue value;
  if (type == MYSQL_TYPE_DATE || type == MYSQL_TYPE_NEWDATE)
    value.Type = TimeValue::Kind::Date;
  else if (type == MYSQL_TYPE_TIME)
    value.Type = TimeValue::Kind::Time;
  value.Negative = time.neg != 0;
  value.Year = time.year;
  value.Month = time.month;
  value.Day = time.day;
  value.Hour = time.hour;
  value.Minute = time.minute;
  value.Second = time.second;
  value.Microseconds = time.second_part;
  return value;
}

// Gives an empty name for a column out of range, so that cellAt can build its error for one. The
// view points into `rows`.
std::string_view columnName(const Rows& rows, std::size_t column) {
  return column < rows.ColumnNames.size() ? std::string_view(rows.ColumnNames[column]) : "";
}

// The current row's cell of `column`, or the scan error for a column beyond the row.
Result<const Cell*> cellAt(const Rows& rows, std::size_t column) {
  // Current is empty for a statement without a result set, so every column fails here.
  if (column >= rows.Current.size())
    return std::unexpected(
        scanError(column, columnName(rows, column), "no such column in the current row"));
  return &rows.Current[column];
}

// The failure of a read on `connection`, logged when the connection broke.
Error readFailure(Lease& connection, std::string_view place, unsigned code,
                  std::string_view message) {
  if (!isBrokenConnection(code))
    return errorFromCode(code, message);
  // The code and message go to the log alone, as the caller gets just the bad connection error.
  logFailure(place, describeCode(code, message));
  connection.Broken = true;
  return badConnection();
}

// Copies the names, because those in `metadata` are gone once it is freed.
std::vector<std::string> columnNames(MYSQL_RES* metadata) {
  std::vector<std::string> names;
  const unsigned count = mysql_num_fields(metadata);
  const MYSQL_FIELD* fields = mysql_fetch_fields(metadata);
  for (unsigned i = 0; i < count; ++i)
    names.emplace_back(fields[i].name, fields[i].name_length);
  return names;
}

// Binds every result column of `statement` to buffers of the type its values come in.
Status bindResult(Rows& rows) {
  MYSQL_STMT* handle = rows.Prepared.Handle;
  MYSQL_RES* metadata = mysql_stmt_result_metadata(handle);
  if (metadata == nullptr) {
    // Null metadata means either a failure or a statement that returns no rows; the error number
    // tells them apart.
    if (mysql_stmt_errno(handle) != 0)
      return std::unexpected(errorFromCode(mysql_stmt_errno(handle), mysql_stmt_error(handle)));
    // Bound stays null here, and Finished keeps next from reaching nextPrepared, which
    // dereferences it.
    rows.Finished = true;  // a statement without a result set
    return {};
  }
  rows.ColumnNames = columnNames(metadata);
  const unsigned count = mysql_num_fields(metadata);
  const MYSQL_FIELD* fields = mysql_fetch_fields(metadata);
  rows.Bound.reset(new BoundResult);
  BoundResult& bound = *rows.Bound;
  bound.Columns.resize(count);
  bound.Binds.resize(count);
  for (unsigned i = 0; i < count; ++i) {
    BoundColumn& column = bound.Columns[i];
    MYSQL_BIND& bind = bound.Binds[i];
    std::memset(&bind, 0, sizeof bind);
    column.Type = fields[i].type;
    column.IsUnsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
    bind.is_null = &column.IsNull;
    bind.length = &column.Length;
    bind.error = &column.Truncated;
    if (isIntegerType(column.Type)) {
      // The library widens each integer type to 64 bits, so a TINYINT of -1 arrives in Integer as
      // -1.
      bind.buffer_type = MYSQL_TYPE_LONGLONG;
      bind.buffer = &column.Integer;
      bind.is_unsigned = column.IsUnsigned;
    } else if (column.Type == MYSQL_TYPE_FLOAT) {
      bind.buffer_type = MYSQL_TYPE_FLOAT;
      bind.buffer = &column.Float;
    } else if (column.Type == MYSQL_TYPE_DOUBLE) {
      bind.buffer_type = MYSQL_TYPE_DOUBLE;
      bind.buffer = &column.Double;
    } else if (isTimeType(column.Type)) {
      // NEWDATE is a type internal to the server and cannot be used for a client buffer.
      bind.buffer_type = column.Type == MYSQL_TYPE_NEWDATE ? MYSQL_TYPE_DATE : column.Type;
      bind.buffer = &column.Time;
    } else {
      bind.buffer_type = MYSQL_TYPE_STRING;
      bind.buffer = column.Bytes;
      // Caps the copy at 256 bytes. For a longer value the fetch reports truncation, and Length
      // still gets the full size.
      bind.buffer_length = sizeof column.Bytes;
    }
  }
  // `fields` points into the metadata, so it must not be used from here on; the types and names
  // needed later are already copied.
  mysql_free_result(metadata);
  if (mysql_stmt_bind_result(handle, bound.Binds.data()) != 0)
    return std::unexpected(errorFromCode(mysql_stmt_errno(handle), mysql_stmt_error(handle)));
  rows.Current.resize(count);
  return {};
}

// Fetches into the bound buffers, then turns each of them into a cell of Current.
Result<bool> nextPrepared(Rows& rows) {
  MYSQL_STMT* handle = rows.Prepared.Handle;
  MYSQL* connection = rows.Prepared.Lent.Conn->Handle;
  const int rc = mysql_stmt_fetch(handle);
  if (rc == MYSQL_NO_DATA) {
    rows.Finished = true;
    // Read to its end: the statement is ready for its next execution.
    mysql_stmt_free_result(handle);
    // With this cleared, Statement::close leaves the statement prepared on its connection instead
    // of closing it.
    rows.Prepared.ResultPending = false;
    return false;
  }
  // Truncation is no failure: a text value over 256 bytes causes it and is fetched again below.
  if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) {
    rows.Finished = true;
    // A failed fetch leaves its error on the connection, not on the statement.
    const bool onStatement = mysql_stmt_errno(handle) != 0;
    const unsigned code = onStatement ? mysql_stmt_errno(handle) : mysql_errno(connection);
    const std::string message = onStatement ? mysql_stmt_error(handle) : mysql_error(connection);
    if (code == 0)
      return std::unexpected(makeError("sql: fetching a row failed without a reason"));
    return std::unexpected(readFailure(rows.Prepared.Lent, "mysql_stmt_fetch", code, message));
  }
  BoundResult& bound = *rows.Bound;
  for (std::size_t i = 0; i < bound.Columns.size(); ++i) {
    BoundColumn& column = bound.Columns[i];
    Cell& cell = rows.Current[i];
    // Drops the previous row's value, since each branch below sets just the member for its own
    // kind.
    cell = Cell{};
    // Tested first, because for NULL the buffers may still hold an earlier row's value.
    if (column.IsNull) {
      cell.Type = Cell::Kind::Null;
    } else if (isIntegerType(column.Type)) {
      if (column.IsUnsigned) {
        cell.Type = Cell::Kind::Unsigned;
        // Integer carries the raw 64 bits: 18446744073709551615 lies there as -1, and the cast
        // restores it.
        cell.Unsigned = static_cast<std::uint64_t>(column.Integer);
      } else {
        cell.Type = Cell::Kind::Signed;
        cell.Signed = column.Integer;
      }
    } else if (column.Type == MYSQL_TYPE_FLOAT) {
      cell.Type = Cell::Kind::Float;
      cell.Float = column.Float;
    } else if (column.Type == MYSQL_TYPE_DOUBLE) {
      cell.Type = Cell::Kind::Double;
      cell.Double = column.Double;
    } else if (isTimeType(column.Type)) {
      cell.Type = Cell::Kind::Text;
      cell.Text = timeText(timeValueOf(column.Type, column.Time));
    } else {
      cell.Type = Cell::Kind::Text;
      // Bytes need not end in a zero, so the length decides; a value of exactly 256 bytes still
      // fits.
      if (column.Length <= sizeof column.Bytes) {
        cell.Text.assign(column.Bytes, column.Length);
      } else {
        // For a value of 1000 bytes, Bytes has the first 256 and Length says 1000. The text is
        // sized to 1000 before its data pointer is taken, and the whole value is read into it from
        // offset 0.
        cell.Text.resize(column.Length);
        MYSQL_BIND whole;
        std::memset(&whole, 0, sizeof whole);
        unsigned long length = 0;
        whole.buffer_type = MYSQL_TYPE_STRING;
        whole.buffer = cell.Text.data();
        whole.buffer_length = cell.Text.size();
        whole.length = &length;
        if (mysql_stmt_fetch_column(handle, &whole, static_cast<unsigned>(i), 0) != 0)
          return std::unexpected(errorFromCode(mysql_stmt_errno(handle), mysql_stmt_error(handle)));
        // The minimum keeps this from growing the text beyond the bytes that the buffer could
        // receive.
        cell.Text.resize(std::min<unsigned long>(length, cell.Text.size()));
      }
    }
  }
  return true;
}

Result<bool> nextText(Rows& rows) {
  MYSQL* connection = rows.Lent.Conn->Handle;
  MYSQL_ROW row = mysql_fetch_row(rows.Result);
  // The library returns null both at the end and on failure, so the connection's error number has
  // to decide.
  if (row == nullptr) {
    rows.Finished = true;
    if (mysql_errno(connection) != 0)
      return std::unexpected(readFailure(rows.Lent, "mysql_fetch_row", mysql_errno(connection),
                                         mysql_error(connection)));
    return false;
  }
  // The lengths belong to the row just fetched. They are needed because values may contain zero
  // bytes.
  const unsigned long* lengths = mysql_fetch_lengths(rows.Result);
  for (std::size_t i = 0; i < rows.Current.size(); ++i) {
    Cell& cell = rows.Current[i];
    cell = Cell{};
    // A null pointer is SQL NULL and leaves the cell as Cell{} made it; an empty string has a
    // pointer and length 0.
    if (row[i] != nullptr) {
      cell.Type = Cell::Kind::Text;
      cell.Text.assign(row[i], lengths[i]);
    }
  }
  return true;
}

}  // namespace

// The destructor of `other` still runs close, so its Result must be null or the result would be
// freed twice.
Rows::Rows(Rows&& other) noexcept
    : Lent(std::move(other.Lent)),
      Result(std::exchange(other.Result, nullptr)),
      Prepared(std::move(other.Prepared)),
      ColumnNames(std::move(other.ColumnNames)),
      Current(std::move(other.Current)),
      Bound(std::move(other.Bound)),
      Finished(other.Finished) {}

// The result is freed while the lease still holds its connection, and Bound goes after the
// statement whose binds point into it. The destructor calls this again after an explicit close,
// when Result is already null.
void Rows::close() {
  if (Result != nullptr) {
    MYSQL* connection = Lent.Conn->Handle;
    // Freeing reads away the rows not fetched yet; a connection broken there is not reused.
    mysql_free_result(std::exchange(Result, nullptr));
    // Once Finished is set no rows are left to read away, and nextText has already dealt with any
    // error.
    if (!Finished && isBrokenConnection(mysql_errno(connection)))
      Lent.Broken = true;
  }
  Lent.giveBack();
  Prepared.close();
  Bound.reset();
}

// Each attempt works on the lease in rows.Lent, so the connection that answered stays with the
// rows returned.
Result<Rows> queryText(Pool& pool, std::string_view sql, Replay replay) {
  Rows rows;
  Status done = withRetries(pool, rows.Lent, replay, [&](Lease& lease) {
    MYSQL* connection = lease.Conn->Handle;
    const char* place = "mysql_real_query";
    bool failed = mysql_real_query(connection, sql.data(), sql.size()) != 0;
    if (!failed) {
      place = "mysql_use_result";
      rows.Result = mysql_use_result(connection);
      // Null without an error is a statement that returns no rows, such as an INSERT.
      failed = rows.Result == nullptr && mysql_errno(connection) != 0;
    }
    if (!failed)
      return Try{};
    const unsigned code = mysql_errno(connection);
    const std::string message = mysql_error(connection);
    // A broken connection is logged and may be tried again. With 2013 the server may have run the
    // query, so true is passed and `replay` limits the retry.
    if (!isBrokenConnection(code))
      return serverErrorTry(place, code, message);
    logFailure(place, describeCode(code, message));
    // As for executions: 2006 means the query was not written whole.
    return brokenTry(code != kServerGone);
  });
  if (!done)
    return std::unexpected(std::move(done.error()));
  if (rows.Result == nullptr) {
    rows.Finished = true;  // a statement without a result set
  } else {
    rows.ColumnNames = columnNames(rows.Result);
    rows.Current.resize(rows.ColumnNames.size());
  }
  return rows;
}

Result<Rows> queryPrepared(Pool& pool, std::string_view sql, std::span<const Param> params,
                           Replay replay, Share share) {
  auto statement = prepare(pool, sql, share);
  if (!statement)
    return std::unexpected(std::move(statement.error()));
  auto outcome = execute(*statement, params, replay);
  if (!outcome)
    return std::unexpected(std::move(outcome.error()));
  Rows rows;
  // Binding has to follow execute, which may have moved the statement to another connection with a
  // new Handle. Once moved here, the statement is closed by the destructor of `rows` if binding
  // fails.
  rows.Prepared = std::move(*statement);
  if (auto bound = bindResult(rows); !bound)
    return std::unexpected(std::move(bound.error()));
  return rows;
}

Result<bool> next(Rows& rows) {
  if (rows.Finished)
    return false;
  // A text statement without a result set also has a null Result, but it is Finished and has
  // returned above.
  if (rows.Result != nullptr)
    return nextText(rows);
  return nextPrepared(rows);
}

// The row is consumed: a following next or forEachRow goes on with the second one.
Status firstRow(Rows& rows) {
  auto more = next(rows);
  if (!more)
    return std::unexpected(std::move(more.error()));
  if (!*more)
    return std::unexpected(makeError("sql: no rows in result set"));
  return {};
}

Status forEachRow(Rows& rows, const std::function<Status(const Rows&)>& visit) {
  for (;;) {
    auto more = next(rows);
    if (!more)
      return std::unexpected(std::move(more.error()));
    if (!*more)
      return {};
    // Stopping here leaves the remaining rows unread, and close has to clear them from the
    // connection.
    if (Status visited = visit(rows); !visited)
      return visited;
  }
}

Result<std::int64_t> scanInt64(const Rows& rows, std::size_t column) {
  auto cell = cellAt(rows, column);
  if (!cell)
    return std::unexpected(std::move(cell.error()));
  return cellInt64(**cell, column, columnName(rows, column));
}

Result<float> scanFloat32(const Rows& rows, std::size_t column) {
  auto cell = cellAt(rows, column);
  if (!cell)
    return std::unexpected(std::move(cell.error()));
  return cellFloat32(**cell, column, columnName(rows, column));
}

// The string returned is the caller's own and outlasts the next fetch.
Result<std::string> scanText(const Rows& rows, std::size_t column) {
  auto cell = cellAt(rows, column);
  if (!cell)
    return std::unexpected(std::move(cell.error()));
  return cellText(**cell, column, columnName(rows, column));
}

}  // namespace ambrel::mysql
