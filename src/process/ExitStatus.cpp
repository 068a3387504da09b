/*
 * Interprets the status that waitpid reports for a child process, as a yes or no for a clean exit
 * or as a short text. describeWaitStatus tells exit, signal and stop apart with the system's
 * macros and takes signal names from signalDescription, which looks them up in a fixed table.
 * Nothing here keeps state.
 */
#include "process/ExitStatus.h"

#include <sys/wait.h>

#include <array>
#include <string_view>

namespace ambrel::process {
namespace {

// Indexed by signal number, the Linux numbering on every architecture this service targets.
constexpr std::array<std::string_view, 32> kSignalDescriptions = {
    "",
    "hangup",
    "interrupt",
    "quit",
    "illegal instruction",
    "trace/breakpoint trap",
    "aborted",
    "bus error",
    "floating point exception",
    "killed",
    "user defined signal 1",
    "segmentation fault",
    "user defined signal 2",
    "broken pipe",
    "alarm clock",
    "terminated",
    "stack fault",
    "child exited",
    "continued",
    "stopped (signal)",
    "stopped",
    "stopped (tty input)",
    "stopped (tty output)",
    "urgent I/O condition",
    "CPU time limit exceeded",
    "file size limit exceeded",
    "virtual timer expired",
    "profiling timer expired",
    "window changed",
    "I/O possible",
    "power failure",
    "bad system call",
};

}  // namespace

// The exit code has a meaning only after a normal exit, so WIFEXITED must be tested first.
bool exitedCleanly(int waitStatus) {
  return WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0;
}

std::string signalDescription(int number) {
  // Entry 0 is a placeholder, so 0 and negative numbers take the fallback as well: 9 gives
  // "killed", 34 gives "signal 34".
  if (number >= 1 && number < static_cast<int>(kSignalDescriptions.size()))
    return std::string(kSignalDescriptions[static_cast<std::size_t>(number)]);
  return "signal " + std::to_string(number);
}

std::string describeWaitStatus(int waitStatus) {
  if (WIFEXITED(waitStatus))
    return "exit status " + std::to_string(WEXITSTATUS(waitStatus));
  if (WIFSIGNALED(waitStatus)) {
    std::string text = "signal: " + signalDescription(WTERMSIG(waitStatus));
    // WCOREDUMP is meaningful only inside this branch. Signal 11 with a core gives "signal:
    // segmentation fault (core dumped)".
    if (WCOREDUMP(waitStatus))
      text += " (core dumped)";
    return text;
  }
  // Only reachable when a caller waited for stops as well.
  return "stopped: " + signalDescription(WSTOPSIG(waitStatus));
}

}  // namespace ambrel::process
