#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/Error.h"
#include "model/Snapshot.h"

namespace ambrel {

// What one run of the sensor script came to: the reading, and the id of the row that stored
// it. Id is left as it is when Reading failed.
struct ReadingRun {
  Result<SnapshotSubmission> Reading;
  Result<std::int64_t> Id;
};

// The run in flight and its outcome, shared by the one who runs it and all who wait for it.
struct RunInFlight {
  bool Done = false;
  ReadingRun Outcome;
};

// One run of the sensor script at a time: a sensor is one device on one bus, and two runs at
// once would interleave their commands on it.
struct ReadingRuns {
  std::mutex Mutex;
  std::condition_variable Finished;
  std::shared_ptr<RunInFlight> Current;  // none while no run is in flight
};

// Calls `run` when no run is in flight and returns its outcome; otherwise waits for the run in
// flight to end and returns that run's outcome instead, without calling `run`. An exception
// from `run` becomes a failed Reading, "the reading failed: WHAT", for all who waited.
[[nodiscard]] ReadingRun shareReadingRun(ReadingRuns& runs, const std::function<ReadingRun()>& run);

}  // namespace ambrel
