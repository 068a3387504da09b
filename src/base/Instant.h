#pragma once

#include <cstdint>

namespace ambrel {

// A point in time with nanosecond resolution and the zone offset it carries: the offset of
// the text it was read from, 0 for UTC, or the local offset for the current time. The offset
// decides the calendar date and clock time the instant shows.
struct Instant {
  std::int64_t UnixSeconds = -62135596800;  // the zero instant: 0001-01-01 00:00:00 UTC
  std::int32_t Nanoseconds = 0;             // 0 to 999,999,999
  std::int32_t OffsetSeconds = 0;           // east of UTC
};

// Calendar date and clock time, proleptic Gregorian.
struct CivilTime {
  std::int64_t Year = 1;
  int Month = 1;  // 1 to 12
  int Day = 1;    // 1 to 31
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
  std::int32_t Nanosecond = 0;
};

// True for 0001-01-01 00:00:00 UTC, whatever offset the instant carries.
[[nodiscard]] bool isZeroInstant(const Instant& instant);

// The wall clock now, carrying the local zone's offset.
[[nodiscard]] Instant nowInLocalZone();

// The date and clock time that `instant` shows in the zone it carries.
[[nodiscard]] CivilTime civilTimeOf(const Instant& instant);

// The instant that shows `civil` at `offsetSeconds` east of UTC. `civil` must be a real date.
[[nodiscard]] Instant instantFromCivil(const CivilTime& civil, std::int32_t offsetSeconds);

[[nodiscard]] bool isLeapYear(std::int64_t year);

// Days in `month` (1 to 12) of `year`.
[[nodiscard]] int daysInMonth(std::int64_t year, int month);

}  // namespace ambrel
