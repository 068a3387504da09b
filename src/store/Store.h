#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/Error.h"
#include "base/Instant.h"
#include "metrics/Counter.h"
#include "model/Snapshot.h"
#include "model/Summary.h"
#include "mysql/Pool.h"
#include "mysql/Statement.h"

namespace ambrel {

// The one MySQL connection target of the service.
struct DbSettings {
  std::string DbUser = "admin";  // MySQL user name
  std::string DbPassword;        // password of that user; none built in
  // Host of the MySQL server, an address or a name; or several, "HOST[:PORT],..." in the
  // order of preference (mysql::parseHostList), for the nodes of a cluster.
  std::string DbHost = "127.0.0.1";
  std::uint16_t DbPort = 3306;    // TCP port of the MySQL server (of those hosts that name none)
  std::string DbName = "ambrel";  // the database that holds the `snapshots` table
  // Connections to the server open at once; statements beyond them wait their turn.
  std::size_t DbMaxConnections = mysql::kDefaultMaxConnections;
  // How long a statement waits for a connection when all are in use before it fails.
  std::chrono::milliseconds DbWait{30'000};
};

// Failed store operations, by operation.
struct DbErrorMetrics {
  metrics::Counter Insert;   // writeSnapshotToDb
  metrics::Counter Read;     // the one-row reads
  metrics::Counter List;     // the listing
  metrics::Counter Summary;  // the summary of a window
  metrics::Counter Ping;     // the readiness check
};

// The snapshot store: the connection pool, opened once by whoever owns the store and handed to
// every part that reads or writes, and the count of its failures. The operations on it are
// safe from many threads at once; the store must outlive them.
struct Store {
  mysql::PoolPtr AmbrelDb;  // unset until InitDb succeeds
  DbErrorMetrics Errors;    // each operation below counts its own failures here
  // Called after every row that writeSnapshotToDb inserts; set before other threads use the
  // store. Must be quick: the insert's caller waits for it.
  std::function<void()> Stored;
};

// Opens the pool of `store` without contacting the server. Fails with "error connecting to
// database: ..." only when no MySQL client can be set up or DbHost is not a list of hosts. A
// pool opened before is closed and replaced, so no other thread may be using it.
[[nodiscard]] Status InitDb(Store& store, const DbSettings& settings);

// Closes the pool of `store` when it was opened; a failure is printed on standard output.
void CloseDb(Store& store);

// The open pool of `store`; fails with "sql: database is not open" before InitDb.
[[nodiscard]] Result<mysql::Pool*> openPool(Store& store);

// Prepares (or finds prepared) `sql` on a connection of `store` and executes it with `params`,
// sent again on a broken connection as far as `replay` allows. Fails with the client's error as
// it is, or "sql: database is not open".
[[nodiscard]] Result<mysql::ExecOutcome> executeStatement(Store& store, std::string_view sql,
                                                          std::span<const mysql::Param> params,
                                                          mysql::Replay replay);

// Inserts one snapshot; returns the id the server gave the new row. Fails with "couldn't
// prepare snapshot query: ..." or "couldn't execute query to write snapshot to db: ..." (a
// list or map field among them); a row is never inserted twice.
[[nodiscard]] Result<std::int64_t> writeSnapshotToDb(Store& store,
                                                     const SnapshotSubmission& snapshotSub);

// The same insert, sent only when `wanted` still holds once a connection is lent for it;
// otherwise nothing is sent and it fails with "couldn't execute query to write snapshot to db:
// nobody waits for it any more" (not counted as a failure of the store).
[[nodiscard]] Result<std::int64_t> writeSnapshotToDb(Store& store,
                                                     const SnapshotSubmission& snapshotSub,
                                                     const std::function<bool()>& wanted);

// What a failed writeSnapshotToDb left behind.
enum class InsertFailure {
  NotStored,      // nothing: the server was not reached, or answered without running it
  MayHaveStored,  // the connection broke after the insert was sent: the row may exist
  Refused,        // the server refused the row's values: sending it again cannot help
};

// Which of the three `failure`, returned by writeSnapshotToDb, is: Refused for a value the
// client cannot send and the server's errors about a value (1048, 1264, 1265, 1292, 1366,
// 1367, 1406, 1411, 4025), MayHaveStored as mysql::mayHaveRun says, otherwise NotStored.
[[nodiscard]] InsertFailure insertFailureOf(const Error& failure);

// Whether a row with the time and the three values of `snapshotSub` (as their columns store
// them) is in the table. Fails with "couldn't look for snapshot in the database: ...";
// counted as a read.
[[nodiscard]] Result<bool> isSnapshotStoredInDb(Store& store,
                                                const SnapshotSubmission& snapshotSub);

// Reads the row with the highest id. A failed query returns the client's error as it is; no
// row or a value that does not convert fails with "couldn't read last snapshot from the
// database: ...".
[[nodiscard]] Result<SnapshotRecord> getLastSnapshotRecordFromDb(Store& store);

// Reads the row with the given id, as the last row is read; no such row or a value that
// does not convert fails with "couldn't read snapshot ID from the database: ...".
[[nodiscard]] Result<SnapshotRecord> getSnapshotRecordByIdFromDb(Store& store, std::int64_t id);

// Reads the newest row not ahead of the service's clock: the latest time, and of rows with the
// same time the highest id; none on an empty table. Fails with "couldn't read newest snapshot from
// the database: ...".
[[nodiscard]] Result<std::optional<SnapshotRecord>> getNewestSnapshotRecordFromDb(Store& store);

// Lists the rows whose time is later than `dateSince` (as its date and clock time in the zone
// it carries), newest id first; empty when none matches. Fails with "couldn't execute select
// query: ..." or, for a row that cannot be fetched or read, "couldn't read rows from the
// database: ...".
[[nodiscard]] Result<std::vector<SnapshotRecord>> getSnapshotRecordsFromDb(
    Store& store, const Instant& dateSince);

// The same listing, each record handed over to `visit` as it is read instead of being kept, so
// a caller that turns records into something smaller need not hold them all. Fails as
// getSnapshotRecordsFromDb does, after `visit` has had the records read until then. The
// listing holds one of the pool's connections throughout, so `visit` must not use the store.
[[nodiscard]] Status visitSnapshotRecordsFromDb(Store& store, const Instant& dateSince,
                                                const std::function<void(SnapshotRecord&&)>& visit);

// The rows whose time lies in [since, until) of the stored clock, oldest first (by time, then
// id), each handed to `visit` as it is read and never kept; `visit` returns false to end the
// listing there, which is no failure. Fails as visitSnapshotRecordsFromDb does, counted as a
// listing, after `visit` has had the records read until then.
[[nodiscard]] Status visitSnapshotWindowFromDb(Store& store, ClockSeconds since, ClockSeconds until,
                                               const std::function<bool(SnapshotRecord&&)>& visit);

// Whether the database answers "SELECT 1" within `limit`; fails with the client's error or
// "no answer within 2s" (the limit). A check that the database leaves unanswered is cut off.
[[nodiscard]] Status pingDb(Store& store, std::chrono::milliseconds limit);

// The pool's open and idle connections; none while the store is not open.
[[nodiscard]] std::optional<mysql::PoolCounts> dbPoolCounts(Store& store);

// Counts a failed `outcome` of a store operation in `failures` and returns it.
template <typename Outcome>
Outcome countFailure(metrics::Counter& failures, Outcome outcome) {
  if (!outcome)
    metrics::increment(failures);
  return outcome;
}

}  // namespace ambrel
