#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "alerts/AlertTable.h"
#include "alerts/Rule.h"
#include "base/Error.h"
#include "store/Store.h"

namespace ambrel {

// The rules that an instance judges, and its name in the events it holds for delivery.
struct AlertKeeper {
  std::vector<AlertRule> Rules;
  std::string Owner;         // unique to this process
  bool StatesAdded = false;  // every rule has its row in `alert_state`
  std::string Reported;      // the failure last logged, until a round succeeds
};

// One round at `now` (the stored clock's seconds of the service's clock): records the events
// of changes whose instance ended before recording them, then judges each rule against the
// stored readings and its stored state and records the changes that this instance is first
// to make. Returns how many it made. Fails with the first failing statement's error; the
// changes made before it stay.
[[nodiscard]] Result<int> judgeAlertsOnce(Store& store, AlertKeeper& keeper, ClockSeconds now);

// The keeper of the service: a round every `pause` for ever, the first at once. A failure is
// logged once, until a round succeeds; each change made is logged.
[[noreturn]] void keepAlertsOnInterval(Store& store, AlertKeeper keeper,
                                       std::chrono::seconds pause);

// A rule and its stored state, for the page, /metrics and other publishers.
struct AlertRuleStatus {
  const AlertRule* Rule = nullptr;
  bool Firing = false;
  ClockSeconds Since = 0;  // while firing
  double Value = 0;        // the value of its last change
};

// Every rule of `rules` in their order, each with whether it fires now (a rule without a
// stored state does not). Fails as readAlertStates does.
[[nodiscard]] Result<std::vector<AlertRuleStatus>> listAlertRules(
    Store& store, const std::vector<AlertRule>& rules);

// Appends a reading's value (or a silent rule's age) as the listings write numbers; null for
// one that is not finite.
void appendAlertValue(std::string& out, double value);

// The stored clock's seconds of the service's clock now.
[[nodiscard]] ClockSeconds alertClockNow();

}  // namespace ambrel
