#pragma once

#include <string>
#include <string_view>

#include "base/Error.h"

namespace ambrel {

// The system's description of `errnum` as the messages of this service write it: the C
// library's text with its first letter in lower case ("connection refused").
[[nodiscard]] std::string systemReason(int errnum);

// "WHAT: reason" for `errnum`, carrying it as the error's errno code.
[[nodiscard]] Error systemError(int errnum, std::string_view what);

}  // namespace ambrel
