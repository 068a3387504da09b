#include "http/Connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <vector>

#include "base/Log.h"
#include "base/SystemError.h"
#include "http/ChunkedBody.h"
#include "http/ReplyHead.h"
#include "http/RequestHead.h"
#include "http/StreamedBody.h"

namespace ambrel::http {
namespace {

using Clock = std::chrono::steady_clock;

// Waits until `fd` has bytes, an end or an error to read; false when `deadline` passed first.
bool waitReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
      return false;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (n > 0)
      return true;
    if (n < 0 && errno != EINTR)
      return true;  // the receive that follows reports the failure
  }
}

// The bytes received on a connection that have not been used yet, at [Start, End) of
// `Storage`, whose whole size is room to receive into.
struct Input {
  int Fd = -1;
  std::vector<char> Storage;
  std::size_t Start = 0;
  std::size_t End = 0;

  [[nodiscard]] std::string_view pending() const {
    return std::string_view(Storage.data() + Start, End - Start);
  }
  void consume(std::size_t n) {
    Start += n;
    if (Start < End)
      return;
    Start = End = 0;
    // A large head or trailer once grew the buffer: an idle connection gives the memory back.
    if (Storage.size() > kKeptBufferBytes)
      std::vector<char>().swap(Storage);
  }

  bool Filled = false;  // the last receive filled all the room: more is likely waiting
  // While a head is read: the budget of all heads that its room beyond kFreeHeadBytes and its
  // fields beyond kFreeHeadLines are charged to, the lines received for it, and how much of
  // the budget it holds until its request is done.
  std::size_t HeadBudget = 0;
  bool InHead = false;
  std::size_t HeadLines = 0;
  std::size_t Charged = 0;

  static constexpr std::size_t kFirstBufferBytes = 1024;  // what an idle connection holds
  static constexpr std::size_t kKeptBufferBytes = 64 << 10;
};

enum class Received { Bytes, End, Failed, TimedOut, OverBudget };

// What the heads of the process hold beyond what any ordinary head needs: the room to
// receive them and the fields parsed from them. A parsed field costs far more than its line
// ("a:b" is 5 bytes on the wire, a HeaderField with its share of the vector up to 128), so it
// is charged before parsing, by the lines received.
std::atomic<std::size_t> gHeadBytes{0};
constexpr std::size_t kFreeHeadBytes = 16 << 10;
constexpr std::size_t kFreeHeadLines = 512;
constexpr std::size_t kFieldBytes = 2 * sizeof(HeaderField);

// Charges the head with room of `size` bytes and its lines so far to the budget; false when
// the budget has no room for that much.
bool chargeHead(Input& input, std::size_t size) {
  if (!input.InHead)
    return true;
  std::size_t wanted = size > kFreeHeadBytes ? size : 0;
  if (input.HeadLines > kFreeHeadLines)
    wanted += input.HeadLines * kFieldBytes;
  if (wanted <= input.Charged)
    return true;
  const std::size_t more = wanted - input.Charged;
  const std::size_t before = gHeadBytes.fetch_add(more);
  if (before + more > input.HeadBudget) {
    gHeadBytes.fetch_sub(more);
    return false;
  }
  input.Charged = wanted;
  return true;
}

void releaseHead(Input& input) {
  gHeadBytes.fetch_sub(input.Charged);
  input.Charged = 0;
  input.InHead = false;
}

// Gives the head's charge back however the connection ends.
struct HeadCharge {
  Input& In;
  ~HeadCharge() { releaseHead(In); }
};

// Receives what the peer sent next after the pending bytes, waiting until `deadline` at most;
// with Failed, `error` is errno.
Received receiveMore(Input& input, int& error, Clock::time_point deadline) {
  if (input.Start > 0 &&
      (input.End - input.Start < input.Storage.size() / 2 || input.End == input.Storage.size())) {
    std::memmove(input.Storage.data(), input.Storage.data() + input.Start, input.End - input.Start);
    input.End -= input.Start;
    input.Start = 0;
  }
  // Pipelined requests or a large head: receive in larger pieces.
  // Never more room than the longest head or chunk line and one byte to see it is too long.
  constexpr std::size_t kMostRoom = kMaxHeadBlockBytes + 1;
  if (input.Storage.size() < kMostRoom &&
      (input.Storage.size() - input.End < Input::kFirstBufferBytes / 2 ||
       (input.Filled && input.Storage.size() < Input::kKeptBufferBytes))) {
    const std::size_t size =
        std::min(std::max(input.Storage.size() * 2, Input::kFirstBufferBytes), kMostRoom);
    if (!chargeHead(input, size))
      return Received::OverBudget;
    input.Storage.reserve(size);  // exactly: growing by resize alone could double it
    input.Storage.resize(size);
  }
  const std::size_t room = input.Storage.size() - input.End;
  if (!waitReadable(input.Fd, deadline))
    return Received::TimedOut;
  for (;;) {
    ssize_t n = ::recv(input.Fd, input.Storage.data() + input.End, room, 0);
    if (n > 0) {
      const char* received = input.Storage.data() + input.End;
      input.End += static_cast<std::size_t>(n);
      input.Filled = static_cast<std::size_t>(n) == room;
      if (input.InHead) {
        input.HeadLines += static_cast<std::size_t>(std::count(received, received + n, '\n'));
        if (!chargeHead(input, input.Storage.size()))
          return Received::OverBudget;
      }
      return Received::Bytes;
    }
    if (n == 0)
      return Received::End;
    if (errno != EINTR) {
      error = errno;
      return Received::Failed;
    }
  }
}

// Whether the peer of `fd` has neither closed its side nor reset the connection. Bytes it sent
// ahead (a pipelined request) prove it is still there.
bool peerConnected(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0)
    return true;
  if ((p.revents & (POLLERR | POLLHUP)) != 0)
    return false;
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
}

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

// The state of one request's body while the handler reads it.
struct BodyReader {
  Input* In = nullptr;
  BodyFraming Framing = BodyFraming::None;
  std::uint64_t Remaining = 0;  // Length: bytes still to come
  ChunkedDecoder Chunked;       // Chunked: the decoder
  bool Ended = false;
  bool NeedContinue = false;  // "Expect: 100-continue" and nothing answered yet
  bool Failed = false;
  bool Closed = false;
  bool CloseAfter = false;  // the chunked body's trailer asked to close the connection
  std::chrono::milliseconds Pause{60'000};  // the longest wait for the next bytes

  Result<std::size_t> read(char* data, std::size_t size) {
    if (Closed)
      return std::unexpected(makeError("http: invalid Read on closed Body"));
    return readSome(data, size);
  }

  Result<std::size_t> readSome(char* data, std::size_t size) {
    if (Failed)
      return std::unexpected(makeError("http: body read after an earlier failure"));
    if (size == 0 || Ended)
      return 0;
    if (NeedContinue) {
      NeedContinue = false;
      if (!sendAll(In->Fd, {"HTTP/1.1 100 Continue\r\n\r\n"}))
        return fail("write: connection closed");
    }
    return Framing == BodyFraming::Chunked ? readChunked(data, size) : readLength(data, size);
  }

  Result<std::size_t> fail(std::string message) {
    Failed = true;
    return std::unexpected(makeError(std::move(message)));
  }

  Result<std::size_t> failReceiving(Received received, int error) {
    if (received == Received::End)
      return fail("unexpected EOF");
    if (received == Received::TimedOut)
      return fail("read: i/o timeout");
    return fail("read: " + systemReason(error));
  }

  Result<std::size_t> readLength(char* data, std::size_t size) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, Remaining));
    std::string_view pending = In->pending();
    std::size_t n = 0;
    if (!pending.empty()) {
      n = std::min(want, pending.size());
      std::memcpy(data, pending.data(), n);
      In->consume(n);
    } else {
      // Straight into the handler's buffer, never past this body.
      if (!waitReadable(In->Fd, Clock::now() + Pause))
        return failReceiving(Received::TimedOut, 0);
      for (;;) {
        ssize_t got = ::recv(In->Fd, data, want, 0);
        if (got > 0) {
          n = static_cast<std::size_t>(got);
          break;
        }
        if (got == 0)
          return failReceiving(Received::End, 0);
        if (errno != EINTR)
          return failReceiving(Received::Failed, errno);
      }
    }
    Remaining -= n;
    Ended = Remaining == 0;
    return n;
  }

  Result<std::size_t> readChunked(char* data, std::size_t size) {
    for (;;) {
      ChunkedStep step = decodeChunked(Chunked, In->pending(), data, size);
      In->consume(step.Consumed);
      if (!step.Failure.empty())
        return fail("malformed request body: " + step.Failure);
      if (step.Done) {
        Ended = true;
        CloseAfter = step.CloseAfter;
        return step.Produced;
      }
      if (step.Produced > 0)
        return step.Produced;
      if (step.Consumed > 0)
        continue;
      // A chunk line or a trailer is held whole before it is decoded: bounded like a head.
      if (In->pending().size() > kMaxHeadBlockBytes)
        return fail("malformed request body: header limit exceeded");
      int error = 0;
      Received received = receiveMore(*In, error, Clock::now() + Pause);
      if (received != Received::Bytes)
        return failReceiving(received, error);
    }
  }

  // Reads and drops what the handler left of the body, up to a bound; true when the body
  // ended, so that the next request can be read from the connection.
  bool discardRest() {
    if (Failed)
      return false;
    if (Ended)
      return true;
    if (NeedContinue)
      return false;  // the client still waits for permission to send it
    char scratch[16384];
    std::size_t discarded = 0;
    while (!Ended) {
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

// A reply whose body the handler sends while it runs (http/StreamedBody.h).
struct StreamedReply {
  int Fd = -1;
  const Request* Req = nullptr;
  BodyReader* RequestBody = nullptr;
  bool KeepAlive = false;
  bool SendBody = false;
  bool Chunked = false;
  bool CloseAfter = true;
  bool Failed = false;  // the peer is gone

  bool send(BodySink& sink, const Response& reply, std::string_view piece, bool last) {
    if (Failed)
      return false;
    if (!sink.Started) {
      sink.Started = true;
      // The handler is done with the request's body once its reply starts.
      const bool bodyEnded = RequestBody->discardRest();
      const bool closeAfter = !KeepAlive || RequestBody->CloseAfter || !bodyEnded;
      ReplyHead head = buildStreamedReplyHead(*Req, reply, closeAfter, std::time(nullptr));
      SendBody = head.SendBody;
      Chunked = head.Chunked;
      CloseAfter = head.CloseAfter;
      if (!sendAll(Fd, {head.Text}))
        return !(Failed = true);
    }
    if (SendBody) {
      std::string bytes = Chunked ? chunkedPiece(piece, last) : std::string(piece);
      if (!bytes.empty() && !sendAll(Fd, {bytes}))
        return !(Failed = true);
    }
    sink.Finished = last;
    return true;
  }
};

// Sends the head in `out`, then the file-backed body of `response`, small pieces batched into
// one send; false when the peer is gone or the file no longer holds the promised bytes.
bool sendFileBody(int fd, std::string out, const Response& response) {
  constexpr std::size_t kChunk = 64 << 10;
  const bool sent = forEachSegment(response, [&](const BodySegment& segment) {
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
    return true;
  });
  if (!sent)
    return false;
  return sendAll(fd, {out});
}

// Writes the reply; false when the connection cannot be used afterwards.
bool sendResponse(int fd, const Request& request, const Response& response, bool closeAfter) {
  ReplyHead head = buildReplyHead(request, response, closeAfter, std::time(nullptr));
  if (!head.SendBody)
    return sendAll(fd, {head.Text}) && !head.CloseAfter;
  if (!response.File.valid())
    return sendAll(fd, {head.Text, response.Body}) && !head.CloseAfter;
  return sendFileBody(fd, std::move(head.Text), response) && !head.CloseAfter;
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

void serveConnection(int fd, std::string peer, const Handler& handler,
                     const ConnectionLimits& limits, const ConnectionHooks& hooks) {
  UniqueFd socket(fd);
  // Destroyed before `socket`: the starter hears of the end while the descriptor is still ours.
  struct Closing {
    const ConnectionHooks& Hooks;
    ~Closing() {
      if (Hooks.Closing)
        Hooks.Closing();
    }
  } closing{hooks};
  auto tell = [](const std::function<void()>& hook) {
    if (hook)
      hook();
  };
  // A send that moves nothing for this long fails, and the connection ends with it.
  const auto writeMicros = std::chrono::microseconds(limits.Write).count();
  timeval writeLimit{static_cast<time_t>(writeMicros / 1'000'000),
                     static_cast<suseconds_t>(writeMicros % 1'000'000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &writeLimit, sizeof writeLimit);
  Input input;
  input.Fd = fd;
  input.HeadBudget = limits.HeadBudget;
  HeadCharge charge{input};
  for (;;) {
    HeadReader reader;
    input.InHead = true;
    const std::string_view ahead = input.pending();
    input.HeadLines = static_cast<std::size_t>(std::count(ahead.begin(), ahead.end(), '\n'));
    bool atEnd = false;
    // Until a request's first byte the connection is idle; from then on its head has a
    // deadline of its own, however the bytes trickle in.
    bool started = !input.pending().empty();
    Clock::time_point deadline = Clock::now() + (started ? limits.Head : limits.Idle);
    if (!started)
      tell(hooks.Idle);
    if (!chargeHead(input, input.Storage.size())) {
      sendReadFailure(fd, 431, "431 Request Header Fields Too Large");
      closeGracefully(fd);
      return;
    }
    HeadResult head = readRequestHead(reader, input.pending(), atEnd);
    while (head.State == HeadState::NeedMore) {
      input.consume(head.Consumed);
      if (atEnd)
        return;  // the peer closed between requests, or in the middle of a head
      int error = 0;
      Received received = receiveMore(input, error, deadline);
      if (received == Received::Failed || received == Received::TimedOut)
        return;  // the peer is gone, or too slow to wait for: nothing is sent
      if (received == Received::OverBudget) {
        sendReadFailure(fd, 431, "431 Request Header Fields Too Large");
        closeGracefully(fd);
        return;
      }
      atEnd = received == Received::End;
      if (!started) {
        started = true;
        deadline = Clock::now() + limits.Head;
        tell(hooks.Busy);
      }
      head = readRequestHead(reader, input.pending(), atEnd);
    }
    if (head.State == HeadState::Refused) {
      if (head.Refused.Text.empty()) {
        Response response;
        response.Status = head.Refused.Status;
        (void)sendResponse(fd, head.Message, response, true);  // closing either way
      } else {
        sendReadFailure(fd, head.Refused.Status, head.Refused.Text);
      }
      closeGracefully(fd);
      return;
    }
    input.consume(head.Consumed);
    input.InHead = false;  // its charge stays until the reply has gone

    Request& request = head.Message;
    request.RemoteAddress = peer;
    request.PeerConnected = [fd] { return peerConnected(fd); };
    BodyReader body;
    body.In = &input;
    body.Framing = head.Framing.Body;
    body.Remaining = head.Framing.ContentLength;
    body.Ended = head.Framing.Body == BodyFraming::None;
    if (head.Framing.Body == BodyFraming::Chunked)
      body.Chunked = startChunkedBody();
    body.NeedContinue = head.Framing.ExpectsContinue;
    body.Pause = limits.Body;
    request.Body.Read = [&body](char* data, std::size_t size) { return body.read(data, size); };
    request.Body.Close = [&body]() -> Status {
      body.Closed = true;
      return {};
    };

    Response response;
    StreamedReply streamed{
        .Fd = fd, .Req = &request, .RequestBody = &body, .KeepAlive = head.Framing.KeepAlive};
    BodySink sink;
    sink.Send = [&](const Response& reply, std::string_view piece, bool last) {
      return streamed.send(sink, reply, piece, last);
    };
    response.Sink = &sink;
    try {
      handler(response, request);
    } catch (const std::exception& e) {
      logFault(peer, e.what());
      return;
    } catch (...) {
      logFault(peer, "unknown exception");
      return;
    }

    if (sink.Started) {
      // A body that did not end closes the connection: the client sees it cut.
      if (!sink.Finished || streamed.Failed || streamed.CloseAfter) {
        closeGracefully(fd);
        return;
      }
      releaseHead(input);
      continue;
    }
    bool closeAfter = !head.Framing.KeepAlive || body.CloseAfter;
    if (!body.discardRest())
      closeAfter = true;
    if (!sendResponse(fd, request, response, closeAfter)) {
      closeGracefully(fd);
      return;
    }
    releaseHead(input);
  }
}

}  // namespace ambrel::http
