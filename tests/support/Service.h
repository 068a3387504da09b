#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/TempDir.h"

namespace ambrel::testing {

// The path of the built `ambrel` binary and of the source tree.
[[nodiscard]] std::string ambrelBinary();
[[nodiscard]] std::string sourceDir();

// Whether this build runs under AddressSanitizer or ThreadSanitizer. A sanitizer's allocator
// keeps freed memory in quarantine, so resident memory says nothing about what the service
// gives back there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// The service's port without AMBREL_LISTEN.
inline constexpr int kServicePort = 8001;

// Unless Env sets AMBREL_LISTEN or DefaultPort is set, the service listens on a free port of
// its own (":PORT", every address), so that service tests run side by side. The few tests that
// need the default port 8001 carry "OnPort8001" in their names: ctest runs them one at a time.
struct ServiceOptions {
  std::string Program;                     // what to start; empty: the built binary
  std::string WorkDir;                     // working directory; empty: a fresh temp dir
  std::map<std::string, std::string> Env;  // set on top of this process's environment
  std::vector<std::string> Unset;          // removed from the environment
  bool WaitUntilServing = true;            // wait until its port accepts connections
  bool DefaultPort = false;                // no AMBREL_LISTEN of its own: port 8001
  // RLIMIT_NOFILE (soft and hard) of the service, set as soon as it has started; unset: ours.
  std::optional<unsigned> OpenFileLimit;
};

// A running `ambrel` process whose standard output and error go to files.
struct Service {
  pid_t Pid = -1;
  std::unique_ptr<TempDir> OwnWorkDir;
  std::string WorkDir;
  // Where it serves: AMBREL_LISTEN's address (127.0.0.1 for every address) and port, or 8001.
  std::string Host = "127.0.0.1";
  int Port = kServicePort;
  std::string OutputDir;
  std::optional<int> ExitStatus;  // set once the process has been reaped

  Service() = default;
  Service(Service&& other) noexcept
      : Pid(std::exchange(other.Pid, -1)),
        OwnWorkDir(std::move(other.OwnWorkDir)),
        WorkDir(std::move(other.WorkDir)),
        Host(std::move(other.Host)),
        Port(other.Port),
        OutputDir(std::exchange(other.OutputDir, std::string())),
        ExitStatus(other.ExitStatus) {}
  Service& operator=(Service&&) = delete;
  ~Service();

  [[nodiscard]] std::string stdoutText() const;
  [[nodiscard]] std::string stderrText() const;
  // "Listening on port PORT...\n", the first line the service writes.
  [[nodiscard]] std::string listeningLine() const;
};

// A loopback TCP port that nothing listens on now, below the range that outgoing connections
// take their local ports from.
[[nodiscard]] int freeTcpPort();

// Fails the current test (ASSERT-style, via exception) when port 8001 is taken by another
// process, so that a foreign server cannot be mistaken for ours.
void requireServicePortFree();

// Starts the binary. With WaitUntilServing, returns once its port answers (or the process
// ended, which the caller sees in ExitStatus); a free port that another program took first is
// exchanged for another.
[[nodiscard]] Service startService(ServiceOptions options = {});

// The port of the service this process started last (8001 before the first): where
// HttpConnection(), httpRequest() and exchangeRaw() connect unless given a service.
[[nodiscard]] int servicePort();

// Waits up to `timeout` for the process to end by itself; its exit status (128 + signal
// for a signal), or nullopt when it still runs.
std::optional<int> waitForExit(Service& service, std::chrono::milliseconds timeout);

// Kills the process (SIGKILL) and reaps it.
void stopService(Service& service);

// Polls `condition` every 10 ms until it holds or `timeout` passes; returns its last value.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition())
      return true;
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    struct timespec pause = {0, 10'000'000};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace ambrel::testing
