/*
 * Runs serveConnection on one end of a socketpair and plays the client on the other, writing raw
 * bytes and checking the replies, the close and the timing. The Served fixture owns the server
 * thread, and each test gives it a handler and, where time or memory matters, its own limits.
 * Handlers run on that thread, so what they share with a test is either atomic or read after
 * Served's destructor has joined. Locals that a handler captures by reference are declared before
 * the Served, so that they outlive the thread. Where a peer may stop reading, the client sends
 * from a second thread and shuts the socket down before joining it.
 */
#include "http/Connection.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "http/RequestHead.h"
#include "http/StreamedBody.h"
#include "support/HttpClient.h"
#include "support/Service.h"
#include "support/TempDir.h"

namespace ambrel::http {
namespace {

using ambrel::testing::HttpConnection;
using ambrel::testing::HttpReply;

// Serves one socketpair end on a thread with `handler`; the test speaks on the other end.
struct Served {
  std::thread Thread;
  HttpConnection Client;
  std::atomic<bool> Ended = false;  // serveConnection has returned

  // Client starts with -1 and gets its descriptor once the socketpair exists. If that fails, the
  // exception leaves before a thread has started, so there is nothing to join.
  explicit Served(Handler handler, ConnectionLimits limits = {}) : Client(-1) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      throw std::runtime_error("socketpair");
    }
    Client.Fd = fds[0];
    // The thread starts in the constructor's body, when Ended is already initialised, because it
    // writes that flag through `this`. The atomic member also keeps a Served from being copied or
    // moved, so the pointer stays good.
    Thread = std::thread([this, fd = fds[1], h = std::move(handler), limits] {
      // The descriptor is handed over with this call; nothing in the fixture closes it.
      serveConnection(fd, "peer:1", h, limits);
      Ended = true;
    });
  }
  // The shutdown comes first: a serveConnection still waiting for the peer then sees the stream
  // end, and the join does not have to wait for a time limit. After the join, what the handler
  // wrote can be read without a lock.
  ~Served() {
    ::shutdown(Client.Fd, SHUT_RDWR);
    Thread.join();
  }
};

// Echoes the whole body with the number of bytes read.
void echoBody(Response& response, Request& request) {
  // A failed read becomes the reply's text, so tests can check the error message from the client's
  // side.
  auto body = readAll(request.Body);
  response.Body = body ? "read " + std::to_string(body->size()) + ": " + *body
                       : "failed: " + body.error().Message;
}

// Leaves the body where it is, so what happens to the unread bytes is up to serveConnection.
void ignoreBody(Response& response, Request&) {
  response.Body = "ignored";
}

TEST(ConnectionTest, ContentLengthAndChunkedBodiesAreRead) {
  Served served(echoBody);
  served.Client.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(served.Client.readReply().Body, "read 5: hello");
  // Chunks of 3 and 4 bytes make the 7 that are read. The extension after the second size and the
  // trailer field belong to the framing and must not turn up in the body.
  served.Client.send(
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n4;ext=1\r\ndefg\r\n0\r\nTrailer: x\r\n\r\n");
  EXPECT_EQ(served.Client.readReply().Body, "read 7: abcdefg");
  // Any byte of the trailer left unread would be taken for the start of this request, so a proper
  // reply shows that the chunked body was consumed to its very end.
  served.Client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(served.Client.readReply().Body, "read 0: ");
}

TEST(ConnectionTest, ContinueIsSentOnlyWhenTheHandlerReadsTheBody) {
  {
    Served served(echoBody);
    served.Client.send(
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
    // The client holds its two bytes back until the interim reply is here; echoBody's read is what
    // causes it to be sent.
    HttpReply interim = served.Client.readReply();
    EXPECT_EQ(interim.Status, 100);
    served.Client.send("ok");
    EXPECT_EQ(served.Client.readReply().Body, "read 2: ok");
  }
  {
    Served served(ignoreBody);
    served.Client.send(
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
    // With a handler that does not read, the first reply to arrive is already the final one, with
    // no 100 ahead of it.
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
    // The 1000 unread bytes are within the bound, so they are read off and the connection stays
    // open. The GET that follows would fail if some of them were still in the stream.
    EXPECT_FALSE(served.Client.readReply().hasHeader("Connection"));
    served.Client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(served.Client.readReply().Status, 200);
  }
  {
    Served served(ignoreBody);
    // Four times the bound: too much to read off, so the server replies and closes instead.
    std::size_t size = kMaxDiscardedBodyBytes * 4;
    served.Client.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) +
                       "\r\n\r\n");
    // Sending on a thread of its own lets the test read the reply while the body is still on its
    // way. The server stops taking bytes early, so this send can block until the shutdown below
    // releases it.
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
  // The chunk data ahead of the trailer takes 11 bytes. The 100 added to the bound more than cover
  // them, so the trailer lines alone exceed it, and no blank line ends them.
  std::string trailer = "3\r\nabc\r\n0\r\n";
  // A chunk size line that grows by extensions and never reaches its CRLF.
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
  // A second request follows in the same send, right behind the trailer that asks for the close.
  served.Client.send(
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n0\r\nConnection: close\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n");
  HttpReply reply = served.Client.readReply();
  EXPECT_EQ(reply.Body, "read 3: abc");
  EXPECT_EQ(reply.header("Connection"), "close");
  // Status 0 stands for no complete reply: the GET behind the trailer is not answered.
  EXPECT_EQ(served.Client.readReply().Status, 0);
}

TEST(ConnectionTest, FramingFieldsAndSniffing) {
  // The path picks the case: a type set by the handler, no body at all, a 304, or else a body of 8
  // bytes whose type is left to serveConnection.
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
  // The handler set no type, so it is derived from the body: the braces do not make it JSON, and
  // it goes out as plain text.
  EXPECT_EQ(text.rawWithoutDate(),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\n"
            "Content-Length: 8\r\n\r\n{id: 42}");
  served.Client.send("GET /json HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(served.Client.readReply().header("Content-Type"), "application/json");
  served.Client.send("HEAD /text HTTP/1.1\r\nHost: x\r\n\r\n");
  // The argument tells the client that no body follows the head. Content-Length still gives the 8
  // bytes a GET would get, and the raw reply must stop at the blank line.
  HttpReply head = served.Client.readReply(true);
  EXPECT_EQ(head.header("Content-Length"), "8");
  EXPECT_EQ(head.Raw.substr(head.Raw.size() - 4), "\r\n\r\n");
  served.Client.send("GET /empty HTTP/1.1\r\nHost: x\r\n\r\n");
  HttpReply empty = served.Client.readReply();
  EXPECT_EQ(empty.header("Content-Length"), "0");
  // There are no bytes to derive a type from, so the field is left out, while the length is still
  // stated as 0.
  EXPECT_FALSE(empty.hasHeader("Content-Type"));
  served.Client.send("GET /notmodified HTTP/1.1\r\nHost: x\r\n\r\n");
  HttpReply notModified = served.Client.readReply();
  EXPECT_EQ(notModified.Status, 304);
  // A 304 has no body by definition, so it goes without a length, unlike the empty 200 above.
  EXPECT_FALSE(notModified.hasHeader("Content-Length"));
  // Still in step after all of them.
  served.Client.send("GET /text HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(served.Client.readReply().Body, "{id: 42}");
}

TEST(ConnectionTest, AFileBodyIsSentFromItsSegments) {
  ambrel::testing::TempDir dir;
  std::string content;
  // The letters repeat with a period of 26, so a range read from a slightly wrong offset gives
  // different text.
  for (int i = 0; i < 100000; ++i)
    content += static_cast<char>('a' + i % 26);
  ambrel::testing::writeFile(dir.path("f"), content);
  Served served([&](Response& response, Request&) {
    response.File = UniqueFd(::open(dir.path("f").c_str(), O_RDONLY | O_CLOEXEC));
    setHeader(response.Header, "Content-Type", "text/plain");
    // A segment is literal text followed by a range of the file, given as offset and length. This
    // one yields "<klmno"; the next goes back to offset 0, so ranges need not follow the file's
    // order and may overlap.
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
  // Descriptor 2 belongs to the whole process, so the original is kept and put back. Served lives
  // in the inner block because its thread must be joined, and its log line written, before stderr
  // is restored.
  int saved = ::dup(2);
  int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ::dup2(log, 2);
  {
    Served served([](Response&, Request& request) {
      if (request.Path == "/boom")
        throw std::runtime_error("boom in handler");
    });
    served.Client.send("GET /boom HTTP/1.1\r\nHost: x\r\n\r\n");
    // The exception ends the connection without any reply, not even a 500.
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
  // A plain string is enough here: the handler writes it, and the test reads it after the inner
  // block has ended and the thread is joined.
  std::string seen;
  {
    Served served([&](Response& response, Request& request) {
      auto body = readAll(request.Body);
      seen = body ? "no error" : body.error().Message;
      response.Body = "x";
    });
    // Three of the ten announced bytes, then the end of the stream. The read must report an error
    // and not pass "abc" off as the whole body.
    served.Client.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
    ::shutdown(served.Client.Fd, SHUT_WR);
    (void)served.Client.readReply();
  }
  EXPECT_EQ(seen, "unexpected EOF");
}

using namespace std::chrono_literals;

// Short enough to wait out in a test, yet six times the 50 ms gap of trickleUntilClosed, so one
// pause between bytes does not use up a limit.
constexpr ConnectionLimits kShortLimits{
    .Head = 300ms, .Body = 300ms, .Idle = 300ms, .Write = 300ms};

// Sends `bytes` one at a time, 50 ms apart (at most 20 s in all), until the peer is gone;
// whether it went before the last one.
bool trickleUntilClosed(HttpConnection& client, std::string_view bytes) {
  for (char c : bytes) {
    if (!client.send(std::string_view(&c, 1)))
      return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(ConnectionTest, SilentAndSlowPeersAreClosedWithoutAReply) {
  static const struct {
    const char* Label;
    std::string Before;   // sent at once, with its reply read
    std::string Partial;  // sent at once, never finished
  } kCases[] = {
      {"a new connection that sends nothing", "", ""},
      {"an idle keep-alive connection", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", ""},
      {"half a head", "", "GET / HTTP/1.1\r\nHost: x\r\nX-A: "},
      {"half a head after a request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "GET / HT"},
  };
  for (const auto& c : kCases) {
    Served served(ignoreBody, kShortLimits);
    if (!c.Before.empty()) {
      served.Client.send(c.Before);
      EXPECT_EQ(served.Client.readReply().Body, "ignored") << c.Label;
    }
    // An empty Partial leaves the connection silent, so the idle limit applies; the other rows
    // leave a head begun but unfinished.
    served.Client.send(c.Partial);
    // The close is due after about 300 ms; the 20 s are slack for a loaded machine.
    EXPECT_TRUE(ambrel::testing::eventually([&] { return served.Ended.load(); }, 20s)) << c.Label;
    // The reply to Before has been read already, so an empty Raw means the server closed without
    // writing anything more, not even an error status.
    EXPECT_EQ(served.Client.readReply().Raw, "") << c.Label;
  }
}

TEST(ConnectionTest, AHeadTrickledInByteByByteIsCutOffByItsOwnDeadline) {
  Served served(ignoreBody, kShortLimits);
  // Each byte comes well within the idle limit, but the whole head takes far longer than the
  // head limit: 400 bytes, 20 s.
  EXPECT_TRUE(trickleUntilClosed(served.Client, "GET / HTTP/1.1\r\n" + std::string(400, 'a')));
  EXPECT_TRUE(served.Ended);
}

TEST(ConnectionTest, ABodyThatStopsArrivingFailsTheRead) {
  Served served(echoBody, kShortLimits);
  // Seven of the ten bytes stay missing. The handler still gets to reply, but the connection must
  // close, since late body bytes would otherwise be read as a request.
  served.Client.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  HttpReply reply = served.Client.readReply();
  EXPECT_EQ(reply.Body, "failed: read: i/o timeout");
  EXPECT_EQ(reply.header("Connection"), "close");
  Served chunked(echoBody, kShortLimits);
  // The chunk announces 3 bytes and brings 2, so the wait runs out inside the chunk and must
  // surface as the same error.
  chunked.Client.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab");
  EXPECT_EQ(chunked.Client.readReply().Body, "failed: read: i/o timeout");
}

TEST(ConnectionTest, ABodyThatKeepsArrivingIsReadHoweverLongItTakes) {
  // Bytes 50 ms apart: each well within the body limit, the whole far beyond it.
  Served served(echoBody, {.Head = 300ms, .Body = 2s, .Idle = 300ms, .Write = 300ms});
  served.Client.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n");
  EXPECT_FALSE(trickleUntilClosed(served.Client, std::string(20, 'b')));
  EXPECT_EQ(served.Client.readReply().Body, "read 20: " + std::string(20, 'b'));
}

TEST(ConnectionTest, AReplyThatThePeerDoesNotReadIsAbandoned) {
  // 8 MiB is meant to be far more than the socket buffers hold, so the server's write blocks and
  // runs into its limit.
  const std::string large(8 << 20, 'z');
  Served served([&](Response& response, Request&) { response.Body = large; }, kShortLimits);
  served.Client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(ambrel::testing::eventually([&] { return served.Ended.load(); }, 20s));
  // Reading starts after the server has given up, so the client finds just what had been buffered:
  // a reply cut short, with status 0.
  HttpReply cut = served.Client.readReply();
  EXPECT_EQ(cut.Status, 0);
  EXPECT_LT(cut.Raw.size(), large.size());
}

TEST(ConnectionTest, UnfinishedHeadsTogetherStayWithinTheirBudget) {
  ConnectionLimits limits;
  // One head of 200 KiB fits into 300 KiB, two at once do not. The connections below are served
  // separately, each with its own copy of the limits, yet they draw on one common budget.
  limits.HeadBudget = 300 << 10;
  const std::string start = "GET / HTTP/1.1\r\nHost: x\r\nX-Long: ";
  // Held by pointer so that the connection can be ended in the middle of the test, by the reset
  // below.
  auto unfinished = std::make_unique<Served>(ignoreBody, limits);
  ASSERT_TRUE(unfinished->Client.send(start + std::string(200 << 10, 'a')));
  // Without this wait the second head could claim the budget first, and the wrong connection would
  // be refused.
  ASSERT_TRUE(ambrel::testing::eventually(
      [&] {
        // Everything sent has been read once the socket holds nothing more.
        int queued = 0;
        // TIOCOUTQ counts the bytes sent from this end that the peer has not yet taken out of the
        // socket.
        return ::ioctl(unfinished->Client.Fd, TIOCOUTQ, &queued) == 0 && queued == 0;
      },
      10s));
  {
    // A second large head finds the budget spent.
    Served second(ignoreBody, limits);
    // The refusal can arrive while the head is still being sent, so the writing must not hold up
    // the reading.
    std::thread writer([&] { (void)second.Client.send(start + std::string(200 << 10, 'b')); });
    HttpReply refused = second.Client.readReply();
    EXPECT_EQ(refused.Status, 431);
    EXPECT_EQ(refused.Body, "431 Request Header Fields Too Large");
    ::shutdown(second.Client.Fd, SHUT_RDWR);
    writer.join();
    // Small heads never touch it.
    Served small(ignoreBody, limits);
    small.Client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(small.Client.readReply().Body, "ignored");
  }
  {
    // Many small fields cost far more parsed than on the wire: they count by the line.
    Served fields(ignoreBody, limits);
    std::string many = "GET / HTTP/1.1\r\nHost: x\r\n";
    // 2000 lines of 5 bytes are 10,000 bytes on the wire, far below the roughly 100 KiB that the
    // first head leaves by length, and still they must be refused.
    for (int i = 0; i < 2000; ++i)
      many += "a:b\r\n";
    std::thread writer([&] { (void)fields.Client.send(many + "\r\n"); });
    EXPECT_EQ(fields.Client.readReply().Status, 431);
    ::shutdown(fields.Client.Fd, SHUT_RDWR);
    writer.join();
  }
  // A head that ends gives its share back, and so does one whose connection ends.
  ASSERT_TRUE(unfinished->Client.send("\r\n\r\n"));
  EXPECT_EQ(unfinished->Client.readReply().Body, "ignored");
  unfinished.reset();
  // Each round needs 200 of the 300 KiB. Had the unfinished head or the previous round kept its
  // share, the sum would be 400 KiB and this reply a 431.
  for (int i = 0; i < 2; ++i) {
    Served next(ignoreBody, limits);
    std::thread writer(
        [&] { (void)next.Client.send(start + std::string(200 << 10, 'c') + "\r\n\r\n"); });
    EXPECT_EQ(next.Client.readReply().Body, "ignored") << i;
    writer.join();
  }
}

// Sends "one", "two" and, as the last piece, "end" straight through the reply's sink, each as a
// piece of its own; /cut leaves the body without its end.
void sendThreePieces(Response& response, Request& request) {
  // Set before the first Send, because the head goes out ahead of the first piece and cannot be
  // changed afterwards.
  setHeader(response.Header, "Content-Type", "text/plain");
  // A failed ASSERT returns from this function, which keeps a null sink from being used below; the
  // test itself goes on.
  ASSERT_NE(response.Sink, nullptr);
  EXPECT_TRUE(response.Sink->Send(response, "one", false));
  EXPECT_TRUE(response.Sink->Send(response, "two", false));
  if (request.Path != "/cut") {
    EXPECT_TRUE(response.Sink->Send(response, "end", true));
  }
}

TEST(ConnectionTest, AStreamedBodyIsChunkedForHttp11AndEndsTheConnectionForHttp10) {
  {
    Served served(sendThreePieces);
    served.Client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    HttpReply reply = served.Client.readReply();
    EXPECT_EQ(reply.rawWithoutDate(),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\n"
              "Transfer-Encoding: chunked\r\n\r\n3\r\none\r\n3\r\ntwo\r\n3\r\nend\r\n0\r\n\r\n");
    // The connection goes on.
    served.Client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(served.Client.readReply().Body, "onetwoend");
  }
  {
    Served served(sendThreePieces);
    served.Client.send("GET / HTTP/1.0\r\n\r\n");
    HttpReply reply = served.Client.readReply();
    // HTTP/1.0 has no chunked coding, so the pieces follow the head bare and the close marks the
    // end of the body.
    EXPECT_EQ(reply.rawWithoutDate(),
              "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\n\r\nonetwoend");
    EXPECT_TRUE(served.Client.closedByPeer());
  }
  {
    Served served(sendThreePieces);
    served.Client.send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n");
    HttpReply reply = served.Client.readReply(true);
    // For HEAD the fields are those of a GET and the pieces are dropped, but Send still returns
    // true, so the handler need not know the method.
    EXPECT_EQ(reply.rawWithoutDate(),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\n"
              "Transfer-Encoding: chunked\r\n\r\n");
  }
  {
    // A body that could not be made whole ends without its last chunk.
    Served served(sendThreePieces);
    served.Client.send("GET /cut HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string received;
    char buffer[4096];
    // Reads straight from the socket until the close, because the reply is incomplete by design
    // and the exact bytes at its end matter: the chunk "two" with no zero chunk after it.
    for (ssize_t n; (n = ::recv(served.Client.Fd, buffer, sizeof buffer, 0)) > 0;)
      received.append(buffer, static_cast<std::size_t>(n));
    EXPECT_TRUE(received.ends_with("\r\n\r\n3\r\none\r\n3\r\ntwo\r\n")) << received;
  }
}

TEST(ConnectionTest, AStreamedBodyThatThePeerDoesNotReadStopsTheHandler) {
  // Both are atomic because the test reads them while the Served, and so its thread, still exists.
  std::atomic<int> sent = 0;
  std::atomic<bool> refused = false;
  const std::string piece(64 << 10, 'p');
  Served served(
      [&](Response& response, Request&) {
        StreamedBody body = startStreamedBody(response);
        // 1000 pieces of 64 KiB are 62.5 MiB, which the client leaves unread. The buffers fill, a
        // write runs into its 300 ms limit and returns false, and the loop stops there.
        for (int i = 0; i < 1000 && !refused; ++i) {
          if (writeStreamedBody(body, piece))
            ++sent;
          else
            refused = true;
        }
        abandonStreamedBody(body);
      },
      kShortLimits);
  served.Client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(ambrel::testing::eventually([&] { return served.Ended.load(); }, 20s));
  EXPECT_TRUE(refused);
  EXPECT_LT(sent, 1000);
}

// Streams `pieces` pieces of 10,000 bytes (the first "0123456789" repeated, then "1...", and
// so on), then ends the body as `ending` says: "finish", or "abandon" (a failure after them).
Handler streamPieces(int pieces, std::string ending) {
  // Captures copies, since the handler is called long after streamPieces has returned.
  return [pieces, ending](Response& response, Request&) {
    setHeader(response.Header, "Content-Type", "text/plain");
    StreamedBody body = startStreamedBody(response);
    for (int i = 0; i < pieces; ++i)
      (void)writeStreamedBody(body, std::string(10000, static_cast<char>('0' + i % 10)));
    if (ending == "finish") {
      finishStreamedBody(body);
      return;
    }
    // Asked before the body is abandoned, because the answer decides what may follow: once bytes
    // are out, the status line is too, and a 500 can no longer replace it.
    const bool started = streamedBodyStarted(body);
    abandonStreamedBody(body);
    if (!started) {
      response.Status = 500;
      response.Body = "failed before the first byte";
    }
  };
}

// Builds the text that streamPieces sends: two pieces give 10,000 times '0', then 10,000 times
// '1', and the digits start over after ten pieces.
std::string expectedPieces(int pieces) {
  std::string text;
  for (int i = 0; i < pieces; ++i)
    text.append(10000, static_cast<char>('0' + i % 10));
  return text;
}

TEST(ConnectionTest, AStreamedBodyGoesInChunksAndKeepsTheConnection) {
  Served served(streamPieces(100, "finish"));
  // The second round shows that the first body ended exactly where its last chunk says, leaving
  // the connection in step.
  for (int round = 0; round < 2; ++round) {
    served.Client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    HttpReply reply = served.Client.readReply();
    EXPECT_EQ(reply.Status, 200) << round;
    EXPECT_EQ(reply.header("Transfer-Encoding"), "chunked") << round;
    EXPECT_FALSE(reply.hasHeader("Content-Length")) << round;
    EXPECT_FALSE(reply.hasHeader("Connection")) << round;
    EXPECT_EQ(reply.header("Content-Type"), "text/plain");
    // Compared inside EXPECT_TRUE so that a mismatch prints the size and not a million bytes.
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
  // What arrived of the cut reply stays in Pending. The 200 is already there, so the missing zero
  // chunk and the close are what tell the client of the failure.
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
    // Two pieces of 10,000 bytes are held back until the end, so the length is known before the
    // head goes out; the 100 pieces above are too many for that.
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
    // The handler had set exactly "text/plain" for the stream. That value must not carry over to
    // the reply that takes its place.
    EXPECT_NE(reply.header("Content-Type"), "text/plain");
    served.Client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(served.Client.readReply().Status, 500) << "the connection stays usable";
  }
}

}  // namespace
}  // namespace ambrel::http
