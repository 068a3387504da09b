// Reading values of both protocols into integers, 32-bit floats and text, against a real
// MariaDB.
#include "mysql/Rows.h"

#include <charconv>

#include <gtest/gtest.h>

#include "support/TestDb.h"

namespace ambrel::mysql {
namespace {

using ambrel::testing::TestDb;

// Selects which scan function scanFirst calls on column 0, so that one table of cases can hold
// targets of different types.
enum class As { Int64, Float32, Text };

// std::to_chars without a precision writes the shortest digits that read back as the same float,
// so the float nearest to 0.1 shows as "0.1" and not with its trailing binary noise. It adds no
// terminator, hence the string is built from the range up to `end`.
std::string shown(float value) {
  char text[64];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  return std::string(text, end);
}

// The scan of column 0 of the first row, as the value or "error: " and the reason.
std::string scanFirst(Result<Rows> rows, As as) {
  if (!rows)
    return "query failed: " + rows.error().Message;
  // The outer result tells of a failure and the inner bool of the end of the rows. Both give "no
  // row" here, which matches no expected text in the table.
  auto more = next(*rows);
  if (!more || !*more)
    return "no row";
  // Begins as a success only because a Result needs a value; the case chosen below overwrites it
  // with the converted value or the scan's error.
  Result<std::string> text = std::string();
  switch (as) {
    case As::Int64: {
      auto value = scanInt64(*rows, 0);
      text = value ? Result<std::string>(std::to_string(*value)) : std::unexpected(value.error());
      break;
    }
    case As::Float32: {
      auto value = scanFloat32(*rows, 0);
      text = value ? Result<std::string>(shown(*value)) : std::unexpected(value.error());
      break;
    }
    case As::Text:
      text = scanText(*rows, 0);
      break;
  }
  if (text)
    return *text;
  // The name "v" is the alias that the test gives its expression. Stripping this fixed part keeps
  // the table down to the reason, while a message without it is marked and so fails the comparison
  // instead of passing unnoticed.
  const std::string prefix = "sql: Scan error on column index 0, name \"v\": ";
  const std::string& message = text.error().Message;
  return "error: " + (message.starts_with(prefix) ? message.substr(prefix.size())
                                                  : "(unexpected form) " + message);
}

// Runs each expression once as text and once as a prepared statement and compares both with the
// table. Integers must fit the signed 64-bit range, so 18446744073709551615 is refused as Int64
// yet accepted as Float32 with rounding. For floats, 1e39 lies above the largest finite value and
// is an error, whereas 1e-50 is too small to represent and becomes 0.
TEST(RowsTest, ValuesOfBothProtocolsConvertByTheSameRules) {
  static const struct {
    const char* Expression;
    As Into;
    std::string TextProtocol;
    // The protocols differ where the server formats a value on one and the client on the other. A
    // DATETIME(3) with half a second reads ".500" as text but ".500000" in binary, and a zero
    // fraction is ".000" as text but absent in binary.
    std::string BinaryProtocol;  // empty: as on the text protocol
  } kCases[] = {
      {"CAST(42 AS SIGNED)", As::Int64, "42", ""},
      {"CAST(-9223372036854775808 AS SIGNED)", As::Int64, "-9223372036854775808", ""},
      {"CAST(18446744073709551615 AS UNSIGNED)", As::Int64,
       "error: converting \"18446744073709551615\" to a 64-bit signed integer: value out of range",
       ""},
      {"'-17'", As::Int64, "-17", ""},
      {"'+17'", As::Int64, "17", ""},
      {"'9223372036854775808'", As::Int64,
       "error: converting \"9223372036854775808\" to a 64-bit signed integer: value out of range",
       ""},
      {"'1.5'", As::Int64, "error: converting \"1.5\" to a 64-bit signed integer: not an integer",
       ""},
      {"' 7'", As::Int64, "error: converting \" 7\" to a 64-bit signed integer: not an integer",
       ""},
      {"CAST(2.5 AS DOUBLE)", As::Int64,
       "error: converting \"2.5\" to a 64-bit signed integer: not an integer", ""},
      {"NULL", As::Int64, "error: converting NULL to a 64-bit signed integer is unsupported", ""},

      {"CAST(21.5 AS DOUBLE)", As::Float32, "21.5", ""},
      {"CAST(0.1 AS FLOAT)", As::Float32, "0.1", ""},
      {"CAST(400 AS SIGNED)", As::Float32, "400", ""},
      {"CAST(18446744073709551615 AS UNSIGNED)", As::Float32, "1.8446744e+19", ""},
      {"3.4028235e38", As::Float32, "3.4028235e+38", ""},
      {"1e39", As::Float32, "error: converting \"1e39\" to a 32-bit float: value out of range",
       "error: converting \"1e+39\" to a 32-bit float: value out of range"},
      {"-1e39", As::Float32, "error: converting \"-1e39\" to a 32-bit float: value out of range",
       "error: converting \"-1e+39\" to a 32-bit float: value out of range"},
      {"1e-50", As::Float32, "0", ""},
      {"CAST(12.25 AS DECIMAL(6,2))", As::Float32, "12.25", ""},
      {"'12.5'", As::Float32, "12.5", ""},
      {"'-.5e1'", As::Float32, "-5", ""},
      {"'1e39'", As::Float32, "error: converting \"1e39\" to a 32-bit float: value out of range",
       ""},
      {"'abc'", As::Float32, "error: converting \"abc\" to a 32-bit float: not a number", ""},
      {"'inf'", As::Float32, "error: converting \"inf\" to a 32-bit float: not a number", ""},
      {"''", As::Float32, "error: converting \"\" to a 32-bit float: not a number", ""},
      {"CONCAT('a\"', CHAR(10), X'FF')", As::Float32,
       "error: converting \"a\\\"\\n\\xff\" to a 32-bit float: not a number", ""},
      // Well-formed UTF-8 stays as it is; a surrogate's bytes are escaped one by one.
      {"X'C3A9EDA080'", As::Float32,
       "error: converting \"\xc3\xa9\\xed\\xa0\\x80\" to a 32-bit float: not a number", ""},
      {"NULL", As::Float32, "error: converting NULL to a 32-bit float is unsupported", ""},

      {"'as it is'", As::Text, "as it is", ""},
      {"REPEAT('long', 300)", As::Text,
       [] {
         // 300 times four characters make 1200 bytes, more than the 250 that a one-byte length in
         // the MySQL protocol can express.
         std::string text;
         for (int i = 0; i < 300; ++i)
           text += "long";
         return text;
       }(),
       ""},
      {"CAST(21.5 AS DOUBLE)", As::Text, "21.5", ""},
      {"CAST(-3 AS SIGNED)", As::Text, "-3", ""},
      {"CAST('2021-03-01 12:00:00' AS DATETIME)", As::Text, "2021-03-01 12:00:00", ""},
      {"CAST('2021-03-01 12:00:00.5' AS DATETIME(3))", As::Text, "2021-03-01 12:00:00.500",
       "2021-03-01 12:00:00.500000"},
      {"CAST('2021-03-01 12:00:00' AS DATETIME(3))", As::Text, "2021-03-01 12:00:00.000",
       "2021-03-01 12:00:00"},
      {"CAST('2021-03-01 12:00:00.000001' AS DATETIME(6))", As::Text, "2021-03-01 12:00:00.000001",
       ""},
      {"CAST('0000-00-00 00:00:00' AS DATETIME)", As::Text, "0000-00-00 00:00:00", ""},
      {"CAST('2021-03-01' AS DATE)", As::Text, "2021-03-01", ""},
      {"NULL", As::Text, "error: converting NULL to text is unsupported", ""},
  };
  // Declared before the pool, so the pool is destroyed first, while the database object still
  // exists.
  TestDb db;
  auto pool = createPool(Settings{db.Server.User, db.Server.Password, db.Server.Host,
                                  static_cast<std::uint16_t>(db.Server.Port), db.Name});
  ASSERT_TRUE(pool);
  for (const auto& c : kCases) {
    const std::string sql = std::string("SELECT ") + c.Expression + " AS v";
    // An empty binary column falls back to the text expectation, so no case can expect an empty
    // string on the binary protocol alone.
    const std::string& binary = c.BinaryProtocol.empty() ? c.TextProtocol : c.BinaryProtocol;
    // The rows move into scanFirst by value and are gone when this statement ends, before the
    // prepared query takes its turn on the same pool.
    EXPECT_EQ(scanFirst(queryText(**pool, sql, Replay::Always), c.Into), c.TextProtocol)
        << "text protocol: " << sql;
    EXPECT_EQ(scanFirst(queryPrepared(**pool, sql, {}, Replay::Always), c.Into), binary)
        << "binary protocol: " << sql;
  }
}

TEST(RowsTest, RowsArriveOneAtATimeAndEndWithFalse) {
  TestDb db{{"CREATE TABLE t (n INT)", "INSERT INTO t VALUES (1), (2), (3)"}};
  auto pool = createPool(Settings{db.Server.User, db.Server.Password, db.Server.Host,
                                  static_cast<std::uint16_t>(db.Server.Port), db.Name});
  ASSERT_TRUE(pool);
  for (bool prepared : {false, true}) {
    // Without ORDER BY the server may return the rows in another order, and the comparison below
    // depends on it.
    const char* sql = "SELECT n FROM t ORDER BY n";
    auto rows = prepared ? queryPrepared(**pool, sql, {}, Replay::Always)
                         : queryText(**pool, sql, Replay::Always);
    ASSERT_TRUE(rows) << rows.error().Message;
    std::vector<std::int64_t> seen;
    // A failing next ends the loop just like the last row, and a failing scan adds -1, a value not
    // in the table. Either one therefore shows up as a difference in `seen`.
    while (next(*rows).value_or(false))
      seen.push_back(scanInt64(*rows, 0).value_or(-1));
    EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3})) << "prepared " << prepared;
    // Asking again after the end must still give false. The fallback is true here, the opposite of
    // the loop's, so that an error is not mistaken for a proper end.
    EXPECT_EQ(next(*rows).value_or(true), false);
  }
}

}  // namespace
}  // namespace ambrel::mysql
