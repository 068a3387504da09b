#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/Message.h"

namespace ambrel::http {

struct FormField {
  std::string Name;
  std::string Value;
};

// Fields in the order they were found.
using FormFields = std::vector<FormField>;

// Decodes form text: "+" becomes a blank and "%XX" the byte XX; nullopt when a "%" is not
// followed by two hexadecimal digits.
[[nodiscard]] std::optional<std::string> unescapeFormText(std::string_view text);

// The parameters of a URL query: split at "&" and ";", empty parameters skipped, each split
// at its first "=" (none gives an empty value), name and value decoded as form text. A
// parameter whose name or value does not decode is dropped whole.
[[nodiscard]] FormFields parseQuery(std::string_view query);

// The value of the first field named `name`, or "" when there is none.
[[nodiscard]] std::string_view lookupFormField(const FormFields& fields, std::string_view name);

// The form value `name` of the request: the first match among the query's parameters, then
// among the fields of a body declared "multipart/form-data" (read by readMultipartForm, only
// when the query has no such parameter); "" when there is none.
[[nodiscard]] std::string formValue(Request& request, std::string_view name);

}  // namespace ambrel::http
