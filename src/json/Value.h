#pragma once

#include <concepts>
#include <string>
#include <type_traits>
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
  using Variant = std::variant<std::monostate, std::string, double, bool, ValueList, ValueMap>;
  Variant Data;

  Value() = default;
  // From anything one of the alternatives takes: Value(std::string("x")), Value(21.5).
  template <typename T>
  requires(!std::same_as<std::remove_cvref_t<T>, Value> && std::constructible_from<Variant, T>)
      Value(T&& data)
      : Data(std::forward<T>(data)) {}
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  // Takes nested lists and maps apart level by level, so that destroying a deep tree needs no
  // deep call stack.
  ~Value();
};

}  // namespace ambrel::json
