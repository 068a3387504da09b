/*
 * Reads the figures of the running test process before and after opening one more descriptor, and
 * checks that they are plausible and end up in the metrics text.
 */
#include "metrics/Process.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>

#include <gtest/gtest.h>

namespace ambrel::metrics {
namespace {

TEST(ProcessTest, FiguresOfThisProcess) {
  ProcessFigures before = readProcessFigures();
  // A figure can be absent, so the test must stop here before the lines below dereference them.
  ASSERT_TRUE(before.CpuSeconds && before.ResidentBytes && before.OpenFds &&
              before.StartTimeSeconds);
  EXPECT_GT(*before.ResidentBytes, 1 << 20);
  const double now = static_cast<double>(std::time(nullptr));
  // std::time counts whole seconds, hence one second of slack.
  EXPECT_LE(*before.StartTimeSeconds, now + 1);
  EXPECT_GT(*before.StartTimeSeconds, now - 3600);
  const int extra = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ProcessFigures after = readProcessFigures();
  ::close(extra);
  EXPECT_EQ(*after.OpenFds, *before.OpenFds + 1);

  std::string out;
  appendProcessMetrics(out, after);
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                           "process_open_fds", "process_start_time_seconds"}) {
    EXPECT_NE(out.find(std::string("# TYPE ") + name), std::string::npos) << name;
    EXPECT_NE(out.find(std::string("\n") + name + " "), std::string::npos) << name;
  }
  // An absent figure writes no lines at all, not a zero.
  std::string none;
  appendProcessMetrics(none, ProcessFigures{});
  EXPECT_EQ(none, "");
}

}  // namespace
}  // namespace ambrel::metrics
