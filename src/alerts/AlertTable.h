#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "alerts/Judge.h"
#include "alerts/Rule.h"
#include "base/Error.h"
#include "store/Store.h"

// The tables `alert_state`, `alert_events` and `alert_deliveries`. Times are the stored
// clock's seconds (TO_SECONDS), as the readings' are.
namespace ambrel {

// A rule's state as stored, with the `seq` it was read at.
struct StoredAlertState {
  std::int64_t Seq = 0;
  AlertState State;
  double Value = 0;
  ClockSeconds Time = 0;  // when the last change was recorded
};

// Adds a quiet state (seq 0) for each rule that has none; keeps those there.
[[nodiscard]] Status addMissingAlertStates(Store& store, const std::vector<AlertRule>& rules);

// The stored states by rule name, of every rule the table holds.
[[nodiscard]] Result<std::map<std::string, StoredAlertState>> readAlertStates(Store& store);

// Records `change` of the rule `name` at `now` if its state is still at `seq`, and then its
// event, owned by `owner` for a minute. Returns whether this call made the change (false:
// another instance was first, nothing changed). A connection that breaks after sending is not
// retried; the event of a change made so is recorded by recordMissingAlertEvents.
[[nodiscard]] Result<bool> changeAlertState(Store& store, const std::string& name, std::int64_t seq,
                                            const AlertChange& change, ClockSeconds now,
                                            const std::string& owner);

// Records the event of every state whose last change has none yet (a change whose instance
// ended before recording it), owned by nobody.
[[nodiscard]] Status recordMissingAlertEvents(Store& store);

// The readings with times in [from, to], oldest first (of equal times, lowest id first); of
// more than 10,000 the newest 10,000.
[[nodiscard]] Result<std::vector<AlertReading>> readAlertReadings(Store& store, ClockSeconds from,
                                                                  ClockSeconds to);

// The time of the newest reading not later than `until`; none on a table without one.
[[nodiscard]] Result<std::optional<ClockSeconds>> newestReadingTime(Store& store,
                                                                    ClockSeconds until);

// One recorded change.
struct AlertEvent {
  std::int64_t Id = 0;
  std::string Rule;
  bool Firing = false;
  ClockSeconds Since = 0;
  double Value = 0;
  ClockSeconds Time = 0;
};

// The events with ids above `afterId` (at most `limit`, newest first), or with times from
// `since` on when it is given.
[[nodiscard]] Result<std::vector<AlertEvent>> readAlertEvents(Store& store,
                                                              std::optional<ClockSeconds> since,
                                                              std::size_t limit);

// The oldest event of the last day (from `now`) without a delivery row for `receiver` that
// `owner` holds or may take over (its owner's hold is over), held for `owner` for another
// `holdSeconds`; none when there is none or another instance holds it.
[[nodiscard]] Result<std::optional<AlertEvent>> takeNextAlertEvent(Store& store,
                                                                   const std::string& receiver,
                                                                   const std::string& owner,
                                                                   ClockSeconds now,
                                                                   std::int64_t holdSeconds);

// Records how the delivery of event `id` to `receiver` ended ("sent" or "given_up"); a second
// record for the same pair is dropped.
[[nodiscard]] Status recordAlertDelivery(Store& store, std::int64_t id, const std::string& receiver,
                                         std::string_view result);

}  // namespace ambrel
