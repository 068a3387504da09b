#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Snapshot.h"
#include "metrics/Counter.h"
#include "metrics/Histogram.h"
#include "metrics/RequestMetrics.h"
#include "mysql/Pool.h"

namespace ambrel {

// Runs of the sensor script by how they ended, and how long they took.
struct SensorRunMetrics {
  metrics::Counter Ok;
  metrics::Counter Failed;
  metrics::Counter Timeout;  // killed at the time limit
  metrics::Histogram Seconds;

  SensorRunMetrics();
};

// Failed store operations, by operation.
struct DbErrorMetrics {
  metrics::Counter Insert;   // writeSnapshotToDb
  metrics::Counter Read;     // the one-row reads
  metrics::Counter List;     // the listing
  metrics::Counter Summary;  // the summary of a window
  metrics::Counter Ping;     // the readiness check
};

// The process-wide counts: the sampler, the requests and the store add to them; GET /metrics
// shows them.
extern SensorRunMetrics AmbrelSensorRuns;
extern DbErrorMetrics AmbrelDbErrors;

// What GET /metrics shows beside those counts.
struct MetricsView {
  std::optional<SnapshotRecord> Newest;  // the newest stored reading, when there is one
  std::optional<mysql::PoolCounts> Pool;
  const metrics::RequestMetrics* Requests = nullptr;
};

// The whole text of GET /metrics: the newest reading's gauges (only when there is one), the
// sensor runs, the requests, the pool and the store's failures, and the process's figures.
[[nodiscard]] std::string serviceMetricsText(const MetricsView& view);

// A stored time stamp "YYYY-MM-DD HH:MM:SS" (with an optional fraction) read as local time in
// the service's zone, as Unix seconds; none for any other text.
[[nodiscard]] std::optional<double> readingUnixSeconds(std::string_view timestamp);

}  // namespace ambrel
