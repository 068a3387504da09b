#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/Error.h"
#include "json/Value.h"

namespace ambrel::json {

enum class Kind { Null, Bool, Number, String, Array, Object };

// "null", "bool", "number", "string", "array" or "object".
[[nodiscard]] std::string_view kindName(Kind kind);

// One field of a record that the members of a JSON object fill.
struct Field {
  std::string_view Name;
  Value* Target;
};

// How a well-formed JSON text was read into fields.
struct ObjectDecoding {
  // The kind of the top-level value. Fields are filled only for an object.
  Kind TopLevel = Kind::Null;
  // The first number beyond the range of a double inside a field's value, as written, and the
  // name of that field (a view of its Name); both empty when there was none. Such a number does
  // not stop the reading.
  std::string OverflowNumber;
  std::string_view OverflowField;
};

// Whether an object key names the field `name`: equal byte for byte, or equal when ASCII
// letters are compared without case and U+017F and U+212A count as s and k.
[[nodiscard]] bool keyMatchesFieldName(std::string_view key, std::string_view name);

// Checks `input` (checkJson) and, when it holds an object, reads its members in order: a key
// selects the field it equals byte for byte, else the first field it matches by case folding;
// the value of a selected member replaces the field's value (null leaves it empty), other
// members are skipped. Strings get their escapes resolved, with U+FFFD for lone surrogates and
// bytes that are not UTF-8; numbers become the nearest double (zero on underflow); in nested
// objects a later duplicate key replaces an earlier one. Fails only with a syntax error.
[[nodiscard]] Result<ObjectDecoding> decodeObjectFields(std::string_view input,
                                                        std::span<const Field> fields);

}  // namespace ambrel::json
