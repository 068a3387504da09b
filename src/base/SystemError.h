#pragma once

#include <string>

namespace ambrel {

// The system's description of `errnum` as the messages of this service write it: the C
// library's text with its first letter in lower case ("connection refused").
[[nodiscard]] std::string systemReason(int errnum);

}  // namespace ambrel
