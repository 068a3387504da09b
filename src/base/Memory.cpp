#include "base/Memory.h"

#include <malloc.h>

namespace ambrel {

void keepLargeBlocksOutOfHeap() {
  // Setting the threshold turns off glibc's sliding one, which after the first large free
  // serves blocks of up to 32 MiB from the heap, where freed ones stay resident.
  mallopt(M_MMAP_THRESHOLD, 128 << 10);
  mallopt(M_TRIM_THRESHOLD, 256 << 10);
}

}  // namespace ambrel
