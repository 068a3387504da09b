#pragma once

#include <cstdint>
#include <functional>

#include "base/Error.h"
#include "model/Snapshot.h"
#include "service/Backlog.h"
#include "service/ReadingRuns.h"
#include "store/Store.h"

namespace ambrel {

// The pause between two readings of the sampler unless AMBREL_SAMPLE_SECONDS says otherwise.
inline constexpr std::int64_t kDefaultSampleSeconds = 30;

// What the sampler and GET /data/now share: one run of the sensor script at a time, and the
// readings kept while the database is away.
struct Sampling {
  ReadingRuns Runs;
  Backlog Kept;
};

// The interval sampler: takes a reading, stores it in `store`, pauses `seconds` on a monotonic
// clock and starts over, for ever. The first reading starts at once; `seconds` must be
// positive. Readings that fail to be stored are kept in `sampling.Kept` as runSamplerCycle says.
[[noreturn]] void saveSnapshotOnInterval(Store& store, Sampling& sampling, std::int64_t seconds);

// What a sampler cycle calls: the service's are the reader, the store's insert and a sleep,
// and the rest below.
struct SamplerParts {
  std::function<Result<SnapshotSubmission>()> Read;
  std::function<Result<std::int64_t>(const SnapshotSubmission&)> Write;
  std::function<void(std::int64_t seconds)> Pause;
  // Runs shared with GET /data/now; none: the cycle runs the script by itself.
  ReadingRuns* Runs = nullptr;
  // Where failed readings are kept; none: they are dropped.
  Backlog* Kept = nullptr;
  // What a failed Write left behind; none: every failure is taken for a refused reading.
  std::function<InsertFailure(const Error&)> FailureOf;
  // Whether the row of a reading is stored already; needed with Kept.
  std::function<Result<bool>(const SnapshotSubmission&)> IsStored;
};

// One cycle: read, store what was read, pause `seconds`. Before the reading, the kept ones are
// stored, oldest first, as long as inserts succeed. A reading whose insert certainly stored
// nothing (InsertFailure::NotStored) is kept; one that the server refused, or whose insert may
// have stored it, is dropped. A kept reading whose insert may have stored it is looked for
// (IsStored) before it is sent again. The first failure to keep a reading writes one line,
// "sampler: couldn't store a reading: ERROR; keeping readings until the database answers",
// and the insert that succeeds after it another, "sampler: stored N kept readings"; a full
// backlog drops its oldest with one line. Exceptions of the parts end the cycle; the pause
// follows every cycle.
void runSamplerCycle(const SamplerParts& parts, std::int64_t seconds);

// GET /data/now's reading: the run in flight when there is one (the sampler's or another
// request's), otherwise a run of its own, which stores the kept readings first as the cycle
// does but keeps nothing itself.
[[nodiscard]] ReadingRun takeStoredReading(const SamplerParts& parts);

// The service's parts for `store` and `sampling`.
[[nodiscard]] SamplerParts samplerParts(Store& store, Sampling& sampling);

}  // namespace ambrel
