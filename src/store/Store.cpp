/*
 * Connects the program to its `snapshots` table: sets up and closes the connection pool, inserts
 * submissions, and reads records back singly, as a list or as a window of time. InitDb has to
 * succeed first, since openPool fails until a pool is set and the reads and writes fail with it.
 * The public reads and writes leave the SQL to a helper and pass its result through countFailure
 * with the counter for that kind of work. Rows become records by column position, so the select
 * text and the row reader have to change together.
 */
#include "store/Store.h"

#include <cstdio>
#include <utility>
#include <variant>

#include "base/Log.h"
#include "mysql/Check.h"
#include "mysql/Rows.h"
#include "mysql/Statement.h"

namespace ambrel {

namespace {

// The NULL leaves the id to the server; insertSnapshot returns the one it assigned. The
// placeholders take the values in the order of the array there: temp, humidity, co2, time.
constexpr std::string_view kInsertSql =
    "INSERT INTO `snapshots` (`temp`, `humidity`, `co2`, `time`, `id`) "
    "VALUES (?, ?, ?, ?, NULL);";

// How the client refuses a value it cannot send, before sending anything.
constexpr std::string_view kUnsupportedPrefix = "sql: converting argument ";

// The five columns in the order they are read into a record.
constexpr const char* kColumns[] = {"id", "temp", "humidity", "co2", "time"};

// Callers append their own WHERE, ORDER BY and LIMIT. The order of kColumns fixes the positions
// readRecord uses: `id` is column 0 and `time` column 4.
std::string selectColumns() {
  std::string text = "SELECT ";
  for (std::size_t i = 0; i < std::size(kColumns); ++i) {
    if (i > 0)
      text += ", ";
    text.append("`").append(kColumns[i]).append("`");
  }
  return text + " FROM `snapshots`";
}

// The conversion itself cannot fail: a list or a map becomes an Unsupported parameter that carries
// the reason, and the refusal is left to the client. Text is passed as a view of the string inside
// `value`, so keep the submission alive until the statement has run.
mysql::Param paramOf(const LooseValue& value) {
  struct Visitor {
    mysql::Param operator()(std::monostate) const { return std::monostate{}; }
    mysql::Param operator()(const std::string& text) const { return std::string_view(text); }
    mysql::Param operator()(double number) const { return number; }
    mysql::Param operator()(bool flag) const { return static_cast<std::int8_t>(flag ? 1 : 0); }
    mysql::Param operator()(const json::ValueList&) const {
      return mysql::Unsupported{"a list of loose values is not supported"};
    }
    mysql::Param operator()(const json::ValueMap&) const {
      return mysql::Unsupported{"a map of loose values is not supported"};
    }
  };
  return std::visit(Visitor{}, value.Data);
}

Result<SnapshotRecord> readRecord(const mysql::Rows& rows) {
  SnapshotRecord record;
  auto id = mysql::scanInt64(rows, 0);
  if (!id)
    return std::unexpected(std::move(id.error()));
  record.Id = *id;
  // In the order of columns 1 to 3, hence the i + 1 below: i = 2 reads column 3 into Co2.
  // Reordering kColumns without this array would put values into the wrong fields.
  float* fields[] = {&record.Submission.Temp, &record.Submission.Humidity, &record.Submission.Co2};
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    auto value = mysql::scanFloat32(rows, i + 1);
    if (!value)
      return std::unexpected(std::move(value.error()));
    *fields[i] = *value;
  }
  auto time = mysql::scanText(rows, 4);
  if (!time)
    return std::unexpected(std::move(time.error()));
  record.Submission.Timestamp = std::move(*time);
  return record;
}

// A plain query for one row, read as the last-row read does.
Result<SnapshotRecord> readOneSnapshot(Store& store, const std::string& sql,
                                       std::string_view context) {
  auto pool = openPool(store);
  if (!pool)
    return std::unexpected(std::move(pool.error()));
  auto rows = mysql::queryText(**pool, sql, mysql::Replay::Always);
  if (!rows)
    return std::unexpected(std::move(rows.error()));
  // From here on errors carry `context`; those of opening the pool and sending the query above go
  // back as they are.
  if (Status first = mysql::firstRow(*rows); !first)
    return std::unexpected(wrapError(std::move(first.error()), context));
  auto record = readRecord(*rows);
  if (!record)
    return std::unexpected(wrapError(std::move(record.error()), context));
  return record;
}

// The text form of an instant that `time` is compared with, in whole seconds and padded with
// zeros, so that month 3 is written as 03. The zero instant becomes the zero date, which lies
// before every real date: a listing since then leaves out no dated row.
std::string boundTextOf(const Instant& dateSince) {
  if (isZeroInstant(dateSince))
    return "0000-00-00";
  const CivilTime civil = civilTimeOf(dateSince);
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02d-%02d %02d:%02d:%02d",
                static_cast<long long>(civil.Year), civil.Month, civil.Day, civil.Hour,
                civil.Minute, civil.Second);
  return text;
}

}  // namespace

// The new pool is made before the old one is closed, so a bad host list or a failed creation
// leaves the store with the pool it had.
Status InitDb(Store& store, const DbSettings& settings) {
  auto hosts = mysql::parseHostList(settings.DbHost, settings.DbPort);
  if (!hosts)
    return std::unexpected(wrapError(std::move(hosts.error()), "error connecting to database"));
  mysql::Settings target;
  target.User = settings.DbUser;
  target.Password = settings.DbPassword;
  target.Hosts = std::move(*hosts);
  target.Database = settings.DbName;
  target.MaxConnections = settings.DbMaxConnections;
  target.WaitTimeout = settings.DbWait;
  auto pool = mysql::createPool(std::move(target));
  if (!pool)
    return std::unexpected(wrapError(std::move(pool.error()), "error connecting to database"));
  if (store.AmbrelDb)
    (void)mysql::closePool(*store.AmbrelDb);  // closing never fails; see CloseDb for the report
  store.AmbrelDb = std::move(*pool);
  return {};
}

// A failed close is only printed, as the caller gets no result. The pointer stays set afterwards,
// so openPool does not report a closed database as not open; what later calls get is up to the
// pool.
void CloseDb(Store& store) {
  if (!store.AmbrelDb)
    return;
  if (auto closed = mysql::closePool(*store.AmbrelDb); !closed)
    printLine("error closing database: " + closed.error().Message);
}

// The pool remains the store's, and a later InitDb puts another in its place, so fetch the pointer
// for each operation instead of keeping it.
Result<mysql::Pool*> openPool(Store& store) {
  if (!store.AmbrelDb)
    return std::unexpected(makeError("sql: database is not open"));
  return store.AmbrelDb.get();
}

// Errors go back without context and uncounted, which is left to the caller. So is `replay`:
// Always suits only a statement whose second run does no harm, such as a rollup change that is
// refused once the watermark has moved.
Result<mysql::ExecOutcome> executeStatement(Store& store, std::string_view sql,
                                            std::span<const mysql::Param> params,
                                            mysql::Replay replay) {
  auto pool = openPool(store);
  if (!pool)
    return std::unexpected(std::move(pool.error()));
  auto statement = mysql::prepare(**pool, sql);
  if (!statement)
    return std::unexpected(std::move(statement.error()));
  return mysql::execute(*statement, params, replay);
}

namespace {

// Fails for a submission nobody waits for, telling it apart from a failure of the store.
struct Abandoned {
  bool Seen = false;
};

Result<std::int64_t> insertSnapshot(Store& store, const SnapshotSubmission& snapshotSub,
                                    const std::function<bool()>& wanted, Abandoned& abandoned) {
  auto pool = openPool(store);
  if (!pool)
    return std::unexpected(wrapError(std::move(pool.error()), "couldn't prepare snapshot query"));
  auto statement = mysql::prepare(**pool, kInsertSql);
  if (!statement)
    return std::unexpected(
        wrapError(std::move(statement.error()), "couldn't prepare snapshot query"));
  const mysql::Param params[] = {paramOf(snapshotSub.Temp), paramOf(snapshotSub.Humidity),
                                 paramOf(snapshotSub.Co2), paramOf(snapshotSub.Timestamp)};
  // Asked after the pool and the preparation, which can take time, and right before the insert
  // goes out, so that a caller who gave up in the meantime leaves no row behind. An empty function
  // means that nobody is asked.
  if (wanted && !wanted()) {
    abandoned.Seen = true;
    return std::unexpected(
        makeError("couldn't execute query to write snapshot to db: nobody waits for it any more"));
  }
  // Each run of the insert would store a row with an id of its own, so unlike the reads it must
  // not be repeated once it may have reached the server.
  auto outcome = mysql::execute(*statement, params, mysql::Replay::BeforeSendOnly);
  if (!outcome)
    return std::unexpected(
        wrapError(std::move(outcome.error()), "couldn't execute query to write snapshot to db"));
  return static_cast<std::int64_t>(outcome->LastInsertId);
}

// The values are compared as the columns hold them: a FLOAT column holds 21.3 as the
// nearest 32-bit float, which no DOUBLE or text 21.3 equals.
Result<bool> findSnapshot(Store& store, const SnapshotSubmission& snapshotSub) {
  constexpr std::string_view context = "couldn't look for snapshot in the database";
  auto pool = openPool(store);
  if (!pool)
    return std::unexpected(wrapError(std::move(pool.error()), context));
  // The order follows the placeholders below, with the time first, and differs from that of the
  // insert. A NULL here matches no row, because `=` with NULL is never true.
  const mysql::Param params[] = {paramOf(snapshotSub.Timestamp), paramOf(snapshotSub.Temp),
                                 paramOf(snapshotSub.Humidity), paramOf(snapshotSub.Co2)};
  auto rows = mysql::queryPrepared(
      **pool,
      "SELECT `id` FROM `snapshots` WHERE `time` = ? AND `temp` = CAST(? AS FLOAT) AND "
      "`humidity` = CAST(? AS FLOAT) AND `co2` = CAST(? AS FLOAT) LIMIT 1;",
      params, mysql::Replay::Always);
  if (!rows)
    return std::unexpected(wrapError(std::move(rows.error()), context));
  // Only whether a row came matters; its id is not read.
  auto found = mysql::next(*rows);
  if (!found)
    return std::unexpected(wrapError(std::move(found.error()), context));
  return *found;
}

// Newest goes by time, with the id deciding between equal times, whereas
// getLastSnapshotRecordFromDb goes by the highest id. A row inserted late with an old time is the
// last one but not the newest.
Result<std::optional<SnapshotRecord>> readNewestSnapshot(Store& store) {
  auto pool = openPool(store);
  if (!pool)
    return std::unexpected(std::move(pool.error()));
  // Not ahead of the clock: a row stored with a time in the future (by an older version, by
  // another writer) would otherwise stand as the newest until it is deleted.
  const std::string now = boundTextOf(nowInLocalZone());
  const mysql::Param params[] = {std::string_view(now)};
  auto rows = mysql::queryPrepared(
      **pool, selectColumns() + " WHERE `time` <= ? ORDER BY `time` DESC, `id` DESC LIMIT 1;",
      params, mysql::Replay::Always);
  if (!rows)
    return std::unexpected(std::move(rows.error()));
  auto more = mysql::next(*rows);
  if (!more)
    return std::unexpected(std::move(more.error()));
  // An empty table, or one whose rows all lie ahead of the clock, is no error but gives nullopt.
  if (!*more)
    return std::nullopt;
  auto record = readRecord(*rows);
  if (!record)
    return std::unexpected(std::move(record.error()));
  return std::optional<SnapshotRecord>(std::move(*record));
}

// The bound is exclusive: a row exactly at `dateSince` is left out. Rows come with the highest id
// first, which need not be the order of time. As this can be a long read, it takes only its half
// share of the pool.
Status visitSnapshots(Store& store, const Instant& dateSince,
                      const std::function<void(SnapshotRecord&&)>& visit) {
  auto pool = openPool(store);
  if (!pool)
    return std::unexpected(wrapError(std::move(pool.error()), "couldn't execute select query"));
  const std::string bound = boundTextOf(dateSince);
  const mysql::Param params[] = {std::string_view(bound)};
  auto rows =
      mysql::queryPrepared(**pool, selectColumns() + " WHERE `time` > ? ORDER BY `id` DESC;",
                           params, mysql::Replay::Always, mysql::Share::Half);
  if (!rows)
    return std::unexpected(wrapError(std::move(rows.error()), "couldn't execute select query"));
  Status read = mysql::forEachRecord(*rows, readRecord, visit);
  if (!read)
    return std::unexpected(
        wrapError(std::move(read.error()), "couldn't read rows from the database"));
  return {};
}

}  // namespace

Result<std::int64_t> writeSnapshotToDb(Store& store, const SnapshotSubmission& snapshotSub) {
  return writeSnapshotToDb(store, snapshotSub, {});
}

Result<std::int64_t> writeSnapshotToDb(Store& store, const SnapshotSubmission& snapshotSub,
                                       const std::function<bool()>& wanted) {
  Abandoned abandoned;
  auto id = insertSnapshot(store, snapshotSub, wanted, abandoned);
  // Returned before the count, since a submission nobody waits for is no failure of the store.
  if (abandoned.Seen)
    return id;
  id = countFailure(store.Errors.Insert, std::move(id));
  // The hook is optional and runs only once the insert has succeeded.
  if (id && store.Stored)
    store.Stored();
  return id;
}

// The uncertain case is tested first: calling an insert that may have run NotStored could lead a
// caller to send it again and store it twice. What matches none of the tests counts as not stored.
InsertFailure insertFailureOf(const Error& failure) {
  if (mysql::mayHaveRun(failure))
    return InsertFailure::MayHaveStored;
  // Server codes that refuse the value itself, such as 1048 for NULL in a NOT NULL column, as
  // opposed to troubles of the connection or the server.
  static constexpr int kValueRefusals[] = {1048, 1264, 1265, 1292, 1366, 1367, 1406, 1411, 4025};
  const int code = errorCode(failure, ErrorSystem::MySql);
  for (int refusal : kValueRefusals) {
    if (code == refusal)
      return InsertFailure::Refused;
  }
  // The root cause is needed because insertSnapshot puts its own context in front: the full
  // message starts with "couldn't execute query", not with the client's prefix.
  if (rootCause(failure).Message.starts_with(kUnsupportedPrefix))
    return InsertFailure::Refused;
  return InsertFailure::NotStored;
}

// Compares values, not ids, so an equal snapshot stored by another submission also gives true.
Result<bool> isSnapshotStoredInDb(Store& store, const SnapshotSubmission& snapshotSub) {
  return countFailure(store.Errors.Read, findSnapshot(store, snapshotSub));
}

Result<SnapshotRecord> getLastSnapshotRecordFromDb(Store& store) {
  return countFailure(store.Errors.Read,
                      readOneSnapshot(store, selectColumns() + " ORDER BY `id` DESC LIMIT 1;",
                                      "couldn't read last snapshot from the database"));
}

// The id is an integer and so can stand in the SQL text itself. The same digits go into the error:
// id 42 gives "couldn't read snapshot 42 from the database".
Result<SnapshotRecord> getSnapshotRecordByIdFromDb(Store& store, std::int64_t id) {
  const std::string number = std::to_string(id);
  return countFailure(
      store.Errors.Read,
      readOneSnapshot(store, selectColumns() + " WHERE `id` = " + number + " LIMIT 1;",
                      "couldn't read snapshot " + number + " from the database"));
}

// The helper returns its errors bare, so the context is added here once for all of them, after the
// counting.
Result<std::optional<SnapshotRecord>> getNewestSnapshotRecordFromDb(Store& store) {
  auto newest = countFailure(store.Errors.Read, readNewestSnapshot(store));
  if (!newest)
    return std::unexpected(
        wrapError(std::move(newest.error()), "couldn't read newest snapshot from the database"));
  return newest;
}

Status visitSnapshotRecordsFromDb(Store& store, const Instant& dateSince,
                                  const std::function<void(SnapshotRecord&&)>& visit) {
  return countFailure(store.Errors.List, visitSnapshots(store, dateSince, visit));
}

// Holds the whole listing in memory, and on a failure drops the records read until then. Use
// visitSnapshotRecordsFromDb to handle them one at a time.
Result<std::vector<SnapshotRecord>> getSnapshotRecordsFromDb(Store& store,
                                                             const Instant& dateSince) {
  std::vector<SnapshotRecord> records;
  Status listed = visitSnapshotRecordsFromDb(store, dateSince, [&records](SnapshotRecord&& record) {
    records.push_back(std::move(record));
  });
  if (!listed)
    return std::unexpected(std::move(listed.error()));
  return records;
}

// A store without a pool counts as a failed ping too.
Status pingDb(Store& store, std::chrono::milliseconds limit) {
  auto pool = openPool(store);
  if (!pool)
    return countFailure(store.Errors.Ping, Status(std::unexpected(std::move(pool.error()))));
  return countFailure(store.Errors.Ping, mysql::checkAlive(**pool, limit));
}

namespace {

// Reads the half-open window in order of time: with `since` 100 and `until` 200, a row at 100 is
// visited and one at 200 is not. The loop is written out here because `visit` may end it early.
Status visitWindow(Store& store, ClockSeconds since, ClockSeconds until,
                   const std::function<bool(SnapshotRecord&&)>& visit) {
  auto pool = openPool(store);
  if (!pool)
    return std::unexpected(wrapError(std::move(pool.error()), "couldn't execute select query"));
  const std::string from = clockText(since);
  const std::string to = clockText(until);
  const mysql::Param params[] = {std::string_view(from), std::string_view(to)};
  // The index on `time` gives the rows in this order, so the server does not sort them either.
  auto rows = mysql::queryPrepared(
      **pool, selectColumns() + " WHERE `time` >= ? AND `time` < ? ORDER BY `time`, `id`;", params,
      mysql::Replay::Always, mysql::Share::Half);
  if (!rows)
    return std::unexpected(wrapError(std::move(rows.error()), "couldn't execute select query"));
  for (;;) {
    auto more = mysql::next(*rows);
    if (!more)
      return std::unexpected(
          wrapError(std::move(more.error()), "couldn't read rows from the database"));
    if (!*more)
      return {};
    auto record = readRecord(*rows);
    if (!record)
      return std::unexpected(
          wrapError(std::move(record.error()), "couldn't read rows from the database"));
    // False from `visit` means it has enough: the remaining rows are not visited and the read
    // still counts as a success.
    if (!visit(std::move(*record)))
      return {};
  }
}

}  // namespace

Status visitSnapshotWindowFromDb(Store& store, ClockSeconds since, ClockSeconds until,
                                 const std::function<bool(SnapshotRecord&&)>& visit) {
  return countFailure(store.Errors.List, visitWindow(store, since, until, visit));
}

// Gives nullopt, not zero counts, while no pool has been set.
std::optional<mysql::PoolCounts> dbPoolCounts(Store& store) {
  if (!store.AmbrelDb)
    return std::nullopt;
  return mysql::poolCounts(*store.AmbrelDb);
}

}  // namespace ambrel
