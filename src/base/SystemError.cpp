#include "base/SystemError.h"

#include <cctype>
#include <cstring>

namespace ambrel {

std::string systemReason(int errnum) {
  char buffer[256];
  // The GNU strerror_r may return a static string instead of filling the buffer.
  std::string reason = strerror_r(errnum, buffer, sizeof buffer);
  if (!reason.empty()) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return reason;
}

Error systemError(int errnum, std::string_view what) {
  std::string message(what);
  message.append(": ").append(systemReason(errnum));
  return makeCodedError(ErrorSystem::Errno, errnum, std::move(message));
}

}  // namespace ambrel
