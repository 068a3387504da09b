#include "service/OperationsHandlers.h"

#include <chrono>
#include <string>

#include "http/Reply.h"
#include "metrics/Exposition.h"
#include "service/Metrics.h"
#include "service/Replies.h"

namespace ambrel {
namespace {

// How long GET /readyz waits for the database.
constexpr std::chrono::seconds kReadyLimit{2};

}  // namespace

void checkHealth(http::Response& response, http::Request&) {
  sendText(response, "ok");
}

// A failure is one line: a load balancer's log shows the first line of the body.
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
