/*
 * Keeps the alert tables through SQL and reads the stored readings that alerts are judged from. A
 * change passes through three tables: changeAlertState moves a rule's row in `alert_state` on by
 * one `seq`, its event is then copied into `alert_events`, and a row in `alert_deliveries` ends
 * that event's way to one receiver. Several instances may run these statements at once, so `seq`
 * settles who makes a change, and `owner` with `owned_until` settles who delivers it. Statements
 * marked Replay::Always are written to bear a second run; the update in changeAlertState cannot,
 * and is marked otherwise.
 */
#include "alerts/AlertTable.h"

#include <charconv>
#include <string_view>

#include "mysql/Rows.h"
#include "mysql/Statement.h"

namespace ambrel {
namespace {

using mysql::Param;

// Reads every row of `sql`, handing each to `read`.
Status queryRows(Store& store, std::string_view sql, std::span<const Param> params,
                 const std::function<Status(const mysql::Rows&)>& read) {
  auto pool = openPool(store);
  if (!pool)
    return std::unexpected(std::move(pool.error()));
  // The callers pass plain SELECT statements, which change nothing, so running one again is
  // harmless.
  auto rows = mysql::queryPrepared(**pool, sql, params, mysql::Replay::Always);
  if (!rows)
    return std::unexpected(std::move(rows.error()));
  return mysql::forEachRow(*rows, read);
}

// Parses the column's text as a number that must fill it. from_chars stops at the first character
// that does not fit, so the end is checked too: "12.5" gives 12.5, while "12.5x" stops before the
// x and fails, as does an empty text. The locale plays no part.
Result<double> scanDouble(const mysql::Rows& rows, std::size_t column) {
  auto text = mysql::scanText(rows, column);
  if (!text)
    return std::unexpected(std::move(text.error()));
  double value = 0;
  auto [end, fault] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (fault != std::errc() || end != text->data() + text->size())
    return std::unexpected(mysql::scanError(column, "", "not a number: " + *text));
  return value;
}

// Scans the columns of `rows` from `column` on into `out`, in order.
Status scanInts(const mysql::Rows& rows, std::size_t column,
                std::initializer_list<std::int64_t*> out) {
  // The column moves on with the targets: from column 2, {&firing, &event.Since} takes firing from
  // 2 and Since from 3. After a failure the earlier targets are already overwritten, so a caller
  // must not use them.
  for (std::int64_t* target : out) {
    auto value = mysql::scanInt64(rows, column++);
    if (!value)
      return std::unexpected(std::move(value.error()));
    *target = *value;
  }
  return {};
}

std::string number(std::int64_t value) {
  return std::to_string(value);
}

// Of a window that holds more readings (a writer far faster than a sensor), the newest: a
// condition that they already show to have lasted its duration still fires.
constexpr std::int64_t kMostAlertReadings = 10000;

// scanEvent reads these by position, 0 to 5, so the order here and the indexes there must change
// together. takeNextAlertEvent appends two columns of its own, which makes them 6 and 7; a column
// added here would shift them.
constexpr std::string_view kEventColumns =
    "`id`, `rule`, `firing`, TO_SECONDS(`since`), `value`, TO_SECONDS(`time`)";

// Expects the columns of kEventColumns first in the row; further ones are left to the caller. The
// text and the floating-point column need their own scans, which is why the integers are read in
// three separate calls.
Result<AlertEvent> scanEvent(const mysql::Rows& rows) {
  AlertEvent event;
  std::int64_t firing = 0;
  auto rule = mysql::scanText(rows, 1);
  if (!rule)
    return std::unexpected(std::move(rule.error()));
  event.Rule = std::move(*rule);
  if (Status s = scanInts(rows, 0, {&event.Id}); !s)
    return std::unexpected(std::move(s.error()));
  if (Status s = scanInts(rows, 2, {&firing, &event.Since}); !s)
    return std::unexpected(std::move(s.error()));
  auto value = scanDouble(rows, 4);
  if (!value)
    return std::unexpected(std::move(value.error()));
  if (Status s = scanInts(rows, 5, {&event.Time}); !s)
    return std::unexpected(std::move(s.error()));
  event.Firing = firing != 0;
  event.Value = *value;
  return event;
}

}  // namespace

// Leaves a rule's existing row alone, because INSERT IGNORE drops a row that would repeat a key.
// That makes the call repeatable: after a failure halfway, the next call passes over the rows
// already added. The first day of year 1 as `judged` lies before real readings, so the first one
// counts as new, and `seq` 0 marks a state that has never changed, for which
// recordMissingAlertEvents looks for no event.
Status addMissingAlertStates(Store& store, const std::vector<AlertRule>& rules) {
  for (const AlertRule& rule : rules) {
    const Param params[] = {std::string_view(rule.Name)};
    auto done =
        executeStatement(store,
                         "INSERT IGNORE INTO `alert_state` (`rule`, `seq`, `firing`, `since`, "
                         "`judged`, `value`, `time`) VALUES (?, 0, 0, '0001-01-01 00:00:00', "
                         "'0001-01-01 00:00:00', 0, '0001-01-01 00:00:00')",
                         params, mysql::Replay::Always);
    if (!done)
      return std::unexpected(wrapError(std::move(done.error()), "couldn't add the alert states"));
  }
  return {};
}

Result<std::map<std::string, StoredAlertState>> readAlertStates(Store& store) {
  std::map<std::string, StoredAlertState> states;
  Status read = queryRows(
      store,
      "SELECT `rule`, `seq`, `firing`, TO_SECONDS(`since`), TO_SECONDS(`judged`), `value`, "
      "TO_SECONDS(`time`) FROM `alert_state`",
      {}, [&](const mysql::Rows& rows) -> Status {
        // The indexes follow the SELECT list: 0 is the rule, 1 to 4 the integers up to `judged`, 5
        // the value and 6 the time.
        auto rule = mysql::scanText(rows, 0);
        if (!rule)
          return std::unexpected(std::move(rule.error()));
        StoredAlertState stored;
        // scanInts writes 64-bit integers, so the flag is read into one and turned into a bool
        // afterwards.
        std::int64_t firing = 0;
        if (Status s = scanInts(rows, 1,
                                {&stored.Seq, &firing, &stored.State.Since, &stored.State.Judged});
            !s)
          return s;
        auto value = scanDouble(rows, 5);
        if (!value)
          return std::unexpected(std::move(value.error()));
        if (Status s = scanInts(rows, 6, {&stored.Time}); !s)
          return s;
        stored.State.Firing = firing != 0;
        stored.Value = *value;
        states[std::move(*rule)] = stored;
        return {};
      });
  if (!read)
    return std::unexpected(wrapError(std::move(read.error()), "couldn't read the alert states"));
  return states;
}

// The `seq` the caller read works as a ticket for one change. If two instances both read 4, the
// first update finds 4 and makes it 5; the second then matches no row and returns false. After an
// error from the second statement the change itself stands, and recordMissingAlertEvents can still
// add its event.
Result<bool> changeAlertState(Store& store, const std::string& name, std::int64_t seq,
                              const AlertChange& change, ClockSeconds now,
                              const std::string& owner) {
  // The string views in the parameters own no text, so these locals keep it alive until the
  // statement has run. The time of the deciding reading is stored as `judged`, below which later
  // readings count as old.
  const std::string since = clockText(change.Since), judged = clockText(change.Reading),
                    time = clockText(now), seqText = number(seq);
  // The order is that of the question marks: five new values, then the rule and the expected `seq`
  // of the WHERE clause.
  const Param params[] = {std::int8_t(change.Firing ? 1 : 0),
                          std::string_view(since),
                          std::string_view(judged),
                          change.Value,
                          std::string_view(time),
                          std::string_view(name),
                          std::string_view(seqText)};
  // Sent once only: a second run after a first that took effect would find the seq moved and
  // report the change as lost.
  auto changed =
      executeStatement(store,
                       "UPDATE `alert_state` SET `seq` = `seq` + 1, `firing` = ?, `since` = "
                       "?, `judged` = ?, `value` = ?, `time` = ? WHERE `rule` = ? AND "
                       "`seq` = ?",
                       params, mysql::Replay::BeforeSendOnly);
  if (!changed)
    return std::unexpected(wrapError(std::move(changed.error()), "couldn't change alert state"));
  // MySQL may count just the rows whose content changed, but `seq` + 1 always differs from `seq`,
  // so a match is counted even when the other columns keep their values. Zero therefore means that
  // the rule's row is gone or its `seq` has moved.
  if (changed->AffectedRows != 1)
    return false;
  // The event is copied from the state row, so the parameters are just the owner and the rule. A
  // second run meets the row of the first, finds its owner filled in and leaves both owner columns
  // as they are.
  const Param eventParams[] = {std::string_view(owner), std::string_view(name)};
  // Another instance's recordMissingAlertEvents may have written the event first, held by
  // nobody: this instance then takes it, unless someone has taken it meanwhile. (The
  // assignments run left to right: `owned_until` reads the owner before it changes.)
  auto recorded =
      executeStatement(store,
                       "INSERT INTO `alert_events` (`rule`, `seq`, `firing`, `since`, "
                       "`value`, `time`, `owner`, `owned_until`) SELECT `rule`, `seq`, "
                       "`firing`, `since`, `value`, `time`, ?, NOW() + INTERVAL 60 SECOND "
                       "FROM `alert_state` WHERE `rule` = ? ON DUPLICATE KEY UPDATE "
                       "`owned_until` = IF(`owner` = '', VALUES(`owned_until`), "
                       "`owned_until`), `owner` = IF(`owner` = '', VALUES(`owner`), "
                       "`owner`)",
                       eventParams, mysql::Replay::Always);
  if (!recorded)
    return std::unexpected(wrapError(std::move(recorded.error()), "couldn't record alert event"));
  return true;
}

// Finds a state whose current `seq` has no event, as when an instance ends between the two
// statements of changeAlertState. A state row remembers its last change alone, so this has to run
// before the rule changes again; judgeAlertsOnce calls it ahead of judging for that reason.
Status recordMissingAlertEvents(Store& store) {
  // Read first: the insert, run by every instance every round, would take the table's
  // auto-increment lock each time, and two at once can fail with 1467.
  std::int64_t missing = 0;
  Status counted =
      queryRows(store,
                "SELECT COUNT(*) FROM `alert_state` AS `s` WHERE `seq` > 0 AND NOT "
                "EXISTS (SELECT 1 FROM `alert_events` AS `e` WHERE `e`.`rule` = "
                "`s`.`rule` AND `e`.`seq` = `s`.`seq`)",
                {}, [&](const mysql::Rows& rows) { return scanInts(rows, 0, {&missing}); });
  if (!counted)
    return std::unexpected(wrapError(std::move(counted.error()), "couldn't record alert events"));
  if (missing == 0)
    return {};
  // Another instance may insert the same events between the count and this statement; IGNORE lets
  // the later one pass without an error. `owner` and `owned_until` are not named and take their
  // column defaults.
  auto recorded =
      executeStatement(store,
                       "INSERT IGNORE INTO `alert_events` (`rule`, `seq`, `firing`, "
                       "`since`, `value`, `time`) SELECT `rule`, `seq`, `firing`, `since`, "
                       "`value`, `time` FROM `alert_state` AS `s` WHERE `seq` > 0 AND NOT "
                       "EXISTS (SELECT 1 FROM `alert_events` AS `e` WHERE `e`.`rule` = "
                       "`s`.`rule` AND `e`.`seq` = `s`.`seq`)",
                       {}, mysql::Replay::Always);
  if (!recorded)
    return std::unexpected(wrapError(std::move(recorded.error()), "couldn't record alert events"));
  return {};
}

// The inner query sorts downwards so that its LIMIT keeps the newest readings, and the outer one
// turns them round, since judgeMeasureRule and the search in judgeAlertsOnce need ascending times.
// Rows whose time has no count of seconds, such as a zero date, are left out because they could
// not be placed in that order.
Result<std::vector<AlertReading>> readAlertReadings(Store& store, ClockSeconds from,
                                                    ClockSeconds to) {
  const std::string fromText = clockText(from), toText = clockText(to);
  const Param params[] = {std::string_view(fromText), std::string_view(toText)};
  std::vector<AlertReading> readings;
  Status read = queryRows(store,
                          "SELECT * FROM (SELECT TO_SECONDS(`time`) AS `t`, `temp`, `humidity`, "
                          "`co2`, `id` FROM `snapshots` WHERE `time` >= ? AND `time` <= ? AND "
                          "TO_SECONDS(`time`) IS NOT NULL ORDER BY `time` DESC, `id` DESC LIMIT " +
                              number(kMostAlertReadings) + ") AS `newest` ORDER BY `t`, `id`",
                          params, [&](const mysql::Rows& rows) -> Status {
                            AlertReading reading;
                            if (Status s = scanInts(rows, 0, {&reading.Time}); !s)
                              return s;
                            // Column 0 is the time, so value i stands in column i + 1. The `id` in
                            // column 4 serves the sorting and is not read.
                            double* values[] = {&reading.Temp, &reading.Humidity, &reading.Co2};
                            for (std::size_t i = 0; i < 3; ++i) {
                              auto value = mysql::scanFloat32(rows, i + 1);
                              if (!value)
                                return std::unexpected(std::move(value.error()));
                              *values[i] = *value;
                            }
                            readings.push_back(reading);
                            return {};
                          });
  if (!read)
    return std::unexpected(wrapError(std::move(read.error()), "couldn't read the readings"));
  return readings;
}

Result<std::optional<ClockSeconds>> newestReadingTime(Store& store, ClockSeconds until) {
  const std::string untilText = clockText(until);
  const Param params[] = {std::string_view(untilText)};
  // Stays empty when no row matches, as the callback that fills it then has no row to run for.
  std::optional<ClockSeconds> newest;
  Status read = queryRows(store,
                          "SELECT TO_SECONDS(`time`) FROM `snapshots` WHERE `time` <= ? AND "
                          "TO_SECONDS(`time`) IS NOT NULL ORDER BY `time` DESC LIMIT 1",
                          params, [&](const mysql::Rows& rows) -> Status {
                            auto value = mysql::scanInt64(rows, 0);
                            if (!value)
                              return std::unexpected(std::move(value.error()));
                            newest = *value;
                            return {};
                          });
  if (!read)
    return std::unexpected(
        wrapError(std::move(read.error()), "couldn't read the newest reading's time"));
  return newest;
}

Result<std::vector<AlertEvent>> readAlertEvents(Store& store, std::optional<ClockSeconds> since,
                                                std::size_t limit) {
  const std::string sinceText = since ? clockText(*since) : std::string();
  std::vector<Param> params;
  std::string sql = "SELECT " + std::string(kEventColumns) + " FROM `alert_events`";
  // The condition and its parameter are added together, so the number of question marks matches
  // the parameters with and without `since`.
  if (since) {
    sql += " WHERE `time` >= ?";
    params.push_back(std::string_view(sinceText));
  }
  sql += " ORDER BY `id` DESC LIMIT " + number(static_cast<std::int64_t>(limit));
  std::vector<AlertEvent> events;
  Status read = queryRows(store, sql, params, [&](const mysql::Rows& rows) -> Status {
    auto event = scanEvent(rows);
    if (!event)
      return std::unexpected(std::move(event.error()));
    events.push_back(std::move(*event));
    return {};
  });
  if (!read)
    return std::unexpected(wrapError(std::move(read.error()), "couldn't read the alert events"));
  return events;
}

// Works in two steps: read the oldest undelivered event with its holder, then take it with an
// update that checks the holder again. The hold belongs to the event and not to one receiver, so
// an instance that holds it may deliver it to several. Expiry is set and tested with the
// database's NOW(), which keeps differences between the instances' clocks out of it; `now` serves
// the one-day limit alone.
Result<std::optional<AlertEvent>> takeNextAlertEvent(Store& store, const std::string& receiver,
                                                     const std::string& owner, ClockSeconds now,
                                                     std::int64_t holdSeconds) {
  const std::string dayAgo = clockText(now - 86400);
  const Param params[] = {std::string_view(dayAgo), std::string_view(receiver)};
  std::optional<AlertEvent> next;
  std::string holder;
  bool free = false;
  // Events older than a day are past their last try; a receiver added later does not get
  // the whole history.
  Status read = queryRows(
      store,
      "SELECT " + std::string(kEventColumns) +
          ", `owner`, `owned_until` < NOW() FROM `alert_events` AS `e` WHERE `time` >= ? AND NOT "
          "EXISTS (SELECT 1 FROM `alert_deliveries` AS `d` WHERE "
          "`d`.`event` = `e`.`id` AND `d`.`receiver` = ?) ORDER BY `id` LIMIT 1",
      params, [&](const mysql::Rows& rows) -> Status {
        auto event = scanEvent(rows);
        if (!event)
          return std::unexpected(std::move(event.error()));
        auto owned = mysql::scanText(rows, 6);
        if (!owned)
          return std::unexpected(std::move(owned.error()));
        std::int64_t expired = 0;
        if (Status s = scanInts(rows, 7, {&expired}); !s)
          return s;
        // The outer variables are set after the whole row has been scanned, so `next` does not go
        // with the holder of a half-read row.
        next = std::move(*event);
        holder = std::move(*owned);
        free = expired != 0;
        return {};
      });
  if (!read)
    return std::unexpected(wrapError(std::move(read.error()), "couldn't read the next alert"));
  // An event held elsewhere ends the search instead of being skipped, so later events wait and a
  // receiver gets them in the order of their ids. One's own hold counts even after it has run out.
  if (!next || (holder != owner && !free))
    return std::optional<AlertEvent>();
  const std::string id = number(next->Id), hold = number(holdSeconds);
  const Param takeParams[] = {std::string_view(owner), std::string_view(hold), std::string_view(id),
                              std::string_view(owner)};
  // The WHERE clause repeats the test because another instance may have acted since the read. If B
  // and C both saw an expired hold, B's update moves `owned_until` ahead, and C's then matches no
  // row and changes nothing.
  auto taken =
      executeStatement(store,
                       "UPDATE `alert_events` SET `owner` = ?, `owned_until` = NOW() + "
                       "INTERVAL ? SECOND WHERE `id` = ? AND (`owner` = ? OR `owned_until` "
                       "< NOW())",
                       takeParams, mysql::Replay::Always);
  if (!taken)
    return std::unexpected(wrapError(std::move(taken.error()), "couldn't take the next alert"));
  // Renewing one's own hold within the same second changes no row; only a hold taken from
  // another instance must be seen to have taken effect.
  if (taken->AffectedRows == 0 && holder != owner)
    return std::optional<AlertEvent>();
  return next;
}

// This row is what makes takeNextAlertEvent pass on to the receiver's next event; other receivers
// still get this one. That query does not look at `result`, so a delivery given up counts as
// finished just like one sent. The first record of a pair stays, which also makes a repeated run
// harmless.
Status recordAlertDelivery(Store& store, std::int64_t id, const std::string& receiver,
                           std::string_view result) {
  const std::string idText = number(id);
  const Param params[] = {std::string_view(idText), std::string_view(receiver), result};
  auto recorded = executeStatement(store,
                                   "INSERT IGNORE INTO `alert_deliveries` (`event`, `receiver`, "
                                   "`result`, `time`) VALUES (?, ?, ?, NOW())",
                                   params, mysql::Replay::Always);
  if (!recorded)
    return std::unexpected(
        wrapError(std::move(recorded.error()), "couldn't record alert delivery"));
  return {};
}

}  // namespace ambrel
