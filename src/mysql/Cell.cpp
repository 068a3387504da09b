/*
 * Turns the values of a result row into integers, floats and text, and words the errors for those
 * that cannot be converted. The public cell functions switch on the kind of the cell; where a
 * value may not fit, a helper returns a Conversion beside its output. Any result but Ok goes to
 * conversionError, which shows the value and gives the reason, and scanError puts the column in
 * front. The binary protocol's dates and times become text through timeText. The only object kept
 * between calls is the C locale, made on first use.
 */
#include "mysql/Cell.h"

#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/Text.h"
#include "base/Utf8.h"

namespace ambrel::mysql {
namespace {

// to_chars writes the fewest digits that read back as the same T, so a float must arrive as a
// float: 0.1f gives "0.1", but widened to double first it would give "0.10000000149011612".
template <typename T>
std::string shortest(T value) {
  char text[64];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  return ec == std::errc() ? std::string(text, end) : std::string();
}

// The value as text, for reading it as text and for showing it in a message.
std::string shownText(const Cell& cell) {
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
    // NULL comes out as empty text here, so callers that must tell the two apart have to test for
    // NULL first, as cellText does.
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
  // One digit on either side of the point is enough: "5." and ".5" pass, while "." and "e5" fail
  // here.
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

// strtof follows the locale of the process, where the decimal point may be a comma; with this one
// "1.5" reads the same whatever the program has set. It is created once, even with several threads
// calling, and is never freed.
locale_t cLocale() {
  static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

enum class Conversion { Ok, NotANumber, NotAnInteger, OutOfRange };

// The syntax is checked first because strtof would also take "inf", "nan", hexadecimal and leading
// blanks, and would stop without complaint at trailing text. Reading straight to float rounds
// once; going through double could round twice.
Conversion parseFloat32(std::string_view text, float& value) {
  if (!isDecimalNumber(text))
    return Conversion::NotANumber;
  // strtof_l needs a terminating zero, which a string_view does not promise.
  const std::string copy(text);
  value = ::strtof_l(copy.c_str(), nullptr, cLocale());
  // Too small a value becomes zero or subnormal; only overflow fails.
  if (std::isinf(value))
    return Conversion::OutOfRange;
  return Conversion::Ok;
}

// The qualified call reaches the shared parser; without the namespace the name would find this
// function. When that parser refuses, the text is examined again only to choose the message:
// "9223372036854775808" is out of range, while "1.5", "-" and an empty text are no integers.
Conversion parseInt64(std::string_view text, std::int64_t& value) {
  if (auto parsed = ambrel::parseInt64(text)) {
    value = *parsed;
    return Conversion::Ok;
  }
  // A sign and digits alone that do not fit; anything else is no integer at all.
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
    digits.remove_prefix(1);
  const bool integer = !digits.empty() && digits.find_first_not_of("0123456789") == digits.npos;
  return integer ? Conversion::OutOfRange : Conversion::NotAnInteger;
}

// 2^128 - 2^103, halfway between the largest float and 2^128: from here on a double rounds
// to infinity.
constexpr double kFloat32Overflow = 0x1.ffffffp+127;

Conversion doubleToFloat32(double input, float& value) {
  if (!std::isfinite(input))
    return std::isnan(input) ? Conversion::NotANumber : Conversion::OutOfRange;
  // The bound itself is refused as well, since a tie rounds to the even neighbour, here 2^128,
  // which no float holds. Doubles between the largest float and the bound still round down to that
  // float.
  if (std::fabs(input) >= kFloat32Overflow)
    return Conversion::OutOfRange;
  value = static_cast<float>(input);
  return Conversion::Ok;
}

Conversion doubleToInt64(double input, std::int64_t& value) {
  // An infinity equals its own truncation, hence the separate test for finite values. 3.0 passes
  // and 2.5 does not; 1e19 passes here but fails the range test, which must come before the cast
  // because casting a value that does not fit is undefined.
  if (!std::isfinite(input) || std::trunc(input) != input)
    return Conversion::NotAnInteger;
  // [-2^63, 2^63) is exactly representable at both ends.
  if (input < -0x1p63 || input >= 0x1p63)
    return Conversion::OutOfRange;
  value = static_cast<std::int64_t>(input);
  return Conversion::Ok;
}

// For the text abc in column 2 named id, the result reads: sql: Scan error on column index 2, name
// "id": converting "abc" to a 64-bit signed integer: not an integer.
Error conversionError(const Cell& cell, std::size_t index, std::string_view name,
                      std::string_view target, Conversion failure) {
  std::string reason = "converting " + quoteText(shownText(cell)) + " to " + std::string(target);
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
  return scanError(index, name, reason);
}

constexpr std::string_view kInt64Name = "a 64-bit signed integer";
constexpr std::string_view kFloat32Name = "a 32-bit float";

// Shown as they are: printable ASCII but the quote and the backslash, and well-formed UTF-8.
constexpr auto keepInQuote = [](std::string_view text, std::size_t at) -> std::size_t {
  const auto c = static_cast<unsigned char>(text[at]);
  // The result is a number of bytes, so the condition yields 1 for a character to keep and 0 for
  // one to escape.
  if (c < 0x80)
    return c >= 0x20 && c != 0x7F && c != '"' && c != '\\';
  return utf8SequenceLength(text, at);
};

// Control bytes, DEL and stray bytes as \xNN.
constexpr auto escapeInQuote = [](std::string& out, std::string_view text,
                                  std::size_t at) -> std::size_t {
  // The cast matters where char is signed: a byte such as 0xE9 would otherwise be negative and
  // index outside the digit table.
  const auto c = static_cast<unsigned char>(text[at]);
  // A quote becomes \x22 and a newline \x0a. The array has no terminating zero, so it is appended
  // by its size.
  const char escape[] = {'\\', 'x', kHexDigitsLower[c >> 4], kHexDigitsLower[c & 0xF]};
  out.append(escape, sizeof escape);
  return 1;
};

}  // namespace

std::string timeText(const TimeValue& value) {
  char text[64];
  int n = 0;
  switch (value.Type) {
    case TimeValue::Kind::Date:
      n = std::snprintf(text, sizeof text, "%04u-%02u-%02u", value.Year, value.Month, value.Day);
      return std::string(text, static_cast<std::size_t>(n));
    case TimeValue::Kind::Time:
      // Days are folded into the hours: 2 days and 5 hours print as 53.
      n = std::snprintf(text, sizeof text, "%s%02u:%02u:%02u", value.Negative ? "-" : "",
                        value.Day * 24 + value.Hour, value.Minute, value.Second);
      break;
    case TimeValue::Kind::DateTime:
      n = std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", value.Year, value.Month,
                        value.Day, value.Hour, value.Minute, value.Second);
      break;
  }
  std::string out(text, static_cast<std::size_t>(n));
  if (value.Microseconds != 0) {
    // Padded to six digits, because 500 microseconds are ".000500" and not ".500". The buffer can
    // be reused, as its contents are already copied to out.
    std::snprintf(text, sizeof text, ".%06lu", value.Microseconds);
    out += text;
  }
  return out;
}

Error scanError(std::size_t index, std::string_view name, std::string_view reason) {
  std::string text = "sql: Scan error on column index " + std::to_string(index) + ", name " +
                     quoteText(name) + ": ";
  text.append(reason);
  return makeError(std::move(text));
}

Result<std::int64_t> cellInt64(const Cell& cell, std::size_t index, std::string_view name) {
  std::int64_t value = 0;
  Conversion conversion = Conversion::Ok;
  switch (cell.Type) {
    case Cell::Kind::Null:
      return std::unexpected(
          scanError(index, name, "converting NULL to a 64-bit signed integer is unsupported"));
    case Cell::Kind::Signed:
      return cell.Signed;
    case Cell::Kind::Unsigned:
      // Column values from 2^63 up have no signed counterpart; the cast below still runs for them,
      // but its result is dropped when the error is returned.
      if (cell.Unsigned > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        conversion = Conversion::OutOfRange;
      value = static_cast<std::int64_t>(cell.Unsigned);
      break;
    case Cell::Kind::Float:
      conversion = doubleToInt64(cell.Float, value);
      // Widening a float to double is exact, so both floating kinds can share one check.
      break;
    case Cell::Kind::Double:
      conversion = doubleToInt64(cell.Double, value);
      break;
    case Cell::Kind::Text:
      conversion = parseInt64(cell.Text, value);
      break;
  }
  if (conversion != Conversion::Ok)
    return std::unexpected(conversionError(cell, index, name, kInt64Name, conversion));
  return value;
}

Result<float> cellFloat32(const Cell& cell, std::size_t index, std::string_view name) {
  float value = 0;
  Conversion conversion = Conversion::Ok;
  switch (cell.Type) {
    case Cell::Kind::Null:
      return std::unexpected(
          scanError(index, name, "converting NULL to a 32-bit float is unsupported"));
    case Cell::Kind::Signed:
      // No 64-bit integer exceeds the range of a float, so nothing can fail here, but large values
      // lose digits: 16777217 becomes 16777216.
      return static_cast<float>(cell.Signed);
    case Cell::Kind::Unsigned:
      return static_cast<float>(cell.Unsigned);
    case Cell::Kind::Float:
      return cell.Float;
    case Cell::Kind::Double:
      conversion = doubleToFloat32(cell.Double, value);
      break;
    case Cell::Kind::Text:
      conversion = parseFloat32(cell.Text, value);
      break;
  }
  if (conversion != Conversion::Ok)
    return std::unexpected(conversionError(cell, index, name, kFloat32Name, conversion));
  return value;
}

Result<std::string> cellText(const Cell& cell, std::size_t index, std::string_view name) {
  if (cell.Type == Cell::Kind::Null)
    return std::unexpected(scanError(index, name, "converting NULL to text is unsupported"));
  return shownText(cell);
}

// Column names and values both pass through here, so a control byte in either cannot break up the
// message.
std::string quoteText(std::string_view text) {
  std::string out = "\"";
  appendEscaped(out, text, keepInQuote, escapeInQuote);
  out.push_back('"');
  return out;
}

}  // namespace ambrel::mysql
