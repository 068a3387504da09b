#include "http/Connection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "http/RequestHead.h"
#include "http/StreamedBody.h"
#include "support/HttpClient.h"
#include "support/TempDir.h"

namespace ambrel::http {
namespace {

using ambrel::testing::HttpConnection;
using ambrel::testing::HttpReply;

// Serves one socketpair end on a thread with `handler`; the test speaks on the other end.
struct Served {
  std::thread Thread;
  HttpConnection Client;

  explicit Served(Handler handler) : Client(-1) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      throw std::runtime_error("socketpair");
    }
    Client.Fd = fds[0];
    Thread =
        std::thread([fd = fds[1], h = std::move(handler)] { serveConnection(fd, "peer:1", h); });
  }
  ~Served() {
    ::shutdown(Client.Fd, SHUT_RDWR);
    Thread.join();
  }
};

// Echoes the whole body with the number of bytes read.
void echoBody(Response& response, Request& request) {
  auto body = readAll(request.Body);
  response.Body = body ? "read " + std::to_string(body->size()) + ": " + *body
                       : "failed: " + body.error().Message;
}

void ignoreBody(Response& response, Request&) {
  response.Body = "ignored";
}

TEST(ConnectionTest, ContentLengthAndChunkedBodiesAreRead) {
  Served served(echoBody);
  served.Client.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(served.Client.readReply().Body, "read 5: hello");
  served.Client.send(
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n4;ext=1\r\ndefg\r\n0\r\nTrailer: x\r\n\r\n");
  EXPECT_EQ(served.Client.readReply().Body, "read 7: abcdefg");
  served.Client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(served.Client.readReply().Body, "read 0: ");
}

TEST(ConnectionTest, ContinueIsSentOnlyWhenTheHandlerReadsTheBody) {
  {
    Served served(echoBody);
    served.Client.send(
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
    HttpReply interim = served.Client.readReply();
    EXPECT_EQ(interim.Status, 100);
    served.Client.send("ok");
    EXPECT_EQ(served.Client.readReply().Body, "read 2: ok");
  }
  {
    Served served(ignoreBody);
    served.Client.send(
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
    HttpReply reply = served.Client.readReply();
    EXPECT_EQ(reply.Status, 200);
    EXPECT_EQ(reply.Body, "ignored");
    // The client never sent the body, so the connection cannot carry another request.
    EXPECT_EQ(reply.header("Connection"), "close");
    EXPECT_TRUE(served.Client.closedByPeer());
  }
}

TEST(ConnectionTest, AnUnreadBodyIsDiscardedUpToABoundThenTheConnectionCloses) {
  {
    Served served(ignoreBody);
    std::string body(1000, 'x');
    served.Client.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + body);
    EXPECT_FALSE(served.Client.readReply().hasHeader("Connection"));
    served.Client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(served.Client.readReply().Status, 200);
  }
  {
    Served served(ignoreBody);
    std::size_t size = kMaxDiscardedBodyBytes * 4;
    served.Client.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) +
                       "\r\n\r\n");
    std::thread writer([&] { served.Client.send(std::string(size, 'x')); });
    HttpReply reply = served.Client.readReply();
    EXPECT_EQ(reply.Status, 200);
    EXPECT_EQ(reply.header("Connection"), "close");
    ::shutdown(served.Client.Fd, SHUT_RDWR);
    writer.join();
  }
}

TEST(ConnectionTest, AChunkLineOrATrailerWithoutEndIsBoundedLikeAHead) {
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string trailer = "3\r\nabc\r\n0\r\n";
  std::string extensions = "1";
  while (trailer.size() <= kMaxHeadBlockBytes + 100)
    trailer += "a:b\r\n";
  while (extensions.size() <= kMaxHeadBlockBytes + 100)
    extensions += ";a";
  for (const std::string& body : {trailer, extensions}) {
    Served served(echoBody);
    std::thread writer([&] { served.Client.send(head + body); });
    HttpReply reply = served.Client.readReply();
    EXPECT_EQ(reply.Body, "failed: malformed request body: header limit exceeded")
        << body.substr(0, 20);
    EXPECT_EQ(reply.header("Connection"), "close");
    ::shutdown(served.Client.Fd, SHUT_RDWR);
    writer.join();
  }
}

TEST(ConnectionTest, ATrailerMayAskToCloseTheConnection) {
  Served served(echoBody);
  served.Client.send(
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n0\r\nConnection: close\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n");
  HttpReply reply = served.Client.readReply();
  EXPECT_EQ(reply.Body, "read 3: abc");
  EXPECT_EQ(reply.header("Connection"), "close");
  EXPECT_EQ(served.Client.readReply().Status, 0);
}

TEST(ConnectionTest, FramingFieldsAndSniffing) {
  Served served([](Response& response, Request& request) {
    if (request.Path == "/json")
      setHeader(response.Header, "Content-Type", "application/json");
    if (request.Path == "/empty")
      return;
    if (request.Path == "/notmodified") {
      response.Status = 304;
      return;
    }
    response.Body = "{id: 42}";
  });
  served.Client.send("GET /text HTTP/1.1\r\nHost: x\r\n\r\n");
  HttpReply text = served.Client.readReply();
  EXPECT_EQ(text.rawWithoutDate(),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\n"
            "Content-Length: 8\r\n\r\n{id: 42}");
  served.Client.send("GET /json HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(served.Client.readReply().header("Content-Type"), "application/json");
  served.Client.send("HEAD /text HTTP/1.1\r\nHost: x\r\n\r\n");
  HttpReply head = served.Client.readReply(true);
  EXPECT_EQ(head.header("Content-Length"), "8");
  EXPECT_EQ(head.Raw.substr(head.Raw.size() - 4), "\r\n\r\n");
  served.Client.send("GET /empty HTTP/1.1\r\nHost: x\r\n\r\n");
  HttpReply empty = served.Client.readReply();
  EXPECT_EQ(empty.header("Content-Length"), "0");
  EXPECT_FALSE(empty.hasHeader("Content-Type"));
  served.Client.send("GET /notmodified HTTP/1.1\r\nHost: x\r\n\r\n");
  HttpReply notModified = served.Client.readReply();
  EXPECT_EQ(notModified.Status, 304);
  EXPECT_FALSE(notModified.hasHeader("Content-Length"));
  // Still in step after all of them.
  served.Client.send("GET /text HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(served.Client.readReply().Body, "{id: 42}");
}

TEST(ConnectionTest, AFileBodyIsSentFromItsSegments) {
  ambrel::testing::TempDir dir;
  std::string content;
  for (int i = 0; i < 100000; ++i)
    content += static_cast<char>('a' + i % 26);
  ambrel::testing::writeFile(dir.path("f"), content);
  Served served([&](Response& response, Request&) {
    response.File = UniqueFd(::open(dir.path("f").c_str(), O_RDONLY | O_CLOEXEC));
    setHeader(response.Header, "Content-Type", "text/plain");
    response.Segments.push_back({"<", 10, 5});
    response.Segments.push_back({">", 0, content.size()});
  });
  served.Client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  HttpReply reply = served.Client.readReply();
  EXPECT_EQ(reply.Body, "<" + content.substr(10, 5) + ">" + content);
}

TEST(ConnectionTest, AnExceptionInAHandlerEndsOnlyItsConnectionWithALoggerLine) {
  ambrel::testing::TempDir dir;
  std::string logPath = dir.path("stderr");
  int saved = ::dup(2);
  int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ::dup2(log, 2);
  {
    Served served([](Response&, Request& request) {
      if (request.Path == "/boom")
        throw std::runtime_error("boom in handler");
    });
    served.Client.send("GET /boom HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(served.Client.readReply().Status, 0);
    EXPECT_TRUE(served.Client.closedByPeer());
  }
  ::dup2(saved, 2);
  ::close(saved);
  ::close(log);
  std::string text = ambrel::testing::readFile(logPath);
  EXPECT_NE(text.find(" http: panic serving peer:1: boom in handler\n"), std::string::npos) << text;
}

TEST(ConnectionTest, AClientThatGoesAwayMidBodyFailsTheRead) {
  std::string seen;
  {
    Served served([&](Response& response, Request& request) {
      auto body = readAll(request.Body);
      seen = body ? "no error" : body.error().Message;
      response.Body = "x";
    });
    served.Client.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
    ::shutdown(served.Client.Fd, SHUT_WR);
    (void)served.Client.readReply();
  }
  EXPECT_EQ(seen, "unexpected EOF");
}

// Streams `pieces` pieces of 10,000 bytes (the first "0123456789" repeated, then "1...", and
// so on), then ends the body as `ending` says: "finish", or "abandon" (a failure after them).
Handler streamPieces(int pieces, std::string ending) {
  return [pieces, ending](Response& response, Request&) {
    setHeader(response.Header, "Content-Type", "text/plain");
    StreamedBody body = startStreamedBody(response);
    for (int i = 0; i < pieces; ++i)
      (void)writeStreamedBody(body, std::string(10000, static_cast<char>('0' + i % 10)));
    if (ending == "finish") {
      finishStreamedBody(body);
      return;
    }
    const bool started = streamedBodyStarted(body);
    abandonStreamedBody(body);
    if (!started) {
      response.Status = 500;
      response.Body = "failed before the first byte";
    }
  };
}

std::string expectedPieces(int pieces) {
  std::string text;
  for (int i = 0; i < pieces; ++i)
    text.append(10000, static_cast<char>('0' + i % 10));
  return text;
}

TEST(ConnectionTest, AStreamedBodyGoesInChunksAndKeepsTheConnection) {
  Served served(streamPieces(100, "finish"));
  for (int round = 0; round < 2; ++round) {
    served.Client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    HttpReply reply = served.Client.readReply();
    EXPECT_EQ(reply.Status, 200) << round;
    EXPECT_EQ(reply.header("Transfer-Encoding"), "chunked") << round;
    EXPECT_FALSE(reply.hasHeader("Content-Length")) << round;
    EXPECT_FALSE(reply.hasHeader("Connection")) << round;
    EXPECT_EQ(reply.header("Content-Type"), "text/plain");
    EXPECT_TRUE(reply.Body == expectedPieces(100)) << round << ": " << reply.Body.size();
    EXPECT_TRUE(reply.Raw.ends_with("\r\n0\r\n\r\n")) << round;
  }
  // HTTP/1.0 reads the body to the close.
  served.Client.send("GET / HTTP/1.0\r\n\r\n");
  HttpReply old = served.Client.readReply();
  EXPECT_EQ(old.Status, 200);
  EXPECT_FALSE(old.hasHeader("Transfer-Encoding"));
  EXPECT_TRUE(old.Body == expectedPieces(100)) << old.Body.size();
  EXPECT_TRUE(served.Client.closedByPeer());
}

TEST(ConnectionTest, AStreamedBodyThatFailsEndsWithoutItsLastChunk) {
  Served served(streamPieces(100, "abandon"));
  served.Client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  HttpReply cut = served.Client.readReply();
  EXPECT_EQ(cut.Status, 0) << "no complete reply";
  EXPECT_TRUE(served.Client.Pending.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(served.Client.Pending.find("\r\n0\r\n\r\n"), std::string::npos);
  EXPECT_TRUE(served.Client.closedByPeer());
}

TEST(ConnectionTest, AStreamedBodyThatNeverStartedIsAReplyOfItsOwn) {
  {
    // Short and whole: sent with its length.
    Served served(streamPieces(2, "finish"));
    served.Client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    HttpReply reply = served.Client.readReply();
    EXPECT_EQ(reply.Status, 200);
    EXPECT_EQ(reply.header("Content-Length"), "20000");
    EXPECT_FALSE(reply.hasHeader("Transfer-Encoding"));
    EXPECT_TRUE(reply.Body == expectedPieces(2));
  }
  {
    // Failed before a piece went out: the handler's other reply, and nothing of the body.
    Served served(streamPieces(2, "abandon"));
    served.Client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    HttpReply reply = served.Client.readReply();
    EXPECT_EQ(reply.Status, 500);
    EXPECT_EQ(reply.Body, "failed before the first byte");
    EXPECT_NE(reply.header("Content-Type"), "text/plain");
    served.Client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(served.Client.readReply().Status, 500) << "the connection stays usable";
  }
}

}  // namespace
}  // namespace ambrel::http
