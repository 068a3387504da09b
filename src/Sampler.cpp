#include "Sampler.h"

#include <chrono>
#include <thread>

namespace ambrel {

Result<SnapshotSubmission> getSnapshotFromPythonScript() {
  return std::unexpected(makeError("the sensor script reader is not built yet"));
}

void saveSnapshotOnInterval(std::int64_t seconds) {
  for (;;)
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

}  // namespace ambrel
