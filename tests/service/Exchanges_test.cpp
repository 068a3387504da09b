// Raw exchanges with the real binary where the bytes of the reply matter: the request head's
// limit, versions, Host, framing, empty lines between requests, expectations, CONNECT and
// names no file can have. Every byte the service sends on the connection is compared, with
// the Date values masked.
#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <thread>

#include "http/RequestHead.h"
#include "support/HttpClient.h"
#include "support/Service.h"

namespace ambrel::testing {
namespace {

using http::kMaxHeadBlockBytes;

// Asks the service to close after it has answered everything sent before; its reply ends the
// expected bytes of every exchange that keeps the connection open.
const std::string kCloseRequest = "GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

std::string notFound(std::string_view version = "HTTP/1.1", std::string_view connection = "") {
  std::string reply(version);
  reply += " 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
           "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 19\r\n";
  if (!connection.empty())
    reply.append("Connection: ").append(connection).append("\r\n");
  return reply + "\r\n404 page not found\n";
}

const std::string kClosingNotFound = notFound("HTTP/1.1", "close");

// The reply to a request that cannot be read: plain text, then the connection closes.
std::string refusal(std::string_view statusLine, std::string_view text) {
  return "HTTP/1.1 " + std::string(statusLine) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
         std::to_string(text.size()) + "\r\n\r\n" + std::string(text);
}

// A GET /nothing head block of exactly `size` bytes, its fields 1,000 bytes or shorter.
std::string blockOfSize(std::size_t size) {
  std::string block = "GET /nothing HTTP/1.1\r\nHost: x\r\n";
  const std::string prefix = "X-Filler: ";
  while (block.size() + 2 < size) {
    std::size_t room = size - 2 - block.size();
    std::size_t line = std::min<std::size_t>(1000, room);
    if (room - line > 0 && room - line < prefix.size() + 2)
      line = room - prefix.size() - 2;
    block += prefix + std::string(line - prefix.size() - 2, 'a') + "\r\n";
  }
  return block + "\r\n";
}

std::string maskDates(std::string bytes) {
  const std::string key = "\r\nDate: ";
  for (std::size_t at = 0; (at = bytes.find(key, at)) != std::string::npos;) {
    at += key.size();
    std::size_t end = bytes.find("\r\n", at);
    if (end == std::string::npos)
      break;
    bytes.replace(at, end - at, "<date>");
  }
  return bytes;
}

// Sends `request` from a thread of its own (the service may answer before it has read it all)
// and returns every byte received until the service closes the connection.
std::string exchange(const std::string& request) {
  HttpConnection connection;
  timeval limit{20, 0};
  ::setsockopt(connection.Fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(connection.Fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::thread sender([&] { (void)connection.send(request); });
  std::string received;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(connection.Fd, buffer, sizeof buffer, 0);
    if (n <= 0)
      break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  ::shutdown(connection.Fd, SHUT_RDWR);  // ends a sender that the service stopped reading
  sender.join();
  return maskDates(received);
}

class ExchangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(Work.path("charts.html"), "<p>charts</p>\n");
    writeFile(Work.path("static/file.txt"), "file\n");
    ServiceOptions options{.WorkDir = Work.Path};
    options.Env["PATH"] = Bin.Path;  // no sensor script: the sampler stores nothing
    Ambrel = std::make_unique<Service>(startService(options));
    ASSERT_FALSE(Ambrel->ExitStatus) << Ambrel->stderrText();
  }

  TempDir Bin;
  TempDir Work;
  std::unique_ptr<Service> Ambrel;
};

TEST_F(ExchangesTest, RawRequestsGetTheRepliesOfAStandardServer) {
  const std::string get = "GET /nothing HTTP/1.1\r\nHost: x\r\n";
  const std::string post = "POST /nothing HTTP/1.1\r\nHost: x\r\n";
  const std::string k431 =
      refusal("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
  const std::string k505 = refusal("505 HTTP Version Not Supported",
                                   "505 HTTP Version Not Supported: unsupported protocol version");
  const std::string kBadHost =
      refusal("400 Bad Request", "400 Bad Request: malformed Host header");
  static const struct {
    std::string Label;
    std::string Request;
    std::string Replies;
  } kCases[] = {
      // One limit for the whole block, from the request line to the empty line.
      {"a block at the limit", blockOfSize(kMaxHeadBlockBytes) + kCloseRequest,
       notFound() + kClosingNotFound},
      {"a block one byte over", blockOfSize(kMaxHeadBlockBytes + 1) + kCloseRequest, k431},
      {"a 600 KB target and 600 KB of fields",
       "GET /" + std::string(600000, 't') + " HTTP/1.1\r\nHost: x\r\nX-A: " +
           std::string(600000, 'a') + "\r\n\r\n",
       k431},
      {"a field of 64 KiB + 1", get + "X-Long: " + std::string(65537, 'a') + "\r\n\r\n" +
                                    kCloseRequest,
       notFound() + kClosingNotFound},
      {"a value of 70 KB", get + "X-Long: " + std::string(70000, 'a') + "\r\n\r\n" + kCloseRequest,
       notFound() + kClosingNotFound},
      {"a name of 70 KB", get + std::string(70000, 'N') + ": v\r\n\r\n" + kCloseRequest,
       notFound() + kClosingNotFound},
      // Host is one host with an optional port.
      {"a list as Host", "GET /nothing HTTP/1.1\r\nHost: x, y\r\n\r\n", kBadHost},
      {"a path as Host", "GET /nothing HTTP/1.1\r\nHost: a/b\r\n\r\n", kBadHost},
      {"an IPv6 literal as Host", "GET /nothing HTTP/1.1\r\nHost: [::1]:8001\r\n\r\n" + kCloseRequest,
       notFound() + kClosingNotFound},
      // HTTP/1.x is answered as HTTP/1.1; other versions are not spoken.
      {"HTTP/1.2", "GET /nothing HTTP/1.2\r\nHost: x\r\n\r\n" + kCloseRequest,
       notFound() + kClosingNotFound},
      {"HTTP/1.9 asking to close", "GET /nothing HTTP/1.9\r\nHost: x\r\nConnection: close\r\n\r\n",
       kClosingNotFound},
      {"HTTP/1.0", "GET /nothing HTTP/1.0\r\n\r\n", notFound("HTTP/1.0")},
      {"HTTP/2.0", "GET /nothing HTTP/2.0\r\nHost: x\r\n\r\n", k505},
      {"HTTP/0.9", "GET /nothing HTTP/0.9\r\n\r\n", k505},
      {"HTTP/1.10", "GET /nothing HTTP/1.10\r\nHost: x\r\n\r\n",
       refusal("400 Bad Request", "400 Bad Request")},
      // A coding below chunked that we cannot decode; the other codings stay refused as
      // malformed framing.
      {"gzip, chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       refusal("501 Not Implemented", "Unsupported transfer encoding")},
      {"chunked, gzip", post + "Transfer-Encoding: chunked, gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       refusal("400 Bad Request", "400 Bad Request: unsupported transfer encoding")},
      {"a folded line", get + "X-A: 1\r\n folded\r\n\r\n",
       refusal("400 Bad Request", "400 Bad Request: obsolete line folding in the header")},
      // Empty lines before a request line are skipped.
      {"CRLF after a body", post + "Content-Length: 3\r\n\r\nabc\r\n" + kCloseRequest,
       notFound() + kClosingNotFound},
      {"two CRLFs before a request", "\r\n\r\n" + kCloseRequest, kClosingNotFound},
      {"LF before a request", "\n\n" + kCloseRequest, kClosingNotFound},
      // Expectations.
      {"an unknown expectation", get + "Expect: foo\r\n\r\n",
       "HTTP/1.1 417 Expectation Failed\r\nDate: <date>\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n"},
      {"100-continue for a body nobody reads",
       post + "Content-Length: 3\r\nExpect: 100-continue\r\n\r\n", kClosingNotFound},
      // CONNECT names an authority: no path, so no route.
      {"CONNECT", "CONNECT x:443 HTTP/1.1\r\nHost: x:443\r\n\r\n" + kCloseRequest,
       notFound() + kClosingNotFound},
      // No file has a NUL in its name.
      {"a NUL in a file name", "GET /static/%00 HTTP/1.1\r\nHost: x\r\n\r\n" + kCloseRequest,
       "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 26\r\n\r\n"
       "500 Internal Server Error\n" +
           kClosingNotFound},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(exchange(c.Request), c.Replies) << c.Label;
  ASSERT_FALSE(waitForExit(*Ambrel, std::chrono::milliseconds(0))) << Ambrel->stderrText();
}

}  // namespace
}  // namespace ambrel::testing
