#pragma once

#include <string>
#include <string_view>

#include "base/Error.h"
#include "metrics/Counter.h"
#include "metrics/Histogram.h"
#include "model/Snapshot.h"
#include "process/Spawn.h"

namespace ambrel {

// Runs of the sensor script by how they ended, and how long they took.
struct SensorRunMetrics {
  metrics::Counter Ok;
  metrics::Counter Failed;
  metrics::Counter Timeout;  // killed at the time limit
  metrics::Histogram Seconds;

  SensorRunMetrics();
};

// The runs of every reading the service takes, by the sampler and by requests alike.
extern SensorRunMetrics AmbrelSensorRuns;

// Runs the sensor script "tavrik.py" found on PATH once and returns its four output pieces
// as texts. On failure the error's message is fit for a user and carries no context; a run past
// 60 s or an output over 1 MiB is killed and fails. Each run is counted in AmbrelSensorRuns.
[[nodiscard]] Result<SnapshotSubmission> getSnapshotFromPythonScript();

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

}  // namespace ambrel
