#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "metrics/RequestMetrics.h"
#include "model/Snapshot.h"
#include "mqtt/Client.h"
#include "mysql/Pool.h"
#include "service/Backlog.h"
#include "store/Store.h"

namespace ambrel {

// What GET /metrics shows beside the sensor runs (AmbrelSensorRuns) and the process's figures.
struct MetricsView {
  std::optional<SnapshotRecord> Newest;  // the newest stored reading, when there is one
  std::optional<mysql::PoolCounts> Pool;
  const metrics::RequestMetrics* Requests = nullptr;
  const DbErrorMetrics* DbErrors = nullptr;  // none: every count shown as 0
  const Backlog* Kept = nullptr;             // the sampler's kept readings; none: shown as 0
  const mqtt::ClientCounts* Mqtt = nullptr;  // none: MQTT is off, not shown
};

// The whole text of GET /metrics: the newest reading's gauges (only when there is one), the
// sensor runs, the requests, the pool and the store's failures, the sampler's kept readings,
// and the process's figures.
[[nodiscard]] std::string serviceMetricsText(const MetricsView& view);

// A stored time stamp "YYYY-MM-DD HH:MM:SS" (with an optional fraction) read as local time in
// the service's zone, as Unix seconds; none for any other text.
[[nodiscard]] std::optional<double> readingUnixSeconds(std::string_view timestamp);

}  // namespace ambrel
