#pragma once

#include <cstdint>

#include "Snapshot.h"
#include "base/Error.h"

namespace ambrel {

// Runs the sensor script "tavrik.py" found on PATH once and returns its four output pieces
// as texts. On failure the error's message is fit for a user and carries no context.
[[nodiscard]] Result<SnapshotSubmission> getSnapshotFromPythonScript();

// The interval sampler: takes a reading, stores it, pauses `seconds` on a monotonic clock and
// starts over, for ever. Failures are dropped silently. The first reading starts at once.
[[noreturn]] void saveSnapshotOnInterval(std::int64_t seconds);

}  // namespace ambrel
