#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Small text helpers that every layer uses: ASCII case, blanks, hexadecimal digits, backslash
// escapes, decimal numbers, durations in messages, and comparing secrets.
namespace ambrel {

// `c` with A to Z as a to z; every other byte as it is.
[[nodiscard]] constexpr char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with A to Z as a to z.
[[nodiscard]] std::string asciiLowered(std::string_view text);

// Whether `a` and `b` are equal when A to Z are read as a to z.
[[nodiscard]] bool equalsIgnoreCase(std::string_view a, std::string_view b);

// `text` without the spaces and tabs around it.
[[nodiscard]] std::string_view trimBlanks(std::string_view text);

inline constexpr char kHexDigitsLower[] = "0123456789abcdef";
inline constexpr char kHexDigitsUpper[] = "0123456789ABCDEF";

// The value of a hexadecimal digit of either case, or -1 for any other byte.
[[nodiscard]] int hexDigitValue(char c);

// Reads the `count` decimal digits of `text` from `at` into `value`; false when there are fewer
// bytes or one of them is no digit.
[[nodiscard]] bool readDecimalDigits(std::string_view text, std::size_t at, std::size_t count,
                                     int& value);

// The two-byte backslash escape of `c` for the bytes that have one (\" \\ \n \r \t); empty for
// every other byte.
[[nodiscard]] constexpr std::string_view backslashEscape(char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return {};
  }
}

// Appends `text` to `out`, with the bytes that `keep` lets through copied as they are and the
// others escaped. `keep(text, at)` returns how many bytes from `at` stay as they are (0: none).
// A byte it refuses is written as its backslashEscape() when it has one; otherwise
// `escape(out, text, at)` appends what stands for the bytes from `at` and returns how many (at
// least 1) it stood for.
template <typename Keep, typename Escape>
void appendEscaped(std::string& out, std::string_view text, Keep keep, Escape escape) {
  // Kept bytes are copied in runs, not one at a time: most text needs no escape. A single kept
  // byte has a branch of its own, so that reading the next byte does not wait for `keep`.
  std::size_t plainStart = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t kept = keep(text, i);
    if (kept == 1) [[likely]] {
      ++i;
      continue;
    }
    if (kept != 0) {
      i += kept;
      continue;
    }
    out.append(text, plainStart, i - plainStart);
    if (const std::string_view shortEscape = backslashEscape(text[i]); !shortEscape.empty()) {
      out += shortEscape;
      i += 1;
    } else {
      i += escape(out, text, i);
    }
    plainStart = i;
  }
  out.append(text, plainStart, text.size() - plainStart);
}

// A signed decimal 64-bit integer: an optional "+" or "-", one or more ASCII digits and nothing
// else (no blank, no underscore), leading zeros allowed, within -2^63 to 2^63-1; none otherwise.
[[nodiscard]] std::optional<std::int64_t> parseInt64(std::string_view text);

// A whole number from `least` to `most` written in ASCII digits alone (no sign, no blank);
// none otherwise.
[[nodiscard]] std::optional<std::uint64_t> parseWholeNumber(std::string_view text,
                                                            std::uint64_t least,
                                                            std::uint64_t most);

// A duration as the service's messages write it: "60s" for whole seconds, "5ms" otherwise.
[[nodiscard]] std::string durationText(std::chrono::milliseconds duration);

// The most of a value that a failure message quotes, in bytes.
inline constexpr std::size_t kMaxEchoBytes = 256;

// `value` as a failure message quotes it: as it is up to kMaxEchoBytes bytes, otherwise its
// first kMaxEchoBytes bytes (fewer when that would split a UTF-8 sequence) and "…", so that a
// client cannot make the reply and the log line as large as its request.
[[nodiscard]] std::string boundedEcho(std::string_view value);

// Whether `presented` equals `secret`, in a time that depends on the length of `presented`
// only, so that a caller cannot find the secret byte by byte by timing the answers.
[[nodiscard]] bool equalsInConstantTime(std::string_view secret, std::string_view presented);

}  // namespace ambrel
