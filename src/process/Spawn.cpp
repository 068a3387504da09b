#include "process/Spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>
#include <utility>

#include "base/SystemError.h"
#include "base/Text.h"
#include "base/UniqueFd.h"

extern char** environ;

namespace ambrel::process {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The spawn attributes and file actions, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t Actions;
  posix_spawnattr_t Attributes;
  bool HasActions = false;
  bool HasAttributes = false;

  SpawnSetup() = default;
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (HasActions)
      posix_spawn_file_actions_destroy(&Actions);
    if (HasAttributes)
      posix_spawnattr_destroy(&Attributes);
  }
};

// Moves `fd` above the standard streams: dup2 onto 0 and 1 in the child must not overwrite a
// descriptor that a later action still reads, which can happen when this process runs with
// one of them closed. Returns 0 or an errno value.
int keepAboveStandardStreams(UniqueFd& fd) {
  if (fd.Fd > STDERR_FILENO)
    return 0;
  int moved = ::fcntl(fd.Fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0)
    return errno;
  fd = UniqueFd(moved);
  return 0;
}

// 0 on success, otherwise the first error number of the posix_spawn setup calls.
int prepareSpawn(SpawnSetup& setup, int input, int output) {
  if (int err = posix_spawn_file_actions_init(&setup.Actions))
    return err;
  setup.HasActions = true;
  if (int err = posix_spawnattr_init(&setup.Attributes))
    return err;
  setup.HasAttributes = true;

  if (int err = posix_spawn_file_actions_adddup2(&setup.Actions, input, STDIN_FILENO))
    return err;
  if (int err = posix_spawn_file_actions_adddup2(&setup.Actions, output, STDOUT_FILENO))
    return err;
  // Descriptors that libraries open without close-on-exec (database sockets) stay ours.
  if (int err = posix_spawn_file_actions_addclosefrom_np(&setup.Actions, STDERR_FILENO + 1))
    return err;

  // The child starts with default signal handling and nothing blocked, whatever this process
  // (or a library in it, ignoring SIGPIPE) set up; in a process group of its own, so that a
  // child killed for passing a limit takes its own children with it.
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  if (int err = posix_spawnattr_setsigmask(&setup.Attributes, &none))
    return err;
  if (int err = posix_spawnattr_setsigdefault(&setup.Attributes, &all))
    return err;
  if (int err = posix_spawnattr_setpgroup(&setup.Attributes, 0))
    return err;
  return posix_spawnattr_setflags(
      &setup.Attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
}

// Blocks until `pid` has been reaped; its wait status, or -1 with errno set.
int reap(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid)
      return status;
    if (errno != EINTR)
      return -1;
  }
}

// The child is not reaped yet, so its pid (and the process group named after it) cannot have
// been taken by another process.
void killAndReap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  (void)reap(pid);  // the caller reports the limit, not how the child ended
}

// A started child: killed with its process group and reaped when it goes out of scope, on
// every path that has not reaped or released it.
struct Child {
  pid_t Pid = -1;

  Child() = default;
  explicit Child(pid_t pid) : Pid(pid) {}
  Child(Child&& other) noexcept : Pid(std::exchange(other.Pid, -1)) {}
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (Pid > 0)
      killAndReap(Pid);
  }

  // Called once the child has been reaped, or can no longer be signalled safely.
  void release() { Pid = -1; }
};

int pollTimeout(Clock::duration remaining) {
  auto ms = std::chrono::ceil<milliseconds>(remaining).count();
  return static_cast<int>(std::clamp<decltype(ms)>(ms, 0, INT_MAX));
}

std::string sizeText(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024;
  constexpr std::size_t kMiB = 1024 * kKiB;
  if (bytes > 0 && bytes % kMiB == 0)
    return std::to_string(bytes / kMiB) + " MiB";
  if (bytes > 0 && bytes % kKiB == 0)
    return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

Error timeoutError(const std::string& name, milliseconds timeout) {
  return makeError(name + " did not finish within " + durationText(timeout) + " and was killed");
}

Error outputError(const std::string& name, std::size_t maxOutput) {
  return makeError(name + " wrote more than " + sizeText(maxOutput) +
                   " to its standard output and was killed");
}

// The descriptors the child starts with; the read end stays with this process.
struct Streams {
  UniqueFd Input;  // "/dev/null"
  UniqueFd ReadEnd;
  UniqueFd WriteEnd;
};

Result<Streams> openStreams() {
  Streams streams;
  streams.Input = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  int err = streams.Input.valid() ? keepAboveStandardStreams(streams.Input) : errno;
  if (err)
    return std::unexpected(systemError(err, "open /dev/null"));

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0)
    return std::unexpected(systemError(errno, "pipe2"));
  streams.ReadEnd = UniqueFd(ends[0]);
  streams.WriteEnd = UniqueFd(ends[1]);
  err = keepAboveStandardStreams(streams.ReadEnd);
  if (!err)
    err = keepAboveStandardStreams(streams.WriteEnd);
  if (err)
    return std::unexpected(systemError(err, "pipe2"));
  return streams;
}

// The child and the read end of its standard output.
struct Started {
  UniqueFd Output;
  Child Process;
};

// Our copies of the child's input and of the pipe's write end are closed on return, so that
// the output ends when the child (and whatever it started) has closed its own.
Result<Started> startChild(const std::string& path, const std::vector<std::string>& args) {
  auto streams = openStreams();
  if (!streams)
    return std::unexpected(std::move(streams.error()));

  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // glibc's posix_spawn reports a failed exec as its result and never retries through a shell.
  SpawnSetup setup;
  pid_t pid = -1;
  int err = prepareSpawn(setup, streams->Input.Fd, streams->WriteEnd.Fd);
  if (!err)
    err =
        ::posix_spawn(&pid, path.c_str(), &setup.Actions, &setup.Attributes, argv.data(), environ);
  if (err)
    return std::unexpected(systemError(err, "fork/exec " + path));
  return Started{.Output = std::move(streams->ReadEnd), .Process = Child(pid)};
}

// Reads `fd` to its end; fails when the deadline or the output limit is passed first.
Result<std::string> readOutput(int fd, Clock::time_point deadline, const CaptureLimits& limits,
                               const std::string& name) {
  std::string output;
  char buffer[64 * 1024];
  for (;;) {
    auto remaining = deadline - Clock::now();
    if (remaining <= Clock::duration::zero())
      return std::unexpected(timeoutError(name, limits.Timeout));
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    int polled = ::poll(&ready, 1, pollTimeout(remaining));
    if (polled < 0 && errno != EINTR)
      return std::unexpected(systemError(errno, "poll"));
    if (polled <= 0)
      continue;
    // Read at most one byte past the limit, so that the limit is seen without reading more.
    std::size_t room = limits.MaxOutput - output.size();
    std::size_t want = room < sizeof buffer ? room + 1 : sizeof buffer;
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    if (n < 0)
      return std::unexpected(systemError(errno, "read"));
    if (n == 0)
      return output;
    output.append(buffer, static_cast<std::size_t>(n));
    if (output.size() > limits.MaxOutput)
      return std::unexpected(outputError(name, limits.MaxOutput));
  }
}

// The child's wait status once it has exited, under the same deadline as its output: the
// output usually ends because the child exited, but it may also have closed its standard
// output and still be running.
Result<int> waitForExit(Child& child, Clock::time_point deadline, milliseconds timeout,
                        const std::string& name) {
  milliseconds pause(1);
  for (;;) {
    int status = 0;
    pid_t waited = ::waitpid(child.Pid, &status, WNOHANG);
    if (waited == child.Pid) {
      child.release();
      return status;
    }
    if (waited < 0 && errno != EINTR) {
      // ECHILD, the only failure left: another waiter reaped the child, so it no longer runs
      // and its pid may already name an unrelated process, which a kill would hit.
      int waitErr = errno;
      child.release();
      return std::unexpected(systemError(waitErr, "wait"));
    }
    auto remaining = deadline - Clock::now();
    if (remaining <= Clock::duration::zero())
      return std::unexpected(timeoutError(name, timeout));
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, remaining));
    pause = std::min(pause * 2, milliseconds(50));
  }
}

}  // namespace

Result<Captured> runCapturingOutput(const std::string& path, const std::vector<std::string>& args,
                                    const CaptureLimits& limits) {
  const auto deadline = Clock::now() + limits.Timeout;
  const std::string& name = args.empty() ? path : args.front();

  auto started = startChild(path, args);
  if (!started)
    return std::unexpected(std::move(started.error()));
  auto output = readOutput(started->Output.Fd, deadline, limits, name);
  if (!output)
    return std::unexpected(std::move(output.error()));
  started->Output.reset();
  auto status = waitForExit(started->Process, deadline, limits.Timeout, name);
  if (!status)
    return std::unexpected(std::move(status.error()));
  return Captured{.Output = std::move(*output), .WaitStatus = *status};
}

}  // namespace ambrel::process
