#include "service/ReadingHandlers.h"

#include <optional>
#include <string>
#include <vector>

#include "base/Rfc3339.h"
#include "base/Text.h"
#include "http/Authorization.h"
#include "http/BodyLimit.h"
#include "http/Form.h"
#include "http/Redirect.h"
#include "http/Reply.h"
#include "model/Snapshot.h"
#include "model/Summary.h"
#include "service/Replies.h"

namespace ambrel {
namespace {

// A submitted snapshot is a few hundred bytes; anything near this is an attack or a mistake
// that must not exhaust the memory the sampler needs too.
constexpr std::size_t kMaxSubmissionBytes = 1 << 20;

// A listing longer than this goes out in pieces as it is read (chunked), so that a client
// that reads slowly or not at all holds this much memory, not ten years of history.
constexpr std::size_t kListingBufferBytes = 1 << 20;

// Sends `entries` as {"snapshots":[...]}; an encoding failure becomes the 500 with `context`.
void sendRecords(const std::vector<const SnapshotRecord*>& entries, std::string_view context,
                 http::Response& response, const http::Request& request) {
  auto json = createJsonFromSnapshotRecords(&entries);
  if (!json) {
    internalErrorOnErr(wrapError(std::move(json.error()), context), response, request);
    return;
  }
  sendJson(response, std::move(*json));
}

// Whether the request may store or take readings: always without a write token, otherwise
// only with that token. Otherwise the reply becomes the 401.
bool mayWrite(const ServerParts& parts, http::Response& response, const http::Request& request) {
  if (parts.WriteToken.empty())
    return true;
  auto presented = http::bearerToken(request);
  if (presented && equalsInConstantTime(parts.WriteToken, *presented))
    return true;
  http::replyError(response, "401 Unauthorized", 401);
  http::setHeader(response.Header, "WWW-Authenticate", "Bearer");
  return false;
}

// Runs `list`, which hands each item it reads to the function it is given, and encodes each
// item with `append` as it arrives, so that the items are never held all at once. Returns the
// listing's failure wrapped in `listContext` or else the first encoding failure wrapped in
// `encodeContext`: an encoding failure waits for the end of the listing, whose own failure
// comes first, as it would for a list read whole before it is encoded.
template <typename Item, typename List, typename Append>
std::optional<Error> encodeAsListed(List list, Append append, std::string_view listContext,
                                    std::string_view encodeContext) {
  std::optional<Error> encodingFailure;
  Status listed = list([&](Item&& item) {
    if (encodingFailure)
      return;
    if (Status s = append(item); !s)
      encodingFailure = std::move(s.error());
  });
  if (!listed)
    return wrapError(std::move(listed.error()), listContext);
  if (encodingFailure)
    return wrapError(std::move(*encodingFailure), encodeContext);
  return std::nullopt;
}

}  // namespace

void saveSnapshot(const ServerParts& parts, http::Response& response, http::Request& request) {
  if (!mayWrite(parts, response, request))
    return;
  ReadStream body = http::limitBody(request.Body, kMaxSubmissionBytes);
  auto snapshotSub = createSnapshotSubFromJsonBodyStream(body);
  if (!snapshotSub) {
    internalErrorOnErr(
        wrapError(std::move(snapshotSub.error()), "couldn't create snapshot from JSON"), response,
        request);
    return;
  }
  // A client that gave up while the insert waited would store a double with its retry.
  auto newId = parts.WriteWantedSnapshot && request.PeerConnected
                   ? parts.WriteWantedSnapshot(*snapshotSub, request.PeerConnected)
                   : parts.WriteSnapshot(*snapshotSub);
  if (!newId) {
    internalErrorOnErr(
        wrapError(std::move(newId.error()), "couldn't submit snapshot into the database"), response,
        request);
    return;
  }
  // No status and no type: the server sends 200 and sniffs the type of this text.
  response.Body = "{id: " + std::to_string(*newId) + "}";
}

void sendData(const ServerParts& parts, http::Response& response, http::Request& request) {
  Instant dateSince = nowInLocalZone();
  std::string sinceQuery = http::formValue(request, "since");
  if (!sinceQuery.empty()) {
    auto parsed = parseRfc3339(sinceQuery);
    if (!parsed) {
      http::replyRedirect(response, request, kRedirectTarget, 303);
      return;
    }
    dateSince = *parsed;
  }
  // Encoded as the rows arrive: the records themselves would take twice the memory of the
  // text.
  SnapshotJsonWriter writer;
  bool streamed = false;
  bool peerGone = false;
  std::optional<Error> failure = encodeAsListed<SnapshotRecord>(
      [&](const auto& visit) { return parts.VisitSnapshots(dateSince, visit); },
      [&](const SnapshotRecord& record) -> Status {
        if (peerGone)
          return {};  // nobody reads it: the rest of the listing is only passed over
        if (Status s = appendSnapshotJson(writer, &record); !s)
          return s;
        if (writer.Json.size() >= kListingBufferBytes && request.SendBodyPiece) {
          if (!streamed)
            http::setHeader(response.Header, "Content-Type", "application/json");
          streamed = true;
          peerGone = !request.SendBodyPiece(response, writer.Json);
          writer.Json.clear();
        }
        return {};
      },
      "couldn't get snapshots from db", "couldn't create json from snapshots");
  if (streamed) {
    // The head has gone out: a failure can only cut the reply short, and is printed as its
    // 500 would have been.
    if (failure && !peerGone)
      (void)printInternalError(*failure, request);
    response.Incomplete = failure.has_value() || peerGone;
    response.Body = finishSnapshotJson(writer);
    return;
  }
  if (internalErrorOnErr(failure, response, request))
    return;
  sendJson(response, finishSnapshotJson(writer));
}

// The row is read back by the id its insert returned, so that concurrent inserts cannot put
// another reading in the reply.
void createAndSendSnapshot(const ServerParts& parts, http::Response& response,
                           http::Request& request) {
  if (!mayWrite(parts, response, request))
    return;
  auto snapshot = parts.TakeReading();
  if (!snapshot) {
    internalErrorOnErr(wrapError(std::move(snapshot.error()), "couldn't create a snapshot"),
                       response, request);
    return;
  }
  auto newId = parts.WriteSnapshot(*snapshot);
  if (!newId) {
    internalErrorOnErr(wrapError(std::move(newId.error()), "couldn't save snapshot to db"),
                       response, request);
    return;
  }
  // A failed read-back is not reported: the reading is stored, and the entry becomes null.
  auto dbSnapshotRecord = parts.ReadSnapshot(*newId);
  sendRecords({dbSnapshotRecord ? &*dbSnapshotRecord : nullptr},
              "couldn't create json from last snapshots", response, request);
}

void sendLatestSnapshot(const ServerParts& parts, http::Response& response,
                        http::Request& request) {
  auto newest = parts.ReadNewestSnapshot();
  if (!newest) {
    internalErrorOnErr(wrapError(std::move(newest.error()), "couldn't get latest snapshot from db"),
                       response, request);
    return;
  }
  std::vector<const SnapshotRecord*> entries;
  if (*newest)
    entries.push_back(&**newest);
  sendRecords(entries, "couldn't create json from latest snapshot", response, request);
}

void sendSummary(const ServerParts& parts, http::Response& response, http::Request& request) {
  auto window =
      readSummaryWindow(http::formValue(request, "since"), http::formValue(request, "until"),
                        http::formValue(request, "points"), nowInLocalZone());
  if (!window) {
    http::replyError(response, window.error().Message, 400);
    return;
  }
  SummaryJsonWriter writer = startSummaryJson(window->Step);
  std::optional<Error> failure = encodeAsListed<SummaryBucket>(
      [&](const auto& visit) { return parts.VisitSummaryBuckets(*window, visit); },
      [&](const SummaryBucket& bucket) { return appendSummaryJson(writer, bucket); },
      "couldn't get summary from db", "couldn't create json from summary");
  if (internalErrorOnErr(failure, response, request))
    return;
  sendJson(response, finishSummaryJson(writer));
}

}  // namespace ambrel
