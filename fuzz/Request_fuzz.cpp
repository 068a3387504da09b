// Whole connections of arbitrary bytes through the request reading and the reply writing, on
// a socket pair, with the service's own route table over stand-ins for the store and the
// sensor, in a working directory with a chart page and a static tree. Every reply the server
// sends starts with a status line, and the server closes the connection once the input ends.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "Fuzz.h"
#include "http/Connection.h"
#include "sensor/ScriptReader.h"
#include "service/Routes.h"

namespace {

using ambrel::fuzz::check;
using namespace ambrel;

ServerParts standIns() {
  SnapshotRecord stored{7, {"2021-03-01 12:00:00", 21.5f, 40, 415}};
  return ServerParts{
      .TakeReading = [] { return parseScriptOutput("2021-03-01 12:00:00\n21.5\n40\n415"); },
      .WriteSnapshot = [](const SnapshotSubmission&) { return Result<std::int64_t>(7); },
      .ReadSnapshot = [stored](std::int64_t) { return Result<SnapshotRecord>(stored); },
      .ReadNewestSnapshot = [stored] { return Result<std::optional<SnapshotRecord>>(stored); },
      .VisitSnapshots =
          [stored](const Instant&, const std::function<void(SnapshotRecord &&)>& visit) {
            SnapshotRecord copy = stored;
            visit(std::move(copy));
            return Status();
          },
      .VisitSummaryBuckets = [](const SummaryWindow&,
                                const std::function<void(SummaryBucket &&)>&) { return Status(); },
      .VisitCo2Readings =
          [](ClockSeconds since, ClockSeconds,
             const std::function<void(ClockSeconds, float)>& visit) {
            visit(since, 1200);
            return Status();
          },
      .CheckDb = [](std::chrono::milliseconds) { return Status(); },
      .PoolCounts = [] { return std::optional<mysql::PoolCounts>(mysql::PoolCounts{}); },
      .VisitSnapshotWindow =
          [stored](ClockSeconds, ClockSeconds,
                   const std::function<bool(SnapshotRecord &&)>& visit) {
            SnapshotRecord copy = stored;
            (void)visit(std::move(copy));
            return Status();
          },
  };
}

struct Site {
  std::string Dir;
  http::Handler Handler;

  Site() {
    char pattern[] = "/tmp/ambrel-fuzz-request-XXXXXX";
    check(::mkdtemp(pattern) != nullptr, "mkdtemp");
    Dir = pattern;
    namespace fs = std::filesystem;
    fs::create_directories(Dir + "/static/sub");
    auto write = [](const std::string& path, std::string_view text) {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      check(fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()),
            "write fixture");
      ::close(fd);
    };
    write(Dir + "/charts.html", "<!doctype html><title>charts</title>");
    write(Dir + "/static/a.txt", std::string(3000, 'a'));
    write(Dir + "/static/empty", "");
    write(Dir + "/static/sub/index.html", "<p>index</p>");
    fs::create_symlink("../charts.html", Dir + "/static/out.html");
    // The service serves the chart page and static/ from its working directory, and prints
    // the text of every 500 reply, which is no finding here.
    check(::chdir(Dir.c_str()) == 0, "chdir");
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    check(quiet >= 0 && ::dup2(quiet, STDOUT_FILENO) == STDOUT_FILENO, "quiet stdout");
    ::close(quiet);
    Handler = makeServiceHandler(standIns());
  }
  ~Site() {
    std::error_code ec;
    std::filesystem::remove_all(Dir, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Site site;
  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  const int client = fds[0];
  int room = 1 << 20;
  ::setsockopt(client, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  // The whole input waits in the socket before serving starts, so that writing never blocks.
  std::size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(client, data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0)
      break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(client, SHUT_WR);

  std::string replies;
  std::thread reader([&] {
    char buffer[65536];
    for (;;) {
      ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0)
        break;
      replies.append(buffer, static_cast<std::size_t>(n));
    }
  });
  http::serveConnection(fds[1], "fuzz:1", site.Handler);
  reader.join();
  ::close(client);
  check(replies.empty() || replies.starts_with("HTTP/1.1 ") || replies.starts_with("HTTP/1.0 "),
        "a reply starts with a status line", replies);
  return 0;
}
