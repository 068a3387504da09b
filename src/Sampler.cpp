#include "Sampler.h"

#include <time.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "Database.h"
#include "Monitoring.h"
#include "process/ExitStatus.h"
#include "process/LookPath.h"

namespace ambrel {
namespace {

// Sleeps to an absolute point on the monotonic clock, so that signals do not lengthen it.
void pauseSeconds(std::int64_t seconds) {
  timespec until{};
  ::clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += static_cast<time_t>(seconds);
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

}  // namespace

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

void runSamplerCycle(const SamplerParts& parts, std::int64_t seconds) {
  try {
    auto snapshot = parts.Read();
    if (snapshot) {
      // The sampler reports nothing: a lost reading leaves only the missing row.
      (void)parts.Write(*snapshot);
    }
  } catch (...) {
    // Nothing may end the sampler's thread; the cycle is lost like any failed one.
  }
  parts.Pause(seconds);
}

void saveSnapshotOnInterval(std::int64_t seconds) {
  const SamplerParts parts{
      .Read = getSnapshotFromPythonScript,
      .Write = writeSnapshotToDb,
      .Pause = pauseSeconds,
  };
  for (;;)
    runSamplerCycle(parts, seconds);
}

}  // namespace ambrel
