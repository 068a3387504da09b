#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/Error.h"
#include "model/Summary.h"
#include "store/Store.h"

namespace ambrel {

// How the rollup keeper paces itself.
struct RollupTiming {
  std::chrono::seconds Pause{15};  // between rounds
  // Rows are added to the rollup once a higher id has been seen this long: an id below it
  // that is still missing then (a rolled back insert, a gap between a cluster's nodes) is
  // taken to be gone for good. The rare row that comes later is found by the check.
  std::chrono::seconds Settle{60};
  // The whole history is counted again against the rollup at most this often.
  std::chrono::seconds CheckEvery{600};
};

// What the keeper remembers from round to round.
struct RollupKeeper {
  RollupTiming Timing;
  // The highest id seen at each round, oldest first; the oldest entry is at least Settle old.
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::int64_t>> Seen;
  ClockSeconds CheckEnd = 0;  // end of the next stretch to check; 0: no check under way
  std::optional<std::chrono::steady_clock::time_point> CheckStarted;
};

// One round at `now`: notes the highest id, adds the rows that have settled to the rollup
// (in steps of at most 100,000 rows), and checks one week of the history, rebuilding that
// week from `snapshots` when its counts differ. A highest id below the watermark (rows taken
// away at the top, the table emptied) empties the rollup, which then fills again. Fails with
// the first failing statement's
// error; nothing is left half done (each change is one statement, and refused when another
// keeper moved the watermark first).
[[nodiscard]] Status keepRollupOnce(Store& store, RollupKeeper& keeper,
                                    std::chrono::steady_clock::time_point now);

// The keeper of the service: a round every Pause for ever, the first at once. Failures are
// dropped, except that a missing table or right is logged once (until a round succeeds).
[[noreturn]] void keepRollupOnInterval(Store& store, RollupTiming timing);

// The rollup's watermark: rows up to this id are in the rollup (0 without a watermark row).
[[nodiscard]] Result<std::int64_t> getRollupWatermarkFromDb(Store& store);

// Adds the rows with ids in (low, high] to the rollup and moves the watermark from `low` to
// `high`, in one statement. Fails, changing nothing, when the watermark is not `low` (another
// keeper was first): "couldn't fold snapshots into the rollup: Error 1048: ...".
[[nodiscard]] Status foldSnapshotsIntoRollup(Store& store, std::int64_t low, std::int64_t high);

// Empties every bucket and sets the watermark to 0, in one statement; refused, changing
// nothing, when the watermark is not `watermark`.
[[nodiscard]] Status resetRollup(Store& store, std::int64_t watermark);

struct RollupCheck {
  std::int64_t Watermark = 0;   // the watermark the counts were taken at
  std::int64_t Mismatches = 0;  // 5-minute buckets whose count differs from `snapshots`
};

// Counts the rows up to the watermark per 5-minute bucket of [from, to) and compares them
// with the rollup's counts.
[[nodiscard]] Result<RollupCheck> checkRollupChunk(Store& store, ClockSeconds from,
                                                   ClockSeconds to);

// Rebuilds every bucket of [from, to) (whole hours) from the rows up to `watermark`, buckets
// without rows becoming empty; refused, changing nothing, when the watermark has moved.
[[nodiscard]] Status rebuildRollupChunk(Store& store, ClockSeconds from, ClockSeconds to,
                                        std::int64_t watermark);

}  // namespace ambrel
