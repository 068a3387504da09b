/*
 * Runs real shell scripts named tavrik.py through getSnapshotFromPythonScript and checks how the
 * script is found, started, bounded and read. Each test writes its script into a temporary
 * directory, points PATH there with ScopedPath, and compares the one-line text that outcome()
 * makes of the values or the error. PATH, the working directory and standard error belong to the
 * whole process, so helpers or the tests themselves put them back. After each test the fixture
 * also checks that no child process is left behind.
 */
#include "sensor/ScriptReader.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/Service.h"
#include "support/TempDir.h"
#include "support/TestDb.h"

namespace ambrel {
namespace {

using namespace std::chrono_literals;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// The same message is expected whether PATH is unset, empty or merely lacks the script. The case
// tables keep pointers into this string, so it has to outlive them.
const std::string kNotFound = "exec: \"tavrik.py\": executable file not found in $PATH";

// Sets PATH for the duration of a test (nullopt: unset) and puts the previous value back.
struct ScopedPath {
  std::optional<std::string> Previous;
  explicit ScopedPath(const std::optional<std::string>& value) {
    if (const char* old = std::getenv("PATH"))
      Previous = old;
    if (value)
      ::setenv("PATH", value->c_str(), 1);
    else
      ::unsetenv("PATH");
  }
  ~ScopedPath() {
    if (Previous)
      ::setenv("PATH", Previous->c_str(), 1);
    else
      ::unsetenv("PATH");
  }
};

struct WorkingDirectory {
  // Initialised before the constructor body runs, so it holds the directory from before the
  // change.
  std::filesystem::path Previous = std::filesystem::current_path();
  explicit WorkingDirectory(const std::string& directory) {
    std::filesystem::current_path(directory);
  }
  ~WorkingDirectory() { std::filesystem::current_path(Previous); }
};

// The reader is expected to hand over each line as text, unparsed; a value of another type shows
// up as a marker that fails the comparison.
std::string text(const LooseValue& value) {
  if (const auto* s = std::get_if<std::string>(&value.Data))
    return *s;
  return "<not a text>";
}

// The four values as one printable line, or the failure's message.
std::string outcome(const Result<SnapshotSubmission>& result) {
  if (!result)
    return result.error().Message;
  return "[" + text(result->Timestamp) + "|" + text(result->Temp) + "|" + text(result->Humidity) +
         "|" + text(result->Co2) + "]";
}

// A shell script that finds its tools whatever PATH the test set.
void writeScript(const std::string& path, const std::string& body, unsigned mode = 0755) {
  writeFile(path, "#!/bin/sh\nPATH=/usr/bin:/bin\n" + body, mode);
}

class ReaderTest : public ::testing::Test {
 protected:
  // With WNOHANG, waitpid gives 0 for a child still running and a pid for one that ended unreaped.
  // Only -1 with ECHILD means there are no children, and errno is cleared first so that an old
  // value can't pass for it.
  void TearDown() override {
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child was left unreaped";
    EXPECT_EQ(errno, ECHILD);
  }

  TempDir dir;
};

TEST_F(ReaderTest, TurnsTheScriptsOutputIntoFourTexts) {
  static const struct {
    const char* Label;
    const char* Body;
    // A std::string and not a char pointer, because one expected text contains a NUL byte and is
    // built with its length, 9.
    std::string Outcome;
  } kCases[] = {
      {"four values", "printf '2024-05-01 12:00:00\\n21.5\\n40.2\\n612'",
       "[2024-05-01 12:00:00|21.5|40.2|612]"},
      {"a line feed after the fourth", "printf 'a\\nb\\nc\\nd\\n'",
       "Strange python output: a\nb\nc\nd\n"},
      {"three line feeds only", "printf '\\n\\n\\n'", "[|||]"},
      {"empty output", "exit 0", "Strange python output: "},
      {"two line feeds", "printf 'a\\nb\\nc'", "Strange python output: a\nb\nc"},
      {"carriage returns stay", "printf 'a\\r\\nb\\r\\nc\\r\\nd'", "[a\r|b\r|c\r|d]"},
      {"blanks stay", "printf ' 21.5 \\n\\t40\\n \\n600 '", "[ 21.5 |\t40| |600 ]"},
      {"bytes are not decoded", "printf '\\377\\000x\\n\\303\\n\\n'",
       std::string("[\377\0x|\303||]", 9)},
      {"exit status 2 after good output", "printf 'a\\nb\\nc\\nd'\nexit 2", "exit status 2"},
      {"killed", "printf 'a\\nb\\nc\\nd'\nkill -KILL $$", "signal: killed"},
      {"user signal", "kill -USR2 $$", "signal: user defined signal 2"},
      {"real-time signal", "kill -40 $$", "signal: signal 40"},
  };
  // PATH holds only the test directory here, which is why writeScript sets a PATH of its own for
  // tools such as sleep and head.
  ScopedPath path(dir.Path);
  // Exactly three line feeds are needed: a fourth one, even at the very end, makes the output
  // strange, while three alone give four empty texts. The exit status is judged before the output,
  // so four good values followed by exit 2 still fail.
  for (const auto& c : kCases) {
    writeScript(dir.path("tavrik.py"), std::string(c.Body) + "\n");
    EXPECT_EQ(outcome(getSnapshotFromPythonScript()), c.Outcome) << c.Label;
  }
}

TEST_F(ReaderTest, PassesOverFilesThatDoNotQualify) {
  // The first candidate lacks an execute bit and the second is a directory; both must be skipped
  // without ending the search, so that c is reached.
  writeScript(dir.path("a/tavrik.py"), "printf 'a\\na\\na\\na'\n", 0644);
  std::filesystem::create_directories(dir.path("b/tavrik.py"));
  writeScript(dir.path("c/tavrik.py"), "printf 'c\\nc\\nc\\nc'\n");
  {
    ScopedPath path(dir.path("a") + ":" + dir.path("b") + ":" + dir.path("c"));
    EXPECT_EQ(outcome(getSnapshotFromPythonScript()), "[c|c|c|c]");
  }
  // The block above has ended, so its ScopedPath has already put the old PATH back and the two do
  // not overlap.
  ScopedPath path(dir.path("a") + ":" + dir.path("b"));
  EXPECT_EQ(outcome(getSnapshotFromPythonScript()), kNotFound);
}

// An empty element next to others, as in "/nonexistent::/x" or with a colon at either end, stands
// for the working directory. A PATH that is empty as a whole has no elements, so the script lying
// right there is not found.
TEST_F(ReaderTest, WorkingDirectoryIsSearchedOnlyForAnEmptyElement) {
  writeScript(dir.path("tavrik.py"), "printf 'w\\nw\\nw\\nw'\n");
  WorkingDirectory inside(dir.Path);
  static const struct {
    std::optional<std::string> Path;
    const char* Outcome;
  } kCases[] = {
      {std::nullopt, kNotFound.c_str()},   {"", kNotFound.c_str()},
      {"/nonexistent", kNotFound.c_str()}, {"/nonexistent::/x", "[w|w|w|w]"},
      {":/nonexistent", "[w|w|w|w]"},      {"/nonexistent:", "[w|w|w|w]"},
  };
  for (const auto& c : kCases) {
    ScopedPath path(c.Path);
    EXPECT_EQ(outcome(getSnapshotFromPythonScript()), c.Outcome)
        << (c.Path ? "PATH=" + *c.Path : "PATH unset");
  }
}

// The file is found and executable, but the kernel can't find the interpreter its first line
// names, so the failure comes from the start and names the script's path.
TEST_F(ReaderTest, AMissingInterpreterIsAStartError) {
  writeFile(dir.path("tavrik.py"), "#!/nonexistent/python3\n", 0755);
  // The trailing slash checks that joining does not double it: the message must show the same path
  // as dir.path gives.
  ScopedPath path(dir.Path + "/");
  EXPECT_EQ(outcome(getSnapshotFromPythonScript()),
            "fork/exec " + dir.path("tavrik.py") + ": no such file or directory");
}

TEST_F(ReaderTest, AnotherUsersOwnerOnlyScriptIsFoundButRefused) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to run the reading as another user";
  // Owned by root with only the owner's execute bit; the reading runs as nobody.
  ::chmod(dir.Path.c_str(), 0755);
  // Mode 0744 has an execute bit, so the search accepts the file, unlike the 0644 one in the test
  // above; only starting it as another user fails.
  writeScript(dir.path("tavrik.py"), "printf 'a\\nb\\nc\\nd'\n", 0744);
  ScopedPath path(dir.Path);

  // Dropping root can't be undone in this process, so a forked child takes the reading and sends
  // its outcome back through a pipe.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string message = "couldn't drop to nobody";
    // The order matters: once setuid has given up root, the groups could no longer be changed. The
    // child then leaves by _exit, so it does not run the test program's own exit handlers.
    if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0)
      message = outcome(getSnapshotFromPythonScript());
    (void)!::write(ends[1], message.data(), message.size());
    ::_exit(0);
  }
  ::close(ends[1]);
  std::string message;
  char buffer[1024];
  // The loop ends at end of file, which comes only when no write end is open; that is why the
  // parent closes its own copy first.
  for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;)
    message.append(buffer, static_cast<std::size_t>(n));
  ::close(ends[0]);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(message, "fork/exec " + dir.path("tavrik.py") + ": permission denied");
}

TEST_F(ReaderTest, ScriptsStandardErrorReachesOursUntouched) {
  writeScript(dir.path("tavrik.py"), "echo 'sensor warming up' >&2\nprintf '1\\n2\\n3\\n4'\n");
  ScopedPath path(dir.Path);
  const std::string errorFile = dir.path("stderr");
  int saved = ::dup(STDERR_FILENO);
  // Close-on-exec applies to this descriptor alone. The copy that dup2 puts at standard error does
  // not inherit the flag, so the script can still write to it.
  int file = ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ::dup2(file, STDERR_FILENO);
  ::close(file);
  // Standard error is redirected for this one call and restored before the expectations are
  // checked.
  auto result = getSnapshotFromPythonScript();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  EXPECT_EQ(outcome(result), "[1|2|3|4]");
  EXPECT_EQ(readFile(errorFile), "sensor warming up\n");
}

TEST_F(ReaderTest, BoundsEndARunawayScript) {
  ScopedPath path(dir.Path);
  // The service's own output bound.
  writeScript(dir.path("tavrik.py"), "head -c 1048576 /dev/zero\n");
  // Exactly 1 MiB is still within the bound. The reading fails only because the zero bytes contain
  // no line feed, and the message then carries the whole output, hence the size check. One byte
  // more trips the bound itself.
  auto atLimit = getSnapshotFromPythonScript();
  ASSERT_FALSE(atLimit);
  EXPECT_EQ(atLimit.error().Message.size(),
            std::string("Strange python output: ").size() + 1048576);
  writeScript(dir.path("tavrik.py"), "head -c 1048577 /dev/zero\n");
  EXPECT_EQ(outcome(getSnapshotFromPythonScript()),
            "tavrik.py wrote more than 1 MiB to its standard output and was killed");

  // The four values are complete, yet a script that has not ended gives no reading. exec turns the
  // shell itself into sleep, so killing that one process leaves no grandchild behind.
  writeScript(dir.path("tavrik.py"), "printf 'a\\nb\\nc\\nd'\nexec sleep 60\n");
  ScriptReading reading;
  reading.Limits.Timeout = 300ms;
  EXPECT_EQ(outcome(readSnapshotFromScript(reading)),
            "tavrik.py did not finish within 300ms and was killed");
}

TEST_F(ReaderTest, ReadingsFromManyThreadsStayApart) {
  // Every run prints its own process id four times.
  writeScript(dir.path("tavrik.py"), "sleep 0.05\nprintf '%s\\n%s\\n%s\\n%s' $$ $$ $$ $$\n");
  ScopedPath path(dir.Path);
  constexpr int kThreads = 8;
  constexpr int kReadings = 5;
  // Sized before the threads start, so each thread appends only to its own inner vector and no
  // lock is needed.
  std::vector<std::vector<std::string>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&seen, t] {
      for (int i = 0; i < kReadings; ++i)
        seen[static_cast<std::size_t>(t)].push_back(outcome(getSnapshotFromPythonScript()));
    });
  }
  for (auto& thread : threads)
    thread.join();
  std::set<std::string> distinct;
  for (const auto& results : seen) {
    for (const std::string& result : results) {
      // Takes the text between the bracket and the first bar: for "[123|..." the bar is at 4, so
      // three characters from index 1. Output mixed from two runs would show differing ids in one
      // line.
      std::string pid = result.substr(1, result.find('|') - 1);
      EXPECT_EQ(result, "[" + pid + "|" + pid + "|" + pid + "|" + pid + "]");
      distinct.insert(pid);
    }
  }
  // 8 * 5 = 40 runs must show 40 process ids, so no result was handed to two callers.
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kReadings));
}

}  // namespace
}  // namespace ambrel
