#include "base/Text.h"

#include <gtest/gtest.h>

namespace ambrel {
namespace {

TEST(TextTest, EqualsInConstantTime) {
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

}  // namespace
}  // namespace ambrel
