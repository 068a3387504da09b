/*
 * Builds one SQL statement that summarises readings per bucket of a window, runs it and hands over
 * each bucket as it is read. The window is cut into a middle stretch answered by the rollup table
 * and remaining parts answered by the rows; an outer SELECT merges the partial counts, sums,
 * minima and maxima of each bucket. The column order of that SELECT has to match what the row
 * reader expects. When the rollup table cannot be used, the statement is built again from the rows
 * alone.
 */
#include "store/SummaryQuery.h"

#include <algorithm>
#include <vector>

#include "mysql/Rows.h"
#include "mysql/Statement.h"
#include "store/RollupTable.h"

namespace ambrel {
namespace {

using rollup::kMeasures;
using rollup::kWatermark;
using rollup::measureAggregates;
using rollup::measureColumns;
using rollup::number;

// The summary statement. Parts that the rollup holds come from it, the rest from the rows.
struct SummaryQuery {
  std::string Sql;
  std::vector<std::string> Texts;  // the bound parameters, in order
};

// One part of the rows: buckets of `step` over [from, to), above the watermark if asked.
std::string rawPart(SummaryQuery& query, std::int64_t step, ClockSeconds from, ClockSeconds to,
                    bool aboveWatermark) {
  // Bound in the order of the two placeholders below. summaryQuery joins the parts in the order it
  // calls this function, so the texts of several parts still line up with the whole statement.
  query.Texts.push_back(clockText(from));
  query.Texts.push_back(clockText(to));
  std::string text = "SELECT TO_SECONDS(`time`) DIV " + number(step) +
                     " AS `bucket`, COUNT(*) AS `count`" + measureAggregates();
  // Times that TO_SECONDS turns into NULL would otherwise gather in a group with a NULL bucket.
  text += " FROM `snapshots` WHERE `time` >= ? AND `time` < ? AND TO_SECONDS(`time`) IS NOT NULL";
  if (aboveWatermark)
    text.append(" AND `id` > ").append(kWatermark);
  return text + " GROUP BY 1";
}

SummaryQuery summaryQuery(const SummaryWindow& window, bool useRollup) {
  SummaryQuery query;
  // Ends as the last entry of kSteps that divides the window's step, so no rollup row straddles
  // two buckets; 0 leaves the rollup out.
  std::int64_t level = 0;
  if (useRollup) {
    for (std::int64_t step : rollup::kSteps) {
      if (window.Step % step == 0)
        level = step;
    }
  }
  // The start is rounded up and the end down to whole rollup steps. With level 300, a window of
  // 1000 to 2000 has the inner stretch 1200 to 1800; for 1000 to 1100 the end rounds to 900, max
  // lifts it to 1200, and the empty stretch sends the whole window to the rows.
  ClockSeconds inner = window.Since, innerEnd = window.Since;
  if (level != 0) {
    inner = (window.Since + level - 1) / level * level;
    innerEnd = std::max(inner, window.Until / level * level);
  }
  const std::string s = number(window.Step);
  std::vector<std::string> parts;
  if (innerEnd > inner) {
    std::string text = "SELECT `start` DIV " + s + " AS `bucket`, `count`" + measureColumns();
    text += " FROM `snapshot_rollup` WHERE `step` = " + number(level) +
            " AND `start` >= " + number(inner) + " AND `start` < " + number(innerEnd) +
            " AND `count` > 0";
    parts.push_back(std::move(text));
    // Adds the inner rows that the rollup has not taken in yet; without the watermark condition,
    // rows already in the rollup would count twice.
    parts.push_back(rawPart(query, window.Step, inner, innerEnd, true));
    if (window.Since < inner)
      parts.push_back(rawPart(query, window.Step, window.Since, inner, false));
    if (innerEnd < window.Until)
      parts.push_back(rawPart(query, window.Step, innerEnd, window.Until, false));
  } else {
    parts.push_back(rawPart(query, window.Step, window.Since, window.Until, false));
  }
  // The mean is total sum over total count, not a mean of means: parts with 2 readings summing to
  // 1600 and 1 reading of 1000 give 2600 / 3, about 867, where averaging 800 and 1000 would give
  // 900.
  query.Sql = "SELECT `bucket`, SUM(`count`)";
  for (std::string_view m : kMeasures) {
    const std::string name(m);
    query.Sql += ", MIN(`" + name + "_min`), SUM(`" + name + "_sum`) / SUM(`count`), MAX(`" + name +
                 "_max`)";
  }
  query.Sql += " FROM (";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // A plain UNION would drop a part's row that equals another one, and its readings with it.
    if (i > 0)
      query.Sql += " UNION ALL ";
    query.Sql += parts[i];
  }
  query.Sql += ") AS `parts` GROUP BY `bucket` ORDER BY `bucket`";
  return query;
}

Result<SummaryBucket> readBucket(const mysql::Rows& rows, const SummaryWindow& window) {
  SummaryBucket bucket;
  auto index = mysql::scanInt64(rows, 0);
  if (!index)
    return std::unexpected(std::move(index.error()));
  // The first bucket may begin before the window: with step 300 and a start of 1000, index 3 gives
  // 900, which is raised to 1000.
  bucket.Start = std::max(*index * window.Step, window.Since);
  auto count = mysql::scanInt64(rows, 1);
  if (!count)
    return std::unexpected(std::move(count.error()));
  bucket.Count = *count;
  // Same order as kMeasures in the statement, with minimum, mean and maximum for each, from column
  // 2 on.
  SummaryStats* measures[] = {&bucket.Temp, &bucket.Humidity, &bucket.Co2};
  std::size_t column = 2;
  for (SummaryStats* stats : measures) {
    for (float* value : {&stats->Min, &stats->Mean, &stats->Max}) {
      auto read = mysql::scanFloat32(rows, column++);
      if (!read)
        return std::unexpected(std::move(read.error()));
      *value = *read;
    }
  }
  return bucket;
}

Result<mysql::Rows> runSummaryQuery(mysql::Pool& pool, const SummaryWindow& window,
                                    bool useRollup) {
  const SummaryQuery query = summaryQuery(window, useRollup);
  const std::vector<mysql::Param> params(query.Texts.begin(), query.Texts.end());
  return mysql::queryPrepared(pool, query.Sql, params, mysql::Replay::Always, mysql::Share::Half);
}

Status visitSummaryRows(Result<mysql::Rows>& rows, const SummaryWindow& window,
                        const std::function<void(SummaryBucket&&)>& visit) {
  if (!rows)
    return std::unexpected(wrapError(std::move(rows.error()), "couldn't execute summary query"));
  Status read = mysql::forEachRecord(
      *rows, [&window](const mysql::Rows& row) { return readBucket(row, window); }, visit);
  if (!read)
    return std::unexpected(
        wrapError(std::move(read.error()), "couldn't read summary rows from the database"));
  return {};
}

Status visitSummaryBuckets(Store& store, const SummaryWindow& window,
                           const std::function<void(SummaryBucket&&)>& visit) {
  auto pool = openPool(store);
  if (!pool)
    return std::unexpected(wrapError(std::move(pool.error()), "couldn't execute summary query"));
  auto rows = runSummaryQuery(**pool, window, true);
  // An older database without the table (or an account without the right to read it) is
  // answered from the rows alone: slower, but the same buckets.
  if (!rows && rollup::tableUnusable(rows.error())) {
    // Nothing has been visited at this point, so the second query cannot hand a bucket over twice.
    // An error while reading rows comes later and is not retried.
    auto fromRows = runSummaryQuery(**pool, window, false);
    return visitSummaryRows(fromRows, window, visit);
  }
  return visitSummaryRows(rows, window, visit);
}

}  // namespace

Status visitSummaryBucketsFromDb(Store& store, const SummaryWindow& window,
                                 const std::function<void(SummaryBucket&&)>& visit) {
  // Counted once on the final outcome, so a fallback that succeeds adds no failure.
  return countFailure(store.Errors.Summary, visitSummaryBuckets(store, window, visit));
}

}  // namespace ambrel
