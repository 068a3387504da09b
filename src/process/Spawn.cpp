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

}  // namespace

Result<Captured> runCapturingOutput(const std::string& path, const std::vector<std::string>& args,
                                    const CaptureLimits& limits) {
  const auto deadline = Clock::now() + limits.Timeout;
  const std::string& name = args.empty() ? path : args.front();

  UniqueFd input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  int err = input.valid() ? keepAboveStandardStreams(input) : errno;
  if (err)
    return std::unexpected(makeError("open /dev/null: " + systemReason(err)));

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0)
    return std::unexpected(makeError("pipe2: " + systemReason(errno)));
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  err = keepAboveStandardStreams(readEnd);
  if (!err)
    err = keepAboveStandardStreams(writeEnd);
  if (err)
    return std::unexpected(makeError("pipe2: " + systemReason(err)));

  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // glibc's posix_spawn reports a failed exec as its result and never retries through a shell.
  SpawnSetup setup;
  pid_t pid = -1;
  err = prepareSpawn(setup, input.Fd, writeEnd.Fd);
  if (!err)
    err =
        ::posix_spawn(&pid, path.c_str(), &setup.Actions, &setup.Attributes, argv.data(), environ);
  if (err)
    return std::unexpected(makeError("fork/exec " + path + ": " + systemReason(err)));
  input.reset();
  writeEnd.reset();

  Captured captured;
  char buffer[64 * 1024];
  for (;;) {
    auto remaining = deadline - Clock::now();
    if (remaining <= Clock::duration::zero()) {
      killAndReap(pid);
      return std::unexpected(timeoutError(name, limits.Timeout));
    }
    pollfd ready{.fd = readEnd.Fd, .events = POLLIN, .revents = 0};
    int polled = ::poll(&ready, 1, pollTimeout(remaining));
    if (polled < 0 && errno != EINTR) {
      int pollErr = errno;
      killAndReap(pid);
      return std::unexpected(makeError("poll: " + systemReason(pollErr)));
    }
    if (polled <= 0)
      continue;
    // Read at most one byte past the limit, so that the limit is seen without reading more.
    std::size_t room = limits.MaxOutput - captured.Output.size();
    std::size_t want = room < sizeof buffer ? room + 1 : sizeof buffer;
    ssize_t n = ::read(readEnd.Fd, buffer, want);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    if (n < 0) {
      int readErr = errno;
      killAndReap(pid);
      return std::unexpected(makeError("read: " + systemReason(readErr)));
    }
    if (n == 0)
      break;
    captured.Output.append(buffer, static_cast<std::size_t>(n));
    if (captured.Output.size() > limits.MaxOutput) {
      killAndReap(pid);
      return std::unexpected(outputError(name, limits.MaxOutput));
    }
  }
  readEnd.reset();

  // The output has ended, usually because the child exited; it may also have closed its
  // standard output and still be running. Waiting stays under the same deadline.
  milliseconds pause(1);
  for (;;) {
    int status = 0;
    pid_t waited = ::waitpid(pid, &status, WNOHANG);
    if (waited == pid) {
      captured.WaitStatus = status;
      return captured;
    }
    if (waited < 0 && errno != EINTR)
      return std::unexpected(makeError("wait: " + systemReason(errno)));
    auto remaining = deadline - Clock::now();
    if (remaining <= Clock::duration::zero()) {
      killAndReap(pid);
      return std::unexpected(timeoutError(name, limits.Timeout));
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, remaining));
    pause = std::min(pause * 2, milliseconds(50));
  }
}

}  // namespace ambrel::process
