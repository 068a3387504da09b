#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ambrel::json {

struct Value;

using ValueList = std::vector<Value>;
// Members in the order their keys first appeared; keys are unique.
using ValueMap = std::vector<std::pair<std::string, Value>>;

// What one JSON value of any kind holds, or nothing: absent (monostate, also JSON null), a
// text, a 64-bit float, a boolean, a list or a map.
struct Value {
  std::variant<std::monostate, std::string, double, bool, ValueList, ValueMap> Data;
};

}  // namespace ambrel::json
