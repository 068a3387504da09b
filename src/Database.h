#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Snapshot.h"
#include "base/Error.h"
#include "base/Instant.h"

namespace ambrel {

// The one MySQL connection target of the service.
struct DbSettings {
  std::string DbUser = "admin";      // MySQL user name
  std::string DbPassword;            // password of that user; none built in
  std::string DbHost = "127.0.0.1";  // host of the MySQL server, an address or a name
  std::uint16_t DbPort = 3306;       // TCP port of the MySQL server
  std::string DbName = "ambrel";     // the database that holds the `snapshots` table
};

// Opens the process-wide pool `AmbrelDb` without contacting the server. Fails with
// "error connecting to database: ..." only when no MySQL client can be set up.
[[nodiscard]] Status InitDb(const DbSettings& settings);

// Closes `AmbrelDb` when it was opened; a failure is printed on standard output.
void CloseDb();

// Inserts one snapshot; returns the id the server gave the new row.
[[nodiscard]] Result<std::int64_t> writeSnapshotToDb(const SnapshotSubmission& snapshotSub);

// Reads the row with the highest id.
[[nodiscard]] Result<SnapshotRecord> getLastSnapshotRecordFromDb();

// Reads the row with the given id.
[[nodiscard]] Result<SnapshotRecord> getSnapshotRecordByIdFromDb(std::int64_t id);

// Lists the rows whose time is later than `dateSince` (as its date and clock time in the zone
// it carries), newest id first; empty when none matches.
[[nodiscard]] Result<std::vector<SnapshotRecord>> getSnapshotRecordsFromDb(
    const Instant& dateSince);

}  // namespace ambrel
