/*
 * Turns one run of the sensor script into a submission of four texts and counts how the run went.
 * The script is looked up on PATH, run under its limits and checked for a clean exit before its
 * output is split, so the first step to fail supplies the error. Timing and counting wrap that
 * whole chain in the parameterless entry alone; a reading taken with a given script leaves the
 * shared metrics untouched.
 */
#include "sensor/ScriptReader.h"

#include <chrono>
#include <utility>
#include <vector>

#include "process/ExitStatus.h"
#include "process/LookPath.h"

namespace ambrel {
namespace {

// A reading runs for well under a second with the demo and hardware scripts; 60 s is the
// limit at which it is killed.
const std::vector<double> kSensorRunBounds = {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};

}  // namespace

SensorRunMetrics::SensorRunMetrics() : Seconds(kSensorRunBounds) {}

// Must stay below kSensorRunBounds: globals of one file are initialised in order of definition,
// and this constructor reads that vector.
SensorRunMetrics AmbrelSensorRuns;

Result<SnapshotSubmission> parseScriptOutput(std::string_view output) {
  std::string_view pieces[4];
  std::string_view rest = output;
  for (int i = 0; i < 3; ++i) {
    std::size_t feed = rest.find('\n');
    if (feed == std::string_view::npos)
      return std::unexpected(makeError("Strange python output: " + std::string(output)));
    pieces[i] = rest.substr(0, feed);
    rest.remove_prefix(feed + 1);
  }
  // A fourth line feed fails even as the very last character, while output that ends right after
  // the third passes with an empty fourth piece.
  if (rest.find('\n') != std::string_view::npos)
    return std::unexpected(makeError("Strange python output: " + std::string(output)));
  pieces[3] = rest;

  SnapshotSubmission submission;
  submission.Timestamp.Data = std::string(pieces[0]);
  submission.Temp.Data = std::string(pieces[1]);
  submission.Humidity.Data = std::string(pieces[2]);
  submission.Co2.Data = std::string(pieces[3]);
  return submission;
}

Result<SnapshotSubmission> readSnapshotFromScript(const ScriptReading& reading) {
  auto path = process::lookPath(reading.Name);
  if (!path)
    return std::unexpected(std::move(path.error()));
  auto captured = process::runCapturingOutput(*path, {reading.Name}, reading.Limits);
  if (!captured)
    return std::unexpected(std::move(captured.error()));
  if (!process::exitedCleanly(captured->WaitStatus))
    return std::unexpected(makeError(process::describeWaitStatus(captured->WaitStatus)));
  return parseScriptOutput(captured->Output);
}

Result<SnapshotSubmission> getSnapshotFromPythonScript() {
  const ScriptReading reading;
  // The steady clock keeps changes of the system's time out of the span, which also tells a
  // timeout from a failure below.
  const auto started = std::chrono::steady_clock::now();
  auto snapshot = readSnapshotFromScript(reading);
  const auto took = std::chrono::steady_clock::now() - started;
  metrics::observe(AmbrelSensorRuns.Seconds, took);
  // Only the time limit fails a run this late; every other failure comes sooner.
  if (snapshot)
    metrics::increment(AmbrelSensorRuns.Ok);
  else if (took >= reading.Limits.Timeout)
    metrics::increment(AmbrelSensorRuns.Timeout);
  else
    metrics::increment(AmbrelSensorRuns.Failed);
  return snapshot;
}

}  // namespace ambrel
