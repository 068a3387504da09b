#include "http/Connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <ctime>
#include <exception>
#include <stdexcept>

#include "base/Log.h"
#include "base/SystemError.h"
#include "http/Date.h"
#include "http/Sniff.h"
#include "http/Url.h"

namespace ambrel::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using Parser = bhttp::request_parser<bhttp::buffer_body>;

// A blocking socket as the synchronous read stream that Beast's parser reads from.
struct SocketStream {
  int Fd;

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0)
        continue;
      for (;;) {
        ssize_t n = ::recv(Fd, b.data(), b.size(), 0);
        if (n > 0)
          return static_cast<std::size_t>(n);
        if (n == 0) {
          ec = boost::asio::error::eof;
          return 0;
        }
        if (errno == EINTR)
          continue;
        ec = error_code(errno, boost::system::system_category());
        return 0;
      }
    }
    return 0;
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec)
      throw boost::system::system_error(ec);
    return n;
  }
};

// Sends every byte of the given pieces; false when the peer is gone.
bool sendAll(int fd, std::initializer_list<std::string_view> pieces) {
  iovec vec[4];
  std::size_t count = 0;
  for (std::string_view piece : pieces) {
    if (piece.empty())
      continue;
    vec[count].iov_base = const_cast<char*>(piece.data());
    vec[count].iov_len = piece.size();
    ++count;
  }
  std::size_t first = 0;
  while (first < count) {
    msghdr message{};
    message.msg_iov = vec + first;
    message.msg_iovlen = count - first;
    ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    auto sent = static_cast<std::size_t>(n);
    while (first < count && sent >= vec[first].iov_len) {
      sent -= vec[first].iov_len;
      ++first;
    }
    if (first < count) {
      vec[first].iov_base = static_cast<char*>(vec[first].iov_base) + sent;
      vec[first].iov_len -= sent;
    }
  }
  return true;
}

// The plain-text reply to a request that cannot be read; the connection closes after it.
void sendReadFailure(int fd, int status, std::string_view text) {
  std::string reply = "HTTP/1.1 ";
  reply.append(std::to_string(status)).append(" ").append(statusText(status));
  reply.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n");
  reply.append("Content-Length: ").append(std::to_string(text.size())).append("\r\n\r\n");
  reply.append(text);
  (void)sendAll(fd, {reply});  // the connection closes either way
}

std::string bodyErrorMessage(const error_code& ec) {
  if (ec == bhttp::error::partial_message || ec == boost::asio::error::eof) {
    return "unexpected EOF";
  }
  if (ec.category() == boost::system::system_category()) {
    return "read: " + systemReason(ec.value());
  }
  return "malformed request body: " + ec.message();
}

// Beast keeps the length of a field name or value in 16 bits and throws for a longer one (in
// the header or in a chunked body's trailer); such a field is over the limit of what we read.
void readHeaderOfMessage(SocketStream& stream, beast::flat_buffer& buffer, Parser& parser,
                         error_code& ec) {
  try {
    bhttp::read_header(stream, buffer, parser, ec);
  } catch (const std::length_error&) {
    ec = bhttp::error::header_limit;
  }
}

void readSomeOfMessage(SocketStream& stream, beast::flat_buffer& buffer, Parser& parser,
                       error_code& ec) {
  try {
    bhttp::read_some(stream, buffer, parser, ec);
  } catch (const std::length_error&) {
    ec = bhttp::error::header_limit;
  }
}

// The state of one request's body while the handler reads it.
struct BodyReader {
  SocketStream* Stream;
  beast::flat_buffer* Buffer;
  Parser* RequestParser;
  bool NeedContinue = false;  // "Expect: 100-continue" and nothing answered yet
  bool Failed = false;
  bool Closed = false;

  Result<std::size_t> read(char* data, std::size_t size) {
    if (Closed)
      return std::unexpected(makeError("http: invalid Read on closed Body"));
    return readSome(data, size);
  }

  Result<std::size_t> readSome(char* data, std::size_t size) {
    if (Failed)
      return std::unexpected(makeError("http: body read after an earlier failure"));
    if (size == 0 || RequestParser->is_done())
      return 0;
    if (NeedContinue) {
      NeedContinue = false;
      if (!sendAll(Stream->Fd, {"HTTP/1.1 100 Continue\r\n\r\n"})) {
        Failed = true;
        return std::unexpected(makeError("write: connection closed"));
      }
    }
    auto& body = RequestParser->get().body();
    body.data = data;
    body.size = size;
    while (body.size == size && !RequestParser->is_done()) {
      error_code ec;
      readSomeOfMessage(*Stream, *Buffer, *RequestParser, ec);
      if (ec == bhttp::error::need_buffer)
        break;
      if (ec) {
        Failed = true;
        body.data = nullptr;
        return std::unexpected(makeError(bodyErrorMessage(ec)));
      }
    }
    std::size_t n = size - body.size;
    body.data = nullptr;
    body.size = 0;
    return n;
  }

  // Reads and drops what the handler left of the body, up to a bound; true when the body
  // ended, so that the next request can be read from the connection.
  bool discardRest() {
    if (Failed)
      return false;
    if (RequestParser->is_done())
      return true;
    if (NeedContinue)
      return false;  // the client still waits for permission to send it
    char scratch[16384];
    std::size_t discarded = 0;
    while (!RequestParser->is_done()) {
      if (discarded > kMaxDiscardedBodyBytes)
        return false;
      auto n = readSome(scratch, sizeof scratch);
      if (!n)
        return false;
      discarded += *n;
    }
    return true;
  }
};

std::string statusLine(const Request& request, int status) {
  std::string line = request.VersionMinor == 0 ? "HTTP/1.0 " : "HTTP/1.1 ";
  line.append(std::to_string(status)).push_back(' ');
  std::string_view text = statusText(status);
  if (text.empty()) {
    line.append("status code ").append(std::to_string(status));
  } else {
    line.append(text);
  }
  line.append("\r\n");
  return line;
}

// Writes the reply; false when the connection cannot be used afterwards.
bool sendResponse(int fd, const Request& request, Response& response, bool closeAfter) {
  const int status = response.Status == 0 ? 200 : response.Status;
  const bool bodyAllowed = bodyAllowedForStatus(status);
  const bool isHead = request.Method == "HEAD";
  const bool fileBody = response.File.valid();

  std::uint64_t length = response.Body.size();
  if (fileBody) {
    length = 0;
    for (const BodySegment& s : response.Segments)
      length += s.Bytes.size() + s.FileLength;
  }
  if (!bodyAllowed)
    length = 0;

  removeHeader(response.Header, "Content-Length");
  removeHeader(response.Header, "Transfer-Encoding");
  if (equalsIgnoreCase(headerValue(response.Header, "Connection"), "close"))
    closeAfter = true;

  std::string head = statusLine(request, status);
  for (const HeaderField& field : response.Header) {
    head.append(field.Name).append(": ").append(field.Value).append("\r\n");
  }
  if (bodyAllowed && length > 0 && !fileBody && !hasHeader(response.Header, "Content-Type")) {
    head.append("Content-Type: ").append(detectContentType(response.Body)).append("\r\n");
  }
  if (!hasHeader(response.Header, "Date")) {
    head.append("Date: ").append(formatHttpDate(std::time(nullptr))).append("\r\n");
  }
  // A file-backed reply states its length for HEAD as well, an empty file's included.
  if (bodyAllowed && (!isHead || length > 0 || fileBody)) {
    head.append("Content-Length: ").append(std::to_string(length)).append("\r\n");
  }
  if (!hasHeader(response.Header, "Connection")) {
    if (closeAfter && request.VersionMinor >= 1)
      head.append("Connection: close\r\n");
    if (!closeAfter && request.VersionMinor == 0)
      head.append("Connection: keep-alive\r\n");
  }
  head.append("\r\n");

  if (isHead || length == 0)
    return sendAll(fd, {head}) && !closeAfter;
  if (!fileBody)
    return sendAll(fd, {head, response.Body}) && !closeAfter;

  // File-backed body: batch small pieces into one send.
  std::string out = std::move(head);
  constexpr std::size_t kChunk = 64 << 10;
  for (const BodySegment& segment : response.Segments) {
    out.append(segment.Bytes);
    std::uint64_t offset = segment.FileOffset;
    std::uint64_t left = segment.FileLength;
    while (left > 0) {
      if (out.size() >= kChunk) {
        if (!sendAll(fd, {out}))
          return false;
        out.clear();
      }
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
      std::size_t used = out.size();
      out.resize(used + want);
      ssize_t n = ::pread(response.File.Fd, out.data() + used, want, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) {
        out.resize(used);
        continue;
      }
      if (n <= 0) {
        // The file shrank under us: the promised length cannot be kept.
        out.resize(used);
        (void)sendAll(fd, {out});
        return false;
      }
      out.resize(used + static_cast<std::size_t>(n));
      offset += static_cast<std::uint64_t>(n);
      left -= static_cast<std::uint64_t>(n);
    }
  }
  return sendAll(fd, {out}) && !closeAfter;
}

// Reads until `buffer` holds the whole header block of the next request (or more than
// `limit` bytes, or the stream ends) and tells whether a field in it goes on over a line that
// starts with a blank. Beast joins such lines, where a peer in front of us might not.
bool headerBlockFolds(SocketStream& stream, beast::flat_buffer& buffer, std::size_t limit) {
  std::size_t scanned = 0;
  for (;;) {
    std::string_view bytes(static_cast<const char*>(buffer.data().data()), buffer.size());
    for (; scanned + 1 < bytes.size(); ++scanned) {
      if (bytes[scanned] != '\n')
        continue;
      char next = bytes[scanned + 1];
      if (next == ' ' || next == '\t')
        return true;
      if (next == '\n' ||
          (next == '\r' && scanned + 2 < bytes.size() && bytes[scanned + 2] == '\n'))
        return false;  // the end of the block
      if (next == '\r' && scanned + 2 == bytes.size())
        break;
    }
    if (bytes.size() > limit)
      return false;
    error_code ec;
    std::size_t n = stream.read_some(buffer.prepare(65536), ec);
    if (ec)
      return false;  // the parser meets the same end or failure
    buffer.commit(n);
  }
}

// Fills the request line, target and header fields; false with the reason for a 400 reply.
bool fillRequest(const Parser& parser, Request& request, std::string& problem) {
  const auto& message = parser.get();
  request.Method.assign(message.method_string());
  request.Target.assign(message.target());
  request.VersionMajor = static_cast<int>(message.version() / 10);
  request.VersionMinor = static_cast<int>(message.version() % 10);
  int hosts = 0;
  int lengths = 0;
  int codings = 0;
  for (const auto& field : message) {
    addHeader(request.Header, field.name_string(), field.value());
    if (equalsIgnoreCase(field.name_string(), "Host"))
      ++hosts;
    if (equalsIgnoreCase(field.name_string(), "Content-Length"))
      ++lengths;
    if (equalsIgnoreCase(field.name_string(), "Transfer-Encoding"))
      ++codings;
  }
  if (request.VersionMinor >= 1 && hosts == 0) {
    problem = "missing required Host header";
    return false;
  }
  if (hosts > 1) {
    problem = "too many Host headers";
    return false;
  }
  // RFC 9112 section 6.3: a body whose length is stated twice, even twice the same, or
  // framed by anything but exactly one chunked coding cannot be delimited the way every peer
  // on the path does; guessing would let a peer smuggle a request. Transfer codings are
  // unknown to HTTP/1.0 (section 6.1).
  std::string_view length = headerValue(request.Header, "Content-Length");
  if (lengths > 1 || (lengths == 1 && length.find_first_not_of("0123456789") != length.npos)) {
    problem = "invalid Content-Length";
    return false;
  }
  if (codings > 0 &&
      (codings > 1 || !parser.chunked() || request.VersionMinor == 0 ||
       !equalsIgnoreCase(headerValue(request.Header, "Transfer-Encoding"), "chunked"))) {
    problem = "unsupported transfer encoding";
    return false;
  }
  if (request.Target == "*") {
    request.RawPath = request.Path = "*";
    return true;
  }
  auto target = parseRequestTarget(request.Target);
  if (!target) {
    problem = target.error().Message;
    return false;
  }
  request.Scheme = std::move(target->Scheme);
  request.Host = std::move(target->Host);
  request.RawPath = std::move(target->RawPath);
  request.Path = std::move(target->Path);
  request.RawQuery = std::move(target->RawQuery);
  request.HasQuery = target->HasQuery;
  return true;
}

// Half-closes and waits a moment for the peer's remaining bytes before closing: closing with
// unread input makes the kernel send a reset, which can destroy the reply in flight.
void closeGracefully(int fd) {
  ::shutdown(fd, SHUT_WR);
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  char scratch[16384];
  std::size_t drained = 0;
  while (drained < kMaxDiscardedBodyBytes) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long elapsedMs = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (elapsedMs >= 500)
      break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(500 - elapsedMs)) <= 0)
      break;
    ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
    if (n <= 0)
      break;
    drained += static_cast<std::size_t>(n);
  }
}

void logFault(const std::string& peer, std::string_view fault) {
  logLine("http: panic serving " + peer + ": " + std::string(fault));
}

}  // namespace

void serveConnection(int fd, std::string peer, const Handler& handler) {
  UniqueFd socket(fd);
  SocketStream stream{fd};
  beast::flat_buffer buffer;
  for (;;) {
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes + kHeaderAllowance));
    parser.body_limit(boost::none);
    if (headerBlockFolds(stream, buffer, kMaxHeaderBytes + kHeaderAllowance)) {
      sendReadFailure(fd, 400, "400 Bad Request: obsolete line folding in the header");
      closeGracefully(fd);
      return;
    }
    error_code ec;
    readHeaderOfMessage(stream, buffer, parser, ec);
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message)
      return;
    if (ec == bhttp::error::header_limit) {
      sendReadFailure(fd, 431, "431 Request Header Fields Too Large");
      closeGracefully(fd);
      return;
    }
    if (ec && ec.category() == boost::system::system_category())
      return;  // the peer is gone
    if (ec) {
      sendReadFailure(fd, 400, "400 Bad Request");
      closeGracefully(fd);
      return;
    }

    Request request;
    request.RemoteAddress = peer;
    std::string problem;
    if (!fillRequest(parser, request, problem)) {
      sendReadFailure(fd, 400, "400 Bad Request: " + problem);
      closeGracefully(fd);
      return;
    }
    std::string_view expect = headerValue(request.Header, "Expect");
    if (!expect.empty() && !equalsIgnoreCase(expect, "100-continue")) {
      sendReadFailure(fd, 417, "417 Expectation Failed");
      closeGracefully(fd);
      return;
    }

    BodyReader body{&stream, &buffer, &parser};
    body.NeedContinue = !expect.empty() && request.VersionMinor >= 1 && !parser.is_done();
    request.Body.Read = [&body](char* data, std::size_t size) { return body.read(data, size); };
    request.Body.Close = [&body]() -> Status {
      body.Closed = true;
      return {};
    };

    Response response;
    try {
      handler(response, request);
    } catch (const std::exception& e) {
      logFault(peer, e.what());
      return;
    } catch (...) {
      logFault(peer, "unknown exception");
      return;
    }

    bool closeAfter = !parser.keep_alive();
    if (!body.discardRest())
      closeAfter = true;
    if (!sendResponse(fd, request, response, closeAfter)) {
      closeGracefully(fd);
      return;
    }
  }
}

}  // namespace ambrel::http
