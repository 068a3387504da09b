// Whole connections of arbitrary bytes through the request reading and the reply writing, on
// a socket pair, with a route table like the service's (the chart page, submissions, listings
// with their query values, the static tree) but without a database. Every reply the server
// sends starts with a status line, and the server closes the connection once the input ends.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "Fuzz.h"
#include "Snapshot.h"
#include "base/Rfc3339.h"
#include "http/BodyLimit.h"
#include "http/Connection.h"
#include "http/FileServer.h"
#include "http/Form.h"
#include "http/Redirect.h"
#include "http/Reply.h"
#include "http/Router.h"

namespace {

using ambrel::fuzz::check;
using namespace ambrel;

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

    const std::string charts = Dir + "/charts.html";
    const std::string tree = Dir + "/static/";
    using http::RouteMatch;
    http::RouteTable routes = {
        {"/",
         RouteMatch::Exact,
         {"GET"},
         [charts](http::Response& w, http::Request& r) {
           std::string minutes = http::formValue(r, "show-minutes");
           if (!minutes.empty() && !http::parseInt64(minutes)) {
             http::replyRedirect(w, r, "/ambrel//", 303);
             return;
           }
           http::serveFile(w, r, charts);
         }},
        {"/",
         RouteMatch::Exact,
         {"POST"},
         [](http::Response& w, http::Request& r) {
           ReadStream body = http::limitBody(r.Body, 1 << 20);
           auto submission = createSnapshotSubFromJsonBodyStream(body);
           if (!submission) {
             http::replyError(w, submission.error().Message, 500);
             return;
           }
           w.Body = "{id: 1}";
         }},
        {"/data",
         RouteMatch::Exact,
         {"GET"},
         [](http::Response& w, http::Request& r) {
           std::string since = http::formValue(r, "since");
           if (!since.empty() && !parseRfc3339(since)) {
             http::replyRedirect(w, r, "/ambrel//", 303);
             return;
           }
           http::setHeader(w.Header, "Content-Type", "application/json");
           w.Body = "{\"snapshots\":[]}";
         }},
        {"/echo",
         RouteMatch::Exact,
         {},
         [](http::Response& w, http::Request& r) {
           auto body = readAll(r.Body);
           w.Body = body ? *body : body.error().Message;
         }},
        {"/static/",
         RouteMatch::Prefix,
         {},
         [tree](http::Response& w, http::Request& r) {
           http::serveFileTree(w, r, tree, "/static/");
         }},
    };
    Handler = http::makeFrontMultiplexer(http::makeRouter(std::move(routes)));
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
