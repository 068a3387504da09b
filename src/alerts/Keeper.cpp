/*
 * Runs the judging rounds and lists the rules with their states. A round loads the states and one
 * shared set of readings, lets the judges work on them in memory, and writes each change through
 * changeAlertState, which can refuse it if another instance was faster. Between rounds the rules'
 * progress lives in the store; the keeper itself remembers just whether the state rows were added
 * and which failure was logged last.
 */
#include "alerts/Keeper.h"

#include <algorithm>
#include <thread>

#include "base/Instant.h"
#include "base/Log.h"
#include "json/Writer.h"

namespace ambrel {
namespace {

// Bounds the steps for one rule in a round. Changes beyond that are not lost: the state is stored
// after each step, and the next round goes on from there.
constexpr int kMostChangesPerRound = 16;

std::string changeLine(const AlertRule& rule, const AlertChange& change) {
  std::string line = "alert \"";
  line.append(rule.Name).append(change.Firing ? "\" firing: " : "\" resolved: ");
  appendAlertValue(line, change.Value);
  return line;
}

}  // namespace

// A stored 21.3 comes back as the double 21.299999237060547; cast to float again, its shortest
// form is 21.3.
void appendAlertValue(std::string& out, double value) {
  // Readings are stored as floats; their shortest form is the one the listings show.
  if (!json::appendJsonFloat32(out, static_cast<float>(value)))
    out.append("null");
}

ClockSeconds alertClockNow() {
  return clockSecondsOf(nowInLocalZone());
}

Result<int> judgeAlertsOnce(Store& store, AlertKeeper& keeper, ClockSeconds now) {
  if (keeper.Rules.empty())
    return 0;
  // The flag is set after success alone, so a failed attempt is repeated in the next round.
  if (!keeper.StatesAdded) {
    if (Status added = addMissingAlertStates(store, keeper.Rules); !added)
      return std::unexpected(std::move(added.error()));
    keeper.StatesAdded = true;
  }
  if (Status recorded = recordMissingAlertEvents(store); !recorded)
    return std::unexpected(std::move(recorded.error()));
  auto states = readAlertStates(store);
  if (!states)
    return std::unexpected(std::move(states.error()));

  // One query serves the measure rules, so it starts at their earliest window. At 10000, durations
  // of 300 and 1800 give 9100 and 7600, and `from` becomes 7600. It stays empty when there are
  // only silent rules, and no readings are loaded.
  std::optional<ClockSeconds> from;
  bool silent = false;
  for (const AlertRule& rule : keeper.Rules) {
    if (rule.Measure == AlertMeasure::Silent)
      silent = true;
    else
      from = std::min(from.value_or(now), alertWindowStart(rule, now));
  }
  std::vector<AlertReading> readings;
  if (from) {
    auto read = readAlertReadings(store, *from, now + kAlertPresentSeconds);
    if (!read)
      return std::unexpected(std::move(read.error()));
    readings = std::move(*read);
  }
  std::optional<ClockSeconds> newest;
  if (silent) {
    auto read = newestReadingTime(store, now + kAlertPresentSeconds);
    if (!read)
      return std::unexpected(std::move(read.error()));
    newest = *read;
  }

  int made = 0;
  for (const AlertRule& rule : keeper.Rules) {
    auto stored = states->find(rule.Name);
    // A rule without a row has no `seq` to change from, so it is passed over.
    if (stored == states->end())
      continue;
    std::span<const AlertReading> window;
    if (rule.Measure != AlertMeasure::Silent) {
      // Cuts the shared readings back to this rule's own window; otherwise the duration of another
      // rule would decide how far back a run may begin. The binary search relies on the readings
      // being sorted by time.
      const ClockSeconds start = alertWindowStart(rule, now);
      auto first =
          std::lower_bound(readings.begin(), readings.end(), start,
                           [](const AlertReading& r, ClockSeconds t) { return r.Time < t; });
      window = std::span<const AlertReading>(first, readings.end());
    }
    // Readings that arrived together may hold several changes (a short rise and its fall):
    // each is made in turn from the state the last one left.
    AlertState state = stored->second.State;
    std::int64_t seq = stored->second.Seq;
    for (int step = 0; step < kMostChangesPerRound; ++step) {
      std::optional<AlertChange> change = rule.Measure == AlertMeasure::Silent
                                              ? judgeSilentRule(rule, state, newest, now)
                                              : judgeMeasureRule(rule, state, window, now);
      if (!change)
        break;
      auto won = changeAlertState(store, rule.Name, seq, *change, now, keeper.Owner);
      if (!won)
        return std::unexpected(std::move(won.error()));
      if (!*won)
        break;  // another instance was first; the next round reads what it made
      ++made;
      // Follows the `seq` + 1 of the update just made, so the next step expects the number now in
      // the table.
      ++seq;
      state = {.Firing = change->Firing, .Since = change->Since, .Judged = change->Reading};
      logLine(changeLine(rule, *change));
    }
  }
  return made;
}

void keepAlertsOnInterval(Store& store, AlertKeeper keeper, std::chrono::seconds pause) {
  for (;;) {
    try {
      // Failures A, A, B are logged as A and B; after a good round, A would be logged anew.
      auto round = judgeAlertsOnce(store, keeper, alertClockNow());
      if (round) {
        keeper.Reported.clear();
      } else if (round.error().Message != keeper.Reported) {
        keeper.Reported = round.error().Message;
        logLine("alerts are not judged: " + keeper.Reported);
      }
    } catch (...) {
      // Nothing may end the keeper's thread; the round is lost like any failed one.
    }
    // The pause follows the round, so rounds start further apart than `pause` by the time a round
    // takes.
    std::this_thread::sleep_for(pause);
  }
}

Result<std::vector<AlertRuleStatus>> listAlertRules(Store& store,
                                                    const std::vector<AlertRule>& rules) {
  std::vector<AlertRuleStatus> list;
  if (rules.empty())
    return list;
  auto states = readAlertStates(store);
  if (!states)
    return std::unexpected(std::move(states.error()));
  for (const AlertRule& rule : rules) {
    // Points into the caller's vector, which must outlive the list and not be changed meanwhile.
    AlertRuleStatus status{.Rule = &rule};
    if (auto stored = states->find(rule.Name); stored != states->end()) {
      status.Firing = stored->second.State.Firing;
      status.Since = stored->second.State.Since;
      status.Value = stored->second.Value;
    }
    list.push_back(status);
  }
  return list;
}

}  // namespace ambrel
