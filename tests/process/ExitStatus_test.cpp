/*
 * Checks how a raw wait status is turned into text and into a yes or no for a clean exit, and how
 * single signal numbers are named. The statuses are composed with the platform's own macros, so no
 * process has to be started.
 */
#include "process/ExitStatus.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

namespace ambrel::process {
namespace {

TEST(ExitStatusTest, DescribesExitsAndSignals) {
  static const struct {
    // The encoded form that waitpid reports, not the exit code itself: exit code 2 is 2 << 8 =
    // 512, and signal 11 with the core flag is 11 | 128 = 139.
    int WaitStatus;
    // True for exit code 0 alone; another exit code or a signal makes it false.
    bool Clean;
    const char* Text;
  } kCases[] = {
      {W_EXITCODE(0, 0), true, "exit status 0"},
      {W_EXITCODE(2, 0), false, "exit status 2"},
      {W_EXITCODE(255, 0), false, "exit status 255"},
      {W_EXITCODE(0, SIGKILL), false, "signal: killed"},
      {W_EXITCODE(0, SIGSEGV) | WCOREFLAG, false, "signal: segmentation fault (core dumped)"},
      {W_EXITCODE(0, SIGABRT) | WCOREFLAG, false, "signal: aborted (core dumped)"},
      {W_EXITCODE(0, 34), false, "signal: signal 34"},
      {W_EXITCODE(0, 64), false, "signal: signal 64"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(describeWaitStatus(c.WaitStatus), c.Text) << c.WaitStatus;
    EXPECT_EQ(exitedCleanly(c.WaitStatus), c.Clean) << c.WaitStatus;
  }
}

TEST(ExitStatusTest, NamesEverySignalUpTo31) {
  // Ordered by signal number from 1, so the name of signal n stands at index n - 1; inserting or
  // dropping an entry shifts the names after it.
  static const char* const kNames[] = {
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
  for (int number = 1; number <= 31; ++number)
    EXPECT_EQ(signalDescription(number), kNames[number - 1]) << number;
  // The first number past the table falls back to the generic form.
  EXPECT_EQ(signalDescription(32), "signal 32");
  // The table follows the numbers of this platform.
  EXPECT_EQ(signalDescription(SIGPIPE), "broken pipe");
  EXPECT_EQ(signalDescription(SIGCHLD), "child exited");
  EXPECT_EQ(signalDescription(SIGSYS), "bad system call");
}

}  // namespace
}  // namespace ambrel::process
