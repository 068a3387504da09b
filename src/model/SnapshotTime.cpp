#include "model/SnapshotTime.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <string>
#include <variant>

#include "base/Text.h"

namespace ambrel {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

int digitsValue(std::string_view digits) {
  int value = 0;
  for (char c : digits)
    value = value * 10 + (c - '0');
  return value;
}

// Two-digit years as the server reads them: 00 to 69 are 2000 to 2069, 70 to 99 the 1900s.
std::int64_t fullYear(std::string_view digits) {
  const int year = digitsValue(digits);
  if (digits.size() != 2)
    return year;
  return year < 70 ? 2000 + year : 1900 + year;
}

std::optional<CivilTime> readDigitsOnly(std::string_view digits) {
  std::size_t yearDigits = 0;
  if (digits.size() == 14 || digits.size() == 8)
    yearDigits = 4;
  else if (digits.size() == 12 || digits.size() == 6)
    yearDigits = 2;
  else
    return std::nullopt;
  CivilTime civil;
  civil.Year = fullYear(digits.substr(0, yearDigits));
  std::string_view rest = digits.substr(yearDigits);
  int* fields[] = {&civil.Month, &civil.Day, &civil.Hour, &civil.Minute, &civil.Second};
  for (std::size_t i = 0; i < std::size(fields); ++i)
    *fields[i] = rest.size() >= 2 * i + 2 ? digitsValue(rest.substr(2 * i, 2)) : 0;
  return civil;
}

bool isClean(std::string_view fraction) {
  for (char c : fraction) {
    if (!isDigit(c))
      return false;
  }
  return true;
}

}  // namespace

std::optional<CivilTime> readDateTimeText(std::string_view text) {
  while (!text.empty() && text.front() == ' ')
    text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ')
    text.remove_suffix(1);
  if (text.empty())
    return std::nullopt;
  std::size_t digits = 0;
  while (digits < text.size() && isDigit(text[digits]))
    ++digits;
  if (digits == text.size() || (text[digits] == '.' && isClean(text.substr(digits + 1))))
    return readDigitsOnly(text.substr(0, digits));
  // Groups of one or two digits (the year's of two or four) split by one delimiter each.
  std::string_view groups[6];
  std::size_t count = 0;
  std::size_t at = 0;
  while (count < 6) {
    std::size_t end = at;
    while (end < text.size() && isDigit(text[end]))
      ++end;
    const std::size_t length = end - at;
    if (length == 0 || (count == 0 ? length != 2 && length != 4 : length > 2))
      return std::nullopt;
    groups[count++] = text.substr(at, end - at);
    at = end;
    if (at == text.size())
      break;
    const char delimiter = text[at];
    if (count == 6) {
      // Only the fraction of the seconds may follow them.
      if (delimiter != '.' || !isClean(text.substr(at + 1)))
        return std::nullopt;
      at = text.size();
      break;
    }
    if (isDigit(delimiter) || static_cast<unsigned char>(delimiter) >= 0x80 ||
        (delimiter != 'T' && delimiter != ' ' &&
         !std::ispunct(static_cast<unsigned char>(delimiter))))
      return std::nullopt;
    ++at;
  }
  if (at != text.size() || count < 3)
    return std::nullopt;
  CivilTime civil;
  civil.Year = fullYear(groups[0]);
  int* fields[] = {&civil.Month, &civil.Day, &civil.Hour, &civil.Minute, &civil.Second};
  for (std::size_t i = 0; i < std::size(fields); ++i)
    *fields[i] = i + 1 < count ? digitsValue(groups[i + 1]) : 0;
  return civil;
}

Status checkSnapshotTime(const LooseValue& timestamp, const Instant& now) {
  // Built by appending: g++ 12 warns falsely about chains of + on strings at -O3.
  std::string message = "time stamp ";
  std::string_view text;
  char digits[32];
  if (const auto* value = std::get_if<std::string>(&timestamp.Data)) {
    text = *value;
    message.append("\"").append(boundedEcho(*value)).append("\"");
  } else if (const auto* number = std::get_if<double>(&timestamp.Data)) {
    // The server reads a number by its integer digits, as it reads digits alone in a text.
    if (!std::isfinite(*number) || *number < 0 || *number >= 1e15)
      return {};
    std::snprintf(digits, sizeof digits, "%.0f", std::floor(*number));
    text = digits;
    message.append(digits);
  } else {
    return {};
  }
  auto civil = readDateTimeText(text);
  if (!civil)
    return {};
  if (civil->Month < 1 || civil->Month > 12 || civil->Day < 1 ||
      civil->Day > daysInMonth(civil->Year, civil->Month) || civil->Hour > 23 ||
      civil->Minute > 59 || civil->Second > 59)
    return std::unexpected(makeError(message.append(" is not a real date and time")));
  // Both as clock times of one zone, so that the zone's offset drops out.
  const std::int64_t seconds = instantFromCivil(*civil, 0).UnixSeconds;
  const std::int64_t nowSeconds = instantFromCivil(civilTimeOf(now), 0).UnixSeconds;
  if (seconds > nowSeconds + kMaxSecondsAhead)
    return std::unexpected(
        makeError(message.append(" is more than 24 hours ahead of the service's clock")));
  return {};
}

}  // namespace ambrel
