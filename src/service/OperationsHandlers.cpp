#include "service/OperationsHandlers.h"

#include <chrono>
#include <string>

#include "base/Text.h"
#include "http/Reply.h"
#include "metrics/Exposition.h"
#include "service/Metrics.h"
#include "service/Replies.h"

namespace ambrel {
namespace {

// How long GET /readyz waits for the database.
constexpr std::chrono::seconds kReadyLimit{2};

// Statements that wait this long for a connection mean a stalled database or pool: the
// instance is unready even though the database may answer a check.
constexpr std::chrono::seconds kStuckWait{5};

}  // namespace

void checkHealth(http::Response& response, http::Request&) {
  sendText(response, "ok");
}

// A failure is one line: a load balancer's log shows the first line of the body.
void checkReadiness(const ServerParts& parts, http::Response& response, http::Request&) {
  if (auto counts = parts.PoolCounts ? parts.PoolCounts() : std::nullopt;
      counts && counts->LongestWait > kStuckWait) {
    http::replyError(response,
                     "couldn't check the database: statements have waited more than " +
                         durationText(kStuckWait) + " for a database connection",
                     503);
    return;
  }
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

void sendMetrics(const ServerParts& parts, const metrics::RequestMetrics& requests,
                 http::Response& response, http::Request&) {
  MetricsView view;
  // A failed read is counted among the store's failures; the gauges are then left out.
  if (auto newest = parts.ReadNewestSnapshot(); newest && *newest)
    view.Newest = std::move(**newest);
  if (parts.PoolCounts)
    view.Pool = parts.PoolCounts();
  view.Requests = &requests;
  view.DbErrors = parts.DbErrors;
  view.Kept = parts.Kept;
  view.Mqtt = parts.Mqtt;
  http::setHeader(response.Header, "Content-Type", metrics::kExpositionContentType);
  response.Body = serviceMetricsText(view);
  if (parts.AppendAlertMetrics)
    parts.AppendAlertMetrics(response.Body);
}

}  // namespace ambrel
