// Conversions of row values into integers, 32-bit floats and text, time values as text and the
// quoting of values in messages; no server needed.
#include "mysql/Cell.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace ambrel::mysql {
namespace {

using Kind = Cell::Kind;

// A cell with nothing set stands for NULL, which each of the three conversions refuses.
Cell null() {
  return Cell{};
}
Cell signedCell(std::int64_t value) {
  return Cell{.Type = Kind::Signed, .Signed = value};
}
Cell unsignedCell(std::uint64_t value) {
  return Cell{.Type = Kind::Unsigned, .Unsigned = value};
}
Cell floatCell(float value) {
  return Cell{.Type = Kind::Float, .Float = value};
}
Cell doubleCell(double value) {
  return Cell{.Type = Kind::Double, .Double = value};
}
Cell textCell(std::string value) {
  return Cell{.Type = Kind::Text, .Text = std::move(value)};
}

// Selects the conversion, so that one table can hold the cases of all three.
enum class As { Int64, Float32, Text };

// The conversion as the value in text, or "error: " and the reason after the column's part.
std::string converted(const Cell& cell, As as) {
  // Starts as an empty success; each branch below replaces it with a value or an error.
  Result<std::string> text = std::string();
  switch (as) {
    case As::Int64: {
      auto value = cellInt64(cell, 3, "co2");
      // The two results hold different value types, so the error has to be carried over by hand.
      text = value ? Result<std::string>(std::to_string(*value)) : std::unexpected(value.error());
      break;
    }
    case As::Float32: {
      auto value = cellFloat32(cell, 3, "co2");
      if (value) {
        char shown[64];
        // Without a precision, to_chars writes the shortest text that reads back as the same
        // float. The double 0.1 thus shows as "0.1" after its conversion, without the digits of
        // the rounding.
        auto [end, ec] = std::to_chars(shown, shown + sizeof shown, *value);
        text = std::string(shown, end);
      } else {
        text = std::unexpected(value.error());
      }
      break;
    }
    case As::Text:
      text = cellText(cell, 3, "co2");
      break;
  }
  if (text)
    return *text;
  // The index and name must match those passed to the conversions above. Cutting this part off
  // keeps the table to the reasons alone.
  const std::string prefix = "sql: Scan error on column index 3, name \"co2\": ";
  const std::string& message = text.error().Message;
  // A message without the expected beginning is marked and kept whole, so it matches no row and
  // the failure shows what came instead.
  return "error: " + (message.starts_with(prefix) ? message.substr(prefix.size())
                                                  : "(unexpected form) " + message);
}

// The integer cases stand on both sides of the limits: 2^63 is refused as an unsigned and as a
// double value, while -2^63 fits. A fraction or infinity counts as not an integer, not as out of
// range. For floats, a value too large is an error, but one too small, such as 1e-50, becomes 0.
TEST(CellTest, ConversionsFollowOneSetOfRules) {
  const double inf = std::numeric_limits<double>::infinity();
  static const std::string kNotInt = " to a 64-bit signed integer: not an integer";
  static const std::string kIntRange = " to a 64-bit signed integer: value out of range";
  static const std::string kFloatRange = " to a 32-bit float: value out of range";
  const struct {
    const char* Label;
    // The lowest integer is written as -9223372036854775807 - 1 because 9223372036854775808 alone
    // does not fit the signed type. The text holding a zero byte is built with its length, since
    // it would otherwise end at that byte.
    Cell Value;
    As Into;
    // Holds the converted value as text, or the reason with the source value quoted as the message
    // shows it.
    std::string Expected;
  } kCases[] = {
      {"signed", signedCell(-9223372036854775807 - 1), As::Int64, "-9223372036854775808"},
      {"unsigned in range", unsignedCell(9223372036854775807u), As::Int64, "9223372036854775807"},
      {"unsigned beyond", unsignedCell(9223372036854775808u), As::Int64,
       "error: converting \"9223372036854775808\"" + kIntRange},
      {"float without fraction", floatCell(400), As::Int64, "400"},
      {"double with fraction", doubleCell(2.5), As::Int64, "error: converting \"2.5\"" + kNotInt},
      {"double 2^63", doubleCell(0x1p63), As::Int64,
       "error: converting \"9223372036854775808\"" + kIntRange},
      {"double -2^63", doubleCell(-0x1p63), As::Int64, "-9223372036854775808"},
      {"double infinite", doubleCell(inf), As::Int64, "error: converting \"inf\"" + kNotInt},
      {"text with plus", textCell("+17"), As::Int64, "17"},
      {"text plus minus", textCell("+-17"), As::Int64, "error: converting \"+-17\"" + kNotInt},
      {"text with blank", textCell(" 7"), As::Int64, "error: converting \" 7\"" + kNotInt},
      {"text beyond", textCell("-9223372036854775809"), As::Int64,
       "error: converting \"-9223372036854775809\"" + kIntRange},
      {"empty text", textCell(""), As::Int64, "error: converting \"\"" + kNotInt},
      {"null", null(), As::Int64,
       "error: converting NULL to a 64-bit signed integer is unsupported"},

      {"double to nearest float", doubleCell(0.1), As::Float32, "0.1"},
      {"largest float", doubleCell(3.4028235e38), As::Float32, "3.4028235e+38"},
      // Halfway between the largest float and 2^128 rounds to infinity.
      {"just below overflow", doubleCell(0x1.fffffefffffffp+127), As::Float32, "3.4028235e+38"},
      {"overflow", doubleCell(0x1.ffffffp+127), As::Float32,
       "error: converting \"3.4028235677973366e+38\"" + kFloatRange},
      {"tiny double", doubleCell(1e-50), As::Float32, "0"},
      {"negative beyond", doubleCell(-1e39), As::Float32,
       "error: converting \"-1e+39\"" + kFloatRange},
      {"nan", doubleCell(std::nan("")), As::Float32,
       "error: converting \"nan\" to a 32-bit float: not a number"},
      {"unsigned", unsignedCell(18446744073709551615u), As::Float32, "1.8446744e+19"},
      {"text decimal", textCell("-.5e1"), As::Float32, "-5"},
      {"text exponent only", textCell("1e"), As::Float32,
       "error: converting \"1e\" to a 32-bit float: not a number"},
      {"text inf", textCell("inf"), As::Float32,
       "error: converting \"inf\" to a 32-bit float: not a number"},
      {"text beyond", textCell("1e39"), As::Float32, "error: converting \"1e39\"" + kFloatRange},
      {"text with bytes to escape", textCell("a\"\n\xFF"), As::Float32,
       "error: converting \"a\\\"\\n\\xff\" to a 32-bit float: not a number"},
      {"null", null(), As::Float32, "error: converting NULL to a 32-bit float is unsupported"},

      {"text as it is", textCell(std::string("a\0b", 3)), As::Text, std::string("a\0b", 3)},
      {"float shortest", floatCell(0.1f), As::Text, "0.1"},
      {"double shortest", doubleCell(21.5), As::Text, "21.5"},
      {"unsigned", unsignedCell(18446744073709551615u), As::Text, "18446744073709551615"},
      {"null", null(), As::Text, "error: converting NULL to text is unsupported"},
  };
  // The label is needed in the output because different rows can expect the same text.
  for (const auto& c : kCases)
    EXPECT_EQ(converted(c.Value, c.Into), c.Expected) << c.Label;
}

// The numbers after the sign flag run from the year down to microseconds. A fraction is left out
// when it is zero and otherwise has six digits, so 1 microsecond reads ".000001". A time of day
// has no day part in its text: 1 day and 2 hours, negative, become "-26:00:00". The all-zero date
// is written as it is, not refused.
TEST(CellTest, TimeValuesAsText) {
  using TimeKind = TimeValue::Kind;
  static const struct {
    TimeValue Value;
    const char* Expected;
  } kCases[] = {
      {{TimeKind::DateTime, false, 2021, 3, 1, 12, 0, 0, 0}, "2021-03-01 12:00:00"},
      {{TimeKind::DateTime, false, 2021, 3, 1, 12, 0, 0, 500000}, "2021-03-01 12:00:00.500000"},
      {{TimeKind::DateTime, false, 2021, 3, 1, 12, 0, 0, 1}, "2021-03-01 12:00:00.000001"},
      {{TimeKind::DateTime, false, 0, 0, 0, 0, 0, 0, 0}, "0000-00-00 00:00:00"},
      {{TimeKind::Date, false, 2021, 3, 1, 0, 0, 0, 0}, "2021-03-01"},
      {{TimeKind::Time, false, 0, 0, 0, 7, 5, 9, 0}, "07:05:09"},
      {{TimeKind::Time, true, 0, 0, 1, 2, 0, 0, 250}, "-26:00:00.000250"},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(timeText(c.Value), c.Expected) << c.Expected;
}

// Quoting works on bytes and must cope with text that is not valid UTF-8. Valid sequences pass
// unchanged, while bytes that form none are written one by one as \x and two hex digits. In
// "\xFF\xC3" the second byte begins a sequence that never ends, so it is escaped too.
TEST(CellTest, QuotedTextEscapesWhatCannotBeShownAsItIs) {
  static const struct {
    // A std::string and not a plain pointer, because one case contains a zero byte.
    std::string Text;
    const char* Expected;
  } kCases[] = {
      {"plain", "\"plain\""},
      {"\"\\", "\"\\\"\\\\\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string("\0\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xFF\xC3", "\"\\xff\\xc3\""},
      // A surrogate's bytes are not UTF-8; the sequence beside them is.
      {"\xC3\xA9\xED\xA0\x80", "\"\xC3\xA9\\xed\\xa0\\x80\""},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(quoteText(c.Text), c.Expected) << c.Expected;
  // The column's name goes through the same quoting, so a quote mark inside it cannot be taken for
  // the end of the name.
  EXPECT_EQ(scanError(0, "ti\"me", "why").Message,
            "sql: Scan error on column index 0, name \"ti\\\"me\": why");
}

}  // namespace
}  // namespace ambrel::mysql
