#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "Snapshot.h"
#include "base/Error.h"
#include "process/Spawn.h"

namespace ambrel {

// Runs the sensor script "tavrik.py" found on PATH once and returns its four output pieces
// as texts. On failure the error's message is fit for a user and carries no context; a run past
// 60 s or an output over 1 MiB is killed and fails. Each run is counted in AmbrelSensorRuns
// (Monitoring.h).
[[nodiscard]] Result<SnapshotSubmission> getSnapshotFromPythonScript();

// The interval sampler: takes a reading, stores it, pauses `seconds` on a monotonic clock and
// starts over, for ever. Failures are dropped silently. The first reading starts at once;
// `seconds` must be positive.
[[noreturn]] void saveSnapshotOnInterval(std::int64_t seconds);

// Which script one reading runs and its bounds; the service uses the defaults.
struct ScriptReading {
  std::string Name = "tavrik.py";
  process::CaptureLimits Limits;  // 60 s, 1 MiB
};

// One reading as getSnapshotFromPythonScript takes it, with the given script and bounds.
[[nodiscard]] Result<SnapshotSubmission> readSnapshotFromScript(const ScriptReading& reading);

// The four line-feed-separated pieces of a script's output as texts, byte for byte; fails with
// "Strange python output: " and the whole output unless there are exactly three line feeds.
[[nodiscard]] Result<SnapshotSubmission> parseScriptOutput(std::string_view output);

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
