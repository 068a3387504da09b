#pragma once

#include <optional>
#include <string_view>

#include "base/Error.h"
#include "base/Instant.h"
#include "model/Snapshot.h"

namespace ambrel {

// How far ahead of the service's clock a stored time stamp may lie.
inline constexpr std::int64_t kMaxSecondsAhead = 24 * 3600;

// The date and clock time that a DATETIME column makes of `text`, in the forms that the
// server reads: digit groups split by any punctuation ("2026-12-20 13:05:00", "2026/12/20
// 13.05", "26-12-20", a "T" before the time, a fraction), or digits alone (YYYYMMDDHHMMSS,
// YYMMDDHHMMSS, YYYYMMDD, YYMMDD). Fields are read as they stand, unchecked: month 0 comes
// back as 0. None for any other text, which is left to the server to judge.
[[nodiscard]] std::optional<CivilTime> readDateTimeText(std::string_view text);

// Refuses a submitted `timestamp` that the server would store but that is no real moment,
// or that lies more than kMaxSecondsAhead after `now` (its date and clock time in the zone
// it carries): "time stamp \"VALUE\" is not a real date and time" (a zero date, month 0 or
// 13, the 30th of February, hour 24) or "time stamp \"VALUE\" is more than 24 hours ahead of
// the service's clock", VALUE cut as boundedEcho does. Numbers are read as their digits; a
// form not read here, an absent value and other kinds pass, for the server to refuse.
[[nodiscard]] Status checkSnapshotTime(const LooseValue& timestamp, const Instant& now);

}  // namespace ambrel
