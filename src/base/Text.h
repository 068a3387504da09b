#pragma once

#include <string_view>

namespace ambrel {

// Whether `presented` equals `secret`, in a time that depends on the length of `presented`
// only, so that a caller cannot find the secret byte by byte by timing the answers.
[[nodiscard]] bool equalsInConstantTime(std::string_view secret, std::string_view presented);

}  // namespace ambrel
