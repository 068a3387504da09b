#pragma once

#include <cstdint>
#include <functional>

#include "base/Error.h"
#include "model/Snapshot.h"
#include "store/Store.h"

namespace ambrel {

// The interval sampler: takes a reading, stores it in `store`, pauses `seconds` on a monotonic
// clock and starts over, for ever. Failures are dropped silently. The first reading starts at
// once; `seconds` must be positive. `stored`, when given, is called after each stored reading.
[[noreturn]] void saveSnapshotOnInterval(Store& store, std::int64_t seconds,
                                         std::function<void()> stored = {});

// What a sampler cycle calls: the service's are the reader, the store's insert and a sleep.
struct SamplerParts {
  std::function<Result<SnapshotSubmission>()> Read;
  std::function<Result<std::int64_t>(const SnapshotSubmission&)> Write;
  std::function<void(std::int64_t seconds)> Pause;
};

// One cycle: read, store what was read, pause `seconds`. Failures and exceptions of Read and
// Write are dropped without a trace; the pause follows every cycle.
void runSamplerCycle(const SamplerParts& parts, std::int64_t seconds);

}  // namespace ambrel
