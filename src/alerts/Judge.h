#pragma once

#include <optional>
#include <span>

#include "alerts/Rule.h"
#include "model/Summary.h"

namespace ambrel {

// A reading whose own time is further than this from the service's clock (a back-filled or
// imported history, a clock gone wrong) changes no rule.
inline constexpr ClockSeconds kAlertPresentSeconds = 300;

// One stored reading as the rules see it, in the stored clock's seconds.
struct AlertReading {
  ClockSeconds Time = 0;
  double Temp = 0;
  double Humidity = 0;
  double Co2 = 0;
};

// What the store keeps of a rule from one judgement to the next.
struct AlertState {
  bool Firing = false;
  ClockSeconds Since = 0;   // while firing: when the condition began
  ClockSeconds Judged = 0;  // the time of the reading that made the last change
};

// A change of a rule's state.
struct AlertChange {
  bool Firing = false;
  ClockSeconds Since = 0;    // when the condition began (for a resolved rule: of the firing)
  double Value = 0;          // the reading's value; for silent, the newest reading's age
  ClockSeconds Reading = 0;  // the time of the reading that made the change: the next Judged
};

// The value of `rule`'s measure in `reading` (not for silent).
[[nodiscard]] double alertValue(const AlertRule& rule, const AlertReading& reading);

// The earliest reading time that judging `rule` at `now` looks at: its duration and ten
// minutes more. A longer gap before the condition's start counts as a break.
[[nodiscard]] ClockSeconds alertWindowStart(const AlertRule& rule, ClockSeconds now);

// Judges a measure rule at `now` over `readings`, oldest first, those from alertWindowStart
// on, and returns the first change they make. Readings ahead of the clock by more than
// kAlertPresentSeconds are left out; only a reading after Judged and within that of the clock
// makes a change. A quiet rule fires at a reading that ends a run of readings beyond the
// threshold, without a break, whose first is at least the rule's duration older; a firing rule
// resolves at a reading at or past the clear value. None: no change. Call again with the
// changed state for the next one.
[[nodiscard]] std::optional<AlertChange> judgeMeasureRule(const AlertRule& rule,
                                                          const AlertState& state,
                                                          std::span<const AlertReading> readings,
                                                          ClockSeconds now);

// Judges a silent rule at `now` from the time of the newest stored reading not ahead of the
// clock by more than kAlertPresentSeconds (none: nothing stored, no change). It fires when
// that reading is older than the rule's duration and resolves at a newer reading that is
// present.
[[nodiscard]] std::optional<AlertChange> judgeSilentRule(const AlertRule& rule,
                                                         const AlertState& state,
                                                         std::optional<ClockSeconds> newest,
                                                         ClockSeconds now);

}  // namespace ambrel
