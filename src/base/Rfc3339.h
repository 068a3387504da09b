#pragma once

#include <optional>
#include <string_view>

#include "base/Instant.h"

namespace ambrel {

// Reads a date and time of the form 2021-03-01T12:00:00.75+02:00 from the first character to
// the last: four-digit year, real month and day (leap years counted), a capital "T", an hour of
// one or two digits (0 to 23), two-digit minute and second (00 to 59), an optional "." with one
// to nine digits, then "Z" or "+HH:MM" / "-HH:MM" (digits not range-checked). The instant
// carries the zone the text names. nullopt for anything else.
[[nodiscard]] std::optional<Instant> parseRfc3339(std::string_view text);

}  // namespace ambrel
