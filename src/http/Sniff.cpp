#include "http/Sniff.h"

namespace ambrel::http {

std::string_view detectContentType(std::string_view data) {
  data = data.substr(0, 512);
  for (char c : data) {
    auto b = static_cast<unsigned char>(c);
    // Binary data bytes of the MIME Sniffing standard, section 7.1.
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace ambrel::http
