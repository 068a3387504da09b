#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/Error.h"
#include "base/Instant.h"
#include "model/Snapshot.h"
#include "model/Summary.h"
#include "mqtt/Client.h"
#include "mysql/Pool.h"
#include "service/Backlog.h"
#include "service/ReadingRuns.h"
#include "store/Store.h"

namespace ambrel {

// What the route handlers call. The service's are the store's operations and the sensor script
// reader (serviceParts); tests and the fuzz target give their own.
struct ServerParts {
  std::function<Result<SnapshotSubmission>()> TakeReading;
  std::function<Result<std::int64_t>(const SnapshotSubmission&)> WriteSnapshot;
  // WriteSnapshot for a client that may give up: the insert is sent only if `wanted` still
  // holds once a connection is there for it. Unset: WriteSnapshot.
  std::function<Result<std::int64_t>(const SnapshotSubmission&,
                                     const std::function<bool()>& wanted)>
      WriteWantedSnapshot;
  // GET /data/now's reading and its insert as one run, shared with any run in flight
  // (takeStoredReading); none: TakeReading, then WriteSnapshot.
  std::function<ReadingRun()> TakeStoredReading;
  std::function<Result<SnapshotRecord>(std::int64_t id)> ReadSnapshot;
  std::function<Result<std::optional<SnapshotRecord>>()> ReadNewestSnapshot;
  std::function<Status(const Instant& dateSince, const std::function<void(SnapshotRecord&&)>&)>
      VisitSnapshots;
  std::function<Status(const SummaryWindow&, const std::function<void(SummaryBucket&&)>&)>
      VisitSummaryBuckets;
  // The clock time and CO2 of readings in [since, until) by time, with one neighbour each side.
  std::function<Status(ClockSeconds since, ClockSeconds until,
                       const std::function<void(ClockSeconds, float)>&)>
      VisitCo2Readings;
  std::function<Status(std::chrono::milliseconds limit)> CheckDb;
  std::function<std::optional<mysql::PoolCounts>()> PoolCounts;
  // The store's failures that GET /metrics shows; none: shown as 0.
  const DbErrorMetrics* DbErrors = nullptr;
  // The sampler's kept readings that GET /metrics shows; none: shown as 0.
  const Backlog* Kept = nullptr;
  // The CO2 of outdoor air in ppm, toward which airing out decays.
  double OutdoorCo2 = 420;
  // The MQTT client's counts that GET /metrics shows; none: MQTT is off, nothing shown.
  const mqtt::ClientCounts* Mqtt = nullptr;
  // With a token, POST / and GET /data/now need "Authorization: Bearer TOKEN"; empty: open.
  std::string WriteToken;
  // The readings of [since, until), oldest first; `visit` returns false to stop.
  std::function<Status(ClockSeconds since, ClockSeconds until,
                       const std::function<bool(SnapshotRecord&&)>&)>
      VisitSnapshotWindow;
  // The alerts: the body of GET /data/alerts for the events from a time on (none: the last
  // ones), and the lines they add to GET /metrics; unset: no alerts, an empty listing.
  std::function<Result<std::string>(std::optional<ClockSeconds> since)> AlertsJson;
  std::function<void(std::string& out)> AppendAlertMetrics;
};

}  // namespace ambrel
