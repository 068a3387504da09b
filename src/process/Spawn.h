#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "base/Error.h"

namespace ambrel::process {

// How long a child may run and how much it may write before it is killed.
struct CaptureLimits {
  std::chrono::milliseconds Timeout = std::chrono::seconds(60);  // until exit and end of output
  std::size_t MaxOutput = 1 << 20;                               // bytes of standard output
};

// What a child left behind once it has been reaped.
struct Captured {
  std::string Output;  // its whole standard output
  int WaitStatus = 0;  // as waitpid reports it; see ExitStatus.h
};

// Starts `path` directly (no shell) with the argument list `args` (argument zero first), the
// standard input "/dev/null", the standard output a pipe read to its end, this process's
// standard error, environment and working directory, and no other descriptor. Returns once the
// child has exited and been reaped. Fails with "open /dev/null: ...", "pipe2: ...",
// "fork/exec PATH: ..."; when a limit is passed, the child's process group is killed, the child
// reaped, and the error names args[0] and the limit.
[[nodiscard]] Result<Captured> runCapturingOutput(const std::string& path,
                                                  const std::vector<std::string>& args,
                                                  const CaptureLimits& limits);

}  // namespace ambrel::process
