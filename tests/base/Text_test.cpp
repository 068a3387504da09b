/*
 * Checks the small text helpers that other code builds on: comparing, shortening, parsing whole
 * numbers, and escaping. Most tests run a table of inputs and results through one function, with
 * the cases gathered around its limits. The functions are independent of each other, except that
 * appendEscaped puts the caller's keep and escape functions together with the short backslash
 * escapes.
 */
#include "base/Text.h"

#include <limits>

#include <gtest/gtest.h>

namespace ambrel {
namespace {

TEST(TextTest, EqualsInConstantTime) {
  // The views with an explicit length hold a zero byte in the middle. They differ only behind it,
  // so a comparison that stopped at the zero would wrongly call them equal.
  static const struct {
    std::string_view Secret;
    std::string_view Presented;
    bool Equal;
  } kCases[] = {
      {"s3cret", "s3cret", true},
      {"s3cret", "s3creT", false},
      {"s3cret", "s3cre", false},
      {"s3cret", "s3crets", false},
      {"s3cret", "", false},
      {"ab", "abab", false},  // the secret repeated is not the secret
      {"", "", true},
      {"", "x", false},
      {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(equalsInConstantTime(c.Secret, c.Presented), c.Equal) << c.Presented;
}

// The limit is 256 bytes of the value, with the ellipsis on top. After 253 letters the euro sign
// fills bytes 254 to 256 and is kept; after 254 or 255 it would cross the limit and is dropped
// whole. In a run of continuation bytes no character start is found, so the search back stops
// after three bytes and leaves 253.
TEST(TextTest, BoundedEchoCutsLongValuesAtACharacter) {
  const std::string ellipsis = "\u2026";
  const std::string euro = "\u20AC";  // three bytes
  static const struct {
    std::string Value;
    std::string Want;
  } kCases[] = {
      {"", ""},
      {"1e400", "1e400"},
      {std::string(256, '7'), std::string(256, '7')},
      {std::string(257, '7'), std::string(256, '7') + ellipsis},
      {std::string(1'000'000, '7'), std::string(256, '7') + ellipsis},
      // A character across byte 256 is left out whole; one that ends at it is kept.
      {std::string(255, 'a') + euro + "b", std::string(255, 'a') + ellipsis},
      {std::string(254, 'a') + euro + "b", std::string(254, 'a') + ellipsis},
      {std::string(253, 'a') + euro + "b", std::string(253, 'a') + euro + ellipsis},
      // Not UTF-8: at most three bytes fewer.
      {std::string(300, '\x80'), std::string(253, '\x80') + ellipsis},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(boundedEcho(c.Value), c.Want)
        << c.Value.substr(0, 20) << " (" << c.Value.size() << " bytes)";
}

// The whole text must be the number, with at most one sign. Leading zeros do not count towards
// overflow, so length is no measure of size. The least value has no positive counterpart in 64
// bits, so parsing the digits first and negating afterwards would fail on it.
TEST(TextTest, ParseInt64) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  static const struct {
    const char* Text;
    std::optional<std::int64_t> Value;
  } kCases[] = {
      {"0", 0},
      {"60", 60},
      {"-5", -5},
      {"+5", 5},
      {"007", 7},
      {"-0", 0},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"00000000000000000000009223372036854775807", kMax},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5.5", std::nullopt},
      {"1_000", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"abc", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // a non-ASCII digit
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(parseInt64(c.Text), c.Value) << '"' << c.Text << '"';
  }
}

// Unlike parseInt64 this takes no sign at all, not even "+".
TEST(TextTest, ParseWholeNumber) {
  static const struct {
    const char* Text;
    // Both bounds are inclusive. 18446744073709551616 is one more than 64 bits hold and would wrap
    // to 0, which lies within its bounds, so overflow must be noticed while the digits are read.
    std::uint64_t Least, Most;
    std::optional<std::uint64_t> Value;
  } kCases[] = {
      {"8001", 1, 65535, 8001},
      {"1", 1, 65535, 1},
      {"65535", 1, 65535, 65535},
      {"065535", 1, 65535, 65535},
      {"0", 1, 65535, std::nullopt},
      {"65536", 1, 65535, std::nullopt},
      {"18446744073709551615", 0, std::numeric_limits<std::uint64_t>::max(),
       std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", 0, std::numeric_limits<std::uint64_t>::max(), std::nullopt},
      {"+80", 1, 65535, std::nullopt},
      {"-1", 0, 65535, std::nullopt},
      {" 80", 1, 65535, std::nullopt},
      {"80 ", 1, 65535, std::nullopt},
      {"8o", 1, 65535, std::nullopt},
      {"", 0, 65535, std::nullopt},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(parseWholeNumber(c.Text, c.Least, c.Most), c.Value) << '"' << c.Text << '"';
}

TEST(TextTest, CaseHexAndDurations) {
  // Bytes outside ASCII pass unchanged, so UTF-8 text stays intact.
  EXPECT_EQ(asciiLowered("Content-TYPE: \xC3\x84 A-Z"), "content-type: \xC3\x84 a-z");
  EXPECT_TRUE(equalsIgnoreCase("Keep-Alive", "keep-ALIVE"));
  EXPECT_FALSE(equalsIgnoreCase("keep-alive", "keep-alivE2"));
  EXPECT_FALSE(equalsIgnoreCase("\xC3\x84", "\xC3\xA4"));  // no case outside ASCII
  // Byte B0 without its top bit is the digit 0, and it is negative where char is signed. It must
  // give -1 instead of being masked or used as an index.
  for (const auto& [c, value] : std::initializer_list<std::pair<char, int>>{
           {'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'g', -1}, {'G', -1}, {' ', -1}, {'\xB0', -1}})
    EXPECT_EQ(hexDigitValue(c), value) << c;
  EXPECT_EQ(kHexDigitsUpper[hexDigitValue('c')], 'C');
  EXPECT_EQ(durationText(std::chrono::milliseconds(5)), "5ms");
  // Seconds are used only when nothing is lost: 1500 ms stays in milliseconds. Zero is written as
  // "0ms" although it is a whole number of seconds.
  EXPECT_EQ(durationText(std::chrono::milliseconds(1500)), "1500ms");
  EXPECT_EQ(durationText(std::chrono::seconds(60)), "60s");
  EXPECT_EQ(durationText(std::chrono::milliseconds(0)), "0ms");
}

// An empty result means that the byte has no short escape here and the caller must treat it in its
// own way. That includes backspace and form feed, which JSON could shorten.
TEST(TextTest, BackslashEscape) {
  static const struct {
    char Byte;
    std::string_view Escape;
  } kCases[] = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"},
      {'\0', ""},    {'\b', ""},     {'\f', ""},    {'\'', ""},    {'/', ""},
      {'n', ""},     {'\x7f', ""},   {'\x80', ""},  {'\xff', ""},
  };
  // Printed as a number, since several of these bytes would not show in a failure message.
  for (const auto& c : kCases)
    EXPECT_EQ(backslashEscape(c.Byte), c.Escape) << static_cast<int>(c.Byte);
}

// At each position keep is asked first and returns how many bytes to copy unchanged. On 0 the
// short backslash escape is tried, and only a byte without one goes to escape, which appends its
// own text and returns how many bytes that stood for.
TEST(TextTest, AppendEscapedCopiesWhatIsKeptAndEscapesTheRest) {
  // Letters are kept; "#" keeps itself and the byte after it; "@" and the byte after it are
  // escaped together as "[@.]"; other bytes without a short escape become "%XX".
  auto keep = [](std::string_view text, std::size_t at) -> std::size_t {
    if (text[at] >= 'a' && text[at] <= 'z')
      return 1;
    if (text[at] == '#')
      return at + 1 < text.size() ? 2 : 1;
    return 0;
  };
  auto escape = [](std::string& out, std::string_view text, std::size_t at) -> std::size_t {
    // Unsigned, so that FF shifted right by four gives 15; a negative char would index outside the
    // digit table.
    const auto c = static_cast<unsigned char>(text[at]);
    if (c == '@' && at + 1 < text.size()) {
      // Takes the next byte along without a look at it, so a quote or line end after "@" appears
      // raw within the brackets.
      out.append("[@").append(1, text[at + 1]).append("]");
      return 2;
    }
    out.append("%").append(1, kHexDigitsUpper[c >> 4]).append(1, kHexDigitsUpper[c & 0xF]);
    return 1;
  };
  // In "@@@" the first two bytes become "[@@]", and the third, with nothing behind it, falls
  // through to "%40".
  static const struct {
    std::string_view Text;
    std::string_view Escaped;
  } kCases[] = {
      {"", ""},
      {"abc", "abc"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"\n\r\t", "\\n\\r\\t"},
      {"ab-cd", "ab%2Dcd"},
      {"-", "%2D"},
      {"ab.", "ab%2E"},
      {std::string_view("\0\xff", 2), "%00%FF"},
      // What `keep` lets through is not escaped, short escapes included.
      {"#\"a#\n", "#\"a#\n"},
      {"a#", "a#"},
      // `escape` may stand for more than one byte.
      {"a@\"b", "a[@\"]b"},
      {"@@@", "[@@]%40"},
      {"x@\n", "x[@\n]"},
  };
  for (const auto& c : kCases) {
    // Starts with a byte already in it, which shows that the function appends and does not clear
    // the output.
    std::string out = "<";
    appendEscaped(out, c.Text, keep, escape);
    // PrintToString makes the zero and FF bytes readable in a failure message.
    EXPECT_EQ(out, "<" + std::string(c.Escaped)) << ::testing::PrintToString(c.Text);
  }
}

}  // namespace
}  // namespace ambrel
