#pragma once

#include "http/Message.h"
#include "metrics/RequestMetrics.h"
#include "service/ServerParts.h"

// The handlers of the routes for operators: health, readiness and metrics.
namespace ambrel {

// GET /healthz: "ok"; the process serves, the database is not asked.
void checkHealth(http::Response& response, http::Request& request);

// GET /readyz: "ready" when the database answers a statement within 2 s, otherwise a 503 with
// one line that says why.
void checkReadiness(const ServerParts& parts, http::Response& response, http::Request& request);

// GET /metrics: the counts in the Prometheus text format, with the newest reading read now and
// the requests counted in `requests`.
void sendMetrics(const ServerParts& parts, const metrics::RequestMetrics& requests,
                 http::Response& response, http::Request& request);

}  // namespace ambrel
