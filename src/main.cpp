#include <malloc.h>

#include "Server.h"

int main() {
  // A fixed threshold: buffers of a request or a reading above it (a listing, a script's
  // output) are mapped on their own and given back when freed. The allocator's moving
  // threshold would keep such buffers in every thread's arena for the life of the process.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  return ambrel::runService();
}
