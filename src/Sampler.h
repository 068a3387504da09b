#pragma once

#include <cstdint>

namespace ambrel {

// The interval sampler: takes a reading, stores it, pauses `seconds` on a monotonic clock and
// starts over, for ever. Failures are dropped silently. The first reading starts at once.
[[noreturn]] void saveSnapshotOnInterval(std::int64_t seconds);

}  // namespace ambrel
