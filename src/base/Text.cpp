#include "base/Text.h"

namespace ambrel {

bool equalsInConstantTime(std::string_view secret, std::string_view presented) {
  unsigned difference = secret.size() == presented.size() ? 0 : 1;
  for (std::size_t i = 0; i < presented.size(); ++i) {
    const unsigned char expected =
        secret.empty() ? 0 : static_cast<unsigned char>(secret[i % secret.size()]);
    difference |= expected ^ static_cast<unsigned char>(presented[i]);
  }
  // Read through a volatile, so that the compiler cannot end the loop at the first difference.
  volatile unsigned result = difference;
  return result == 0;
}

}  // namespace ambrel
