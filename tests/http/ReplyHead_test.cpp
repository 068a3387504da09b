/*
 * Checks the exact bytes of a reply head and the decisions returned with it: body length, whether
 * to send a body, whether it is chunked and whether the connection closes. Each case fills a
 * Request and a Response, passes a fixed time so that Date is predictable, and compares the whole
 * text, so field order counts too. The first test covers bodies whose length is known beforehand,
 * in memory or in a file. The second covers streamed bodies, which have no length to state.
 */
#include "http/ReplyHead.h"

#include <fcntl.h>

#include <gtest/gtest.h>

namespace ambrel::http {
namespace {

TEST(ReplyHeadTest, BuildsTheWholeHeadAndDecidesBodyAndClose) {
  // The defaults describe a plain GET over HTTP/1.1 with status 200 and no body, so each case
  // names only what differs. The last four fields are expected results, and their defaults stand
  // for a reply that sends no body and stays open.
  static const struct {
    const char* Label;
    std::string Method = "GET";
    int VersionMinor = 1;
    int Status = 200;
    HeaderFields Header;
    std::string Body;
    bool FileBacked = false;  // the body is `Segments` of an open, empty file
    std::vector<BodySegment> Segments;
    // This is what the caller asks for, while Closes is what the head decides. They differ when
    // the handler itself sets "Connection: close": the request to close is false and the result is
    // still true.
    bool CloseAfter = false;
    std::string Text;
    // A HEAD reply with a body expects the length here although SendBody is false: "hello" gives
    // 5, the same number as in Content-Length. For 204 and 304 it stays 0 whatever body was set.
    std::uint64_t BodyLength = 0;
    bool SendBody = false;
    bool Closes = false;
  } kCases[] = {
      {.Label = "200 with a body of sniffed type",
       .Body = "{id: 42}",
       .Text = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
               "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 8\r\n\r\n",
       .BodyLength = 8,
       .SendBody = true},
      {.Label = "no status is 200, a binary body is sniffed as such",
       .Status = 0,
       .Body = std::string("\0\1\2", 3),
       .Text = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
               "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 3\r\n\r\n",
       .BodyLength = 3,
       .SendBody = true},
      {.Label = "the handler's fields in order, its type kept, its framing fields left out",
       .Status = 201,
       .Header = {{"X-One", "1"},
                  {"content-length", "99"},
                  {"Content-Type", "application/json"},
                  {"Transfer-Encoding", "chunked"},
                  {"X-Two", "2"}},
       .Body = "{}",
       .Text = "HTTP/1.1 201 Created\r\nX-One: 1\r\nContent-Type: application/json\r\nX-Two: 2\r\n"
               "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 2\r\n\r\n",
       .BodyLength = 2,
       .SendBody = true},
      {.Label = "HEAD with a body states its type and length and sends no body",
       .Method = "HEAD",
       .Body = "hello",
       .Text = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
               "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 5\r\n\r\n",
       .BodyLength = 5},
      {.Label = "HEAD without a body states no length",
       .Method = "HEAD",
       .Text = "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
      {.Label = "GET without a body states length 0 and no type",
       .Text = "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
               "Content-Length: 0\r\n\r\n"},
      {.Label = "file-backed HEAD of an empty file states length 0",
       .Method = "HEAD",
       .Body = "ignored",
       .FileBacked = true,
       .Segments = {{"", 0, 0}},
       .Text = "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
               "Content-Length: 0\r\n\r\n"},
      {.Label = "file-backed GET counts its segments and is not sniffed",
       .Status = 206,
       .Body = "ignored",
       .FileBacked = true,
       .Segments = {{"<", 10, 5}, {">", 0, 100}},
       .Text = "HTTP/1.1 206 Partial Content\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
               "Content-Length: 107\r\n\r\n",
       .BodyLength = 107,
       .SendBody = true},
      {.Label = "204 has no body",
       .Status = 204,
       .Header = {{"Content-Length", "5"}},
       .Body = "hello",
       .Text = "HTTP/1.1 204 No Content\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
      {.Label = "304 has no body, not even a file-backed one",
       .Status = 304,
       .Header = {{"ETag", "\"x\""}},
       .FileBacked = true,
       .Segments = {{"", 0, 10}},
       .Text = "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n"
               "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
      {.Label = "HTTP/1.0 kept alive says so",
       .VersionMinor = 0,
       .Body = "hi",
       .Text = "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
               "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 2\r\n"
               "Connection: keep-alive\r\n\r\n",
       .BodyLength = 2,
       .SendBody = true},
      {.Label = "HTTP/1.0 closing says nothing",
       .VersionMinor = 0,
       .Body = "hi",
       .CloseAfter = true,
       .Text = "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
               "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 2\r\n\r\n",
       .BodyLength = 2,
       .SendBody = true,
       .Closes = true},
      {.Label = "HTTP/1.1 closing says so",
       .Body = "hi",
       .CloseAfter = true,
       .Text = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
               "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 2\r\n"
               "Connection: close\r\n\r\n",
       .BodyLength = 2,
       .SendBody = true,
       .Closes = true},
      {.Label = "the handler's Connection: close closes, and stays in its place",
       .Header = {{"connection", "Close"}, {"X-After", "1"}},
       .Body = "hi",
       .Text = "HTTP/1.1 200 OK\r\nconnection: Close\r\nX-After: 1\r\n"
               "Content-Type: text/plain; charset=utf-8\r\n"
               "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 2\r\n\r\n",
       .BodyLength = 2,
       .SendBody = true,
       .Closes = true},
      {.Label = "HTTP/1.0 with the handler's Connection: close gets no keep-alive",
       .VersionMinor = 0,
       .Header = {{"Connection", "close"}},
       .Text = "HTTP/1.0 200 OK\r\nConnection: close\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
               "Content-Length: 0\r\n\r\n",
       .Closes = true},
      {.Label = "another Connection from the handler neither closes nor gets ours added",
       .VersionMinor = 0,
       .Header = {{"Connection", "upgrade"}},
       .Text = "HTTP/1.0 200 OK\r\nConnection: upgrade\r\n"
               "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 0\r\n\r\n"},
      {.Label = "a Date from the handler is kept and not repeated",
       .Header = {{"date", "Mon, 01 Jan 2024 00:00:00 GMT"}},
       .Body = "hi",
       .Text = "HTTP/1.1 200 OK\r\ndate: Mon, 01 Jan 2024 00:00:00 GMT\r\n"
               "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n\r\n",
       .BodyLength = 2,
       .SendBody = true},
      {.Label = "an unknown status is named by its code",
       .Status = 599,
       .Text = "HTTP/1.1 599 status code 599\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
               "Content-Length: 0\r\n\r\n"},
  };
  constexpr std::int64_t kNow = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  for (const auto& c : kCases) {
    Request request;
    request.Method = c.Method;
    request.VersionMinor = c.VersionMinor;
    Response response;
    response.Status = c.Status;
    response.Header = c.Header;
    response.Body = c.Body;
    // The valid descriptor is what marks the reply as file-backed; Body is then ignored, as the
    // cases with "ignored" show. The file itself is empty, so lengths can come only from the
    // segments: {"<", 10, 5} and {">", 0, 100} give 1 + 5 + 1 + 100 = 107, and the offset 10 adds
    // nothing.
    if (c.FileBacked) {
      response.File = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      ASSERT_TRUE(response.File.valid()) << c.Label;
      response.Segments = c.Segments;
    }
    // The handler's fields come first, in their order, without its Content-Length and
    // Transfer-Encoding, since framing is decided here. Then follow the sniffed type, Date,
    // Content-Length and Connection, each only where it applies. The handler's own Date,
    // Content-Type or Connection is matched without regard to case and suppresses the generated
    // one.
    ReplyHead head = buildReplyHead(request, response, c.CloseAfter, kNow);
    EXPECT_EQ(head.Text, c.Text) << c.Label;
    EXPECT_EQ(head.BodyLength, c.BodyLength) << c.Label;
    EXPECT_EQ(head.SendBody, c.SendBody) << c.Label;
    // The default differs by version, so only the exception is announced: HTTP/1.1 says "close"
    // when closing, HTTP/1.0 says "keep-alive" when staying open.
    EXPECT_EQ(head.CloseAfter, c.Closes) << c.Label;
  }
}

TEST(ReplyHeadTest, AStreamedBodyIsChunkedOrEndedByTheClose) {
  // Date sits between the handler's fields and the framing fields in every expected head, so it is
  // kept apart and the cases spell out only what stands before and after it.
  const std::string date = "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n";
  static const struct {
    const char* Label;
    std::string Method = "GET";
    int VersionMinor = 1;
    // Here 0 is the default, so nearly all cases also check that an unset status is sent as 200.
    int Status = 0;
    HeaderFields Header;
    bool CloseAfter = false;
    std::string Fields;  // between the status line and Date
    std::string After;   // between Date and the empty line
    bool SendBody = true;
    // Chunked goes with SendBody except in two cases: HEAD announces chunks but sends none, and
    // HTTP/1.0 sends a body without chunks because that version does not know them.
    bool Chunked = true;
    bool Closes = false;
  } kCases[] = {
      {.Label = "HTTP/1.1: chunked, kept open",
       .Header = {{"Content-Type", "text/csv"}, {"Content-Length", "5"}},
       .Fields = "Content-Type: text/csv\r\n",
       .After = "Transfer-Encoding: chunked\r\n"},
      {.Label = "HTTP/1.1 closing: chunked, then closed",
       .CloseAfter = true,
       .After = "Transfer-Encoding: chunked\r\nConnection: close\r\n",
       .Closes = true},
      {.Label = "the handler's Connection: close",
       .Header = {{"Connection", "close"}},
       .Fields = "Connection: close\r\n",
       .After = "Transfer-Encoding: chunked\r\n",
       .Closes = true},
      {.Label = "HTTP/1.0: no chunks, the close ends the body",
       .VersionMinor = 0,
       .Chunked = false,
       .Closes = true},
      {.Label = "HEAD: the fields of GET, no body",
       .Method = "HEAD",
       .After = "Transfer-Encoding: chunked\r\n",
       .SendBody = false},
      {.Label = "204 has no body to frame", .Status = 204, .SendBody = false, .Chunked = false},
  };
  for (const auto& c : kCases) {
    Request request;
    request.Method = c.Method;
    request.VersionMinor = c.VersionMinor;
    Response response;
    response.Status = c.Status;
    response.Header = c.Header;
    // A streamed body has no length, so a Content-Length from the handler is dropped. With
    // HTTP/1.0 only the end of the connection can mark the end of the body, so the result closes
    // even though the caller passed false.
    ReplyHead head = buildStreamedReplyHead(request, response, c.CloseAfter, 784111777);
    // This knows only the statuses used in the table, 0 and 204. A case with another status needs
    // its reason phrase added here.
    const std::string status = c.Status == 204 ? "204 No Content" : "200 OK";
    EXPECT_EQ(head.Text, (c.VersionMinor == 0 ? "HTTP/1.0 " : "HTTP/1.1 ") + status + "\r\n" +
                             c.Fields + date + c.After + "\r\n")
        << c.Label;
    EXPECT_EQ(head.SendBody, c.SendBody) << c.Label;
    EXPECT_EQ(head.Chunked, c.Chunked) << c.Label;
    EXPECT_EQ(head.CloseAfter, c.Closes) << c.Label;
  }
}

}  // namespace
}  // namespace ambrel::http
