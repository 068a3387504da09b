/*
 * Gathers a reply body in a buffer and hands it on once 32 KiB or more is there, to the reply's
 * sink or, without one, to the reply's own body. A failed send marks the stream broken for good.
 * Finishing and abandoning both turn on whether the sink has started.
 */
#include "http/StreamedBody.h"

#include <cstdio>

namespace ambrel::http {
namespace {

bool sendPending(StreamedBody& body, bool last) {
  BodySink* sink = body.Reply->Sink;
  if (!body.Broken && !sink->Send(*body.Reply, body.Pending, last))
    body.Broken = true;
  // Cleared even when broken, so that a handler that keeps writing cannot grow the buffer without
  // bound.
  body.Pending.clear();
  return !body.Broken;
}

}  // namespace

StreamedBody startStreamedBody(Response& reply) {
  StreamedBody body;
  body.Reply = &reply;
  return body;
}

bool writeStreamedBody(StreamedBody& body, std::string_view bytes) {
  body.Pending.append(bytes);
  if (body.Pending.size() < kStreamedPieceBytes)
    return !body.Broken;
  if (body.Reply->Sink == nullptr) {
    body.Reply->Body.append(body.Pending);
    body.Pending.clear();
    return true;
  }
  return sendPending(body, false);
}

bool streamedBodyStarted(const StreamedBody& body) {
  return body.Reply->Sink != nullptr && body.Reply->Sink->Started;
}

void finishStreamedBody(StreamedBody& body) {
  if (!streamedBodyStarted(body)) {
    body.Reply->Body.append(body.Pending);
    body.Pending.clear();
    return;
  }
  (void)sendPending(body, true);  // a peer gone by now has the connection closed
}

void abandonStreamedBody(StreamedBody& body) {
  body.Pending.clear();
  if (streamedBodyStarted(body))
    return;
  body.Reply->Status = 0;
  body.Reply->Header.clear();
  body.Reply->Body.clear();
}

std::string chunkedPiece(std::string_view piece, bool last) {
  std::string out;
  // An empty piece must write no chunk, since a size of 0 ends the body; 26 bytes give "1a" as the
  // size line.
  if (!piece.empty()) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out.append(size).append(piece).append("\r\n");
  }
  if (last)
    out.append("0\r\n\r\n");
  return out;
}

}  // namespace ambrel::http
