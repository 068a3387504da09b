#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Small text helpers that every layer uses: ASCII case, blanks, hexadecimal digits, decimal
// numbers, durations in messages, and comparing secrets.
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
