/*
 * Answers the snapshot store's calls without keeping any data: InitDb succeeds and CloseDb does
 * nothing, while each read or write returns the error made by notBuilt, so a successful start does
 * not promise working queries.
 */
#include "Database.h"

namespace ambrel {
namespace {

Error notBuilt() { return makeError("the snapshot store is not built yet"); }

}  // namespace

Status InitDb(const DbSettings& /*settings*/) { return {}; }

void CloseDb() {}

Result<std::int64_t> writeSnapshotToDb(const SnapshotSubmission& /*snapshotSub*/) {
  return std::unexpected(notBuilt());
}

Result<SnapshotRecord> getLastSnapshotRecordFromDb() { return std::unexpected(notBuilt()); }

Result<SnapshotRecord> getSnapshotRecordByIdFromDb(std::int64_t /*id*/) {
  return std::unexpected(notBuilt());
}

Result<std::vector<SnapshotRecord>> getSnapshotRecordsFromDb(const Instant& /*dateSince*/) {
  return std::unexpected(notBuilt());
}

}  // namespace ambrel
