/*
 * Parses a timestamp in one pass from left to right, with a Reader that takes each accepted piece
 * off the front of the text. Fields are range-checked as they are read, then instantFromCivil
 * turns them and the offset into an Instant.
 */
#include "base/Rfc3339.h"

namespace ambrel {
namespace {

// A failed literal() or digits() leaves Text as it was, which lets the parser try one character
// after another, such as "Z", "+" and "-".
struct Reader {
  std::string_view Text;

  bool literal(char c) {
    if (Text.empty() || Text.front() != c)
      return false;
    Text.remove_prefix(1);
    return true;
  }
  bool isDigitAt(std::size_t i) const {
    return i < Text.size() && Text[i] >= '0' && Text[i] <= '9';
  }
  // Exactly `count` digits.
  std::optional<int> digits(std::size_t count) {
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (!isDigitAt(i))
        return std::nullopt;
      value = value * 10 + (Text[i] - '0');
    }
    Text.remove_prefix(count);
    return value;
  }
};

}  // namespace

std::optional<Instant> parseRfc3339(std::string_view text) {
  Reader r{text};
  CivilTime civil;
  auto year = r.digits(4);
  if (!year || !r.literal('-'))
    return std::nullopt;
  auto month = r.digits(2);
  if (!month || *month < 1 || *month > 12 || !r.literal('-'))
    return std::nullopt;
  auto day = r.digits(2);
  // daysInMonth needs a month from 1 to 12, which the checks above have ensured. 2021-02-29 fails
  // here, since that February has 28 days.
  if (!day || *day < 1 || *day > daysInMonth(*year, *month) || !r.literal('T')) {
    return std::nullopt;
  }
  // The second character decides the width: "7:05" has ":" there and reads one digit, "07:05"
  // reads two.
  auto hour = r.digits(r.isDigitAt(1) ? 2 : 1);
  if (!hour || *hour > 23 || !r.literal(':'))
    return std::nullopt;
  auto minute = r.digits(2);
  if (!minute || *minute > 59 || !r.literal(':'))
    return std::nullopt;
  auto second = r.digits(2);
  if (!second || *second > 59)
    return std::nullopt;
  civil.Year = *year;
  civil.Month = *month;
  civil.Day = *day;
  civil.Hour = *hour;
  civil.Minute = *minute;
  civil.Second = *second;

  if (r.literal('.')) {
    std::size_t count = 0;
    std::int32_t nanos = 0;
    while (r.isDigitAt(0)) {
      // Nine digits give at most 999,999,999, which fits 32 bits; a tenth is refused, not rounded.
      if (++count > 9)
        return std::nullopt;
      nanos = nanos * 10 + (r.Text.front() - '0');
      r.Text.remove_prefix(1);
    }
    if (count == 0)
      return std::nullopt;
    // Scales the fraction to nanoseconds: ".75" gives 75 after two digits, and seven more zeros
    // make it 750,000,000.
    for (std::size_t i = count; i < 9; ++i)
      nanos *= 10;
    civil.Nanosecond = nanos;
  }

  std::int32_t offset = 0;
  if (!r.literal('Z')) {
    int sign = 0;
    if (r.literal('+')) {
      sign = 1;
    } else if (r.literal('-')) {
      sign = -1;
    } else {
      return std::nullopt;
    }
    auto offsetHours = r.digits(2);
    if (!offsetHours || !r.literal(':'))
      return std::nullopt;
    auto offsetMinutes = r.digits(2);
    if (!offsetMinutes)
      return std::nullopt;
    // The sign covers the minutes too: "-03:30" gives -(10800 + 1800) = -12600.
    offset = sign * (*offsetHours * 3600 + *offsetMinutes * 60);
  }
  if (!r.Text.empty())
    return std::nullopt;
  return instantFromCivil(civil, offset);
}

}  // namespace ambrel
