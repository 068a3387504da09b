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
#include "http/StreamedBody.h"
#include "model/Snapshot.h"
#include "model/SnapshotCsv.h"
#include "model/SnapshotTime.h"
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
  // Refused before the server is asked: it would store a zero date, and a time far ahead
  // would stand as the newest reading until someone deleted the row.
  if (Status time = checkSnapshotTime(snapshotSub->Timestamp, nowInLocalZone()); !time) {
    internalErrorOnErr(
        wrapError(std::move(time.error()), "couldn't submit snapshot into the database"), response,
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
  // text. Past kListingBufferBytes the text goes out as it is made.
  SnapshotJsonWriter writer;
  std::optional<http::StreamedBody> body;
  bool peerGone = false;
  std::optional<Error> failure = encodeAsListed<SnapshotRecord>(
      [&](const auto& visit) { return parts.VisitSnapshots(dateSince, visit); },
      [&](const SnapshotRecord& record) -> Status {
        if (peerGone)
          return {};  // nobody reads it: the rest of the listing is only passed over
        if (Status s = appendSnapshotJson(writer, &record); !s)
          return s;
        const std::size_t held = body ? http::kStreamedPieceBytes : kListingBufferBytes;
        if (writer.Json.size() < held)
          return {};
        if (!body) {
          http::setHeader(response.Header, "Content-Type", "application/json");
          body = http::startStreamedBody(response);
        }
        peerGone = !http::writeStreamedBody(*body, writer.Json);
        writer.Json.clear();
        return {};
      },
      "couldn't get snapshots from db", "couldn't create json from snapshots");
  if (!body) {
    if (internalErrorOnErr(failure, response, request))
      return;
    sendJson(response, finishSnapshotJson(writer));
    return;
  }
  if (!failure) {
    if (!peerGone && http::writeStreamedBody(*body, finishSnapshotJson(writer)))
      http::finishStreamedBody(*body);
    else
      http::abandonStreamedBody(*body);
    return;
  }
  const bool started = http::streamedBodyStarted(*body);
  http::abandonStreamedBody(*body);
  if (!started) {
    internalErrorOnErr(failure, response, request);
    return;
  }
  // The head has gone out: the failure can only cut the reply short.
  if (!peerGone)
    reportCutReply(*failure, request);
}

// The row is read back by the id its insert returned, so that concurrent inserts cannot put
// another reading in the reply. A request that arrives while the script runs gets that run's
// reading and row, or its failure.
void createAndSendSnapshot(const ServerParts& parts, http::Response& response,
                           http::Request& request) {
  if (!mayWrite(parts, response, request))
    return;
  ReadingRun run;
  if (parts.TakeStoredReading) {
    run = parts.TakeStoredReading();
  } else {
    run.Reading = parts.TakeReading();
    if (run.Reading)
      run.Id = parts.WriteSnapshot(*run.Reading);
  }
  if (!run.Reading) {
    internalErrorOnErr(wrapError(std::move(run.Reading.error()), "couldn't create a snapshot"),
                       response, request);
    return;
  }
  if (!run.Id) {
    internalErrorOnErr(wrapError(std::move(run.Id.error()), "couldn't save snapshot to db"),
                       response, request);
    return;
  }
  // A failed read-back is not reported: the reading is stored, and the entry becomes null.
  auto dbSnapshotRecord = parts.ReadSnapshot(*run.Id);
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

void sendCsv(const ServerParts& parts, http::Response& response, http::Request& request) {
  auto window = readSummaryWindow(http::formValue(request, "since"),
                                  http::formValue(request, "until"), "", nowInLocalZone());
  if (!window) {
    http::replyError(response, window.error().Message, 400);
    return;
  }
  http::setHeader(response.Header, "Content-Type", "text/csv; charset=utf-8");
  http::setHeader(
      response.Header, "Content-Disposition",
      "attachment; filename=\"" + snapshotCsvFileName(window->Since, window->Until) + "\"");
  http::StreamedBody body = http::startStreamedBody(response);
  (void)http::writeStreamedBody(body, kSnapshotCsvHeader);  // a peer gone shows below
  std::optional<Error> encodingFailure;
  std::string line;
  Status listed =
      parts.VisitSnapshotWindow(window->Since, window->Until, [&](SnapshotRecord&& record) {
        line.clear();
        if (Status s = appendSnapshotCsv(line, record); !s) {
          encodingFailure = wrapError(std::move(s.error()), "couldn't create csv from snapshots");
          return false;
        }
        return http::writeStreamedBody(body, line);
      });
  std::optional<Error> failure;
  if (!listed)
    failure = wrapError(std::move(listed.error()), "couldn't get snapshots from db");
  else
    failure = std::move(encodingFailure);
  if (!failure) {
    finishStreamedBody(body);
    return;
  }
  const bool started = http::streamedBodyStarted(body);
  http::abandonStreamedBody(body);
  if (!started) {
    internalErrorOnErr(failure, response, request);
    return;
  }
  reportCutReply(*failure, request);
}

}  // namespace ambrel
