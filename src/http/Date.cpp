/*
 * Converts between Unix seconds and the date text of HTTP headers. Writing goes through civil time
 * and fixed English names; reading tries three layouts in turn, each with its own cursor over the
 * whole text. A cursor remembers the first mismatch and turns its later reads into no-ops, so a
 * layout is written as a plain run of steps and judged once, in finish.
 */
#include "http/Date.h"

#include <cstdio>

#include "base/Instant.h"

namespace ambrel::http {
namespace {

// Sunday comes first because weekday() counts from Sunday as 0.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Rounds down to whole days, since plain division would round times before 1970 towards zero: -1
// gives day -1, and (-1 + 4) % 7 = 3, a Wednesday.
int weekday(std::int64_t unixSeconds) {
  std::int64_t days = unixSeconds / 86400 - (unixSeconds % 86400 < 0 ? 1 : 0);
  int w = static_cast<int>((days + 4) % 7);  // 1970-01-01 was a Thursday
  // The remainder keeps the sign of a negative day count: day -5 gives -1, which becomes 6, a
  // Saturday.
  return w < 0 ? w + 7 : w;
}

// A small cursor over the text; every reader fails the whole parse on a mismatch.
struct Cursor {
  std::string_view Text;
  bool Ok = true;

  void literal(std::string_view word) {
    if (Ok && Text.substr(0, word.size()) == word) {
      Text.remove_prefix(word.size());
    } else {
      Ok = false;
    }
  }
  // Takes exactly `count` digits, with no sign or blank allowed, so a result is never negative and
  // finish needs no lower bound for the time fields.
  int digits(std::size_t count) {
    int value = 0;
    if (!Ok || Text.size() < count) {
      Ok = false;
      return 0;
    }
    for (std::size_t i = 0; i < count; ++i) {
      char c = Text[i];
      if (c < '0' || c > '9') {
        Ok = false;
        return 0;
      }
      value = value * 10 + (c - '0');
    }
    Text.remove_prefix(count);
    return value;
  }
  int month() {
    for (int m = 0; m < 12; ++m) {
      if (Ok && Text.substr(0, 3) == kMonths[m]) {
        Text.remove_prefix(3);
        return m + 1;
      }
    }
    Ok = false;
    return 0;
  }
  int weekdayName(const char* const* names) {
    for (int d = 0; d < 7; ++d) {
      std::string_view name = names[d];
      if (Ok && Text.substr(0, name.size()) == name) {
        Text.remove_prefix(name.size());
        return d;
      }
    }
    Ok = false;
    return 0;
  }
};

// The month is checked before daysInMonth sees it, and text left over refuses the layout. A second
// of 60 is refused too.
std::optional<std::int64_t> finish(const Cursor& c, std::int64_t year, int month, int day, int hour,
                                   int minute, int second) {
  if (!c.Ok || !c.Text.empty())
    return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month))
    return std::nullopt;
  if (hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  CivilTime civil{year, month, day, hour, minute, second, 0};
  return instantFromCivil(civil, 0).UnixSeconds;
}

}  // namespace

std::string formatHttpDate(std::int64_t unixSeconds) {
  CivilTime c = civilTimeOf(Instant{unixSeconds, 0, 0});
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04lld %02d:%02d:%02d GMT",
                kDays[weekday(unixSeconds)], c.Day, kMonths[c.Month - 1],
                static_cast<long long>(c.Year), c.Hour, c.Minute, c.Second);
  return text;
}

std::optional<std::int64_t> parseHttpDate(std::string_view text) {
  {  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
    Cursor c{text};
    c.weekdayName(kDays);
    c.literal(", ");
    int day = c.digits(2);
    c.literal(" ");
    int month = c.month();
    c.literal(" ");
    int year = c.digits(4);
    c.literal(" ");
    int hour = c.digits(2);
    c.literal(":");
    int minute = c.digits(2);
    c.literal(":");
    int second = c.digits(2);
    c.literal(" GMT");
    if (auto t = finish(c, year, month, day, hour, minute, second))
      return t;
  }
  {  // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
    Cursor c{text};
    c.weekdayName(kLongDays);
    c.literal(", ");
    int day = c.digits(2);
    c.literal("-");
    int month = c.month();
    c.literal("-");
    int year = c.digits(2);
    c.literal(" ");
    int hour = c.digits(2);
    c.literal(":");
    int minute = c.digits(2);
    c.literal(":");
    int second = c.digits(2);
    c.literal(" GMT");
    // Two-digit years 69 to 99 fall in the 1900s and 00 to 68 in the 2000s: 94 gives 1994, 68
    // gives 2068.
    year += year < 69 ? 2000 : 1900;
    if (auto t = finish(c, year, month, day, hour, minute, second))
      return t;
  }
  {  // asctime: Sun Nov  6 08:49:37 1994
    Cursor c{text};
    c.weekdayName(kDays);
    c.literal(" ");
    int month = c.month();
    c.literal(" ");
    int day = 0;
    // A day below 10 is padded with a blank: in "Nov  6" the literal took the first blank, this
    // takes the second and one digit follows; "Nov 16" goes to the two-digit branch.
    if (c.Ok && !c.Text.empty() && c.Text.front() == ' ') {
      c.Text.remove_prefix(1);
      day = c.digits(1);
    } else {
      day = c.digits(2);
    }
    c.literal(" ");
    int hour = c.digits(2);
    c.literal(":");
    int minute = c.digits(2);
    c.literal(":");
    int second = c.digits(2);
    c.literal(" ");
    int year = c.digits(4);
    if (auto t = finish(c, year, month, day, hour, minute, second))
      return t;
  }
  return std::nullopt;
}

}  // namespace ambrel::http
