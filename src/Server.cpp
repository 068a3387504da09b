#include "Server.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Monitoring.h"
#include "Rollup.h"
#include "Sampler.h"
#include "Snapshot.h"
#include "Summary.h"
#include "base/Log.h"
#include "base/Memory.h"
#include "base/Rfc3339.h"
#include "base/SystemError.h"
#include "base/Text.h"
#include "base/UniqueFd.h"
#include "http/Authorization.h"
#include "http/BodyLimit.h"
#include "http/FileServer.h"
#include "http/Form.h"
#include "http/Listener.h"
#include "http/Redirect.h"
#include "http/Reply.h"
#include "http/Router.h"
#include "http/Url.h"
#include "metrics/Exposition.h"
#include "metrics/RequestMetrics.h"
#include "mysql/Hosts.h"

// bench/run builds the service once without counting requests, to measure what counting costs.
#ifndef AMBREL_COUNT_REQUESTS
#define AMBREL_COUNT_REQUESTS 1
#endif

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

// A secret given either in the variable `name` or in the file that `fileName` names, never
// both. The variable is removed from the environment, so that child processes never see it.
Result<std::string> readSecretSetting(const char* name, const char* fileName) {
  const bool given = std::getenv(name) != nullptr;
  std::string secret = environmentValue(name);
  ::unsetenv(name);
  if (auto path = environmentValue(fileName); !path.empty()) {
    if (given) {
      return std::unexpected(
          makeError(std::string(fileName) + ": " + name + " is set as well; set only one of them"));
    }
    auto read = readPasswordFile(path);
    if (!read)
      return std::unexpected(wrapError(std::move(read.error()), fileName));
    secret = std::move(*read);
  }
  return secret;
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

// How long GET /readyz waits for the database.
constexpr std::chrono::seconds kReadyLimit{2};

using Parts = std::shared_ptr<const ServerParts>;

// GET /: the chart page, unless "show-minutes" holds something other than a 64-bit integer.
void showCharts(http::Response& response, http::Request& request) {
  std::string minutes = http::formValue(request, "show-minutes");
  if (!minutes.empty() && !parseInt64(minutes)) {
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

void sendText(http::Response& response, std::string_view text) {
  http::setHeader(response.Header, "Content-Type", "text/plain; charset=utf-8");
  response.Body.assign(text).push_back('\n');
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

// POST /: stores a submitted snapshot and answers "{id: N}".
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
  auto newId = parts.WriteSnapshot(*snapshotSub);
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
  // text. An encoding failure waits for the end of the listing, whose own failure comes
  // first, as it would for a list read whole before it is encoded.
  SnapshotJsonWriter writer;
  std::optional<Error> encodingFailure;
  Status listed = parts.VisitSnapshots(dateSince, [&](SnapshotRecord&& record) {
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

// GET /data/latest: the newest stored reading in the form of GET /data/now, without taking
// one; an empty list when there is none.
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

// GET /healthz: the process serves; the database is not asked.
void checkHealth(http::Response& response, http::Request&) {
  sendText(response, "ok");
}

// GET /readyz: the database answers a statement in time. A failure is one line: a load
// balancer's log shows the first line of the body.
void checkReadiness(const ServerParts& parts, http::Response& response, http::Request&) {
  Status ready = parts.CheckDb(kReadyLimit);
  if (ready) {
    sendText(response, "ready");
    return;
  }
  std::string line = "couldn't check the database: " + ready.error().Message;
  for (char& c : line) {
    if (c == '\n' || c == '\r')
      c = ' ';
  }
  http::replyError(response, line, 503);
}

// GET /metrics: the counts in the Prometheus text format, with the newest reading read now.
void sendMetrics(const ServerParts& parts, const metrics::RequestMetrics& requests,
                 http::Response& response, http::Request&) {
  MetricsView view;
  // A failed read is counted among the store's failures; the gauges are then left out.
  if (auto newest = parts.ReadNewestSnapshot(); newest && *newest)
    view.Newest = std::move(**newest);
  if (parts.PoolCounts)
    view.Pool = parts.PoolCounts();
  view.Requests = &requests;
  http::setHeader(response.Header, "Content-Type", metrics::kExpositionContentType);
  response.Body = serviceMetricsText(view);
}

// GET /data/summary: the readings of a window in buckets, oldest first. Bad parameters get a
// one-line 400 that names the parameter.
void sendSummary(const ServerParts& parts, http::Response& response, http::Request& request) {
  auto window =
      readSummaryWindow(http::formValue(request, "since"), http::formValue(request, "until"),
                        http::formValue(request, "points"), nowInLocalZone());
  if (!window) {
    http::replyError(response, window.error().Message, 400);
    return;
  }
  SummaryJsonWriter writer = startSummaryJson(window->Step);
  std::optional<Error> encodingFailure;
  Status listed = parts.VisitSummaryBuckets(*window, [&](SummaryBucket&& bucket) {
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

// A handler that calls `handle` with the parts.
template <typename Handle>
http::Handler withParts(const Parts& parts, Handle handle) {
  return [parts, handle](http::Response& response, http::Request& request) {
    handle(*parts, response, request);
  };
}

// Tried in this order; the first route whose path and method match handles the request.
// GET /metrics shows the counts of `requests`, which makeServiceHandler fills.
http::RouteTable buildRoutes(
    const Parts& parts, const std::shared_ptr<std::shared_ptr<metrics::RequestMetrics>>& requests) {
  using http::RouteMatch;
  return {
      {"/", RouteMatch::Exact, {"GET"}, showCharts},
      {"/", RouteMatch::Exact, {"POST"}, withParts(parts, saveSnapshot)},
      {"/data", RouteMatch::Exact, {"GET"}, withParts(parts, sendData)},
      {"/data/now", RouteMatch::Exact, {"GET"}, withParts(parts, createAndSendSnapshot)},
      {"/data/summary", RouteMatch::Exact, {"GET"}, withParts(parts, sendSummary)},
      {"/data/latest", RouteMatch::Exact, {"GET"}, withParts(parts, sendLatestSnapshot)},
      {"/healthz", RouteMatch::Exact, {"GET", "HEAD"}, checkHealth},
      {"/readyz", RouteMatch::Exact, {"GET", "HEAD"}, withParts(parts, checkReadiness)},
      {"/metrics",
       RouteMatch::Exact,
       {"GET", "HEAD"},
       [parts, requests](http::Response& response, http::Request& request) {
         sendMetrics(*parts, **requests, response, request);
       }},
      {"/static/", RouteMatch::Prefix, {}, serveStatic},
  };
}

}  // namespace

ServerParts serviceParts(std::string writeToken) {
  return ServerParts{
      .TakeReading = getSnapshotFromPythonScript,
      .WriteSnapshot = writeSnapshotToDb,
      .ReadSnapshot = getSnapshotRecordByIdFromDb,
      .ReadNewestSnapshot = getNewestSnapshotRecordFromDb,
      .VisitSnapshots = visitSnapshotRecordsFromDb,
      .VisitSummaryBuckets =
          [](const SummaryWindow& window, const std::function<void(SummaryBucket &&)>& visit) {
            Status visited = visitSummaryBucketsFromDb(window, visit);
            if (!visited)
              metrics::increment(AmbrelDbErrors.Summary);
            return visited;
          },
      .CheckDb = pingDb,
      .PoolCounts = dbPoolCounts,
      .WriteToken = std::move(writeToken),
  };
}

http::Handler makeServiceHandler(ServerParts parts) {
  auto shared = std::make_shared<const ServerParts>(std::move(parts));
  // The counts are labelled by the table's patterns (two routes on one path share theirs), so
  // they are made once the table stands; the metrics route reaches them through this slot.
  auto slot = std::make_shared<std::shared_ptr<metrics::RequestMetrics>>();
  http::RouteTable routes = buildRoutes(shared, slot);
  std::vector<std::string> labels;
  std::vector<std::size_t> labelOfRoute;
  for (const http::Route& route : routes) {
    auto known = std::find(labels.begin(), labels.end(), route.Path);
    labelOfRoute.push_back(static_cast<std::size_t>(known - labels.begin()));
    if (known == labels.end())
      labels.push_back(route.Path);
  }
  const std::size_t other = labels.size();
  labels.push_back("other");
  auto requests = std::make_shared<metrics::RequestMetrics>(std::move(labels));
  *slot = requests;
  if constexpr (!AMBREL_COUNT_REQUESTS)
    return http::makeFrontMultiplexer(http::makeRouter(std::move(routes)));
  return http::makeObservedRouter(
      std::move(routes), [requests, labelOfRoute, other](int route, const http::Response& response,
                                                         std::chrono::nanoseconds took) {
        const std::size_t label = route < 0 ? other : labelOfRoute[static_cast<std::size_t>(route)];
        const int status = response.Status == 0 ? 200 : response.Status;
        metrics::countRequest(*requests, label, status, took);
      });
}

Result<DbSettings> loadDbSettings() {
  DbSettings settings;
  if (auto user = environmentValue("AMBREL_DB_USER"); !user.empty())
    settings.DbUser = user;
  if (auto host = environmentValue("AMBREL_DB_HOST"); !host.empty())
    settings.DbHost = host;
  if (auto name = environmentValue("AMBREL_DB_NAME"); !name.empty())
    settings.DbName = name;
  if (auto port = environmentValue("AMBREL_DB_PORT"); !port.empty()) {
    auto value = parseWholeNumber(port, 1, 65535);
    if (!value) {
      return std::unexpected(makeError("AMBREL_DB_PORT: \"" + port +
                                       "\" is not a port number (a whole number from 1 to 65535)"));
    }
    settings.DbPort = static_cast<std::uint16_t>(*value);
  }
  // Read again when the store opens; a list that cannot be read stops the service here.
  if (auto hosts = mysql::parseHostList(settings.DbHost, settings.DbPort); !hosts)
    return std::unexpected(
        makeError("AMBREL_DB_HOST: \"" + settings.DbHost + "\": " + hosts.error().Message));
  if (auto count = environmentValue("AMBREL_DB_MAX_CONNECTIONS"); !count.empty()) {
    auto value = parseWholeNumber(count, 1, 10000);
    if (!value) {
      return std::unexpected(
          makeError("AMBREL_DB_MAX_CONNECTIONS: \"" + count +
                    "\" is not a number of connections (a whole number from 1 to 10000)"));
    }
    settings.DbMaxConnections = *value;
  }
  auto password = readSecretSetting("AMBREL_DB_PASSWORD", "AMBREL_DB_PASSWORD_FILE");
  if (!password)
    return std::unexpected(std::move(password.error()));
  settings.DbPassword = std::move(*password);
  return settings;
}

Result<ServerSettings> loadServerSettings() {
  ServerSettings settings;
  if (auto listen = environmentValue("AMBREL_LISTEN"); !listen.empty()) {
    auto address = http::parseListenAddress(listen);
    if (!address)
      return std::unexpected(wrapError(std::move(address.error()), "AMBREL_LISTEN"));
    settings.Listen = std::move(*address);
  }
  const bool fromFile = !environmentValue("AMBREL_WRITE_TOKEN_FILE").empty();
  auto token = readSecretSetting("AMBREL_WRITE_TOKEN", "AMBREL_WRITE_TOKEN_FILE");
  if (!token)
    return std::unexpected(std::move(token.error()));
  // The messages never show the token: it is a secret.
  std::string refusal = fromFile ? "AMBREL_WRITE_TOKEN_FILE: " : "AMBREL_WRITE_TOKEN: ";
  if (fromFile && token->empty())
    return std::unexpected(makeError(refusal.append("the file holds no token")));
  for (unsigned char c : *token) {
    if (c < 0x20 || c == 0x7F) {
      return std::unexpected(makeError(
          refusal.append("the token holds a control character, which no Authorization header "
                         "can carry")));
    }
  }
  settings.WriteToken = std::move(*token);
  return settings;
}

Status setup(const DbSettings& settings) {
  return InitDb(settings);
}

void teardown() {
  CloseDb();
}

void startServer(const ServerSettings& settings) {
  const std::string port = std::to_string(settings.Listen.Port);
  http::Handler handler = makeServiceHandler(serviceParts(settings.WriteToken));
  writeAll(STDOUT_FILENO, "Listening on port " + port + "...\n");
  std::thread(saveSnapshotOnInterval, 30).detach();
  std::thread(keepRollupOnInterval, RollupTiming{}).detach();
  Error failure = http::listenAndServe(settings.Listen, std::move(handler));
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
  auto serverSettings = loadServerSettings();
  if (!serverSettings) {
    logLine(serverSettings.error().Message);
    return 2;
  }
  Status opened = setup(*settings);
  if (!opened) {
    printLine(opened.error().Message);
    teardown();
    return 0;
  }
  startServer(*serverSettings);
}

}  // namespace ambrel
