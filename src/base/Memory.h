#pragma once

#include <cstddef>

namespace ambrel {

// Has large blocks (from 128 KiB) always mapped from the system and unmapped when freed, so a
// big reply does not stay in the heap after it is sent. Call once, before other threads start.
void keepLargeBlocksOutOfHeap();

}  // namespace ambrel
