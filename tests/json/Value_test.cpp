#include "json/Value.h"

#include <gtest/gtest.h>

namespace ambrel::json {
namespace {

// A list holding a list ... `depth` levels down to `leaf`.
Value nestedLists(std::size_t depth, Value leaf) {
  Value value = std::move(leaf);
  for (std::size_t i = 0; i < depth; ++i) {
    Value outer = ValueList{};
    std::get<ValueList>(outer.Data).push_back(std::move(value));
    value = std::move(outer);
  }
  return value;
}

TEST(JsonValueTest, DestroysTreesFarDeeperThanTheCallStackAllows) {
  // Destroying this many levels by recursion overflows an 8 MB stack, even optimised.
  const std::size_t kDepth = 150'000;
  { Value deep = nestedLists(kDepth, Value(1.0)); }
  {
    Value deep = ValueMap{};
    Value* at = &deep;
    for (std::size_t i = 0; i < kDepth; ++i) {
      auto& map = std::get<ValueMap>(at->Data);
      map.emplace_back("k", Value(ValueMap{}));
      map.emplace_back("s", Value(std::string("x")));
      at = &map.front().second;
    }
  }
  SUCCEED();
}

TEST(JsonValueTest, CopiesAndMovesKeepTheTree) {
  Value original = nestedLists(3, Value(std::string("leaf")));
  Value copy = original;
  Value moved = std::move(original);
  for (const Value* v : {&copy, &moved}) {
    const Value* at = v;
    for (int i = 0; i < 3; ++i)
      at = &std::get<ValueList>(at->Data).front();
    EXPECT_EQ(std::get<std::string>(at->Data), "leaf");
  }
}

}  // namespace
}  // namespace ambrel::json
