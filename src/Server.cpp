#include "Server.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>
#include <thread>

#include "Rollup.h"
#include "Sampler.h"
#include "Snapshot.h"
#include "Summary.h"
#include "base/Log.h"
#include "base/Memory.h"
#include "base/Rfc3339.h"
#include "base/SystemError.h"
#include "base/UniqueFd.h"
#include "http/BodyLimit.h"
#include "http/FileServer.h"
#include "http/Form.h"
#include "http/Listener.h"
#include "http/Redirect.h"
#include "http/Reply.h"
#include "http/Router.h"
#include "http/Url.h"
#include "mysql/Hosts.h"

namespace ambrel {
namespace {

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

Result<std::string> readPasswordFile(const std::string& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    return std::unexpected(makeError("open " + path + ": " + systemReason(errno)));
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(file.Fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return std::unexpected(makeError("read " + path + ": " + systemReason(errno)));
    if (n == 0)
      break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!text.empty() && text.back() == '\n')
    text.pop_back();
  return text;
}

}  // namespace

bool internalErrorOnErr(const std::optional<Error>& err, http::Response& w,
                        const http::Request& r) {
  if (!err)
    return false;
  std::string errorMessage = "Internal Server Error! Happened during " + r.Method +
                             " request for pattern '" + http::requestUrlText(r) +
                             "': " + err->Message;
  printLine(errorMessage);
  http::replyError(w, errorMessage, 500);
  return true;
}

namespace {

// Where a bad query value sends the client.
constexpr std::string_view kRedirectTarget = "/ambrel//";

// GET /: the chart page, unless "show-minutes" holds something other than a 64-bit integer.
void showCharts(http::Response& response, http::Request& request) {
  std::string minutes = http::formValue(request, "show-minutes");
  if (!minutes.empty() && !http::parseInt64(minutes)) {
    http::replyRedirect(response, request, kRedirectTarget, 303);
    return;
  }
  http::serveFile(response, request, "charts.html");
}

// A submitted snapshot is a few hundred bytes; anything near this is an attack or a mistake
// that must not exhaust the memory the sampler needs too.
constexpr std::size_t kMaxSubmissionBytes = 1 << 20;

void sendJson(http::Response& response, std::string json) {
  http::setHeader(response.Header, "Content-Type", "application/json");
  response.Body = std::move(json);
}

// POST /: stores a submitted snapshot and answers "{id: N}".
void saveSnapshot(http::Response& response, http::Request& request) {
  ReadStream body = http::limitBody(request.Body, kMaxSubmissionBytes);
  auto snapshotSub = createSnapshotSubFromJsonBodyStream(body);
  if (!snapshotSub) {
    internalErrorOnErr(
        wrapError(std::move(snapshotSub.error()), "couldn't create snapshot from JSON"), response,
        request);
    return;
  }
  auto newId = writeSnapshotToDb(*snapshotSub);
  if (!newId) {
    internalErrorOnErr(
        wrapError(std::move(newId.error()), "couldn't submit snapshot into the database"), response,
        request);
    return;
  }
  // No status and no type: the server sends 200 and sniffs the type of this text.
  response.Body = "{id: " + std::to_string(*newId) + "}";
}

// GET /data: lists the snapshots later than `since` (or than now), newest first.
void sendData(http::Response& response, http::Request& request) {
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
  // text. An encoding failure waits for the end of the listing, whose own failure comes
  // first, as it would for a list read whole before it is encoded.
  SnapshotJsonWriter writer;
  std::optional<Error> encodingFailure;
  Status listed = visitSnapshotRecordsFromDb(dateSince, [&](SnapshotRecord&& record) {
    if (encodingFailure)
      return;
    if (Status s = appendSnapshotJson(writer, &record); !s)
      encodingFailure = std::move(s.error());
  });
  if (!listed) {
    internalErrorOnErr(wrapError(std::move(listed.error()), "couldn't get snapshots from db"),
                       response, request);
    return;
  }
  if (encodingFailure) {
    internalErrorOnErr(
        wrapError(std::move(*encodingFailure), "couldn't create json from snapshots"), response,
        request);
    return;
  }
  sendJson(response, finishSnapshotJson(writer));
}

// GET /data/now: takes a reading, stores it and sends the stored row back. The row is read by
// the id its insert returned, so that concurrent inserts cannot put another reading in the
// reply.
void createAndSendSnapshot(http::Response& response, http::Request& request) {
  auto snapshot = getSnapshotFromPythonScript();
  if (!snapshot) {
    internalErrorOnErr(wrapError(std::move(snapshot.error()), "couldn't create a snapshot"),
                       response, request);
    return;
  }
  auto newId = writeSnapshotToDb(*snapshot);
  if (!newId) {
    internalErrorOnErr(wrapError(std::move(newId.error()), "couldn't save snapshot to db"),
                       response, request);
    return;
  }
  // A failed read-back is not reported: the reading is stored, and the entry becomes null.
  auto dbSnapshotRecord = getSnapshotRecordByIdFromDb(*newId);
  std::vector<const SnapshotRecord*> entries{dbSnapshotRecord ? &*dbSnapshotRecord : nullptr};
  auto json = createJsonFromSnapshotRecords(&entries);
  if (!json) {
    internalErrorOnErr(
        wrapError(std::move(json.error()), "couldn't create json from last snapshots"), response,
        request);
    return;
  }
  sendJson(response, std::move(*json));
}

// GET /data/summary: the readings of a window in buckets, oldest first. Bad parameters get a
// one-line 400 that names the parameter.
void sendSummary(http::Response& response, http::Request& request) {
  auto window =
      readSummaryWindow(http::formValue(request, "since"), http::formValue(request, "until"),
                        http::formValue(request, "points"), nowInLocalZone());
  if (!window) {
    http::replyError(response, window.error().Message, 400);
    return;
  }
  SummaryJsonWriter writer = startSummaryJson(window->Step);
  std::optional<Error> encodingFailure;
  Status listed = visitSummaryBucketsFromDb(*window, [&](SummaryBucket&& bucket) {
    if (encodingFailure)
      return;
    if (Status s = appendSummaryJson(writer, bucket); !s)
      encodingFailure = std::move(s.error());
  });
  if (!listed) {
    internalErrorOnErr(wrapError(std::move(listed.error()), "couldn't get summary from db"),
                       response, request);
    return;
  }
  if (encodingFailure) {
    internalErrorOnErr(wrapError(std::move(*encodingFailure), "couldn't create json from summary"),
                       response, request);
    return;
  }
  sendJson(response, finishSummaryJson(writer));
}

void serveStatic(http::Response& response, http::Request& request) {
  http::serveFileTree(response, request, "static/", "/static/");
}

// Tried in this order; the first route whose path and method match handles the request.
http::RouteTable buildRoutes() {
  using http::RouteMatch;
  return {
      {"/", RouteMatch::Exact, {"GET"}, showCharts},
      {"/", RouteMatch::Exact, {"POST"}, saveSnapshot},
      {"/data", RouteMatch::Exact, {"GET"}, sendData},
      {"/data/now", RouteMatch::Exact, {"GET"}, createAndSendSnapshot},
      {"/data/summary", RouteMatch::Exact, {"GET"}, sendSummary},
      {"/static/", RouteMatch::Prefix, {}, serveStatic},
  };
}

}  // namespace

Result<DbSettings> loadDbSettings() {
  DbSettings settings;
  if (auto user = environmentValue("AMBREL_DB_USER"); !user.empty())
    settings.DbUser = user;
  if (auto host = environmentValue("AMBREL_DB_HOST"); !host.empty())
    settings.DbHost = host;
  if (auto name = environmentValue("AMBREL_DB_NAME"); !name.empty())
    settings.DbName = name;
  if (auto port = environmentValue("AMBREL_DB_PORT"); !port.empty()) {
    auto value = mysql::parsePortNumber(port);
    if (!value)
      return std::unexpected(makeError("AMBREL_DB_PORT: " + value.error().Message));
    settings.DbPort = *value;
  }
  // Read again when the store opens; a list that cannot be read stops the service here.
  if (auto hosts = mysql::parseHostList(settings.DbHost, settings.DbPort); !hosts)
    return std::unexpected(
        makeError("AMBREL_DB_HOST: \"" + settings.DbHost + "\": " + hosts.error().Message));
  if (auto count = environmentValue("AMBREL_DB_MAX_CONNECTIONS"); !count.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), value);
    if (ec != std::errc() || end != count.data() + count.size() || value < 1 || value > 10000) {
      return std::unexpected(
          makeError("AMBREL_DB_MAX_CONNECTIONS: \"" + count +
                    "\" is not a number of connections (a whole number from 1 to 10000)"));
    }
    settings.DbMaxConnections = value;
  }

  const bool hasPassword = std::getenv("AMBREL_DB_PASSWORD") != nullptr;
  settings.DbPassword = environmentValue("AMBREL_DB_PASSWORD");
  ::unsetenv("AMBREL_DB_PASSWORD");
  if (auto path = environmentValue("AMBREL_DB_PASSWORD_FILE"); !path.empty()) {
    if (hasPassword) {
      return std::unexpected(makeError(
          "AMBREL_DB_PASSWORD_FILE: AMBREL_DB_PASSWORD is set as well; set only one of them"));
    }
    auto password = readPasswordFile(path);
    if (!password) {
      return std::unexpected(wrapError(std::move(password.error()), "AMBREL_DB_PASSWORD_FILE"));
    }
    settings.DbPassword = std::move(*password);
  }
  return settings;
}

Status setup(const DbSettings& settings) {
  return InitDb(settings);
}

void teardown() {
  CloseDb();
}

void startServer() {
  const std::string port = "8001";
  http::Handler handler = http::makeFrontMultiplexer(http::makeRouter(buildRoutes()));
  writeAll(STDOUT_FILENO, "Listening on port " + port + "...\n");
  std::thread(saveSnapshotOnInterval, 30).detach();
  std::thread(keepRollupOnInterval, RollupTiming{}).detach();
  Error failure = http::listenAndServe(port, std::move(handler));
  logLine(failure.Message);
  // Other threads are still running: end without running static destructors under them.
  std::_Exit(1);
}

int runService() {
  keepLargeBlocksOutOfHeap();
  auto settings = loadDbSettings();
  if (!settings) {
    logLine(settings.error().Message);
    return 2;
  }
  Status opened = setup(*settings);
  if (!opened) {
    printLine(opened.error().Message);
    teardown();
    return 0;
  }
  startServer();
}

}  // namespace ambrel
