#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/Error.h"

// Values of a result row and their conversions, apart from any connection.
namespace ambrel::mysql {

// One value of a row as it came from the server. Date and time values are kept as text: the
// server's own text on the text protocol, timeText on the binary protocol.
struct Cell {
  enum class Kind { Null, Signed, Unsigned, Float, Double, Text };
  Kind Type = Kind::Null;
  std::int64_t Signed = 0;
  std::uint64_t Unsigned = 0;
  float Float = 0;
  double Double = 0;
  std::string Text;
};

// A date, time or date-time value of the binary protocol.
struct TimeValue {
  enum class Kind { Date, Time, DateTime };
  Kind Type = Kind::DateTime;
  bool Negative = false;  // times only
  unsigned Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
  unsigned long Microseconds = 0;
};

// YYYY-MM-DD, [-]HH:MM:SS (hours past 24 for long times) or YYYY-MM-DD HH:MM:SS; the times
// with ".ffffff" only for a non-zero fraction. The zero date is 0000-00-00 00:00:00.
[[nodiscard]] std::string timeText(const TimeValue& value);

// `cell`, the value of column `index` named `name`, as a 64-bit signed integer: integers in
// range, texts of decimal digits, floats without a fraction. Failures read "sql: Scan error on
// column index %d, name %q: REASON", the reason naming NULL, or the quoted value that is not an
// integer or out of range.
[[nodiscard]] Result<std::int64_t> cellInt64(const Cell& cell, std::size_t index,
                                             std::string_view name);
// As the nearest 32-bit float; a text is read as a decimal number. Fails as cellInt64 does,
// also for values beyond the 32-bit range.
[[nodiscard]] Result<float> cellFloat32(const Cell& cell, std::size_t index, std::string_view name);
// As text: bytes as they came, numbers in decimal (shortest form for floats); only NULL fails.
[[nodiscard]] Result<std::string> cellText(const Cell& cell, std::size_t index,
                                           std::string_view name);

// The failure "sql: Scan error on column index %d, name %q: REASON".
[[nodiscard]] Error scanError(std::size_t index, std::string_view name, std::string_view reason);

// A text between double quotes with backslash escapes (quotes, backslashes, control bytes
// and bytes that are not UTF-8).
[[nodiscard]] std::string quoteText(std::string_view text);

}  // namespace ambrel::mysql
