/*
 * Checks decodeObjectFields, which reads a JSON object and stores the members that match a list of
 * named fields into Value objects. The tests go through its parts in turn: strings, numbers and
 * overflow reports, the kind of the top-level value, matching of keys to fields, nested
 * containers, depth and syntax errors. Results are read from the variant in Value::Data. A number
 * too large for a double does not fail the decoding; it is reported in ObjectDecoding beside the
 * fields.
 */
#include "json/Decoder.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ambrel::json {
namespace {

// Decodes `input` into one field named V.
Value decodeV(std::string_view input, ObjectDecoding* decodingOut = nullptr) {
  // The field list below holds a pointer to v, so v has to outlive the decode call.
  Value v;
  const Field fields[] = {{"V", &v}};
  auto decoding = decodeObjectFields(input, fields);
  // The streamed text is evaluated only when the check fails, so error() is not called on a
  // success.
  EXPECT_TRUE(decoding) << input << ": " << decoding.error().Message;
  // After a failure the caller's decoding stays as it was, and the caller goes on with whatever v
  // holds.
  if (decoding && decodingOut)
    *decodingOut = *decoding;
  return v;
}

TEST(JsonDecoderTest, StringsResolveEscapesAndReplaceWhatIsNotUtf8) {
  using namespace std::string_view_literals;
  static const struct {
    std::string_view Json;
    std::string_view Text;
  } kCases[] = {
      {R"("plain")", "plain"},
      {R"("")", ""},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\u0000")", "\0"sv},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\uD83D\uDE00!")", "\xf0\x9f\x98\x80!"},
      {R"("\udbff\udfff")", "\xf4\x8f\xbf\xbf"},
      // Lone surrogates become U+FFFD; what follows is read on its own.
      {R"("\ud83dx")", "\xef\xbf\xbdx"},
      {R"("\ud83d")", "\xef\xbf\xbd"},
      {R"("\ude00\ud83d")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\ud83d\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\ud83d\n")", "\xef\xbf\xbd\n"},
      {R"("\ud83d\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {R"("\ude00\ude00")", "\xef\xbf\xbd\xef\xbf\xbd"},
      // Raw bytes: valid UTF-8 is kept, each other byte becomes U+FFFD.
      {"\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f\"", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f"},
      {"\"\xff\"", "\xef\xbf\xbd"},
      {"\"a\x80z\"", "a\xef\xbf\xbdz"},
      {"\"\xc3\"", "\xef\xbf\xbd"},
      {"\"\xe2\x82z\"", "\xef\xbf\xbd\xef\xbf\xbdz"},
      {"\"\xc0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xf4\x90\x80\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xf0\x9f\x98\\n\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\n"},
  };
  for (const auto& c : kCases) {
    std::string input = "{\"V\":" + std::string(c.Json) + "}";
    Value v = decodeV(input);
    const auto* text = std::get_if<std::string>(&v.Data);
    // Stops the test here, because the next line dereferences the pointer.
    ASSERT_NE(text, nullptr) << input;
    EXPECT_EQ(*text, c.Text) << input;
  }
}

// The upper limit lies between two rows: 1.7976931348623158e308 still rounds to the largest
// double, while 1.7976931348623159e308 is an overflow. At the lower end nothing is reported, and
// the value becomes zero with its sign kept.
TEST(JsonDecoderTest, NumbersBecomeTheNearestDoubleOrAreReportedBeyondRange) {
  struct Case {
    std::string_view Json;
    double Value;  // when Overflow is false
    bool Overflow = false;
  };
  static const Case kCases[] = {
      {"0", 0.0},
      {"-0", -0.0},
      {"1.5", 1.5},
      {"1e2", 100.0},
      {"1E+2", 100.0},
      {"-12.5e-1", -1.25},
      {"0.1", 0.1},
      {"0.1000000000000000055511151231257827021181583404541015625", 0.1},
      {"9007199254740993", 9007199254740992.0},  // halfway: ties to even
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"2.2250738585072011e-308", 2.2250738585072009e-308},
      {"5e-324", 4.9406564584124654e-324},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"1.7976931348623158e308", 1.7976931348623157e308},
      {"0.00001e313", 1e308},
      {"100000000e300", 1e308},
      {"0e99999999999999999999", 0.0},
      // Too small for a double: zero, keeping the sign.
      {"2e-324", 0.0},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"1000e-400", 0.0},
      {"1e-99999999999999999999", 0.0},
      // Too large.
      {"1e400", 0, true},
      {"-1e400", 0, true},
      {"1.7976931348623159e308", 0, true},
      {"1000000000e300", 0, true},
      {"0.0001e400", 0, true},
      {"1e99999999999999999999", 0, true},
  };
  // Copied to a vector so that the two long numbers built at run time can join. Case holds only
  // views, so those strings must live as long as this vector.
  std::vector<Case> cases(std::begin(kCases), std::end(kCases));
  // Where the first significant digit stands decides between too large and too small.
  const std::string tinyMantissa = "0." + std::string(500, '0') + "1e100";  // 1e-401
  // The exponent is negative and the value still overflows: 1 with 500 zeros is 1e500, and 1e500 *
  // 1e-100 = 1e400. Judging by the exponent alone would get both long cases wrong.
  const std::string longInteger = "1" + std::string(500, '0') + "e-100";    // 1e400
  cases.push_back({tinyMantissa, 0.0});
  cases.push_back({longInteger, 0, true});
  for (const auto& c : cases) {
    std::string input = "{\"V\":" + std::string(c.Json) + "}";
    ObjectDecoding decoding;
    Value v = decodeV(input, &decoding);
    if (c.Overflow) {
      // The number is reported as it was spelled in the input, so it is compared as text.
      EXPECT_EQ(decoding.OverflowNumber, c.Json) << input;
      EXPECT_EQ(decoding.OverflowField, "V") << input;
      // The value left in the field after an overflow is not checked.
      continue;
    }
    EXPECT_EQ(decoding.OverflowNumber, "") << input;
    const double* number = std::get_if<double>(&v.Data);
    ASSERT_NE(number, nullptr) << input;
    // Compares bits, because -0.0 == 0.0 holds and would hide a lost sign.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*number), std::bit_cast<std::uint64_t>(c.Value))
        << input << " gave " << *number;
  }
}

// The first overflow in input order wins, at whatever depth it sits, and it is listed under the
// selected top-level field that contains it. In the second row that is "B", although "A" comes
// first in the field list. Numbers under keys that match no field are ignored, and a later
// duplicate with a good value does not clear the report, as the last row shows.
TEST(JsonDecoderTest, FirstOverflowInASelectedFieldIsReportedWithItsField) {
  static const struct {
    std::string_view Json;
    std::string_view Number;
    std::string_view Field;
  } kCases[] = {
      {R"({"A":[1,1e400,-1e500],"B":2e400})", "1e400", "A"},
      {R"({"B":{"x":[{"y":-1E+999}]},"A":1e400})", "-1E+999", "B"},
      {R"({"Skipped":1e400,"B":1})", "", ""},
      {R"({"Skipped":[{"x":1e400}],"A":2e400})", "2e400", "A"},
      {R"({"A":1e400,"A":1})", "1e400", "A"},
  };
  for (const auto& c : kCases) {
    Value a, b;
    const Field fields[] = {{"A", &a}, {"B", &b}};
    auto decoding = decodeObjectFields(c.Json, fields);
    // An overflow still counts as a successful decode, so callers have to look at OverflowNumber
    // themselves.
    ASSERT_TRUE(decoding) << c.Json << ": " << decoding.error().Message;
    EXPECT_EQ(decoding->OverflowNumber, c.Number) << c.Json;
    EXPECT_EQ(decoding->OverflowField, c.Field) << c.Json;
  }
}

TEST(JsonDecoderTest, TopLevelKind) {
  static const struct {
    std::string_view Json;
    Kind Want;
  } kCases[] = {
      {" {} ", Kind::Object},  {"null", Kind::Null}, {"[1]", Kind::Array},  {"-1", Kind::Number},
      {"\"{\"", Kind::String}, {"true", Kind::Bool}, {"false", Kind::Bool},
  };
  for (const auto& c : kCases) {
    Value v;
    const Field fields[] = {{"V", &v}};
    auto decoding = decodeObjectFields(c.Json, fields);
    // A top-level value that is not an object is no error; TopLevel is the only sign of it.
    ASSERT_TRUE(decoding) << c.Json;
    EXPECT_EQ(decoding->TopLevel, c.Want) << c.Json;
  }
}

// Two characters outside ASCII fold as well: U+017F equals s and U+212A equals k. Both take
// several bytes, so a matching key can be longer than the name: "Time\xc5\xbftamp" has 10 bytes
// against 9 in "Timestamp". Comparing lengths first would reject it.
TEST(JsonDecoderTest, KeyMatchesFieldNameByAsciiCaseFolding) {
  static const struct {
    std::string_view Key;
    std::string_view Name;
    bool Want;
  } kCases[] = {
      {"Timestamp", "Timestamp", true},
      {"timestamp", "Timestamp", true},
      {"TIMESTAMP", "Timestamp", true},
      {"tImEsTaMp", "Timestamp", true},
      {"Time\xc5\xbftamp", "Timestamp", true},  // U+017F long s
      {"TIME\xc5\xbfTAMP", "Timestamp", true},
      {"\xe2\x84\xaa"
       "ey",
       "Key", true},  // U+212A Kelvin sign
      {"CO2", "Co2", true},
      {"co2", "Co2", true},
      {"time", "Timestamp", false},
      {"Timestam", "Timestamp", false},
      {"Timestamps", "Timestamp", false},
      {"Time stamp", "Timestamp", false},
      {"T\xc4\xb0mestamp", "Timestamp", false},  // U+0130 is not an ASCII i
      {"Time\xc5", "Times", false},
      {"\xc5\xbf", "t", false},
      {"co_2", "Co2", false},
      {"temperature", "Temp", false},
      {"", "Co2", false},
      {"Co2", "", false},
      {"", "", true},
      // Only letters fold: @ and ` differ by the case bit but are not letters.
      {"a@", "a`", false},
      {"[", "{", false},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(keyMatchesFieldName(c.Key, c.Name), c.Want) << c.Key << " vs " << c.Name;
}

TEST(JsonDecoderTest, ExactKeyWinsOverAFoldedMatch) {
  static const struct {
    std::string_view Json;
    std::string_view Lower;
    std::string_view Upper;
  } kCases[] = {
      {R"({"Name":"u"})", "", "u"},
      {R"({"name":"l"})", "l", ""},
      {R"({"NAME":"f"})", "f", ""},  // the first field that folds equal
  };
  for (const auto& c : kCases) {
    Value lower, upper;
    // The order matters for "NAME", which equals neither name exactly and so goes to the first
    // field that folds equal. Swapping the two entries would move it to the other one.
    const Field fields[] = {{"name", &lower}, {"Name", &upper}};
    ASSERT_TRUE(decodeObjectFields(c.Json, fields)) << c.Json;
    // A field that holds no string reads as empty, so an empty column in the table means the key
    // did not go there.
    auto text = [](const Value& v) {
      const auto* s = std::get_if<std::string>(&v.Data);
      return s ? *s : std::string();
    };
    EXPECT_EQ(text(lower), c.Lower) << c.Json;
    EXPECT_EQ(text(upper), c.Upper) << c.Json;
  }
}

TEST(JsonDecoderTest, NestedObjectsKeepFirstPositionAndLastValueOfADuplicateKey) {
  for (int keys : {3, 40}) {  // small maps and maps large enough to be indexed
    std::string input = "{\"V\":{";
    // The trailing comma is fine here because the duplicates appended below follow it.
    for (int i = 0; i < keys; ++i)
      input += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // k1 now occurs three times, with 1, null and -1, and k0 twice. Only the last value of each
    // may remain.
    input += "\"k1\":null,\"k0\":\"again\",\"k1\":-1}}";
    Value v = decodeV(input);
    const auto* map = std::get_if<ValueMap>(&v.Data);
    ASSERT_NE(map, nullptr) << input;
    // The three extra members replace values and add no entries.
    ASSERT_EQ(map->size(), static_cast<std::size_t>(keys)) << input;
    // k0 stays in front although its new value arrived after the other keys.
    EXPECT_EQ((*map)[0].first, "k0");
    EXPECT_EQ(std::get<std::string>((*map)[0].second.Data), "again");
    EXPECT_EQ((*map)[1].first, "k1");
    EXPECT_EQ(std::get<double>((*map)[1].second.Data), -1);
    EXPECT_EQ((*map)[2].first, "k2");
    EXPECT_EQ(std::get<double>((*map)[2].second.Data), 2);
    EXPECT_EQ(map->back().first, "k" + std::to_string(keys - 1));
  }
}

TEST(JsonDecoderTest, MixedValuesWithBlanksEverywhere) {
  Value v = decodeV(
      " { \"V\" : [ 1 , { \"a\" : \"b\" , \"c\" : [ ] , \"d\" : { } } , true ,"
      " false , null , \"}]\\\"\" ] } ");
  // std::get throws if the variant holds another type, so a wrong kind also fails the test.
  const auto& list = std::get<ValueList>(v.Data);
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(std::get<double>(list[0].Data), 1);
  const auto& map = std::get<ValueMap>(list[1].Data);
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map[0].first, "a");
  EXPECT_EQ(std::get<std::string>(map[0].second.Data), "b");
  // An empty list and an empty map stay different types after decoding.
  EXPECT_TRUE(std::get<ValueList>(map[1].second.Data).empty());
  EXPECT_TRUE(std::get<ValueMap>(map[2].second.Data).empty());
  EXPECT_EQ(std::get<bool>(list[2].Data), true);
  EXPECT_EQ(std::get<bool>(list[3].Data), false);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(list[4].Data));
  // The brackets and the escaped quote inside this string must not close the list or the string
  // early.
  EXPECT_EQ(std::get<std::string>(list[5].Data), "}]\"");
}

TEST(JsonDecoderTest, DecodesTheDeepestNestingAllowed) {
  // The object adds one level, so the input is 10000 levels deep.
  const std::size_t lists = 9999;  // with the outer object, the deepest allowed
  std::string input = "{\"V\":" + std::string(lists, '[') + "1" + std::string(lists, ']') + "}";
  Value v = decodeV(input);
  // Walks down by pointer, which avoids recursion and copies of the nested lists. The pointer
  // leads into v, so v must stay unchanged meanwhile.
  const Value* at = &v;
  std::size_t depth = 0;
  // Ends at the innermost number, where get_if returns null.
  while (const auto* list = std::get_if<ValueList>(&at->Data)) {
    ASSERT_EQ(list->size(), 1u);
    at = &list->front();
    ++depth;
  }
  EXPECT_EQ(depth, lists);
  EXPECT_EQ(std::get<double>(at->Data), 1);
}

TEST(JsonDecoderTest, SyntaxErrorsComeFromTheScannerBeforeAnyFieldIsSet) {
  // A marker value. The member "V":1 is valid and comes before the error, so decoding while
  // scanning would have replaced it with 1.
  Value v{std::string("kept")};
  const Field fields[] = {{"V", &v}};
  auto decoding = decodeObjectFields(R"({"V":1,"W":})", fields);
  ASSERT_FALSE(decoding);
  EXPECT_EQ(decoding.error().Message, "invalid character '}' looking for beginning of value");
  EXPECT_EQ(std::get<std::string>(v.Data), "kept");
}

}  // namespace
}  // namespace ambrel::json
