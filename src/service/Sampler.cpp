#include "service/Sampler.h"

#include <time.h>

#include <cerrno>

#include "sensor/ScriptReader.h"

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

void saveSnapshotOnInterval(Store& store, std::int64_t seconds, std::function<void()> stored) {
  const SamplerParts parts{
      .Read = getSnapshotFromPythonScript,
      .Write =
          [&store, &stored](const SnapshotSubmission& reading) {
            auto id = writeSnapshotToDb(store, reading);
            if (id && stored)
              stored();
            return id;
          },
      .Pause = pauseSeconds,
  };
  for (;;)
    runSamplerCycle(parts, seconds);
}

}  // namespace ambrel
