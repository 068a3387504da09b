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
#include "mysql/Pool.h"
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
  std::function<Result<SnapshotRecord>(std::int64_t id)> ReadSnapshot;
  std::function<Result<std::optional<SnapshotRecord>>()> ReadNewestSnapshot;
  std::function<Status(const Instant& dateSince, const std::function<void(SnapshotRecord&&)>&)>
      VisitSnapshots;
  std::function<Status(const SummaryWindow&, const std::function<void(SummaryBucket&&)>&)>
      VisitSummaryBuckets;
  std::function<Status(std::chrono::milliseconds limit)> CheckDb;
  std::function<std::optional<mysql::PoolCounts>()> PoolCounts;
  // The store's failures that GET /metrics shows; none: shown as 0.
  const DbErrorMetrics* DbErrors = nullptr;
  // With a token, POST / and GET /data/now need "Authorization: Bearer TOKEN"; empty: open.
  std::string WriteToken;
};

}  // namespace ambrel
