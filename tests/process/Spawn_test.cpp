/*
 * Runs small shell scripts through runCapturingOutput and checks the captured bytes, the wait
 * status, what the child inherits and the message for each way a run can fail. The fixture writes
 * the script to a temporary directory, runs it with a generous time limit and, after each test,
 * makes sure that no child process is left. Tests that need altered limits or signal handling for
 * the whole process do their work in a forked copy, which sends its result back as text through a
 * pipe. Others change process state directly and restore it before their assertions.
 */
#include "process/Spawn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "process/ExitStatus.h"
#include "support/Service.h"
#include "support/TempDir.h"

namespace ambrel::process {
namespace {

using namespace std::chrono_literals;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Runs `body` in a forked copy of this process and returns the text it produced, so that a
// test can change limits or credentials without touching the test process.
std::string inChild(const std::function<std::string()>& body) {
  int ends[2];
  // Close-on-exec keeps both ends out of programs that `body` starts; one that lived on with the
  // write end would keep the parent's read from ending.
  if (::pipe2(ends, O_CLOEXEC) != 0)
    return "pipe2 failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ends[0]);
    // Afterwards the child leaves through _exit, so the copied fixture's destructors and the test
    // framework's own reporting do not run a second time.
    std::string text = body();
    std::size_t done = 0;
    // A write to a pipe may take only part of the text, so the loop goes on from where the last
    // one stopped.
    while (done < text.size()) {
      ssize_t n = ::write(ends[1], text.data() + done, text.size() - done);
      if (n <= 0)
        break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(ends[1]);
  std::string text;
  char buffer[4096];
  // Read reports the end only when no write end is open, which is why the parent closed its own
  // first. Draining the pipe before waitpid matters too: a child with more text than the pipe
  // holds would block and not exit.
  for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(ends[0]);
  ::waitpid(pid, nullptr, 0);
  return text;
}

// Turns success and failure alike into text, so a test can compare one string and an unexpected
// success shows its status and output.
std::string messageOf(const Result<Captured>& result) {
  if (result)
    return "ok: " + describeWaitStatus(result->WaitStatus) + " output \"" + result->Output + "\"";
  return result.error().Message;
}

class SpawnTest : public ::testing::Test {
 protected:
  // Every path reaps its child.
  void TearDown() override {
    errno = 0;
    // With WNOHANG, waitpid gives 0 for a child still running and its process id for a finished
    // one not yet collected. Only -1 with ECHILD means that there are no children; errno is
    // cleared first so that an old value cannot pass for it.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }

  // Each call overwrites the same file. The PATH line makes the commands in the body independent
  // of the environment in which the tests run.
  std::string script(const std::string& body, unsigned mode = 0755) {
    std::string path = dir.path("tavrik.py");
    writeFile(path, "#!/bin/sh\nPATH=/usr/bin:/bin\n" + body, mode);
    return path;
  }

  // The list holds only the child's argument zero. The 20 seconds turn a hang into a failed test
  // rather than a stuck one.
  Result<Captured> run(const std::string& path, CaptureLimits limits = {.Timeout = 20s}) {
    return runCapturingOutput(path, {"tavrik.py"}, limits);
  }

  TempDir dir;
};

TEST_F(SpawnTest, CapturesAllOutputByteForByteAndTheExitStatus) {
  // The 300000 zero bytes exceed the usual 64 KiB of a Linux pipe, so the output has to be read
  // while the child is still running.
  auto result = run(script("printf 'a\\000b\\r\\n\\377 '\nhead -c 300000 /dev/zero\nexit 3\n"));
  ASSERT_TRUE(result) << result.error().Message;
  // The length is given because the text contains a zero byte, at which a plain C string would
  // end: a, NUL, b, CR, LF, 0xFF and a space make 7.
  std::string expected("a\0b\r\n\377 ", 7);
  expected.append(300000, '\0');
  EXPECT_EQ(result->Output, expected);
  EXPECT_EQ(describeWaitStatus(result->WaitStatus), "exit status 3");
}

TEST_F(SpawnTest, ChildGetsTheEnvironmentWorkingDirectoryAndNoArguments) {
  ::setenv("AMBREL_SPAWN_PROBE", "probe value", 1);
  std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path);
  // "$#" leaves out the script's own name, so 0 means that nothing was passed beyond argument
  // zero.
  auto result = run(script("printf '%s|%s|%s' \"$AMBREL_SPAWN_PROBE\" \"$(pwd)\" \"$#\"\n"));
  std::filesystem::current_path(previous);
  ::unsetenv("AMBREL_SPAWN_PROBE");
  ASSERT_TRUE(result) << result.error().Message;
  EXPECT_EQ(result->Output, "probe value|" + dir.Path + "|0");
}

TEST_F(SpawnTest, ChildHoldsOnlyNullInputThePipeAndOurStandardError) {
  // Descriptors without close-on-exec, as a database client library leaves them.
  int plain = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(plain, 0);
  // A number far above the others shows whether closing reaches beyond the low descriptors; dup2
  // leaves the copy without close-on-exec.
  int high = ::dup2(plain, 700);
  ASSERT_EQ(high, 700);
  int leakyPipe[2];
  ASSERT_EQ(::pipe(leakyPipe), 0);
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);

  // The shell keeps its script open on a descriptor of its own choosing; that one is allowed.
  const std::string path = script(
      "n=0\n"
      "while [ $n -lt 1024 ]; do\n"
      "  if [ -h /proc/$$/fd/$n ]; then echo \"$n $(readlink /proc/$$/fd/$n)\"; fi\n"
      "  n=$((n + 1))\n"
      "done\n");
  // The script lists descriptors 0 to 1023, which covers 700. It looks under $$, the shell's own
  // process id, because readlink runs as a separate process with its own descriptors.
  auto result = run(path);
  for (int fd : {plain, high, leakyPipe[0], leakyPipe[1], listener})
    ::close(fd);
  ASSERT_TRUE(result) << result.error().Message;

  std::map<int, std::string> open;
  std::istringstream lines(result->Output);
  for (std::string line; std::getline(lines, line);) {
    // Only the first space separates number and target, as a target may itself contain spaces.
    std::size_t space = line.find(' ');
    open[std::stoi(line.substr(0, space))] = line.substr(space + 1);
  }
  // readlink adds no terminator; the zeroed buffer, with one byte held back, supplies it.
  char ourError[4096] = {};
  ASSERT_GT(::readlink("/proc/self/fd/2", ourError, sizeof ourError - 1), 0);
  EXPECT_EQ(open[0], "/dev/null") << result->Output;
  EXPECT_EQ(open[1].rfind("pipe:", 0), 0u) << result->Output;
  EXPECT_EQ(open[2], ourError) << result->Output;
  for (const auto& [fd, target] : open) {
    if (fd > 2) {
      EXPECT_EQ(target, path) << "descriptor " << fd << " leaked:\n" << result->Output;
    }
  }
}

TEST_F(SpawnTest, ChildStartsWithDefaultSignalHandlingAndNothingBlocked) {
  // Ignored signals and the blocked mask both survive fork and exec, so a child starts with the
  // defaults only if they are reset on the way.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previousPipe {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previousPipe), 0);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t previousMask;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &previousMask), 0);

  // If SIGPIPE were still ignored, the script would run on to "exit 0". Likewise a blocked SIGTERM
  // in the next run would stay pending, and that script too would end normally.
  auto brokenPipe = run(script("kill -PIPE $$\nexit 0\n"));
  auto terminated = run(script("kill -TERM $$\nexit 0\n"));

  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  ::sigaction(SIGPIPE, &previousPipe, nullptr);
  ASSERT_TRUE(brokenPipe) << brokenPipe.error().Message;
  EXPECT_EQ(describeWaitStatus(brokenPipe->WaitStatus), "signal: broken pipe");
  ASSERT_TRUE(terminated) << terminated.error().Message;
  EXPECT_EQ(describeWaitStatus(terminated->WaitStatus), "signal: terminated");
}

TEST_F(SpawnTest, ExecFailuresGiveTheSystemsReasonAndNoShellRetry) {
  const std::string marker = dir.path("ran");
  const std::string path = dir.path("tavrik.py");
  // The first case fails although the script exists, because its interpreter does not. The second
  // has no "#!" line, which execvp and shells answer by running the file with sh; the marker file
  // would reveal such a retry.
  const struct {
    std::string Content;
    unsigned Mode;
    bool HoldOpenForWriting;
    std::string Reason;
  } kCases[] = {
      {"#!/nonexistent/interpreter\n", 0755, false, "no such file or directory"},
      {"echo ran > " + marker + "\n", 0755, false, "exec format error"},
      {"#!/bin/sh\necho ran > " + marker + "\n", 0644, false, "permission denied"},
      {"#!/bin/sh\necho ran > " + marker + "\n", 0755, true, "text file busy"},
  };
  for (const auto& c : kCases) {
    writeFile(path, c.Content, c.Mode);
    // Linux refuses to execute a file that is open for writing. The -1 stands for no writer and is
    // skipped when closing.
    int writer = c.HoldOpenForWriting ? ::open(path.c_str(), O_WRONLY | O_CLOEXEC) : -1;
    auto result = run(path);
    if (writer >= 0)
      ::close(writer);
    EXPECT_EQ(messageOf(result), "fork/exec " + path + ": " + c.Reason) << c.Content;
    EXPECT_FALSE(std::filesystem::exists(marker)) << c.Content;
  }
  EXPECT_EQ(messageOf(runCapturingOutput(dir.path("none"), {"tavrik.py"}, {})),
            "fork/exec " + dir.path("none") + ": no such file or directory");
}

TEST_F(SpawnTest, StreamsThatCannotBeSetUpAreNamed) {
  const std::string path = script("echo ran\n");
  // Limits descriptor numbers to the lowest free one plus `spare`.
  auto withFreeDescriptors = [&](int spare) {
    return inChild([&] {
      // open returns the lowest free number. It is measured inside the forked copy because the
      // pipe of inChild takes descriptors of its own.
      int lowest = ::open("/dev/null", O_RDONLY);
      ::close(lowest);
      rlimit limit{};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      // The limit is one more than the highest number allowed. If 5 is the lowest free, spare 0
      // permits 0 to 4 and opening /dev/null fails; spare 1 permits 5 as well, which /dev/null
      // takes, leaving none for the pipe.
      limit.rlim_cur = static_cast<rlim_t>(lowest + spare);
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return std::string("setrlimit failed");
      return messageOf(run(path));
    });
  };
  EXPECT_EQ(withFreeDescriptors(0), "open /dev/null: too many open files");
  EXPECT_EQ(withFreeDescriptors(1), "pipe2: too many open files");
  EXPECT_EQ(withFreeDescriptors(64), "ok: exit status 0 output \"ran\n\"");
}

TEST_F(SpawnTest, AChildReapedBehindOurBackIsAWaitFailure) {
  // With SIGCHLD ignored the kernel reaps the child itself, so there is nothing left to wait for.
  const std::string path = script("echo ran\n");
  EXPECT_EQ(inChild([&] {
              ::signal(SIGCHLD, SIG_IGN);
              return messageOf(run(path));
            }),
            "wait: no child processes");
}

TEST_F(SpawnTest, ChildPastALimitIsKilledAndReaped) {
  const std::string pidFile = dir.path("grandchild");
  // End of output and end of the child are separate events. One case closes its output but runs
  // on, another exits while a grandchild still holds the pipe, and the time limit has to cover
  // both. The size limit appears in the message as KiB for 64 * 1024 and as bytes for 1000.
  const struct {
    const char* Label;
    std::string Body;
    CaptureLimits Limits;
    std::string Message;
  } kCases[] = {
      {"sleeps", "exec sleep 30\n", {.Timeout = 200ms}, "did not finish within 200ms"},
      {"closes its output and runs on",
       "exec >&-\nexec sleep 30\n",
       {.Timeout = 200ms},
       "did not finish within 200ms"},
      {"leaves a grandchild holding the output",
       "sleep 30 &\necho $! > " + pidFile + "\nexit 0\n",
       {.Timeout = 1s},
       "did not finish within 1s"},
      {"writes without end",
       "exec yes\n",
       {.Timeout = 20s, .MaxOutput = 64 * 1024},
       "wrote more than 64 KiB to its standard output"},
      {"writes one byte too many",
       "head -c 1001 /dev/zero\n",
       {.Timeout = 20s, .MaxOutput = 1000},
       "wrote more than 1000 bytes to its standard output"},
  };
  for (const auto& c : kCases) {
    auto result = run(script(c.Body), c.Limits);
    EXPECT_EQ(messageOf(result), "tavrik.py " + c.Message + " and was killed") << c.Label;
  }
  // The grandchild went down with the child's process group.
  pid_t grandchild = std::stoi(readFile(pidFile));
  // Checked repeatedly because the grandchild is not a child of this process and cannot be waited
  // for here. It counts as gone when its stat file yields nothing or shows state Z, dead but not
  // yet collected.
  EXPECT_TRUE(testing::eventually(
      [&] {
        std::string stat = readFile("/proc/" + std::to_string(grandchild) + "/stat");
        return stat.empty() || stat.find(") Z ") != std::string::npos;
      },
      10s));
}

// Counterpart of the 1001-byte case above: the limit itself is allowed, and only the byte after it
// gets the child killed.
TEST_F(SpawnTest, OutputExactlyAtTheLimitIsAccepted) {
  auto result = run(script("head -c 1000 /dev/zero\n"), {.Timeout = 20s, .MaxOutput = 1000});
  ASSERT_TRUE(result) << result.error().Message;
  EXPECT_EQ(result->Output.size(), 1000u);
}

}  // namespace
}  // namespace ambrel::process
