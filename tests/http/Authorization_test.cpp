/*
 * Runs bearerToken on a fresh Request per row, built from the row's authorization values, and
 * compares the optional it returns with the expected token.
 */
#include "http/Authorization.h"

#include <gtest/gtest.h>

namespace ambrel::http {
namespace {

// The scheme matches in any case and needs a blank after it. Blanks around the token are trimmed,
// inner ones stay: "Bearer a b" gives "a b".
TEST(AuthorizationTest, BearerToken) {
  static const struct {
    std::vector<std::string> Fields;  // Authorization values, in order
    std::optional<std::string_view> Token;
  } kCases[] = {
      {{}, std::nullopt},
      {{"Bearer abc"}, "abc"},
      {{"bearer abc"}, "abc"},
      {{"BEARER \t abc \t"}, "abc"},
      {{"Bearer a b"}, "a b"},
      {{"Bearer"}, std::nullopt},
      {{"Bearer "}, std::nullopt},
      {{"Bearerabc"}, std::nullopt},
      {{"Basic YTpi"}, std::nullopt},
      {{"Basic YTpi", "Bearer abc"}, std::nullopt},  // the first field counts
      {{"Bearer abc", "Bearer other"}, "abc"},
  };
  for (const auto& c : kCases) {
    Request request;
    for (const std::string& value : c.Fields)
      addHeader(request.Header, "authorization", value);
    EXPECT_EQ(bearerToken(request), c.Token) << (c.Fields.empty() ? "" : c.Fields[0]);
  }
}

}  // namespace
}  // namespace ambrel::http
