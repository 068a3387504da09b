#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

// What every fuzz target defines: runs one input; returns 0. A broken property aborts, so that
// libFuzzer and the corpus replay both report the input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace ambrel::fuzz {

// Aborts with `what` and `detail` on standard error unless `condition` holds.
inline void check(bool condition, std::string_view what, std::string_view detail = {}) {
  if (condition)
    return;
  std::fprintf(stderr, "property broken: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) {
    std::string shown;
    for (unsigned char c : detail.substr(0, 400)) {
      if (c >= 0x20 && c < 0x7F && c != '\\') {
        shown.push_back(static_cast<char>(c));
      } else {
        char escape[5];
        std::snprintf(escape, sizeof escape, "\\x%02x", c);
        shown.append(escape);
      }
    }
    std::fprintf(stderr, "  with: %s\n", shown.c_str());
  }
  std::abort();
}

// Takes input apart: fixed-size numbers from the front, texts up to a separator byte.
struct Input {
  std::string_view Rest;

  Input(const std::uint8_t* data, std::size_t size)
      : Rest(reinterpret_cast<const char*>(data), size) {}

  // The next `n` bytes as a little-endian number; missing bytes count as zero.
  std::uint64_t number(std::size_t n) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < n && i < 8; ++i) {
      if (!Rest.empty()) {
        value |= static_cast<std::uint64_t>(static_cast<unsigned char>(Rest.front())) << (8 * i);
        Rest.remove_prefix(1);
      }
    }
    return value;
  }
  // Everything up to the next `separator` (dropped) or the end.
  std::string_view text(char separator = '\0') {
    std::size_t at = Rest.find(separator);
    std::string_view piece = Rest.substr(0, at);
    Rest = at == std::string_view::npos ? std::string_view() : Rest.substr(at + 1);
    return piece;
  }
  // The next `n` bytes, or fewer at the end.
  std::string_view bytes(std::size_t n) {
    std::string_view piece = Rest.substr(0, n);
    Rest.remove_prefix(piece.size());
    return piece;
  }
  bool empty() const { return Rest.empty(); }
};

}  // namespace ambrel::fuzz
