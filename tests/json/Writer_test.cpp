/*
 * Pins the exact text that the JSON append functions produce for floats, 64-bit integers and
 * strings. The functions add to the end of a string the caller owns, so several tests start from
 * text that is already there and check that it survives. The float writer can refuse a value and
 * reports that through its Status, while the other two are called without a result to look at.
 */
#include "json/Writer.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace ambrel::json {
namespace {

// The bracket put in first is cut off again at the end. A writer that cleared the string would
// lose its first digit here, so 21.3 would come back as 1.3 and fail the comparison.
std::string floatText(float value) {
  std::string out = "[";
  Status s = appendJsonFloat32(out, value);
  EXPECT_TRUE(s) << s.error().Message;
  return out.substr(1);
}

// The digits are the fewest that read back as the same float. Outside the plain range the exponent
// has a sign when positive and no padding zero, as in 1e+21 and 1e-7. Zero lies below the lower
// bound but is still written plainly, with its sign kept.
TEST(JsonWriterTest, FloatsUseShortestDigitsAndSwitchNotationAtBothBounds) {
  static const struct {
    float Value;
    std::string_view Text;
  } kCases[] = {
      {0.0f, "0"},
      {-0.0f, "-0"},
      {21.3f, "21.3"},
      {400.0f, "400"},
      {45.7f, "45.7"},
      {415.5f, "415.5"},
      {0.1f, "0.1"},
      {-12.25f, "-12.25"},
      {12345.678f, "12345.678"},
      {0.000123f, "0.000123"},
      {123456789.0f, "123456790"},  // the float is 123456792; nine digits name it
      {16777216.0f, "16777216"},
      // The lower bound is the float nearest 1e-6.
      {1e-6f, "0.000001"},
      {-1e-6f, "-0.000001"},
      {std::nextafter(1e-6f, 1.0f), "0.0000010000001"},
      {std::nextafter(1e-6f, 0.0f), "9.999999e-7"},
      {2.5e-6f, "0.0000025"},
      {9.9e-7f, "9.9e-7"},
      {1e-7f, "1e-7"},
      {-1e-7f, "-1e-7"},
      {1.5e-10f, "1.5e-10"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::numeric_limits<float>::min(), "1.1754944e-38"},
      // The upper bound is the float nearest 1e21, excluded.
      {1e20f, "100000000000000000000"},
      {std::nextafter(1e21f, 0.0f), "999999950000000000000"},
      {1e21f, "1e+21"},
      {-1e21f, "-1e+21"},
      {1.5e25f, "1.5e+25"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(floatText(c.Value), c.Text) << "value " << c.Value;
}

// NaN is reported without its sign, infinity with it.
TEST(JsonWriterTest, NonFiniteFloatsFailAndAppendNothing) {
  static const struct {
    float Value;
    std::string_view Message;
  } kCases[] = {
      {std::numeric_limits<float>::quiet_NaN(), "json: unsupported value: NaN"},
      {-std::numeric_limits<float>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<float>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<float>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : kCases) {
    std::string out = "x";
    Status s = appendJsonFloat32(out, c.Value);
    ASSERT_FALSE(s) << c.Message;
    EXPECT_EQ(s.error().Message, c.Message);
    EXPECT_EQ(out, "x");
  }
}

// The minimum has no positive counterpart in 64 bits, so a writer that negated first and then
// printed digits would overflow on it.
TEST(JsonWriterTest, Int64InDecimal) {
  static const struct {
    std::int64_t Value;
    std::string_view Text;
  } kCases[] = {
      {0, "0"},
      {7, "7"},
      {-42, "-42"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& c : kCases) {
    std::string out;
    appendJsonInt64(out, c.Value);
    EXPECT_EQ(out, c.Text);
  }
}

// Angle brackets and the ampersand are escaped too, while the slash and 0x7f pass. Bytes 0x08 and
// 0x0c take the long form, not the short \b and \f. The cut-off sequence e2 82 gives two
// replacements and the encoded surrogate ed a0 80 gives three.
TEST(JsonWriterTest, StringEscapes) {
  using namespace std::string_view_literals;
  static const struct {
    std::string_view Text;
    std::string_view Json;
  } kCases[] = {
      {"", R"("")"},
      {"2024-05-01 12:00:00", R"("2024-05-01 12:00:00")"},
      {"a<b&c", R"("a\u003cb\u0026c")"},
      {"<>&", R"("\u003c\u003e\u0026")"},
      {"say \"hi\" \\ /", R"("say \"hi\" \\ /")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {"\0\x01\x08\x0b\x0c\x1f"sv, R"("\u0000\u0001\u0008\u000b\u000c\u001f")"},
      {" ~\x7f", "\" ~\x7f\""},
      // Valid UTF-8 passes unchanged, except the two line separators.
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"a\xe2\x80\xa8z\xe2\x80\xa9", R"("a\u2028z\u2029")"},
      {"\xe2\x80\xa7\xe2\x80\xaa", "\"\xe2\x80\xa7\xe2\x80\xaa\""},
      // Each byte outside valid UTF-8 becomes one replacement escape.
      {"\xff", R"("\ufffd")"},
      {"a\x80z", R"("a\ufffdz")"},
      {"\xc3", R"("\ufffd")"},
      {"\xc3z", R"("\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\x80", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
      {"\xe2\x80\xa8\xe2\x80", R"("\u2028\ufffd\ufffd")"},
  };
  for (const auto& c : kCases) {
    std::string out = "x";
    appendJsonString(out, c.Text);
    EXPECT_EQ(out, "x" + std::string(c.Json)) << "text " << ::testing::PrintToString(c.Text);
  }
}

}  // namespace
}  // namespace ambrel::json
