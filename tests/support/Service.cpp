/*
 * Runs the service under test as a child process and keeps track of it until it has been reaped.
 * startService settles the port and calls startOnce, which builds the environment, redirects the
 * output to files, spawns the program and polls its port. waitForExit and stopService are the two
 * places that reap the child; both record ExitStatus, and from then on nothing signals or waits
 * for that pid again. The destructor kills a child that is still unreaped, then checks the
 * collected standard error and deletes the output files.
 */
#include "support/Service.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/HttpClient.h"

extern char** environ;

namespace ambrel::testing {
namespace {

// Later steps win: the inherited environment first, then Unset, then Env, so a name in both Unset
// and Env ends up set. The map keeps one entry for each name.
std::vector<std::string> buildEnvironment(const ServiceOptions& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq == std::string::npos)
      continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& name : options.Unset)
    env.erase(name);
  for (const auto& [name, value] : options.Env)
    env[name] = value;
  std::vector<std::string> list;
  for (const auto& [name, value] : env)
    list.push_back(name + "=" + value);
  return list;
}

// An exit with 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137, as a shell reports it.
int decodeStatus(int status) {
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  if (WIFSIGNALED(status))
    return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::string ambrelBinary() {
  return AMBREL_BINARY;
}
std::string sourceDir() {
  return AMBREL_SOURCE_DIR;
}

// A moved-from Service has Pid -1 and an empty OutputDir, so destroying it neither kills the
// process nor deletes the files that now belong to the new owner.
Service::~Service() {
  if (Pid > 0 && !ExitStatus)
    stopService(*this);
  if (!OutputDir.empty()) {
    // In a sanitizer build the service reports what it found on standard error; a test that
    // does not look at that output must not let the report go unseen.
    std::string err = stderrText();
    if (err.find("Sanitizer:") != std::string::npos)
      ADD_FAILURE() << "the service reported a sanitizer finding:\n" << err;
    std::string out = OutputDir;
    ::unlink((out + "/stdout").c_str());
    ::unlink((out + "/stderr").c_str());
    ::rmdir(out.c_str());
  }
}

std::string Service::stdoutText() const {
  return readFile(OutputDir + "/stdout");
}
std::string Service::stderrText() const {
  return readFile(OutputDir + "/stderr");
}

// The probe socket is closed before returning, so the port is free only at that moment;
// startService copes with losing it in between.
int freeTcpPort() {
  static std::mt19937 random(std::random_device{}());
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = std::uniform_int_distribution<int>(20000, 32000)(random);
    // Binding the IPv6 wildcard matches a service that listens on every address. A port that
    // cannot be bound just costs one of the 200 attempts.
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    const bool free =
        fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0)
      ::close(fd);
    if (free)
      return port;
  }
  throw std::runtime_error("no free TCP port found");
}

void requireServicePortFree() {
  int fd = connectTcp(kServicePort);
  if (fd >= 0) {
    ::close(fd);
    throw std::runtime_error(
        "port 8001 is already in use by another process; the service tests need it free");
  }
}

namespace {

std::atomic<int> gLastPort{kServicePort};

Service startOnce(const ServiceOptions& options) {
  // Filled in step by step so that a throw anywhere below cleans up through the destructor: before
  // Pid is set only the output directory goes, afterwards the child is killed too.
  Service service;
  if (options.WorkDir.empty()) {
    service.OwnWorkDir = std::make_unique<TempDir>();
    service.WorkDir = service.OwnWorkDir->Path;
  } else {
    service.WorkDir = options.WorkDir;
  }
  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char outputPattern[] = "/tmp/ambrel-output-XXXXXX";
  if (::mkdtemp(outputPattern) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  service.OutputDir = outputPattern;

  // envp points into these strings, so env must stay alive and unchanged until posix_spawn has
  // returned.
  std::vector<std::string> env = buildEnvironment(options);
  std::vector<char*> envp;
  for (auto& entry : env)
    envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string binary = options.Program.empty() ? ambrelBinary() : options.Program;
  char* argv[] = {binary.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string outPath = service.OutputDir + "/stdout";
  std::string errPath = service.OutputDir + "/stderr";
  // Standard input is at its end from the start, so the service cannot wait for the terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // The child changes directory before it executes, so a relative Program is looked up from
  // WorkDir.
  posix_spawn_file_actions_addchdir_np(&actions, service.WorkDir.c_str());
  // A group of its own, so that stopping it also ends the sensor scripts it started.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group numbered like the child's pid, which is what kill(-Pid) relies on
  // later.
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, binary.c_str(), &actions, &attributes, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number itself and does not report through errno.
  if (rc != 0)
    throw std::runtime_error("cannot start " + binary + ": " + std::strerror(rc));
  service.Pid = pid;
  if (auto listen = options.Env.find("AMBREL_LISTEN"); listen != options.Env.end()) {
    const std::string& address = listen->second;
    // The last colon separates the port, as an IPv6 host has colons of its own: "[::1]:9000" gives
    // port 9000 and host "::1", while ":25000" gives an empty host and keeps 127.0.0.1.
    const auto colon = address.rfind(':');
    const int port = std::atoi(address.substr(colon + 1).c_str());
    if (colon != std::string::npos && port > 0) {
      service.Port = port;
      std::string host = address.substr(0, colon);
      if (host.size() >= 2 && host.front() == '[')
        host = host.substr(1, host.size() - 2);
      // A wildcard is an address to listen on, not one to connect to, so Host stays at its
      // loopback default.
      if (!host.empty() && host != "0.0.0.0" && host != "::")
        service.Host = host;
    }
  }
  if (options.OpenFileLimit) {
    // Lowering the limit of the running process leaves what it opened so far; the service
    // opens only a handful of descriptors before it serves.
    const rlimit limit{*options.OpenFileLimit, *options.OpenFileLimit};
    if (::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr) != 0) {
      // Saved first, because the system calls in stopService may overwrite errno.
      const int err = errno;
      stopService(service);
      throw std::runtime_error(std::string("prlimit failed: ") + std::strerror(err));
    }
  }

  if (options.WaitUntilServing) {
    bool up = eventually(
        [&] {
          // An ended process also finishes the wait, so a failed start is seen at once and not
          // after 20 seconds. The zero timeout makes this a single check without blocking.
          if (waitForExit(service, std::chrono::milliseconds(0)))
            return true;
          int fd = connectTcp(service.Port, service.Host);
          if (fd < 0)
            return false;
          ::close(fd);
          return true;
        },
        std::chrono::seconds(20));
    if (!up)
      throw std::runtime_error("the service did not start serving on port " +
                               std::to_string(service.Port));
  }
  return service;
}

}  // namespace

Service startService(ServiceOptions options) {
  // A port is chosen here only if the caller left the choice open; an address given in Env is
  // never replaced.
  const bool ownPort = !options.DefaultPort && !options.Env.contains("AMBREL_LISTEN");
  for (int attempt = 1;; ++attempt) {
    if (ownPort)
      options.Env["AMBREL_LISTEN"] = ":" + std::to_string(freeTcpPort());
    Service service = startOnce(options);
    // Between finding the port free and binding it, another program may have taken it.
    const bool taken =
        ownPort && options.WaitUntilServing && service.ExitStatus == 1 &&
        service.stderrText().find(": bind: address already in use") != std::string::npos;
    // On a retry the failed Service is destroyed with its output files. The fifth failure is
    // returned like any other early exit, with ExitStatus 1.
    if (taken && attempt < 5)
      continue;
    gLastPort = service.Port;
    return service;
  }
}

int servicePort() {
  return gLastPort.load();
}

std::string Service::listeningLine() const {
  return "Listening on port " + std::to_string(Port) + "...\n";
}

std::optional<int> waitForExit(Service& service, std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (service.ExitStatus)
    return service.ExitStatus;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(service.Pid, &status, WNOHANG);
    if (done == service.Pid) {
      service.ExitStatus = decodeStatus(status);
      ::kill(-service.Pid, SIGKILL);  // sensor scripts left behind
      return service.ExitStatus;
    }
    // Checked after waitpid, so even a timeout of zero looks at the process once.
    if (std::chrono::steady_clock::now() >= deadline)
      return std::nullopt;
    struct timespec pause = {0, 5'000'000};
    nanosleep(&pause, nullptr);
  }
}

void stopService(Service& service) {
  // After reaping, the pid may belong to a different process, so it must not be signalled.
  if (service.Pid <= 0 || service.ExitStatus)
    return;
  ::kill(-service.Pid, SIGKILL);
  ::kill(service.Pid, SIGKILL);
  int status = 0;
  // SIGKILL cannot be caught or ignored, so a blocking wait is enough; it is repeated only when a
  // signal interrupts it.
  while (::waitpid(service.Pid, &status, 0) < 0 && errno == EINTR) {
  }
  service.ExitStatus = decodeStatus(status);
}

}  // namespace ambrel::testing
