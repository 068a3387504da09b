/*
 * Feeds whole texts to checkJson and reads the returned Status, which is true for well-formed JSON
 * and otherwise carries the message to compare.
 */
#include "json/Scanner.h"

#include <string>

#include <gtest/gtest.h>

namespace ambrel::json {
namespace {

TEST(JsonScannerTest, AcceptsWellFormedTexts) {
  using namespace std::string_view_literals;
  static const std::string_view kCases[] = {
      "null",
      " \t\r\n true \t\r\n ",
      "false",
      "0",
      "-0",
      "-0.0e-0",
      "1E+2",
      "123.456e789",
      "\"\"",
      R"("\" \\ \/ \b \f \n \r \t \u00aB \uFFFF")",
      "\"\x7f \xff \xc3\xa9 \xed\xa0\x80\"",  // only control bytes are barred in strings
      "[]",
      "{}",
      "[[],{},[[]]]",
      R"({"a":[1,-2.5,3e3,true,false,null,"x",{"b":{}}],"a":"dup"})",
      " { \"a\" : [ 1 , 2 ] , \"b\" : { } } ",
  };
  for (std::string_view input : kCases) {
    Status s = checkJson(input);
    EXPECT_TRUE(s) << input << ": " << s.error().Message;
  }
}

TEST(JsonScannerTest, NestingIsCappedWithoutRecursion) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(checkJson(nested(kMaxJsonDepth)));
  // The text is balanced, so depth alone can be the reason to refuse it. The message names the
  // opening bracket, because the cap is applied when a level opens and not when it closes.
  Status s = checkJson(nested(kMaxJsonDepth + 1));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message, "invalid character '[' exceeded max depth");
}

}  // namespace
}  // namespace ambrel::json
