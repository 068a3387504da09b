/*
 * Checks how the head of a request is read from bytes that arrive in any split: request line,
 * fields, Host, body framing and the size limit. Most cases pair raw bytes with one expected line;
 * expectCases runs them through readInPieces twice, in one piece and in small ones, and describe
 * turns each result into text to compare. A result must therefore not depend on where the input
 * was cut. Some tests call readRequestHead directly, with a new HeadReader, to look at the parsed
 * message itself.
 */
#include "http/RequestHead.h"

#include <gtest/gtest.h>

namespace ambrel::http {
namespace {

using namespace std::string_literals;

// One line for a result: "more", "more +2" (empty lines dropped), "431 <text>", or for a
// request "GET / HTTP/1.1 none keep +27" (framing, keep or close, "continue", bytes used).
std::string describe(const HeadResult& result) {
  std::string text;
  switch (result.State) {
    case HeadState::NeedMore:
      text = "more";
      break;
    case HeadState::Refused:
      // A refusal returns at once, without the count of used bytes. An empty text leaves a
      // trailing space, which is why the 417 case expects "417 ".
      return std::to_string(result.Refused.Status) + " " + result.Refused.Text;
    case HeadState::Done: {
      const Request& m = result.Message;
      // The version printed is the one stored in the message, not the one received: HTTP/1.2 shows
      // up as HTTP/1.1.
      text = m.Method + " " + m.Target + " HTTP/" + std::to_string(m.VersionMajor) + "." +
             std::to_string(m.VersionMinor) + " ";
      switch (result.Framing.Body) {
        case BodyFraming::None:
          text += "none";
          break;
        case BodyFraming::Length:
          text += "length " + std::to_string(result.Framing.ContentLength);
          break;
        case BodyFraming::Chunked:
          text += "chunked";
          break;
      }
      text += result.Framing.KeepAlive ? " keep" : " close";
      if (result.Framing.ExpectsContinue)
        text += " continue";
      break;
    }
  }
  if (result.Consumed > 0)
    text += " +" + std::to_string(result.Consumed);
  return text;
}

// Reads the head the way a connection does when `bytes` arrive `piece` bytes at a time:
// used-up bytes are dropped between calls, and the end of input is told only when the peer
// has closed (`closed`) and everything arrived. Consumed counts from the start of `bytes`.
HeadResult readInPieces(std::string_view bytes, std::size_t piece, bool closed) {
  // One reader serves all calls for a head, so whatever it remembers between calls has to fit a
  // buffer that was shortened and extended meanwhile.
  HeadReader reader;
  std::string buffer;
  std::size_t offset = 0;
  std::size_t dropped = 0;
  for (;;) {
    // The first pass runs with an empty buffer, before any byte has arrived, so the reader must
    // also cope with having nothing to read.
    const bool atEnd = closed && offset == bytes.size();
    HeadResult result = readRequestHead(reader, buffer, atEnd);
    if (result.State != HeadState::NeedMore || atEnd || offset == bytes.size()) {
      result.Consumed += dropped;
      return result;
    }
    // Bytes are dropped before new ones are appended, and counted so that the result refers to the
    // whole input. For "\r\n\r" one byte at a time, the first two are used up and dropped, the
    // last "\r" stays waiting, and the sum is "more +2".
    buffer.erase(0, result.Consumed);
    dropped += result.Consumed;
    // Bytes are still left here, so n is at least 1 as long as piece is; a piece of 0 would loop
    // forever on unfinished input.
    std::size_t n = std::min(piece, bytes.size() - offset);
    buffer.append(bytes.substr(offset, n));
    offset += n;
  }
}

// A head block of exactly `size` bytes: a request line, Host, then fields of `fieldBytes`
// bytes each (the last one shorter) and the empty line.
std::string blockOfSize(std::size_t size, std::size_t fieldBytes = 1000,
                        const std::string& requestLine = "GET / HTTP/1.1\r\n") {
  std::string block = requestLine + "Host: x\r\n";
  const std::string prefix = "X-Filler: ";
  // The 2 bytes kept back throughout are for the empty line appended at the end.
  while (block.size() + 2 < size) {
    std::size_t room = size - 2 - block.size();
    std::size_t line = std::min(fieldBytes, room);
    // A remainder too short for a field of its own is avoided by shortening this one. With size
    // 1035 and the defaults, 25 bytes are written and 1008 are free: a line of 1000 would leave 8,
    // so it takes 996, and the last 12 hold a field with an empty value. 25 + 996 + 12 + 2 = 1035.
    if (room - line > 0 && room - line < prefix.size() + 2)
      line = room - prefix.size() - 2;  // leave room for one more whole field
    // A field needs at least 12 bytes, the prefix and CRLF. With less room the block comes out
    // shorter than asked, so callers that depend on the size should assert it.
    if (line < prefix.size() + 2)
      break;
    block += prefix + std::string(line - prefix.size() - 2, 'a') + "\r\n";
  }
  block += "\r\n";
  return block;
}

// The code appears twice because describe prints the status and then the refusal text, which
// itself begins with the code.
const std::string kFolded = "400 400 Bad Request: obsolete line folding in the header";
const std::string kPlain400 = "400 400 Bad Request";
const std::string kCoding = "400 400 Bad Request: unsupported transfer encoding";
const std::string kLength = "400 400 Bad Request: invalid Content-Length";
const std::string kHost = "400 400 Bad Request: malformed Host header";
const std::string k505 = "505 505 HTTP Version Not Supported: unsupported protocol version";
const std::string k431 = "431 431 Request Header Fields Too Large";

struct Case {
  std::string Raw;
  bool Closed;  // the peer closed after these bytes
  std::string Expected;
};

void expectCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Some inputs are over a million bytes long, so a failure shows only their beginning.
    const std::string label = c.Raw.substr(0, 120);
    EXPECT_EQ(describe(readInPieces(c.Raw, c.Raw.size(), c.Closed)), c.Expected) << label;
    // The same bytes in small pieces give the same result.
    std::size_t piece = c.Raw.size() < (64 << 10) ? 1 : 4096;
    // Single bytes put a cut at every position, inside CRLF as well. From 64 KiB on, larger pieces
    // keep the number of calls down.
    EXPECT_EQ(describe(readInPieces(c.Raw, piece, c.Closed)), c.Expected)
        << label << " (in pieces of " << piece << ")";
  }
}

TEST(RequestHeadTest, RequestLinesAndVersions) {
  // The number after "+" ends at the empty line: 16 bytes of request line, 9 of Host and 2 give
  // 27, and bytes of a following request are left alone. HTTP/1.1 keeps the connection unless told
  // to close, HTTP/1.0 closes unless told to keep it.
  expectCases({
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", false, "GET / HTTP/1.1 none keep +27"},
      {"GET / HTTP/1.0\r\n\r\n", false, "GET / HTTP/1.0 none close +18"},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, "GET / HTTP/1.0 none keep +42"},
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: upgrade, Close\r\n\r\n", false,
       "GET / HTTP/1.1 none close +55"},
      {"GET /a?b HTTP/1.1\r\nHost: x\r\n\r\nGET /next", false, "GET /a?b HTTP/1.1 none keep +30"},
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", false, "OPTIONS * HTTP/1.1 none keep +31"},
      // Any HTTP/1.x is read as HTTP/1.1; other versions are refused.
      {"GET / HTTP/1.2\r\nHost: x\r\n\r\n", false, "GET / HTTP/1.1 none keep +27"},
      {"GET / HTTP/1.9\r\nHost: x\r\nConnection: close\r\n\r\n", false,
       "GET / HTTP/1.1 none close +46"},
      {"GET / HTTP/1.9\r\n\r\n", false, "400 400 Bad Request: missing required Host header"},
      {"GET / HTTP/2.0\r\nHost: x\r\n\r\n", false, k505},
      {"GET / HTTP/0.9\r\n\r\n", false, k505},
      {"GET / HTTP/9.9\r\nHost: x\r\n\r\n", false, k505},
      {"GET / HTTP/3.0", true, k505},
      {"GET / HTTP/1.10\r\nHost: x\r\n\r\n", false, kPlain400},
      {"GET / HTTP/1.x\r\nHost: x\r\n\r\n", false, kPlain400},
      {"GET / http/1.1\r\nHost: x\r\n\r\n", false, kPlain400},
      {"GET / HTTP/1.1 \r\nHost: x\r\n\r\n", false, kPlain400},
      {"GET\r\n\r\n", false, kPlain400},
      {"GET  / HTTP/1.1\r\nHost: x\r\n\r\n", false, kPlain400},
      {"G(T / HTTP/1.1\r\nHost: x\r\n\r\n", false, kPlain400},
      {"GET /\x7f HTTP/1.1\r\nHost: x\r\n\r\n", false, kPlain400},
      {"GET /a\0b HTTP/1.1\r\nHost: x\r\n\r\n"s, false, kPlain400},
      {"GET data HTTP/1.1\r\nHost: x\r\n\r\n", false,
       "400 400 Bad Request: invalid URI for request"},
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", false, "400 400 Bad Request: invalid URL escape"},
      // CONNECT names an authority.
      {"CONNECT x:443 HTTP/1.1\r\nHost: x:443\r\n\r\n", false,
       "CONNECT x:443 HTTP/1.1 none keep +39"},
      {"GET x:443 HTTP/1.1\r\nHost: x\r\n\r\n", false,
       "400 400 Bad Request: invalid URI for request"},
  });
  HeadReader reader;
  // Target and Host field differ on purpose: the message must take its host from the CONNECT
  // target, and has neither path nor scheme.
  HeadResult connect = readRequestHead(reader, "CONNECT x:443 HTTP/1.1\r\nHost: x\r\n\r\n", false);
  EXPECT_EQ(connect.Message.Host, "x:443");
  EXPECT_EQ(connect.Message.Path, "");
  EXPECT_EQ(connect.Message.Scheme, "");
}

TEST(RequestHeadTest, EmptyLinesBeforeTheRequestLineAreSkipped) {
  // Skipped lines count as used bytes, 4 + 27 = 31. A lone "\r" at the end may still become an
  // empty line and waits; once another byte follows it, it is a fault. Empty lines followed by a
  // close are not refused, since no request was begun.
  expectCases({
      {"\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", false, "GET / HTTP/1.1 none keep +31"},
      {"\n\r\n\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", false, "GET / HTTP/1.1 none keep +31"},
      {"\r\n", false, "more +2"},
      {"\r\n\r", false, "more +2"},
      {"\r\n", true, "more +2"},
      // Not an empty line, and not a folded field either.
      {"\r\n GET / HTTP/1.1\r\nHost: x\r\n\r\n", false, kPlain400},
      {"\rGET / HTTP/1.1\r\nHost: x\r\n\r\n", false, kPlain400},
  });
}

TEST(RequestHeadTest, FieldsAreKeptAsReceived) {
  HeadReader reader;
  // Spaces and tabs around a value are removed, those inside it stay. Names keep their case, "X-A"
  // and "x-a" remain two entries in order of arrival, an empty value is allowed, and bytes above
  // 0x7f pass through.
  HeadResult result = readRequestHead(
      reader, "GET / HTTP/1.1\r\nHost:x\r\nX-A:  one two \t\r\nx-a: \r\nX-B:\xff\x80\r\n\r\n",
      false);
  ASSERT_EQ(result.State, HeadState::Done);
  // The count has to be asserted before the entries are indexed.
  ASSERT_EQ(result.Message.Header.size(), 4u);
  EXPECT_EQ(result.Message.Header[0].Name, "Host");
  EXPECT_EQ(result.Message.Header[0].Value, "x");
  EXPECT_EQ(result.Message.Header[1].Name, "X-A");
  EXPECT_EQ(result.Message.Header[1].Value, "one two");
  EXPECT_EQ(result.Message.Header[2].Name, "x-a");
  EXPECT_EQ(result.Message.Header[2].Value, "");
  EXPECT_EQ(result.Message.Header[3].Value, "\xff\x80");
}

TEST(RequestHeadTest, MalformedFieldsAndFoldedLines) {
  // The folded line wins even when single bytes arrive, so the reader cannot refuse "GARBAGE" as
  // soon as that line is complete; the fold comes later. After a close, an unfinished head without
  // a fault stays "more", because there is nothing to answer.
  expectCases({
      {"GET / HTTP/1.1\r\nHost : x\r\n\r\n", false, kPlain400},
      {"GET / HTTP/1.1\r\nHost: x\r\n: no name\r\n\r\n", false, kPlain400},
      {"GET / HTTP/1.1\r\nNo colon here\r\n\r\n", false, kPlain400},
      {"GET / HTTP/1.1\r\nHost: x\r\nBad\x01Name: v\r\n\r\n", false, kPlain400},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-A: a\rb\r\n\r\n", false, kPlain400},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n"s, false, kPlain400},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\r\n", true, kPlain400},
      {"GET / HTTP/1.1\nHost: x\n\n", false, kPlain400},
      {"GET / HTTP/1.1\r\nHost: x\nX-A: b\r\n\r\n", false, kPlain400},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-A: b\n\r\n", false, kPlain400},
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: a b\r\n\r\n", false, kPlain400},
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: ,a,,b,\r\n\r\n", false,
       "GET / HTTP/1.1 none keep +47"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n  folded\r\n\r\n", false, kFolded},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n\tfolded\r\n\r\n", false, kFolded},
      {"GET / HTTP/1.1\r\n Host: x\r\n\r\n", false, kFolded},
      // The first fault decides, a folded line before anything else.
      {"GARBAGE\r\nX-A: 1\r\n folded\r\n\r\n", false, kFolded},
      // Cut off: a fault already there is answered, otherwise the connection just closes.
      {"GARBAGE\r", true, kPlain400},
      {"GET / HTTP/1.1\r\nHost: x\r\n", true, "more"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n folded", true, kFolded},
  });
}

TEST(RequestHeadTest, HostMustBeOneValidHost) {
  // The field is required only from HTTP/1.1 on, but one sent with HTTP/1.0 is still checked. An
  // empty value counts as present and valid.
  expectCases({
      {"GET / HTTP/1.1\r\n\r\n", false, "400 400 Bad Request: missing required Host header"},
      {"GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", false,
       "400 400 Bad Request: too many Host headers"},
      {"GET / HTTP/1.1\r\nHost: x, y\r\n\r\n", false, kHost},
      {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", false, kHost},
      {"GET / HTTP/1.1\r\nHost: \xff\r\n\r\n", false, kHost},
      {"GET / HTTP/1.0\r\nHost: a b\r\n\r\n", false, kHost},
      {"GET / HTTP/1.1\r\nHost: [::1]:8001\r\n\r\n", false, "GET / HTTP/1.1 none keep +36"},
      {"GET / HTTP/1.1\r\nHost: \r\n\r\n", false, "GET / HTTP/1.1 none keep +26"},
  });
}

TEST(RequestHeadTest, IsValidHost) {
  static const struct {
    const char* Value;
    bool Valid;
  } kCases[] = {
      {"", true},
      {"x", true},
      {"example.com", true},
      {"example.com:8001", true},
      {"example.com:", true},
      {"127.0.0.1:8001", true},
      {"a-b_c~d.e", true},
      {"%41b", true},
      {"sub!$&'()*+,;=delims", true},
      {"[::1]", true},
      {"[::1]:8001", true},
      {"[2001:db8::7]:80", true},
      {"[::ffff:192.0.2.1]", true},
      {"[fe80::1%25eth0]:80", true},
      {"[v1.fe80::a+en1]", true},
      {"x, y", false},
      {"a/b", false},
      {"a b", false},
      {"a?b", false},
      {"a#b", false},
      {"a@b", false},
      {"\xff", false},
      {"%4", false},
      {"%zz", false},
      {"x:80:90", false},
      {"x:8o", false},
      {"::1", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[::g]", false},
      {"[]", false},
      {"[1.2.3.4]", false},
      {"[fe80::1%eth0]", false},
      {"[fe80::1%25]", false},
      {"[v1.]", false},
      {"[vz.x]", false},
  };
  // This is a check of syntax alone. Brackets must hold an IPv6 address or a "v1." style literal,
  // not IPv4; a zone is written with "%25" and must not be empty. Outside brackets one colon
  // starts the port, so "::1" fails, while an empty port as in "example.com:" is fine.
  for (const auto& c : kCases)
    EXPECT_EQ(isValidHost(c.Value), c.Valid) << c.Value;
}

TEST(RequestHeadTest, BodyFraming) {
  const std::string post = "POST / HTTP/1.1\r\nHost: x\r\n";
  // A length of 0 is reported as no body, and "007" is read as decimal 7. "continue" appears only
  // for HTTP/1.1 with a body to wait for. A foreign coding gives 501 only if a single final
  // "chunked" still marks the end of the body; otherwise the end is unknown and the answer is 400.
  // Chunked together with Content-Length is refused, because two receivers could disagree on where
  // the next request starts. Repeated lengths are refused even when equal.
  expectCases({
      {post + "Content-Length: 5\r\n\r\n", false, "POST / HTTP/1.1 length 5 keep +47"},
      {post + "Content-Length: 0\r\n\r\n", false, "POST / HTTP/1.1 none keep +47"},
      {post + "Content-Length: 007\r\n\r\n", false, "POST / HTTP/1.1 length 7 keep +49"},
      {post + "Transfer-Encoding: chunked\r\n\r\n", false, "POST / HTTP/1.1 chunked keep +56"},
      {post + "Transfer-Encoding: Chunked\r\n\r\n", false, "POST / HTTP/1.1 chunked keep +56"},
      {post + "Content-Length: 2\r\nExpect: 100-continue\r\n\r\n", false,
       "POST / HTTP/1.1 length 2 keep continue +69"},
      {post + "Expect: 100-Continue\r\n\r\n", false, "POST / HTTP/1.1 none keep +50"},
      {"POST / HTTP/1.0\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n", false,
       "POST / HTTP/1.0 length 2 close +60"},
      // An expectation we cannot meet: an empty 417.
      {post + "Expect: foo\r\n\r\n", false, "417 "},
      // A coding we do not know, applied before the chunked framing.
      {post + "Transfer-Encoding: gzip, chunked\r\n\r\n", false,
       "501 Unsupported transfer encoding"},
      {post + "Transfer-Encoding: gzip,chunked\r\n\r\n", false,
       "501 Unsupported transfer encoding"},
      {post + "Transfer-Encoding: identity, x-custom, CHUNKED\r\n\r\n", false,
       "501 Unsupported transfer encoding"},
      // The other refusals of a framing that peers could read in different ways.
      {post + "Transfer-Encoding: chunked, gzip\r\n\r\n", false, kCoding},
      {post + "Transfer-Encoding: chunked, chunked\r\n\r\n", false, kCoding},
      {post + "Transfer-Encoding: gzip, chunked, chunked\r\n\r\n", false, kCoding},
      {post + "Transfer-Encoding: gzip,, chunked\r\n\r\n", false, kCoding},
      {post + "Transfer-Encoding: gzip;q=1, chunked\r\n\r\n", false, kCoding},
      {post + "Transfer-Encoding: gzip\r\n\r\n", false, kCoding},
      {post + "Transfer-Encoding: identity\r\n\r\n", false, kCoding},
      {post + "Transfer-Encoding: xchunked\r\n\r\n", false, kCoding},
      {post + "Transfer-Encoding:\r\n\r\n", false, kCoding},
      {post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", false, kCoding},
      {post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", false, kPlain400},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", false, kCoding},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", false, kCoding},
      {post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", false, kPlain400},
      {post + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", false, kPlain400},
      {post + "Transfer-Encoding: gzip, chunked\r\nContent-Length: 3\r\n\r\n", false, kPlain400},
      {post + "Transfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\n", false, kCoding},
      {post + "Content-Length: 72\r\nContent-Length: 72\r\n\r\n", false, kLength},
      {post + "Content-Length: 72, 72\r\n\r\n", false, kLength},
      {post + "Content-Length: 3\r\nContent-Length: 72\r\n\r\n", false, kPlain400},
      {post + "Content-Length: 72,,72\r\n\r\n", false, kPlain400},
      {post + "Content-Length: +72\r\n\r\n", false, kPlain400},
      {post + "Content-Length: -1\r\n\r\n", false, kPlain400},
      {post + "Content-Length: 0x48\r\n\r\n", false, kPlain400},
      {post + "Content-Length: 99999999999999999999999\r\n\r\n", false, kPlain400},
      {post + "Content-Length:\r\n\r\n", false, kPlain400},
  });
}

TEST(RequestHeadTest, OneLimitForTheWholeBlock) {
  const std::size_t limit = kMaxHeadBlockBytes;
  const std::string atLimit = blockOfSize(limit);
  ASSERT_EQ(atLimit.size(), limit);
  const std::string overLimit = blockOfSize(limit + 1);
  ASSERT_EQ(overLimit.size(), limit + 1);
  // With a field size as large as the block, a single filler field takes all the room after Host.
  const std::string oneField = blockOfSize(limit, limit);
  ASSERT_EQ(oneField.size(), limit);
  // A long target and long fields count against the same limit.
  const std::string longTarget = "GET /" + std::string(600000, 't') + " HTTP/1.1\r\nHost: x\r\n" +
                                 "X-A: " + std::string(600000, 'a') + "\r\n\r\n";
  // This beginning is 33 bytes long, so a value of 65537 and the closing 4 bytes give 65574 in
  // total.
  const std::string lf = "GET / HTTP/1.1\r\nHost: x\r\nX-Long: ";
  // A block of exactly the limit, its empty line included, is accepted, and one byte more is
  // refused. Input without any line end is refused already at the limit, since no end can follow
  // within it, while one byte less still waits.
  expectCases({
      {atLimit, false, "GET / HTTP/1.1 none keep +" + std::to_string(limit)},
      {atLimit + "GET / HTTP/1.1", false, "GET / HTTP/1.1 none keep +" + std::to_string(limit)},
      {overLimit, false, k431},
      {oneField, false, "GET / HTTP/1.1 none keep +" + std::to_string(limit)},
      {blockOfSize(limit + 1, limit + 1), false, k431},
      {longTarget, false, k431},
      {std::string(limit + 1, 'G'), false, k431},
      {std::string(limit, 'G'), false, k431},
      {std::string(limit - 1, 'G'), false, "more"},
      // Empty lines in front do not count.
      {"\r\n\r\n" + atLimit, false, "GET / HTTP/1.1 none keep +" + std::to_string(limit + 4)},
      // No limit of its own for one field: names and values of 64 KiB and more.
      {lf + std::string(65537, 'a') + "\r\n\r\n", false, "GET / HTTP/1.1 none keep +65574"},
      {lf + std::string(70000, 'a') + "\r\n\r\n", false, "GET / HTTP/1.1 none keep +70037"},
      {"GET / HTTP/1.1\r\nHost: x\r\n" + std::string(70000, 'N') + ": v\r\n\r\n", false,
       "GET / HTTP/1.1 none keep +70032"},
      // A fault within the limit is a fault, also in a block that is too long.
      {"GET / HTTP/1.1\r\nHost: x\r\nX-A: \x01\r\n" + overLimit, false, kPlain400},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n folded\r\n" + overLimit, false, kFolded},
      {"GET / HTTP/2.0\r\n" + overLimit, false, k505},
  });
  HeadReader reader;
  HeadResult result = readRequestHead(reader, oneField, false);
  ASSERT_EQ(result.State, HeadState::Done);
  // Everything but the value takes 39 bytes, so the value must be limit - 39 long, which shows
  // that nothing was cut off.
  EXPECT_EQ(result.Message.Header.back().Value.size(),
            limit - std::string("GET / HTTP/1.1\r\nHost: x\r\nX-Filler: \r\n\r\n").size());
}

}  // namespace
}  // namespace ambrel::http
