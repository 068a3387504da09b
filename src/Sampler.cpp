#include "Sampler.h"

#include <chrono>
#include <thread>

namespace ambrel {

void saveSnapshotOnInterval(std::int64_t seconds) {
  for (;;)
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

}  // namespace ambrel
