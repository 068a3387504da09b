#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/Error.h"

namespace ambrel::json {

// Appends `text` as a JSON string: \" \\ \n \r \t, \u00xx for other control characters,
// \u003c \u003e \u0026 for < > &, \u2028 \u2029, and \ufffd for each byte that is not UTF-8.
void appendJsonString(std::string& out, std::string_view text);

// Appends `value` in decimal.
void appendJsonInt64(std::string& out, std::int64_t value);

// Appends `value` with the fewest digits that read back as the same float: plain notation for
// zero and magnitudes in [1e-6, 1e21), exponent notation (1e-7, 1e+21) otherwise. Fails with
// "json: unsupported value: NaN" (or +Inf, -Inf) and appends nothing then.
[[nodiscard]] Status appendJsonFloat32(std::string& out, float value);

}  // namespace ambrel::json
