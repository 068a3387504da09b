/*
 * Wires the service together: serviceParts binds the store, the sensor script and the optional
 * sampler into one set of callables, and makeServiceHandler turns that set into the handler for
 * all requests. A request goes through the router to the first matching route, whose handler calls
 * the shared parts; afterwards an observer counts its status and duration under the label of the
 * route's path. The table and the counts need each other, so the table is built first around an
 * empty slot, which is filled before the handler is returned.
 */
#include "service/Routes.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "http/Router.h"
#include "metrics/RequestMetrics.h"
#include "sensor/ScriptReader.h"
#include "service/ExposureHandlers.h"
#include "service/AlertHandlers.h"
#include "service/OperationsHandlers.h"
#include "service/PageHandlers.h"
#include "service/ReadingHandlers.h"
#include "store/Co2Readings.h"
#include "store/SummaryQuery.h"

// bench/run builds the service once without counting requests, to measure what counting costs.
#ifndef AMBREL_COUNT_REQUESTS
#define AMBREL_COUNT_REQUESTS 1
#endif

namespace ambrel {
namespace {

using Parts = std::shared_ptr<const ServerParts>;

// A handler that calls `handle` with the parts.
template <typename Handle>
http::Handler withParts(const Parts& parts, Handle handle) {
  // The copied shared_ptr keeps the parts alive as long as any handler that uses them.
  return [parts, handle](http::Response& response, http::Request& request) {
    handle(*parts, response, request);
  };
}

// Tried in this order; the first route whose path and method match handles the request.
// GET /metrics shows the counts of `requests`, which makeServiceHandler fills.
http::RouteTable buildRoutes(
    const Parts& parts, const std::shared_ptr<std::shared_ptr<metrics::RequestMetrics>>& requests) {
  using http::RouteMatch;
  // An empty method list takes any method. A route's position here is also its index in
  // labelOfRoute below, which is derived from this table, so a new row needs no other change for
  // its counts.
  return {
      {"/", RouteMatch::Exact, {"GET"}, showCharts},
      {"/", RouteMatch::Exact, {"POST"}, withParts(parts, saveSnapshot)},
      {"/data", RouteMatch::Exact, {"GET"}, withParts(parts, sendData)},
      {"/data/now", RouteMatch::Exact, {"GET"}, withParts(parts, createAndSendSnapshot)},
      {"/data/summary", RouteMatch::Exact, {"GET"}, withParts(parts, sendSummary)},
      {"/data/latest", RouteMatch::Exact, {"GET"}, withParts(parts, sendLatestSnapshot)},
      {"/data/exposure", RouteMatch::Exact, {"GET"}, withParts(parts, sendExposure)},
      {"/data/ventilation", RouteMatch::Exact, {"GET"}, withParts(parts, sendVentilation)},
      {"/data/alerts", RouteMatch::Exact, {"GET"}, withParts(parts, sendAlerts)},
      {"/healthz", RouteMatch::Exact, {"GET", "HEAD"}, checkHealth},
      {"/readyz", RouteMatch::Exact, {"GET", "HEAD"}, withParts(parts, checkReadiness)},
      {"/metrics",
       RouteMatch::Exact,
       {"GET", "HEAD"},
       [parts, requests](http::Response& response, http::Request& request) {
         // Dereferenced per request, not when the table is built, because the slot is still empty
         // then.
         sendMetrics(*parts, **requests, response, request);
       }},
      {"/static/", RouteMatch::Prefix, {}, serveStatic},
      // Where a bad query value is redirected: the page there, and what it loads by its
      // relative URLs, so that a service without a proxy in front lands on a working page.
      {"/ambrel/", RouteMatch::Exact, {"GET"}, showCharts},
      {"/ambrel/data", RouteMatch::Exact, {"GET"}, withParts(parts, sendData)},
      {"/ambrel/data/now", RouteMatch::Exact, {"GET"}, withParts(parts, createAndSendSnapshot)},
      {"/ambrel/data/summary", RouteMatch::Exact, {"GET"}, withParts(parts, sendSummary)},
      {"/ambrel/data/latest", RouteMatch::Exact, {"GET"}, withParts(parts, sendLatestSnapshot)},
      {"/ambrel/static/", RouteMatch::Prefix, {}, serveStaticBelowRedirectTarget},
      {"/data/csv", RouteMatch::Exact, {"GET"}, withParts(parts, sendCsv)},
      {"/ambrel/data/csv", RouteMatch::Exact, {"GET"}, withParts(parts, sendCsv)},
  };
}

}  // namespace

ServerParts serviceParts(Store& store, std::string writeToken, Sampling* sampling) {
  // The lambdas below copy this pointer, not the store, so every copy of the parts works on the
  // caller's store.
  Store* db = &store;
  ServerParts parts{
      .TakeReading = getSnapshotFromPythonScript,
      .WriteSnapshot =
          [db](const SnapshotSubmission& submission) { return writeSnapshotToDb(*db, submission); },
      .WriteWantedSnapshot =
          [db](const SnapshotSubmission& submission, const std::function<bool()>& wanted) {
            // saveSnapshot passes the request's PeerConnected as `wanted`, and uses WriteSnapshot
            // instead when the request has none.
            return writeSnapshotToDb(*db, submission, wanted);
          },
      .TakeStoredReading = nullptr,  // set below with the sampler's runs
      .ReadSnapshot = [db](std::int64_t id) { return getSnapshotRecordByIdFromDb(*db, id); },
      .ReadNewestSnapshot = [db] { return getNewestSnapshotRecordFromDb(*db); },
      .VisitSnapshots =
          [db](const Instant& dateSince, const std::function<void(SnapshotRecord &&)>& visit) {
            return visitSnapshotRecordsFromDb(*db, dateSince, visit);
          },
      .VisitSummaryBuckets =
          [db](const SummaryWindow& window, const std::function<void(SummaryBucket &&)>& visit) {
            return visitSummaryBucketsFromDb(*db, window, visit);
          },
      .VisitCo2Readings =
          [db](ClockSeconds since, ClockSeconds until,
               const std::function<void(ClockSeconds, float)>& visit) {
            return visitCo2ReadingsFromDb(*db, since, until, visit);
          },
      .CheckDb = [db](std::chrono::milliseconds limit) { return pingDb(*db, limit); },
      .PoolCounts = [db] { return dbPoolCounts(*db); },
      .DbErrors = &store.Errors,
      .Kept = nullptr,
      .WriteToken = std::move(writeToken),
      .VisitSnapshotWindow =
          [db](ClockSeconds since, ClockSeconds until,
               const std::function<bool(SnapshotRecord &&)>& visit) {
            // Unlike the other visitors this one returns a bool: sendCsv gives false after an
            // encoding failure or a failed write to the client.
            return visitSnapshotWindowFromDb(*db, since, until, visit);
          },
      .AlertsJson = {},
      .AppendAlertMetrics = {},
  };
  // Without a sampler TakeStoredReading stays empty, and createAndSendSnapshot then runs the
  // script and the insert itself, sharing no run with other requests.
  if (sampling != nullptr) {
    // The sampler parts are made once and held in the closure; they point into `sampling`, so
    // requests and the sampler's thread meet at the same Runs and Kept.
    parts.TakeStoredReading = [reading = samplerParts(store, *sampling)] {
      return takeStoredReading(reading);
    };
    parts.Kept = &sampling->Kept;
  }
  return parts;
}

http::Handler makeServiceHandler(ServerParts parts) {
  // Const, as requests share this one object.
  auto shared = std::make_shared<const ServerParts>(std::move(parts));
  // The counts are labelled by the table's patterns (two routes on one path share theirs), so
  // they are made once the table stands; the metrics route reaches them through this slot.
  auto slot = std::make_shared<std::shared_ptr<metrics::RequestMetrics>>();
  http::RouteTable routes = buildRoutes(shared, slot);
  std::vector<std::string> labels;
  std::vector<std::size_t> labelOfRoute;
  // Maps each route to its label. Both routes on "/" get label 0, so "/data", the third route,
  // gets label 1.
  for (const http::Route& route : routes) {
    auto known = std::find(labels.begin(), labels.end(), route.Path);
    // For a new path `known` is the end, so this index is the place the push below fills. It is
    // taken before the push, which may invalidate the iterator.
    labelOfRoute.push_back(static_cast<std::size_t>(known - labels.begin()));
    if (known == labels.end())
      labels.push_back(route.Path);
  }
  // Read before the push, so it is the index of "other": with 20 distinct paths in the table, 20.
  const std::size_t other = labels.size();
  labels.push_back("other");
  auto requests = std::make_shared<metrics::RequestMetrics>(std::move(labels));
  *slot = requests;
  // Without counting, /metrics is still routed and the slot is still filled, but nothing here adds
  // to the request counts.
  if constexpr (!AMBREL_COUNT_REQUESTS)
    return http::makeFrontMultiplexer(http::makeRouter(std::move(routes)));
  return http::makeObservedRouter(
      std::move(routes), [requests, labelOfRoute, other](int route, const http::Response& response,
                                                         std::chrono::nanoseconds took) {
        // A negative index stands for no route of the table; it must be caught before the cast,
        // which would turn it into a huge index.
        const std::size_t label = route < 0 ? other : labelOfRoute[static_cast<std::size_t>(route)];
        // A handler that sets no status leaves 0, which the server sends as 200, so it is counted
        // as 200.
        const int status = response.Status == 0 ? 200 : response.Status;
        metrics::countRequest(*requests, label, status, took);
      });
}

}  // namespace ambrel
