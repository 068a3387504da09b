#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/Message.h"

namespace ambrel::http {

// A body that a handler sends while it makes it, in pieces, so that neither side holds it
// whole. The handler sets the status and the fields of `Reply` first; they go out with the
// first piece, and from then on the reply can no longer change. Until then the handler may
// still give it up and make any other reply. Without a server behind the reply (a handler
// called by a test) the pieces collect in the reply's Body.
struct StreamedBody {
  Response* Reply = nullptr;
  std::string Pending;  // bytes not sent yet, less than kStreamedPieceBytes
  bool Broken = false;  // the peer is gone
};

// Bytes gathered before a piece is sent: big enough that the framing costs nothing.
inline constexpr std::size_t kStreamedPieceBytes = 32 << 10;

[[nodiscard]] StreamedBody startStreamedBody(Response& reply);

// Adds `bytes` to the body, sending a piece once enough has gathered; false once the peer is
// gone, after which the handler may stop making the body.
bool writeStreamedBody(StreamedBody& body, std::string_view bytes);

// Whether bytes of the reply went out, so that it can no longer change.
[[nodiscard]] bool streamedBodyStarted(const StreamedBody& body);

// Ends the body. A body that never started goes out as a reply of its own, with its length.
void finishStreamedBody(StreamedBody& body);

// Gives the body up. A started one ends without its last chunk and the connection closes, so
// that no client takes the cut body for a whole one; otherwise the reply is made empty again
// (no status, fields or body) for the handler to make another.
void abandonStreamedBody(StreamedBody& body);

// The bytes that carry `piece` in the chunked coding (RFC 9112 section 7.1), and after `last`
// the last chunk and the empty trailer.
[[nodiscard]] std::string chunkedPiece(std::string_view piece, bool last);

}  // namespace ambrel::http
