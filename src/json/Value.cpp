/*
 * Destroys a tree of values with a loop: the helpers find the non-empty containers among a value's
 * children, and the destructor works through them from a vector on the heap.
 */
#include "json/Value.h"

namespace ambrel::json {
namespace {

bool isNonEmptyContainer(const Value& value) {
  if (const auto* list = std::get_if<ValueList>(&value.Data))
    return !list->empty();
  if (const auto* map = std::get_if<ValueMap>(&value.Data))
    return !map->empty();
  return false;
}

bool hasNestedContainer(const Value& value) {
  if (const auto* list = std::get_if<ValueList>(&value.Data)) {
    for (const Value& element : *list)
      if (isNonEmptyContainer(element))
        return true;
  } else if (const auto* map = std::get_if<ValueMap>(&value.Data)) {
    for (const auto& member : *map)
      if (isNonEmptyContainer(member.second))
        return true;
  }
  return false;
}

// Moves the non-empty containers among the children of `value` to `pending` and drops the rest,
// which destroy without going deeper.
void detachChildren(Value& value, std::vector<Value>& pending) {
  if (auto* list = std::get_if<ValueList>(&value.Data)) {
    for (Value& element : *list)
      if (isNonEmptyContainer(element))
        pending.push_back(std::move(element));
    // The elements moved out are left as empty containers, so destroying them here returns early
    // in ~Value.
    list->clear();
  } else if (auto* map = std::get_if<ValueMap>(&value.Data)) {
    for (auto& member : *map)
      if (isNonEmptyContainer(member.second))
        pending.push_back(std::move(member.second));
    map->clear();
  }
}

}  // namespace

Value::~Value() {
  // Scalars and flat containers need no worklist. This check also stops recursion for the values
  // that the loop below destroys.
  if (!hasNestedContainer(*this))
    return;
  std::vector<Value> pending;
  detachChildren(*this, pending);
  while (!pending.empty()) {
    // Moved out first because detachChildren may reallocate `pending`; `next` is then destroyed as
    // an empty container.
    Value next = std::move(pending.back());
    pending.pop_back();
    detachChildren(next, pending);
  }
}

}  // namespace ambrel::json
