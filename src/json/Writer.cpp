#include "json/Writer.h"

#include <array>
#include <charconv>
#include <cmath>

#include "base/Text.h"
#include "base/Utf8.h"

namespace ambrel::json {
namespace {

// Bytes below 0x80 that a JSON string carries as they are.
constexpr std::array<bool, 128> kPlainAscii = [] {
  std::array<bool, 128> plain{};
  for (int c = 0x20; c < 0x80; ++c)
    plain[c] = true;
  plain['"'] = plain['\\'] = false;
  plain['<'] = plain['>'] = plain['&'] = false;  // so the text is safe inside HTML
  return plain;
}();

// U+2028 and U+2029 end lines in JavaScript source.
bool isLineSeparator(std::string_view text, std::size_t at) {
  return text.size() - at >= 3 && text[at] == '\xE2' && text[at + 1] == '\x80' &&
         (text[at + 2] == '\xA8' || text[at + 2] == '\xA9');
}

// Lambdas rather than functions, so that appendEscaped is compiled for these two alone and
// inlines them: they run for every byte of every listed row.
constexpr auto keepInJson = [](std::string_view text, std::size_t at) -> std::size_t {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c < 0x80)
    return kPlainAscii[c];
  return isLineSeparator(text, at) ? 0 : utf8SequenceLength(text, at);
};

constexpr auto escapeInJson = [](std::string& out, std::string_view text,
                                 std::size_t at) -> std::size_t {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c < 0x80) {
    const char escape[] = {'\\', 'u', '0', '0', kHexDigitsLower[c >> 4], kHexDigitsLower[c & 0xF]};
    out.append(escape, sizeof escape);
    return 1;
  }
  if (isLineSeparator(text, at)) {
    out += text[at + 2] == '\xA8' ? "\\u2028" : "\\u2029";
    return 3;
  }
  out += "\\ufffd";  // a byte that starts no UTF-8 sequence
  return 1;
};

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  appendEscaped(out, text, keepInJson, escapeInJson);
  out += '"';
}

void appendJsonInt64(std::string& out, std::int64_t value) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;  // 24 bytes hold every 64-bit integer
  out.append(digits, end);
}

Status appendJsonFloat32(std::string& out, float value) {
  if (std::isnan(value))
    return std::unexpected(makeError("json: unsupported value: NaN"));
  if (std::isinf(value))
    return std::unexpected(
        makeError(value > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf"));
  // The shortest round-trip digits, as "d.ddde±xx".
  char scientific[32];
  auto [end, ec] = std::to_chars(scientific, scientific + sizeof scientific, value,
                                 std::chars_format::scientific);
  (void)ec;  // 32 bytes hold every float
  const char* at = scientific;
  bool negative = *at == '-';
  if (negative)
    ++at;
  char digits[12];
  std::size_t digitCount = 0;
  digits[digitCount++] = *at++;
  if (*at == '.')
    for (++at; *at != 'e'; ++at)
      digits[digitCount++] = *at;
  ++at;  // the e
  bool negativeExponent = *at++ == '-';
  int exponent = 0;
  for (; at != end; ++at)
    exponent = exponent * 10 + (*at - '0');
  if (negativeExponent)
    exponent = -exponent;

  char buffer[48];
  std::size_t n = 0;
  if (negative)
    buffer[n++] = '-';
  float magnitude = std::fabs(value);
  if (magnitude == 0 || (magnitude >= 1e-6f && magnitude < 1e21f)) {
    if (exponent < 0) {
      buffer[n++] = '0';
      buffer[n++] = '.';
      for (int z = -1; z > exponent; --z)
        buffer[n++] = '0';
      for (std::size_t d = 0; d < digitCount; ++d)
        buffer[n++] = digits[d];
    } else {
      // exponent + 1 integer digits, zeros filled in past the significant ones.
      for (int d = 0; d <= exponent; ++d)
        buffer[n++] = static_cast<std::size_t>(d) < digitCount ? digits[d] : '0';
      if (static_cast<std::size_t>(exponent) + 1 < digitCount) {
        buffer[n++] = '.';
        for (std::size_t d = exponent + 1; d < digitCount; ++d)
          buffer[n++] = digits[d];
      }
    }
  } else {
    buffer[n++] = digits[0];
    if (digitCount > 1) {
      buffer[n++] = '.';
      for (std::size_t d = 1; d < digitCount; ++d)
        buffer[n++] = digits[d];
    }
    buffer[n++] = 'e';
    buffer[n++] = exponent < 0 ? '-' : '+';
    auto [exponentEnd, exponentEc] =
        std::to_chars(buffer + n, buffer + sizeof buffer, exponent < 0 ? -exponent : exponent);
    (void)exponentEc;
    n = exponentEnd - buffer;
  }
  out.append(buffer, n);
  return {};
}

}  // namespace ambrel::json
