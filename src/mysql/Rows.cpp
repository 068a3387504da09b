#include "mysql/Rows.h"

#include <locale.h>
#include <mysql.h>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "base/Text.h"
#include "base/Utf8.h"
#include "mysql/Failure.h"

namespace ambrel::mysql {

// One bound column: the buffers that the library fills for each fetched row.
struct BoundColumn {
  enum_field_types Type = MYSQL_TYPE_STRING;
  bool IsUnsigned = false;
  std::int64_t Integer = 0;
  float Float = 0;
  double Double = 0;
  MYSQL_TIME Time{};
  char Bytes[256];
  unsigned long Length = 0;
  my_bool IsNull = 0;
  my_bool Truncated = 0;
};

struct BoundResult {
  std::vector<BoundColumn> Columns;  // never resized after binding: Binds point into it
  std::vector<MYSQL_BIND> Binds;
};

void BoundResultDeleter::operator()(BoundResult* bound) const {
  delete bound;
}

namespace {

constexpr int kAttempts = 3;

Error badConnection() {
  return makeError(std::string(kBadConnection));
}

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

std::string formatTime(enum_field_types type, const MYSQL_TIME& time) {
  char text[64];
  const unsigned long fraction = time.second_part;
  int n;
  if (type == MYSQL_TYPE_DATE || type == MYSQL_TYPE_NEWDATE) {
    n = std::snprintf(text, sizeof text, "%04u-%02u-%02u", time.year, time.month, time.day);
  } else if (type == MYSQL_TYPE_TIME) {
    n = std::snprintf(text, sizeof text, "%s%02u:%02u:%02u", time.neg ? "-" : "",
                      time.day * 24 + time.hour, time.minute, time.second);
  } else {
    n = std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", time.year, time.month,
                      time.day, time.hour, time.minute, time.second);
  }
  std::string out(text, static_cast<std::size_t>(n));
  if (type != MYSQL_TYPE_DATE && type != MYSQL_TYPE_NEWDATE && fraction != 0) {
    std::snprintf(text, sizeof text, ".%06lu", fraction);
    out += text;
  }
  return out;
}

template <typename T>
std::string shortest(T value) {
  char text[64];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  return ec == std::errc() ? std::string(text, end) : std::string();
}

// The value as text, for reading it as text and for showing it in a message.
std::string cellText(const Cell& cell) {
  switch (cell.Type) {
    case Cell::Kind::Signed:
      return std::to_string(cell.Signed);
    case Cell::Kind::Unsigned:
      return std::to_string(cell.Unsigned);
    case Cell::Kind::Float:
      return shortest(cell.Float);
    case Cell::Kind::Double:
      return shortest(cell.Double);
    case Cell::Kind::Text:
      return cell.Text;
    case Cell::Kind::Null:
      break;
  }
  return {};
}

// [+-] digits [. digits] [e [+-] digits], or with the digits only after the point.
bool isDecimalNumber(std::string_view text) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
      ++i;
    return i - start;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-'))
    ++i;
  std::size_t mantissa = digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0)
    return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
      ++i;
    if (digits() == 0)
      return false;
  }
  return i == text.size();
}

locale_t cLocale() {
  static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

enum class Conversion { Ok, NotANumber, NotAnInteger, OutOfRange };

Conversion parseFloat32(std::string_view text, float& value) {
  if (!isDecimalNumber(text))
    return Conversion::NotANumber;
  const std::string copy(text);
  value = ::strtof_l(copy.c_str(), nullptr, cLocale());
  // Too small a value becomes zero or subnormal; only overflow fails.
  if (std::isinf(value))
    return Conversion::OutOfRange;
  return Conversion::Ok;
}

Conversion parseInt64(std::string_view text, std::int64_t& value) {
  // from_chars takes a leading minus sign but no plus sign.
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-')
      return Conversion::NotAnInteger;
  }
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::invalid_argument || end != digits.data() + digits.size())
    return Conversion::NotAnInteger;
  if (ec == std::errc::result_out_of_range)
    return Conversion::OutOfRange;
  return Conversion::Ok;
}

// 2^128 - 2^103, halfway between the largest float and 2^128: from here on a double rounds
// to infinity.
constexpr double kFloat32Overflow = 0x1.ffffffp+127;

Conversion doubleToFloat32(double input, float& value) {
  if (!std::isfinite(input))
    return std::isnan(input) ? Conversion::NotANumber : Conversion::OutOfRange;
  if (std::fabs(input) >= kFloat32Overflow)
    return Conversion::OutOfRange;
  value = static_cast<float>(input);
  return Conversion::Ok;
}

Conversion doubleToInt64(double input, std::int64_t& value) {
  if (!std::isfinite(input) || std::trunc(input) != input)
    return Conversion::NotAnInteger;
  // [-2^63, 2^63) is exactly representable at both ends.
  if (input < -0x1p63 || input >= 0x1p63)
    return Conversion::OutOfRange;
  value = static_cast<std::int64_t>(input);
  return Conversion::Ok;
}

Error scanError(const Rows& rows, std::size_t column, std::string_view reason) {
  const std::string name = column < rows.ColumnNames.size() ? rows.ColumnNames[column] : "";
  std::string text = "sql: Scan error on column index " + std::to_string(column) + ", name " +
                     quoteText(name) + ": ";
  text.append(reason);
  return makeError(std::move(text));
}

Error conversionError(const Rows& rows, std::size_t column, const Cell& cell,
                      std::string_view target, Conversion failure) {
  std::string reason = "converting " + quoteText(cellText(cell)) + " to " + std::string(target);
  switch (failure) {
    case Conversion::NotANumber:
      reason += ": not a number";
      break;
    case Conversion::NotAnInteger:
      reason += ": not an integer";
      break;
    case Conversion::OutOfRange:
      reason += ": value out of range";
      break;
    case Conversion::Ok:
      break;
  }
  return scanError(rows, column, reason);
}

const Cell* cellAt(const Rows& rows, std::size_t column) {
  return column < rows.Current.size() ? &rows.Current[column] : nullptr;
}

Error noSuchColumn(const Rows& rows, std::size_t column) {
  return scanError(rows, column, "no such column in the current row");
}

constexpr std::string_view kInt64Name = "a 64-bit signed integer";
constexpr std::string_view kFloat32Name = "a 32-bit float";

// The failure of a read on `connection`, logged when the connection broke.
Error readFailure(Lease& connection, std::string_view place, unsigned code,
                  std::string_view message) {
  if (!isBrokenConnection(code))
    return errorFromCode(code, message);
  logFailure(place, describeCode(code, message));
  connection.Broken = true;
  return badConnection();
}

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
    if (mysql_stmt_errno(handle) != 0)
      return std::unexpected(errorFromCode(mysql_stmt_errno(handle), mysql_stmt_error(handle)));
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
      bind.buffer_type = column.Type == MYSQL_TYPE_NEWDATE ? MYSQL_TYPE_DATE : column.Type;
      bind.buffer = &column.Time;
    } else {
      bind.buffer_type = MYSQL_TYPE_STRING;
      bind.buffer = column.Bytes;
      bind.buffer_length = sizeof column.Bytes;
    }
  }
  mysql_free_result(metadata);
  if (mysql_stmt_bind_result(handle, bound.Binds.data()) != 0)
    return std::unexpected(errorFromCode(mysql_stmt_errno(handle), mysql_stmt_error(handle)));
  rows.Current.resize(count);
  return {};
}

Result<bool> nextPrepared(Rows& rows) {
  MYSQL_STMT* handle = rows.Prepared.Handle;
  MYSQL* connection = rows.Prepared.Connection.Handle;
  const int rc = mysql_stmt_fetch(handle);
  if (rc == MYSQL_NO_DATA) {
    rows.Finished = true;
    return false;
  }
  if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) {
    rows.Finished = true;
    // A failed fetch leaves its error on the connection, not on the statement.
    const bool onStatement = mysql_stmt_errno(handle) != 0;
    const unsigned code = onStatement ? mysql_stmt_errno(handle) : mysql_errno(connection);
    const std::string message = onStatement ? mysql_stmt_error(handle) : mysql_error(connection);
    if (code == 0)
      return std::unexpected(makeError("sql: fetching a row failed without a reason"));
    return std::unexpected(
        readFailure(rows.Prepared.Connection, "mysql_stmt_fetch", code, message));
  }
  BoundResult& bound = *rows.Bound;
  for (std::size_t i = 0; i < bound.Columns.size(); ++i) {
    BoundColumn& column = bound.Columns[i];
    Cell& cell = rows.Current[i];
    cell = Cell{};
    if (column.IsNull) {
      cell.Type = Cell::Kind::Null;
    } else if (isIntegerType(column.Type)) {
      if (column.IsUnsigned) {
        cell.Type = Cell::Kind::Unsigned;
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
      cell.Text = formatTime(column.Type, column.Time);
    } else {
      cell.Type = Cell::Kind::Text;
      if (column.Length <= sizeof column.Bytes) {
        cell.Text.assign(column.Bytes, column.Length);
      } else {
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
        cell.Text.resize(std::min<unsigned long>(length, cell.Text.size()));
      }
    }
  }
  return true;
}

Result<bool> nextText(Rows& rows) {
  MYSQL* connection = rows.Connection.Handle;
  MYSQL_ROW row = mysql_fetch_row(rows.Result);
  if (row == nullptr) {
    rows.Finished = true;
    if (mysql_errno(connection) != 0)
      return std::unexpected(readFailure(rows.Connection, "mysql_fetch_row",
                                         mysql_errno(connection), mysql_error(connection)));
    return false;
  }
  const unsigned long* lengths = mysql_fetch_lengths(rows.Result);
  for (std::size_t i = 0; i < rows.Current.size(); ++i) {
    Cell& cell = rows.Current[i];
    cell = Cell{};
    if (row[i] != nullptr) {
      cell.Type = Cell::Kind::Text;
      cell.Text.assign(row[i], lengths[i]);
    }
  }
  return true;
}

}  // namespace

Rows::Rows(Rows&& other) noexcept
    : Connection(std::move(other.Connection)),
      Result(std::exchange(other.Result, nullptr)),
      Prepared(std::move(other.Prepared)),
      ColumnNames(std::move(other.ColumnNames)),
      Current(std::move(other.Current)),
      Bound(std::move(other.Bound)),
      Finished(other.Finished) {}

void Rows::close() {
  if (Result != nullptr) {
    MYSQL* connection = Connection.Handle;
    // Freeing reads away the rows not fetched yet; a connection broken there is not reused.
    mysql_free_result(std::exchange(Result, nullptr));
    if (!Finished && isBrokenConnection(mysql_errno(connection)))
      Connection.Broken = true;
  }
  Connection.giveBack();
  Prepared.close();
  Bound.reset();
}

Result<Rows> queryText(Pool& pool, std::string_view sql, Replay replay) {
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto lease = lend(pool, attempt < kAttempts ? Reuse::IdleOrNew : Reuse::NewOnly);
    if (!lease)
      return std::unexpected(std::move(lease.error()));
    Rows rows;
    rows.Connection = std::move(*lease);
    MYSQL* connection = rows.Connection.Handle;
    const char* place = "mysql_real_query";
    bool failed = mysql_real_query(connection, sql.data(), sql.size()) != 0;
    if (!failed) {
      place = "mysql_use_result";
      rows.Result = mysql_use_result(connection);
      failed = rows.Result == nullptr && mysql_errno(connection) != 0;
    }
    if (failed) {
      const unsigned code = mysql_errno(connection);
      const std::string message = mysql_error(connection);
      if (!isBrokenConnection(code))
        return std::unexpected(errorFromCode(code, message));
      logFailure(place, describeCode(code, message));
      rows.Connection.Broken = true;
      if (replay == Replay::Always || code == kServerGone)
        continue;
      return std::unexpected(badConnection());
    }
    if (rows.Result == nullptr) {
      rows.Finished = true;  // a statement without a result set
    } else {
      rows.ColumnNames = columnNames(rows.Result);
      rows.Current.resize(rows.ColumnNames.size());
    }
    return rows;
  }
  return std::unexpected(badConnection());
}

Result<Rows> queryPrepared(Pool& pool, std::string_view sql, std::span<const Param> params,
                           Replay replay) {
  auto statement = prepare(pool, sql);
  if (!statement)
    return std::unexpected(std::move(statement.error()));
  auto outcome = execute(*statement, params, replay);
  if (!outcome)
    return std::unexpected(std::move(outcome.error()));
  Rows rows;
  rows.Prepared = std::move(*statement);
  if (auto bound = bindResult(rows); !bound)
    return std::unexpected(std::move(bound.error()));
  return rows;
}

Result<bool> next(Rows& rows) {
  if (rows.Finished)
    return false;
  if (rows.Result != nullptr)
    return nextText(rows);
  return nextPrepared(rows);
}

Result<std::int64_t> scanInt64(const Rows& rows, std::size_t column) {
  const Cell* cell = cellAt(rows, column);
  if (cell == nullptr)
    return std::unexpected(noSuchColumn(rows, column));
  std::int64_t value = 0;
  Conversion conversion = Conversion::Ok;
  switch (cell->Type) {
    case Cell::Kind::Null:
      return std::unexpected(
          scanError(rows, column, "converting NULL to a 64-bit signed integer is unsupported"));
    case Cell::Kind::Signed:
      return cell->Signed;
    case Cell::Kind::Unsigned:
      if (cell->Unsigned > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        conversion = Conversion::OutOfRange;
      value = static_cast<std::int64_t>(cell->Unsigned);
      break;
    case Cell::Kind::Float:
      conversion = doubleToInt64(cell->Float, value);
      break;
    case Cell::Kind::Double:
      conversion = doubleToInt64(cell->Double, value);
      break;
    case Cell::Kind::Text:
      conversion = parseInt64(cell->Text, value);
      break;
  }
  if (conversion != Conversion::Ok)
    return std::unexpected(conversionError(rows, column, *cell, kInt64Name, conversion));
  return value;
}

Result<float> scanFloat32(const Rows& rows, std::size_t column) {
  const Cell* cell = cellAt(rows, column);
  if (cell == nullptr)
    return std::unexpected(noSuchColumn(rows, column));
  float value = 0;
  Conversion conversion = Conversion::Ok;
  switch (cell->Type) {
    case Cell::Kind::Null:
      return std::unexpected(
          scanError(rows, column, "converting NULL to a 32-bit float is unsupported"));
    case Cell::Kind::Signed:
      return static_cast<float>(cell->Signed);
    case Cell::Kind::Unsigned:
      return static_cast<float>(cell->Unsigned);
    case Cell::Kind::Float:
      return cell->Float;
    case Cell::Kind::Double:
      conversion = doubleToFloat32(cell->Double, value);
      break;
    case Cell::Kind::Text:
      conversion = parseFloat32(cell->Text, value);
      break;
  }
  if (conversion != Conversion::Ok)
    return std::unexpected(conversionError(rows, column, *cell, kFloat32Name, conversion));
  return value;
}

Result<std::string> scanText(const Rows& rows, std::size_t column) {
  const Cell* cell = cellAt(rows, column);
  if (cell == nullptr)
    return std::unexpected(noSuchColumn(rows, column));
  if (cell->Type == Cell::Kind::Null)
    return std::unexpected(scanError(rows, column, "converting NULL to text is unsupported"));
  return cellText(*cell);
}

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      // Keep a well-formed UTF-8 sequence as it is; escape stray bytes.
      if (std::size_t length = utf8SequenceLength(text, i)) {
        out.append(text.substr(i, length));
        i += length;
      } else {
        out.append("\\x").push_back(kHexDigitsLower[byte >> 4]);
        out.push_back(kHexDigitsLower[byte & 0xF]);
        ++i;
      }
      continue;
    }
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out.append("\\x").push_back(kHexDigitsLower[byte >> 4]);
          out.push_back(kHexDigitsLower[byte & 0xF]);
        } else {
          out.push_back(static_cast<char>(byte));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

}  // namespace ambrel::mysql
