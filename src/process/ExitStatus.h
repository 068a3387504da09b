#pragma once

#include <string>

namespace ambrel::process {

// True when `waitStatus` (as waitpid reports it) is a normal exit with status 0.
[[nodiscard]] bool exitedCleanly(int waitStatus);

// "exit status N" for a normal exit, "signal: DESCRIPTION" with " (core dumped)" when the
// system wrote a core for an end by a signal.
[[nodiscard]] std::string describeWaitStatus(int waitStatus);

// The description of signal `number`: "hangup", "killed", ...; "signal N" above 31.
[[nodiscard]] std::string signalDescription(int number);

}  // namespace ambrel::process
