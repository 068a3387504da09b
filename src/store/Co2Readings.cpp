/*
 * Reads stored times and CO2 values around a window of the clock and hands them one by one to a
 * callback. Three prepared statements run one after another on the same pool, through one shared
 * row loop: the nearest reading before the window, the window itself, and the nearest one after
 * it. The first failure ends the sequence, by which time the callback may already have had some
 * readings.
 */
#include "store/Co2Readings.h"

#include <string>

#include "mysql/Rows.h"
#include "mysql/Statement.h"

namespace ambrel {
namespace {

// The date condition stands here so that each statement can go on with AND; it also keeps NULL out
// of column 0, which is scanned as an integer.
constexpr std::string_view kSelect =
    "SELECT TO_SECONDS(`time`), `co2` FROM `snapshots` WHERE TO_SECONDS(`time`) IS NOT NULL";

Status visitRows(mysql::Pool& pool, const std::string& sql, std::span<const mysql::Param> params,
                 const std::function<void(ClockSeconds, float)>& visit) {
  // A long read like a listing: it may hold only its share of the pool.
  auto rows = mysql::queryPrepared(pool, sql, params, mysql::Replay::Always, mysql::Share::Half);
  if (!rows)
    return std::unexpected(wrapError(std::move(rows.error()), "couldn't execute co2 query"));
  Status read = mysql::forEachRow(*rows, [&visit](const mysql::Rows& row) -> Status {
    auto time = mysql::scanInt64(row, 0);
    if (!time)
      return std::unexpected(std::move(time.error()));
    auto co2 = mysql::scanFloat32(row, 1);
    if (!co2)
      return std::unexpected(std::move(co2.error()));
    visit(*time, *co2);
    return {};
  });
  if (!read)
    return std::unexpected(
        wrapError(std::move(read.error()), "couldn't read co2 rows from the database"));
  return {};
}

Status visitCo2Readings(Store& store, ClockSeconds since, ClockSeconds until,
                        const std::function<void(ClockSeconds, float)>& visit) {
  auto pool = openPool(store);
  if (!pool)
    return std::unexpected(wrapError(std::move(pool.error()), "couldn't execute co2 query"));
  const std::string from = clockText(since), to = clockText(until);
  const std::string select(kSelect);
  // Three statements rather than a union: each part is read in the order of the time index.
  const mysql::Param before[] = {std::string_view(from)};
  // Descending order with LIMIT 1 picks the nearest earlier reading, the highest id winning among
  // equal times. A reading exactly at `since` belongs to the second statement and one exactly at
  // `until` to the third, so with `since` not after `until` the three ranges do not overlap.
  if (Status s =
          visitRows(**pool, select + " AND `time` < ? ORDER BY `time` DESC, `id` DESC LIMIT 1",
                    before, visit);
      !s)
    return s;
  const mysql::Param inside[] = {std::string_view(from), std::string_view(to)};
  if (Status s = visitRows(**pool, select + " AND `time` >= ? AND `time` < ? ORDER BY `time`, `id`",
                           inside, visit);
      !s)
    return s;
  const mysql::Param after[] = {std::string_view(to)};
  return visitRows(**pool, select + " AND `time` >= ? ORDER BY `time`, `id` LIMIT 1", after, visit);
}

}  // namespace

Status visitCo2ReadingsFromDb(Store& store, ClockSeconds since, ClockSeconds until,
                              const std::function<void(ClockSeconds, float)>& visit) {
  // The failure is counted here once, whichever of the three statements it came from.
  return countFailure(store.Errors.Summary, visitCo2Readings(store, since, until, visit));
}

}  // namespace ambrel
