/*
 * Converts between instants, kept as seconds since 1970 with a zone offset, and calendar dates
 * with a time of day. Both directions pass through a count of days since 1970-01-01 in local time.
 * The offset is added on the way to the calendar and subtracted on the way back, and nanoseconds
 * pass through unchanged.
 */
#include "base/Instant.h"

#include <ctime>

namespace ambrel {
namespace {

constexpr std::int64_t kZeroUnixSeconds = -62135596800;
constexpr std::int64_t kSecondsPerDay = 86400;

// Rounds down where `/` rounds towards zero: floorDiv(-1, 86400) is -1, so times before 1970 fall
// on the right day.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's civil algorithms).
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
  // Years are counted from March here, so January and February belong to the year before and a
  // leap day comes last.
  y -= m <= 2;
  const std::int64_t era = floorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, era 4 and doe 135080 give 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = floorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

}  // namespace

bool isZeroInstant(const Instant& instant) {
  return instant.UnixSeconds == kZeroUnixSeconds && instant.Nanoseconds == 0;
}

Instant nowInLocalZone() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::tm local{};
  localtime_r(&now.tv_sec, &local);
  return Instant{static_cast<std::int64_t>(now.tv_sec), static_cast<std::int32_t>(now.tv_nsec),
                 static_cast<std::int32_t>(local.tm_gmtoff)};
}

CivilTime civilTimeOf(const Instant& instant) {
  const std::int64_t local = instant.UnixSeconds + instant.OffsetSeconds;
  // Rounding down keeps secondOfDay within 0 to 86399: a local value of -1 gives day -1 and second
  // 86399, that is 23:59:59 on 1969-12-31.
  const std::int64_t days = floorDiv(local, kSecondsPerDay);
  const std::int64_t secondOfDay = local - days * kSecondsPerDay;
  CivilTime civil;
  civilFromDays(days, civil.Year, civil.Month, civil.Day);
  civil.Hour = static_cast<int>(secondOfDay / 3600);
  civil.Minute = static_cast<int>(secondOfDay / 60 % 60);
  civil.Second = static_cast<int>(secondOfDay % 60);
  civil.Nanosecond = instant.Nanoseconds;
  return civil;
}

Instant instantFromCivil(const CivilTime& civil, std::int32_t offsetSeconds) {
  const std::int64_t local = daysFromCivil(civil.Year, civil.Month, civil.Day) * kSecondsPerDay +
                             civil.Hour * 3600 + civil.Minute * 60 + civil.Second;
  return Instant{local - offsetSeconds, civil.Nanosecond, offsetSeconds};
}

bool isLeapYear(std::int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int daysInMonth(std::int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeapYear(year))
    return 29;
  // Needs a month from 1 to 12, since it indexes the table.
  return kDays[month - 1];
}

}  // namespace ambrel
