// The rollup keeps, per 5-minute and per hourly bucket of the stored clock, the count and
// the least, summed and greatest value of each measure of the rows up to a watermark id.
//
// Exactly once: a row is in the rollup when its id is at most the watermark, and the
// summary query adds the rows above it from `snapshots`, reading both in one statement and
// so in one consistent view. Every change of the rollup is one statement, so a crash leaves
// it whole, and each one compares the watermark it was computed for with the stored one as
// it writes: a keeper that lost a race to another (a second instance) fails and changes
// nothing, whatever the isolation level.
//
// Ids need not be consecutive or in the order of time, as on a cluster: the watermark only
// moves up to an id that was seen at least RollupTiming::Settle ago, so an insert that took
// its id before and became visible after it (a slow transaction, a node behind) is still
// above the watermark. A row that turns up below it even later, or a row deleted by a tool,
// is found by the check, which counts the history again against the rollup, a week per
// round, and rebuilds a week whose counts differ.
#include "store/Rollup.h"

#include <algorithm>
#include <span>
#include <thread>
#include <vector>

#include "base/Log.h"
#include "mysql/Rows.h"
#include "mysql/Statement.h"
#include "store/RollupTable.h"
#include "store/Store.h"

namespace ambrel {
namespace {

using Clock = std::chrono::steady_clock;

using rollup::kFineStep;
using rollup::kHourStep;
using rollup::kMeasures;
using rollup::kWatermark;
using rollup::measureAggregates;
using rollup::number;

// Rows added by one statement: a year of readings is caught up in about ten, none of which
// keeps the database busy for long.
constexpr std::int64_t kFoldLimit = 100000;
constexpr int kFoldsPerRound = 4;
constexpr ClockSeconds kCheckSpan = 7 * 86400;

std::string rollupColumns() {
  return "`step`, `start`, `count`" + rollup::measureColumns();
}

// The buckets of `step` of the rows of `snapshots` that `where` selects, one row each in the
// rollup's columns. Rows whose time is not a date (the zero date) are in no bucket.
std::string rawBuckets(std::int64_t step, std::string_view where) {
  const std::string s = number(step);
  std::string text = "SELECT " + s + " AS `step`, TO_SECONDS(`time`) DIV " + s + " * " + s +
                     " AS `start`, COUNT(*) AS `count`";
  text.append(measureAggregates()).append(" FROM `snapshots` WHERE ").append(where);
  text.append(" AND TO_SECONDS(`time`) IS NOT NULL GROUP BY 2");
  return text;
}

// A row in the rollup's columns with `count` only: the watermark row, or an emptied bucket.
std::string countOnlyRow(std::string_view step, std::string_view start, std::string_view count) {
  std::string text =
      "SELECT " + std::string(step) + ", " + std::string(start) + ", " + std::string(count);
  for (std::size_t i = 0; i < std::size(kMeasures); ++i)
    text += ", NULL, 0, NULL";
  return text;
}

// The update of an existing row: the watermark row takes `watermarkValue` when it still holds
// `expected` and fails the statement otherwise (NULL in a NOT NULL column); bucket rows get
// `bucketCount` and, per measure, what `combine` makes of the column name.
std::string onDuplicate(std::int64_t expected, std::string_view watermarkValue,
                        std::string_view bucketCount,
                        const std::function<std::string(const std::string&)>& combine) {
  std::string text =
      " ON DUPLICATE KEY UPDATE `count` = IF(`snapshot_rollup`.`step` = 0, "
      "IF(`snapshot_rollup`.`count` = " +
      number(expected) + ", " + std::string(watermarkValue) + ", NULL), " +
      std::string(bucketCount) + ")";
  for (std::string_view m : kMeasures) {
    for (std::string_view part : {"_min", "_sum", "_max"}) {
      const std::string column = std::string(m) + std::string(part);
      text.append(", `").append(column).append("` = ").append(combine(column));
    }
  }
  return text;
}

Status executeChange(Store& store, const std::string& sql, std::span<const mysql::Param> params) {
  // Sending it again cannot count twice: a second run finds the watermark moved and fails.
  auto outcome = executeStatement(store, sql, params, mysql::Replay::Always);
  if (!outcome)
    return std::unexpected(std::move(outcome.error()));
  return {};
}

// The first `columns` columns of the only row of `sql`, as integers.
Result<std::vector<std::int64_t>> queryNumbers(Store& store, const std::string& sql,
                                               std::span<const mysql::Param> params,
                                               std::size_t columns) {
  auto pool = openPool(store);
  if (!pool)
    return std::unexpected(std::move(pool.error()));
  auto rows = mysql::queryPrepared(**pool, sql, params, mysql::Replay::Always);
  if (!rows)
    return std::unexpected(std::move(rows.error()));
  if (Status first = mysql::firstRow(*rows); !first)
    return std::unexpected(std::move(first.error()));
  std::vector<std::int64_t> numbers;
  for (std::size_t i = 0; i < columns; ++i) {
    auto value = mysql::scanInt64(*rows, i);
    if (!value)
      return std::unexpected(std::move(value.error()));
    numbers.push_back(*value);
  }
  return numbers;
}

Result<std::int64_t> queryNumber(Store& store, const std::string& sql,
                                 std::span<const mysql::Param> params = {}) {
  auto numbers = queryNumbers(store, sql, params, 1);
  if (!numbers)
    return std::unexpected(std::move(numbers.error()));
  return numbers->front();
}

// The id kFoldLimit rows above `low`, or `ceiling` when there are not that many.
Result<std::int64_t> foldCeiling(Store& store, std::int64_t low, std::int64_t ceiling) {
  return queryNumber(store, "SELECT COALESCE((SELECT `id` FROM `snapshots` WHERE `id` > " +
                                number(low) + " ORDER BY `id` LIMIT 1 OFFSET " +
                                number(kFoldLimit - 1) + "), " + number(ceiling) + ")");
}

// The end of the hour after the latest stored time or rollup bucket before `before` (or at
// all); 0 when there is none.
Result<ClockSeconds> latestDataEnd(Store& store, std::optional<ClockSeconds> before) {
  std::string rawBound, rollupBound;
  std::vector<std::string> texts;
  if (before) {
    texts.push_back(clockText(*before));
    rawBound = " WHERE `time` < ?";
    rollupBound = " AND `start` < " + number(*before);
  }
  const std::vector<mysql::Param> params(texts.begin(), texts.end());
  auto latest = queryNumber(
      store,
      "SELECT GREATEST(COALESCE((SELECT TO_SECONDS(MAX(`time`)) FROM `snapshots`" + rawBound +
          "), 0), COALESCE((SELECT MAX(`start`) FROM `snapshot_rollup` WHERE `step` = " +
          number(kHourStep) + rollupBound + "), 0))",
      params);
  if (!latest)
    return std::unexpected(std::move(latest.error()));
  if (*latest <= 0)
    return 0;
  return *latest / kHourStep * kHourStep + kHourStep;
}

Result<std::int64_t> highestSnapshotId(Store& store) {
  return queryNumber(store, "SELECT COALESCE(MAX(`id`), 0) FROM `snapshots`");
}

// The newest id seen at least Settle before `now`, or nullopt while none is that old.
std::optional<std::int64_t> settledId(RollupKeeper& keeper, Clock::time_point now) {
  const Clock::time_point settledBefore = now - keeper.Timing.Settle;
  while (keeper.Seen.size() >= 2 && keeper.Seen[1].first <= settledBefore)
    keeper.Seen.pop_front();
  if (keeper.Seen.empty() || keeper.Seen.front().first > settledBefore)
    return std::nullopt;
  return keeper.Seen.front().second;
}

Status checkNextChunk(Store& store, RollupKeeper& keeper, Clock::time_point now) {
  if (keeper.CheckEnd == 0) {
    if (keeper.CheckStarted && now - *keeper.CheckStarted < keeper.Timing.CheckEvery)
      return {};
    auto end = latestDataEnd(store, std::nullopt);
    if (!end)
      return std::unexpected(wrapError(std::move(end.error()), "couldn't check the rollup"));
    keeper.CheckStarted = now;
    keeper.CheckEnd = *end;
    if (keeper.CheckEnd == 0)
      return {};
  }
  const ClockSeconds from = std::max<ClockSeconds>(keeper.CheckEnd - kCheckSpan, 0);
  auto check = checkRollupChunk(store, from, keeper.CheckEnd);
  if (!check)
    return std::unexpected(std::move(check.error()));
  if (check->Mismatches > 0) {
    if (Status rebuilt = rebuildRollupChunk(store, from, keeper.CheckEnd, check->Watermark);
        !rebuilt)
      return rebuilt;
  }
  auto next = latestDataEnd(store, from);
  if (!next)
    return std::unexpected(wrapError(std::move(next.error()), "couldn't check the rollup"));
  keeper.CheckEnd = *next;
  return {};
}

// A failure that an administrator has to mend: a missing table, column or right.
bool needsAdministrator(const Error& error) {
  const int code = errorCode(error, ErrorSystem::MySql);
  return rollup::tableUnusable(error) || code == 1054 || code == 1044;
}

}  // namespace

Result<std::int64_t> getRollupWatermarkFromDb(Store& store) {
  auto watermark = queryNumber(store, "SELECT " + std::string(kWatermark));
  if (!watermark)
    return std::unexpected(
        wrapError(std::move(watermark.error()), "couldn't read the rollup watermark"));
  return watermark;
}

Status foldSnapshotsIntoRollup(Store& store, std::int64_t low, std::int64_t high) {
  const std::string rows = "`id` > " + number(low) + " AND `id` <= " + number(high);
  std::string sql = "INSERT INTO `snapshot_rollup` (" + rollupColumns() + ") ";
  for (std::int64_t step : rollup::kSteps)
    sql += rawBuckets(step, rows) + " UNION ALL ";
  sql += countOnlyRow("0", "0", number(high));
  sql += onDuplicate(low, "VALUES(`count`)", "`snapshot_rollup`.`count` + VALUES(`count`)",
                     [](const std::string& column) {
                       const std::string old = "`snapshot_rollup`.`" + column + "`";
                       const std::string added = "VALUES(`" + column + "`)";
                       if (column.ends_with("_sum"))
                         return old + " + " + added;
                       // An emptied bucket holds NULL; LEAST and GREATEST would keep it.
                       const char* pick = column.ends_with("_min") ? "LEAST" : "GREATEST";
                       return std::string(pick) + "(COALESCE(" + old + ", " + added +
                              "), COALESCE(" + added + ", " + old + "))";
                     });
  if (Status s = executeChange(store, sql, {}); !s)
    return std::unexpected(
        wrapError(std::move(s.error()), "couldn't fold snapshots into the rollup"));
  return {};
}

Result<RollupCheck> checkRollupChunk(Store& store, ClockSeconds from, ClockSeconds to) {
  const std::string fromText = clockText(from), toText = clockText(to);
  const mysql::Param params[] = {std::string_view(fromText), std::string_view(toText)};
  const std::string fine = number(kFineStep);
  const std::string sql =
      "SELECT " + std::string(kWatermark) +
      ", COUNT(*) FROM (SELECT `start` FROM (SELECT TO_SECONDS(`time`) DIV " + fine + " * " + fine +
      " AS `start`, COUNT(*) AS `rows`, 0 AS `kept` FROM `snapshots` WHERE `time` >= ? AND "
      "`time` < ? AND TO_SECONDS(`time`) IS NOT NULL AND `id` <= " +
      std::string(kWatermark) + " GROUP BY 1 UNION ALL SELECT `start`, 0, `count` FROM " +
      "`snapshot_rollup` WHERE `step` = " + fine + " AND `start` >= " + number(from) +
      " AND `start` < " + number(to) +
      ") AS `counts` GROUP BY `start` HAVING SUM(`rows`) <> SUM(`kept`)) AS `differing`";
  auto numbers = queryNumbers(store, sql, params, 2);
  if (!numbers)
    return std::unexpected(wrapError(std::move(numbers.error()), "couldn't check the rollup"));
  return RollupCheck{.Watermark = (*numbers)[0], .Mismatches = (*numbers)[1]};
}

Status rebuildRollupChunk(Store& store, ClockSeconds from, ClockSeconds to,
                          std::int64_t watermark) {
  const std::string fromText = clockText(from), toText = clockText(to);
  std::vector<mysql::Param> params;
  const std::string rows = "`time` >= ? AND `time` < ? AND `id` <= " + number(watermark);
  std::string sql = "INSERT INTO `snapshot_rollup` (" + rollupColumns() + ") SELECT `step`, " +
                    "`start`, SUM(`count`)";
  for (std::string_view m : kMeasures) {
    const std::string name(m);
    sql += ", MIN(`" + name + "_min`), SUM(`" + name + "_sum`), MAX(`" + name + "_max`)";
  }
  sql += " FROM (";
  for (std::int64_t step : rollup::kSteps) {
    sql += rawBuckets(step, rows) + " UNION ALL ";
    params.push_back(std::string_view(fromText));
    params.push_back(std::string_view(toText));
  }
  // Every bucket of the stretch that the rollup holds now, emptied unless rows refill it.
  sql += countOnlyRow("`step`", "`start`", "0") + " FROM `snapshot_rollup` WHERE `step` IN (" +
         number(kFineStep) + ", " + number(kHourStep) + ") AND `start` >= " + number(from) +
         " AND `start` < " + number(to) + " UNION ALL " +
         countOnlyRow("0", "0", number(watermark)) + ") AS `rebuilt` GROUP BY `step`, `start`";
  sql += onDuplicate(watermark, "`snapshot_rollup`.`count`", "VALUES(`count`)",
                     [](const std::string& column) { return "VALUES(`" + column + "`)"; });
  if (Status s = executeChange(store, sql, params); !s)
    return std::unexpected(wrapError(std::move(s.error()), "couldn't rebuild the rollup"));
  return {};
}

Status resetRollup(Store& store, std::int64_t watermark) {
  std::string sql =
      "UPDATE `snapshot_rollup` SET `count` = IF(`step` = 0, IF(`count` = " + number(watermark) +
      ", 0, NULL), 0)";
  for (std::string_view m : kMeasures) {
    const std::string name(m);
    sql += ", `" + name + "_min` = NULL, `" + name + "_sum` = 0, `" + name + "_max` = NULL";
  }
  if (Status s = executeChange(store, sql, {}); !s)
    return std::unexpected(wrapError(std::move(s.error()), "couldn't reset the rollup"));
  return {};
}

Status keepRollupOnce(Store& store, RollupKeeper& keeper, Clock::time_point now) {
  auto highest = highestSnapshotId(store);
  if (!highest)
    return std::unexpected(
        wrapError(std::move(highest.error()), "couldn't read the highest snapshot id"));
  auto watermark = getRollupWatermarkFromDb(store);
  if (!watermark)
    return std::unexpected(std::move(watermark.error()));
  std::int64_t low = *watermark;
  if (*highest < low) {
    // Rows at the top were taken away (the table emptied, say), and new ones may take their
    // ids again: they would stay below the watermark, out of both the rollup and the rest.
    if (Status reset = resetRollup(store, low); !reset)
      return reset;
    low = 0;
    keeper.Seen.clear();
  }
  keeper.Seen.emplace_back(now, *highest);
  if (std::optional<std::int64_t> seen = settledId(keeper, now)) {
    const std::int64_t settled = std::min(*seen, *highest);
    for (int i = 0; i < kFoldsPerRound && low < settled; ++i) {
      auto ceiling = foldCeiling(store, low, settled);
      if (!ceiling)
        return std::unexpected(
            wrapError(std::move(ceiling.error()), "couldn't fold snapshots into the rollup"));
      const std::int64_t high = std::min(*ceiling, settled);
      if (Status folded = foldSnapshotsIntoRollup(store, low, high); !folded)
        return folded;
      low = high;
    }
  }
  return checkNextChunk(store, keeper, now);
}

void keepRollupOnInterval(Store& store, RollupTiming timing) {
  RollupKeeper keeper;
  keeper.Timing = timing;
  std::string reported;
  for (;;) {
    try {
      Status round = keepRollupOnce(store, keeper, Clock::now());
      if (round) {
        reported.clear();
      } else if (needsAdministrator(round.error()) && round.error().Message != reported) {
        reported = round.error().Message;
        logLine("summaries are not kept up to date: " + reported +
                "; GET /data/summary sums the snapshots themselves, which is slower");
      }
    } catch (...) {
      // Nothing may end the keeper's thread; the round is lost like any failed one.
    }
    std::this_thread::sleep_for(timing.Pause);
  }
}

}  // namespace ambrel
