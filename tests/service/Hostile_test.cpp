// Hostile requests against the real binary and a real MariaDB: malformed messages, attempts to
// smuggle a request, oversized parts, traversal, NUL bytes, invalid UTF-8 and SQL-looking
// values. Each gets a clear reply, nothing is stored half-done, and the service goes on
// serving the next client.
#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/Text.h"
#include "base/Utf8.h"
#include "support/HttpClient.h"
#include "support/Service.h"
#include "support/TestDb.h"

namespace ambrel::testing {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

const std::string kCharts = "<!DOCTYPE html>\n<html><body>the chart page</body></html>\n";
const std::string kFile = "0123456789abcdefghijklmnopqrstuvwxyz";  // 36 bytes
const std::string kSecret = "TOP-SECRET, outside the static tree\n";
const std::string kSubmission =
    R"({"Timestamp":"2021-03-01 12:00:00","Temp":21.25,"Humidity":40,"Co2":415})";
constexpr std::string_view kBadRequest = "400 Bad Request";
constexpr std::string_view kPostFailure =
    "Internal Server Error! Happened during POST request for pattern '/': ";

// A connection whose reads and writes give up after 20 s, so that a service that neither
// answers nor closes fails the test instead of hanging it.
struct Client : HttpConnection {
  Client() {
    timeval limit{20, 0};
    ::setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(Fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
};

// Sends `head`, then up to `bodyBytes` of filler (or chunks of filler when `chunked`), from a
// thread of its own while the test reads: a service that stops reading must still answer.
struct BackgroundSender {
  std::thread Thread;

  BackgroundSender(Client& client, std::string head, std::size_t bodyBytes, bool chunked) {
    Thread = std::thread([&client, head = std::move(head), bodyBytes, chunked] {
      if (!client.send(head))
        return;
      const std::string filler(64 << 10, ' ');
      std::string piece = filler;
      if (chunked)
        piece = "10000\r\n" + filler + "\r\n";  // 0x10000 bytes each
      for (std::size_t sent = 0; sent < bodyBytes; sent += filler.size()) {
        if (!client.send(piece))
          return;
      }
    });
  }
  ~BackgroundSender() { Thread.join(); }
};

class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(Work.path("charts.html"), kCharts);
    writeFile(Work.path("secret.txt"), kSecret);
    writeFile(Work.path("static/file.txt"), kFile);
    writeFile(Work.path("static/sub/page.html"), "<p>sub</p>\n");
    ServiceOptions options{.WorkDir = Work.Path, .Env = Db.serviceEnv()};
    options.Env["PATH"] = Bin.Path;  // no sensor script: the sampler stores nothing
    Ambrel = std::make_unique<Service>(startService(options));
    ASSERT_FALSE(Ambrel->ExitStatus) << Ambrel->stderrText();
  }

  // The service still runs and serves a plain request on a new connection.
  void expectServing(const std::string& after) {
    ASSERT_FALSE(waitForExit(*Ambrel, 0ms)) << "the service ended after " << after << "\n"
                                            << Ambrel->stderrText();
    HttpReply reply = httpRequest("GET", "/static/file.txt");
    EXPECT_EQ(reply.Status, 200) << "after " << after;
    EXPECT_EQ(reply.Body, kFile) << "after " << after;
  }

  std::string rowCount() { return Db.value("SELECT COUNT(*) FROM snapshots").value(); }

  // Sends `raw` on a new connection and expects one plain-text reply with `status` and `body`,
  // then the end of the connection without a further reply.
  void expectRejected(const std::string& raw, std::string_view body, const std::string& label,
                      int status = 400) {
    Client client;
    ASSERT_TRUE(client.send(raw)) << label;
    HttpReply reply = client.readReply();
    EXPECT_EQ(reply.Status, status) << label;
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8") << label;
    EXPECT_EQ(reply.header("Connection"), "close") << label;
    EXPECT_EQ(reply.Body, body) << label;
    EXPECT_EQ(client.readReply().Status, 0) << label << ": a second reply";
    expectServing(label);
  }

  TestDb Db;
  TempDir Bin;
  TempDir Work;
  std::unique_ptr<Service> Ambrel;
};

TEST_F(HostileTest, MalformedRequestLinesAndHeadersGet400AndTheConnectionCloses) {
  const std::string kFolded = "400 Bad Request: obsolete line folding in the header";
  static const struct {
    std::string Raw;
    std::string Body;
  } kCases[] = {
      {"GET\r\n\r\n", "400 Bad Request"},
      {"GET /\r\n\r\n", "400 Bad Request"},
      {"GET  / HTTP/1.1\r\nHost: x\r\n\r\n", "400 Bad Request"},
      {"GET / HTTP/1.1 extra\r\nHost: x\r\n\r\n", "400 Bad Request"},
      {"GET / http/1.1\r\nHost: x\r\n\r\n", "400 Bad Request"},
      {"G(T / HTTP/1.1\r\nHost: x\r\n\r\n", "400 Bad Request"},
      {"GET data HTTP/1.1\r\nHost: x\r\n\r\n", "400 Bad Request: invalid URI for request"},
      {"GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", "400 Bad Request"},
      {"GET /\x7f HTTP/1.1\r\nHost: x\r\n\r\n", "400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost : x\r\n\r\n", "400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: x\r\n: no name\r\n\r\n", "400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: x\r\nBad\x01Name: v\r\n\r\n", "400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-A: a\rb\r\n\r\n", "400 Bad Request"},
      // Bare line feeds, alone or mixed with CRLF.
      {"GET / HTTP/1.1\nHost: x\n\n", "400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: x\nX-A: b\r\n\r\n", "400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-A: b\n\r\n", "400 Bad Request"},
      // Folded lines, also where they would hide the framing from a peer in front of us.
      {"GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n  folded\r\n\r\n", kFolded},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n\tfolded\r\n\r\n", kFolded},
      {"GET / HTTP/1.1\r\n Host: x\r\n\r\n", kFolded},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n", kFolded},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n 3\r\n\r\nabc", kFolded},
  };
  for (const auto& c : kCases)
    expectRejected(c.Raw, c.Body, c.Raw);
}

TEST_F(HostileTest, RequestSmugglingIsRejectedNeverGuessed) {
  // Each body holds a whole submission, followed by a request that must never be answered:
  // whichever framing a guess chose, something would be stored or served.
  const std::string body = kSubmission;
  const std::string length = std::to_string(body.size());
  const std::string chunked = "48\r\n" + body + "\r\n0\r\n\r\n";
  const std::string next = "GET /static/file.txt HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string post = "POST / HTTP/1.1\r\nHost: x\r\n";
  const std::string kLength = "400 Bad Request: invalid Content-Length";
  const std::string kCoding = "400 Bad Request: unsupported transfer encoding";
  ASSERT_EQ(body.size(), 0x48u);
  static const struct {
    std::string Raw;
    std::string Body;
    int Status = 400;
  } kCases[] = {
      {post + "Content-Length: " + length + "\r\nContent-Length: " + length + "\r\n\r\n" + body,
       kLength},
      {post + "Content-Length: " + length + ", " + length + "\r\n\r\n" + body, kLength},
      {post + "Content-Length: 3\r\nContent-Length: " + length + "\r\n\r\n" + body,
       "400 Bad Request"},
      {post + "Content-Length: +" + length + "\r\n\r\n" + body, "400 Bad Request"},
      {post + "Content-Length: -1\r\n\r\n" + body, "400 Bad Request"},
      {post + "Content-Length: 0x48\r\n\r\n" + body, "400 Bad Request"},
      {post + "Content-Length: 99999999999999999999999\r\n\r\n" + body, "400 Bad Request"},
      {post + "Content-Length:\r\n\r\n" + body, "400 Bad Request"},
      {post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked,
       "400 Bad Request"},
      {post + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n" + chunked,
       "400 Bad Request"},
      // A coding we cannot decode below chunked: the framing is clear, the content is not.
      {post + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunked, "Unsupported transfer encoding",
       501},
      {post + "Transfer-Encoding: chunked, gzip\r\n\r\n" + chunked, kCoding},
      {post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked,
       "400 Bad Request"},
      {post + "Transfer-Encoding: identity\r\n\r\n" + chunked, kCoding},
      {post + "Transfer-Encoding: xchunked\r\n\r\n" + chunked, kCoding},
      {post + "Transfer-Encoding:\r\n\r\n" + chunked, kCoding},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked, kCoding},
  };
  for (const auto& c : kCases)
    expectRejected(c.Raw + next, c.Body, c.Raw, c.Status);
  EXPECT_EQ(rowCount(), "0");

  // The accepted framings for comparison: each stores exactly one row.
  EXPECT_EQ(httpRequest("POST", "/", body).Status, 200);
  EXPECT_EQ(exchangeRaw(post + "Connection: close\r\nTransfer-Encoding: Chunked\r\n\r\n" + chunked)
                .Status,
            200);
  EXPECT_EQ(rowCount(), "2");
}

TEST_F(HostileTest, InvalidChunksFailTheRequestStoreNothingAndCloseTheConnection) {
  const std::string post = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string failure = std::string(kPostFailure) +
                              "couldn't create snapshot from JSON: error reading body stream: "
                              "malformed request body: ";
  static const std::string kBodies[] = {
      "zz\r\n" + kSubmission + "\r\n0\r\n\r\n",
      "-48\r\n" + kSubmission + "\r\n0\r\n\r\n",
      "0x48\r\n" + kSubmission + "\r\n0\r\n\r\n",
      " 48\r\n" + kSubmission + "\r\n0\r\n\r\n",
      "\r\n" + kSubmission + "\r\n0\r\n\r\n",
      // Sizes past 64 bits.
      "ffffffffffffffffff\r\n" + kSubmission + "\r\n0\r\n\r\n",
      "10000000000000048\r\n" + kSubmission + "\r\n0\r\n\r\n",
      // Data longer than its size, a missing CRLF after it, a bad extension or trailer.
      "8\r\n" + kSubmission + "\r\n0\r\n\r\n",
      "48\r\n" + kSubmission + "0\r\n\r\n",
      "48;\x01\r\n" + kSubmission + "\r\n0\r\n\r\n",
      "48\r\n" + kSubmission + "\r\n0\r\nno colon\r\n\r\n",
      "48\r\n" + kSubmission + "\r\n0\r\nX-Long: " + std::string(70000, 'a') + "\r\n\r\n",
  };
  for (const std::string& body : kBodies) {
    Client client;
    ASSERT_TRUE(client.send(post + body));
    HttpReply reply = client.readReply();
    EXPECT_EQ(reply.Status, 500) << body;
    EXPECT_EQ(reply.Body.rfind(failure, 0), 0u) << body << "\n" << reply.Body;
    EXPECT_EQ(reply.header("Connection"), "close") << body;
    EXPECT_TRUE(client.closedByPeer()) << body;
    expectServing(body);
  }
  // A route that ignores the body sends its reply and closes the connection.
  Client client;
  ASSERT_TRUE(client.send(
      "GET /static/file.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"));
  HttpReply reply = client.readReply();
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Body, kFile);
  EXPECT_TRUE(client.closedByPeer());
  EXPECT_EQ(rowCount(), "0");
  // Leading zeros keep a size within bounds: this one is read and stored.
  HttpReply stored = exchangeRaw(
      "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
      "0000000000000000000000048\r\n" +
      kSubmission + "\r\n0\r\n\r\n");
  EXPECT_EQ(stored.Status, 200) << stored.Body;
  EXPECT_EQ(rowCount(), "1");
}

TEST_F(HostileTest, HugeHeaderFieldsAndTargetsGet431AndTheConnectionCloses) {
  static const std::string kCases[] = {
      "GET / HTTP/1.1\r\nHost: x\r\nX-Huge: " + std::string(2 << 20, 'a') + "\r\n\r\n",
      "GET /" + std::string(2 << 20, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /?since=" + std::string(2 << 20, '1') + " HTTP/1.1\r\nHost: x\r\n\r\n",
  };
  for (const std::string& raw : kCases) {
    Client client;
    BackgroundSender sender(client, raw, 0, false);
    HttpReply reply = client.readReply();
    EXPECT_EQ(reply.Status, 431) << raw.substr(0, 40);
    EXPECT_EQ(reply.Body, "431 Request Header Fields Too Large") << raw.substr(0, 40);
    EXPECT_TRUE(client.closedByPeer()) << raw.substr(0, 40);
  }
  expectServing("huge header blocks");

  // Within the limit every field is read, many small ones and long ones alike.
  const std::string get = "GET /static/file.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  std::string many = get;
  for (int i = 0; i < 100000; ++i)
    many += "a:b\r\n";
  for (const std::string& raw : {many + "\r\n",
                                 get + "X-Long: " + std::string(900000, 'a') + "\r\n\r\n",
                                 get + std::string(900000, 'N') + ": v\r\n\r\n"}) {
    Client client;
    BackgroundSender sender(client, raw, 0, false);
    HttpReply reply = client.readReply();
    EXPECT_EQ(reply.Status, 200) << raw.substr(0, 100);
    EXPECT_EQ(reply.Body, kFile) << raw.substr(0, 100);
  }
}

TEST_F(HostileTest, HugeBodiesAreNeverReadWhole) {
  // Each request announces (or streams in chunks) far more than any route reads; the reply
  // comes while the body is still arriving, and the connection closes after it.
  const std::string tooLarge = std::string(kPostFailure) +
                               "couldn't create snapshot from JSON: error reading body stream: "
                               "http: request body too large\n";
  static const struct {
    std::string Head;  // request line and fields
    bool Chunked;
    int Status;
    std::string Body;  // "" when only the status matters
  } kCases[] = {
      {"POST / HTTP/1.1", false, 500, tooLarge},
      {"POST / HTTP/1.1", true, 500, tooLarge},
      {"GET / HTTP/1.1", false, 200, kCharts},
      {"GET / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b", false, 200, kCharts},
      {"GET / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b", true, 200, kCharts},
      {"GET /data?since=2099-01-01T00:00:00Z HTTP/1.1", false, 200, ""},
      {"GET /data HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b", false, 200, ""},
      {"GET /data/now HTTP/1.1", false, 500, ""},
      {"GET /static/file.txt HTTP/1.1", false, 200, kFile},
      {"PUT /static/file.txt HTTP/1.1", true, 200, kFile},
      {"GET /static/sub/ HTTP/1.1", false, 200, ""},
      {"DELETE /data HTTP/1.1", false, 405, ""},
      {"POST /nothing HTTP/1.1", false, 404, "404 page not found\n"},
  };
  for (const auto& c : kCases) {
    std::string head = c.Head + "\r\nHost: x\r\n";
    head +=
        c.Chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: 10737418240\r\n\r\n";
    const std::string label = head + (c.Chunked ? " (chunked)" : "");
    Client client;
    BackgroundSender sender(client, head, 8 << 20, c.Chunked);
    HttpReply reply = client.readReply();
    EXPECT_EQ(reply.Status, c.Status) << label;
    if (!c.Body.empty()) {
      EXPECT_EQ(reply.Body, c.Body) << label;
    }
    EXPECT_EQ(reply.header("Connection"), "close") << label;
    EXPECT_TRUE(client.closedByPeer()) << label;
    ::shutdown(client.Fd, SHUT_RDWR);  // ends the sender at once
  }
  expectServing("huge bodies");
  EXPECT_EQ(rowCount(), "0");
}

TEST_F(HostileTest, TraversalInEveryEncodingStaysInsideTheStaticTree) {
  // Whatever a target becomes after decoding, cleaning and redirects, the secret beside the
  // tree is never sent. `Status` is the status at the end of at most three redirects.
  static const struct {
    std::string Target;
    int Status;
  } kCases[] = {
      {"/static/%c0%ae%c0%ae/secret.txt", 404},        // overlong UTF-8 dots
      {"/static/%e0%80%ae%e0%80%ae/secret.txt", 404},  // longer overlong dots
      {"/static/%ef%bc%8e%ef%bc%8e/secret.txt", 404},  // full-width dots
      {"/static/\xc0\xae\xc0\xae/secret.txt", 404},
      {"/static/..;/secret.txt", 404},
      {"/static/%2e%2e;/secret.txt", 404},
      {"/static/.../secret.txt", 404},
      {"/static/..../secret.txt", 404},
      {"/static/%2e%2e%5c%2e%2e%5csecret.txt", 404},
      {"/static/%252e%252e%252fsecret.txt", 404},
      {"/static/%25%32%65%25%32%65/secret.txt", 404},
      {"/static/file.txt/../../secret.txt", 404},
      {"/static/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd", 404},
      {"/static/%00/../../secret.txt", 404},
      {"/static/sub/%2e%2e/%2e%2e/secret.txt", 404},
      {"http://elsewhere/static/../secret.txt", 404},
      {"/static/?/../../secret.txt", 200},  // the query is no part of the path: a listing
      {"/static//%2e%2e//secret.txt", 404},
  };
  for (const auto& c : kCases) {
    std::string target = c.Target;
    HttpReply reply;
    for (int hop = 0; hop < 4; ++hop) {
      reply = httpRequest("GET", target);
      EXPECT_EQ(reply.Raw.find("TOP-SECRET"), std::string::npos) << c.Target;
      if (reply.Status != 301)
        break;
      target = reply.header("Location");
      EXPECT_FALSE(target.empty()) << c.Target;
      if (!target.starts_with("/"))
        break;
    }
    EXPECT_EQ(reply.Status, c.Status) << c.Target << " (last: " << target << ")";
  }
  expectServing("traversal");
}

TEST_F(HostileTest, NulBytesInPathsQueriesAndBodies) {
  static const struct {
    std::string Target;
    int Status;
  } kCases[] = {
      {"/%00", 404},
      {"/data%00", 404},
      {"/data/now%00", 404},
      {"/static/sub%00/page.html", 500},  // no file has such a name: never opened
      {"/?show-minutes=5%00", 303},
      {"/?show-minutes=%005", 303},
      {"/?show-minutes%00=abc", 200},  // another name: absent
      {"/data?since=2021-03-01T00:00:00Z%00", 303},
      {"/data?since=%002021-03-01T00:00:00Z", 303},
  };
  for (const auto& c : kCases) {
    HttpReply reply = httpRequest("GET", c.Target);
    EXPECT_EQ(reply.Status, c.Status) << c.Target;
  }
  // Raw NUL bytes break the message itself.
  expectRejected("GET /data\0 HTTP/1.1\r\nHost: x\r\n\r\n"s, kBadRequest, "NUL in the path");
  expectRejected("GET /data?since=\0 HTTP/1.1\r\nHost: x\r\n\r\n"s, kBadRequest,
                 "NUL in the query");
  expectRejected("GET / HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n"s, kBadRequest, "NUL in a field");
  // In a submission the escaped NUL is a character of the text, which no time contains; the
  // raw one is not JSON.
  for (const std::string& body :
       {R"({"Timestamp":"2021-03-01 12:00:00\u0000","Temp":1,"Humidity":2,"Co2":3})"s,
        "{\"Timestamp\":\"2021-03-01 12:00:00\0\",\"Temp\":1,\"Humidity\":2,\"Co2\":3}"s,
        R"({"Timestamp":"2021-03-01 12:00:00","Temp":"1\u0000","Humidity":2,"Co2":3})"s}) {
    HttpReply reply = httpRequest("POST", "/", body);
    EXPECT_EQ(reply.Status, 500) << body;
    EXPECT_EQ(reply.Body.rfind(kPostFailure, 0), 0u) << reply.Body;
  }
  EXPECT_EQ(rowCount(), "0");
  expectServing("NUL bytes");
}

TEST_F(HostileTest, InvalidUtf8IsAnsweredClearlyEverywhere) {
  static const struct {
    std::string Raw;  // request line and fields, without the final CRLF
    int Status;
  } kCases[] = {
      {"GET /static/%ff%fe HTTP/1.1", 404},
      {"GET /static/\xff\xfe HTTP/1.1", 404},
      {"GET /static/file.txt?\xff=\xfe HTTP/1.1", 200},
      {"GET /data?since=%ff HTTP/1.1", 303},
      {"GET /data?since=2021-03-01T00:00:00\xff HTTP/1.1", 303},
      {"GET /?show-minutes=\xc3\x28 HTTP/1.1", 303},
      {"GET /\xed\xa0\x80 HTTP/1.1", 404},
      {"GET /static/file.txt HTTP/1.1\r\nX-Value: \xff\xfe\xc0\xaf", 200},
      {"GET /static/file.txt HTTP/1.1\r\nHost: \xff", 400},  // no host name
      {"GET /static/file.txt HTTP/1.1\r\nIf-Modified-Since: \xff\xfe", 200},
      {"GET /static/file.txt HTTP/1.1\r\nRange: bytes=\xff-", 416},
      {"GET /static/file.txt HTTP/1.1\r\n\xff\xfe: v", 400},
  };
  for (const auto& c : kCases) {
    std::string raw = c.Raw;
    if (raw.find("\r\nHost:") == std::string::npos)
      raw += "\r\nHost: x";
    HttpReply reply = exchangeRaw(raw + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reply.Status, c.Status) << c.Raw;
  }
  // Submissions: bytes that are not UTF-8 become U+FFFD, in keys and values alike; the
  // failure text stays UTF-8.
  for (const std::string& body : {
           "{\"Timestamp\":\"\xff\xfe\",\"Temp\":1,\"Humidity\":2,\"Co2\":3}"s,
           "{\"Timestamp\":\"2021-03-01 12:00:00\",\"Temp\":\"\xc3\x28\",\"Humidity\":2,"
           "\"Co2\":3}"s,
           "{\"Time\xffstamp\":\"2021-03-01 12:00:00\",\"Temp\":1,\"Humidity\":2,\"Co2\":3}"s,
           "{\"Timestamp\":\"2021-03-01 12:00:00\",\"Temp\":1,\"Humidity\":2,\"Co2\":"
           "\"\xed\xa0\x80\"}"s,
       }) {
    HttpReply reply = httpRequest("POST", "/", body);
    EXPECT_EQ(reply.Status, 500) << body;
    EXPECT_EQ(reply.Body.rfind(kPostFailure, 0), 0u) << reply.Body;
    EXPECT_TRUE(isUtf8(reply.Body)) << reply.Body;
  }
  EXPECT_EQ(rowCount(), "0");
  expectServing("invalid UTF-8");
}

TEST_F(HostileTest, SqlLookingTextIsNeverExecuted) {
  ASSERT_EQ(httpRequest("POST", "/", kSubmission).Status, 200);
  const std::string tables =
      "SELECT GROUP_CONCAT(table_name ORDER BY table_name) FROM "
      "information_schema.tables WHERE table_schema = DATABASE()";
  const auto before = Db.value(tables);
  static const std::string kTexts[] = {
      "'); DROP TABLE snapshots; --",
      "1); DELETE FROM snapshots; --",
      "1' OR '1'='1",
      "\"; UPDATE snapshots SET temp = 99; #",
      "2021-03-01 12:00:00'), ('2021-03-02 00:00:00', 1, 2, 3); --",
      "0x41; CREATE TABLE injected (x INT); --",
      "\\'; SELECT SLEEP(5); --",
  };
  const char* const kFields[] = {"Timestamp", "Temp", "Humidity", "Co2"};
  for (const std::string& text : kTexts) {
    for (const char* field : kFields) {
      std::string body = R"({"Timestamp":"2021-03-01 12:00:00","Temp":1,"Humidity":2,"Co2":3,")";
      std::string quoted;
      for (char c : text) {
        if (c == '"' || c == '\\')
          quoted.push_back('\\');
        quoted.push_back(c);
      }
      body += std::string(field) + "\":\"" + quoted + "\"}";  // the later member wins
      HttpReply reply = httpRequest("POST", "/", body);
      // Every column is typed: such a text is refused as a value, never run as a statement.
      EXPECT_EQ(reply.Status, 500) << field << ": " << text;
      EXPECT_EQ(reply.Body.rfind(std::string(kPostFailure) +
                                     "couldn't submit snapshot into the database: couldn't "
                                     "execute query to write snapshot to db: ",
                                 0),
                0u)
          << reply.Body;
    }
    for (const std::string& since : {"2021-03-01T00:00:00Z" + text, text}) {
      std::string escaped;
      for (unsigned char c : since) {
        escaped += {'%', kHexDigitsUpper[c >> 4], kHexDigitsUpper[c & 15]};
      }
      EXPECT_EQ(httpRequest("GET", "/data?since=" + escaped).Status, 303) << since;
    }
  }
  EXPECT_EQ(Db.value(tables), before);
  auto rows = Db.rows("SELECT time, temp, humidity, co2 FROM snapshots");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "2021-03-01 12:00:00");
  EXPECT_EQ(rows[0][1], "21.25");
  HttpReply listing = httpRequest("GET", "/data?since=2021-03-01T00:00:00Z");
  EXPECT_EQ(listing.Status, 200);
  EXPECT_NE(listing.Body.find("\"temp\":21.25"), std::string::npos) << listing.Body;
  expectServing("SQL-looking text");
}

TEST_F(HostileTest, AHundredThousandRangesGetAClearBoundedReply) {
  // 100,000 ranges fit in the head block; together they ask for more bytes than the file
  // holds, so they are ignored and the whole file is sent.
  std::string many = "bytes=0-0";
  for (int i = 1; i < 100000; ++i)
    many += ",0-0";
  HttpReply whole = httpRequest("GET", "/static/file.txt", "", "Range: " + many + "\r\n");
  EXPECT_EQ(whole.Status, 200);
  EXPECT_EQ(whole.Body, kFile);
  expectServing("100,000 ranges");

  // Ranges of single bytes that the file holds are sent as that many parts.
  std::string large(200000, 'x');
  writeFile(Work.path("static/large.bin"), large);
  std::string suffixes = "bytes=-1";
  for (int i = 1; i < 21000; ++i)
    suffixes += ",-1";
  HttpReply parts = httpRequest("GET", "/static/large.bin", "", "Range: " + suffixes + "\r\n");
  EXPECT_EQ(parts.Status, 206);
  EXPECT_TRUE(parts.header("Content-Type").starts_with("multipart/byteranges; boundary="));
  std::size_t count = 0;
  for (std::size_t at = 0;
       (at = parts.Body.find("Content-Range: bytes 199999-199999/200000", at)) != std::string::npos;
       ++at)
    ++count;
  EXPECT_EQ(count, 21000u);
  expectServing("many ranges");
}

TEST_F(HostileTest, PipelinedRequestsAfterAnErrorAreNeverServed) {
  const std::string get = "GET /static/file.txt HTTP/1.1\r\nHost: x\r\n\r\n";
  static const struct {
    std::string Raw;
    std::vector<int> Statuses;  // the replies in order, then the connection must close
  } kCases[] = {
      {get + "GARBAGE\r\n\r\n" + get, {200, 400}},
      {get + "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx" + get,
       {200, 400}},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n" + std::string(2000000, ' ') +
           get,
       {500}},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + get, {500}},
      {"GET / HTTP/1.1\r\nHost: x\r\nExpect: magic\r\n\r\n" + get, {417}},
  };
  for (const auto& c : kCases) {
    Client client;
    BackgroundSender sender(client, c.Raw, 0, false);
    for (int status : c.Statuses)
      EXPECT_EQ(client.readReply().Status, status) << c.Raw.substr(0, 80);
    EXPECT_EQ(client.readReply().Status, 0) << c.Raw.substr(0, 80) << ": a further reply";
  }
  // A failing handler is no broken message: the next request on the connection is served.
  // A body that looks like a request is only a body.
  {
    Client client;
    std::string bad = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n{bad}";
    std::string disguised = "GET /static/file.txt HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                            std::to_string(get.size()) + "\r\n\r\n" + get;
    ASSERT_TRUE(client.send(bad + disguised + get));
    EXPECT_EQ(client.readReply().Status, 500);
    EXPECT_EQ(client.readReply().Body, kFile);
    EXPECT_EQ(client.readReply().Body, kFile);
    EXPECT_FALSE(client.closedByPeer(200));
  }
  EXPECT_EQ(rowCount(), "0");
  expectServing("pipelined requests");
}

}  // namespace
}  // namespace ambrel::testing
