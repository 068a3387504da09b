#include "service/Sampler.h"

#include <time.h>

#include <cerrno>
#include <string>

#include "base/Log.h"
#include "sensor/ScriptReader.h"

namespace ambrel {
namespace {

// Sleeps to an absolute point on the monotonic clock, so that signals do not lengthen it.
void pauseSeconds(std::int64_t seconds) {
  timespec until{};
  ::clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += static_cast<time_t>(seconds);
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

InsertFailure failureOf(const SamplerParts& parts, const Error& failure) {
  return parts.FailureOf ? parts.FailureOf(failure) : InsertFailure::Refused;
}

void reportFailing(Backlog& kept, const Error& failure) {
  if (kept.Failing)
    return;
  logLine("sampler: couldn't store a reading: " + failure.Message +
          "; keeping readings until the database answers");
  kept.Failing = true;
}

void keep(Backlog& kept, const SnapshotSubmission& reading, const Error& failure) {
  reportFailing(kept, failure);
  if (keepReading(kept, reading) && !kept.Dropping) {
    logLine("sampler: " + std::to_string(kept.Limit) +
            " readings kept, as many as AMBREL_BACKLOG allows; dropping the oldest from now on");
    kept.Dropping = true;
  }
}

// Called after an insert succeeded with nothing kept any more.
void reportStored(Backlog& kept) {
  if (!kept.Failing && kept.StoredKept == 0)
    return;
  logLine("sampler: stored " + std::to_string(kept.StoredKept) + " kept readings");
  kept.Failing = false;
  kept.Dropping = false;
  kept.StoredKept = 0;
}

// Stores the kept readings, oldest first, until one fails; returns that failure. A reading
// that the server refuses is dropped: kept, it would stand before the others for ever.
Status storeKept(const SamplerParts& parts, Backlog& kept) {
  while (!kept.Readings.empty()) {
    KeptReading& oldest = kept.Readings.front();
    if (oldest.MayBeStored) {
      if (!parts.IsStored)
        return std::unexpected(makeError("no way to look for a kept reading"));
      auto stored = parts.IsStored(oldest.Reading);
      if (!stored)
        return std::unexpected(std::move(stored.error()));
      if (*stored) {
        ++kept.StoredKept;
        forgetOldestReading(kept);
        continue;
      }
      oldest.MayBeStored = false;
    }
    auto id = parts.Write(oldest.Reading);
    if (!id) {
      const InsertFailure failure = failureOf(parts, id.error());
      if (failure == InsertFailure::Refused) {
        forgetOldestReading(kept);
        continue;
      }
      if (failure == InsertFailure::MayHaveStored)
        oldest.MayBeStored = true;
      return std::unexpected(std::move(id.error()));
    }
    ++kept.StoredKept;
    forgetOldestReading(kept);
  }
  return {};
}

// One run: the reading, the kept ones stored before it, then the reading itself; with
// `keepFailed`, a reading that certainly was not stored is kept.
ReadingRun readAndStore(const SamplerParts& parts, bool keepFailed) {
  ReadingRun run;
  run.Reading = parts.Read();
  if (!run.Reading)
    return run;
  Backlog* kept = parts.Kept;
  if (kept != nullptr) {
    if (Status flushed = storeKept(parts, *kept); !flushed) {
      // The new reading was not sent at all.
      if (keepFailed)
        keep(*kept, *run.Reading, flushed.error());
      run.Id = std::unexpected(std::move(flushed.error()));
      return run;
    }
  }
  run.Id = parts.Write(*run.Reading);
  if (kept == nullptr)
    return run;
  if (run.Id) {
    reportStored(*kept);
    return run;
  }
  switch (failureOf(parts, run.Id.error())) {
    case InsertFailure::NotStored:
      if (keepFailed)
        keep(*kept, *run.Reading, run.Id.error());
      break;
    case InsertFailure::MayHaveStored:
      // Never kept: it may be stored, and a second row of it would be a false reading.
      if (keepFailed)
        reportFailing(*kept, run.Id.error());
      break;
    case InsertFailure::Refused:
      break;
  }
  return run;
}

ReadingRun sharedRun(const SamplerParts& parts, bool keepFailed) {
  auto run = [&parts, keepFailed] { return readAndStore(parts, keepFailed); };
  if (parts.Runs == nullptr)
    return run();
  return shareReadingRun(*parts.Runs, run);
}

}  // namespace

void runSamplerCycle(const SamplerParts& parts, std::int64_t seconds) {
  try {
    // The sampler reports only the failures to store its readings; a failed reading leaves
    // only the missing row.
    (void)sharedRun(parts, true);
  } catch (...) {
    // Nothing may end the sampler's thread; the cycle is lost like any failed one.
  }
  parts.Pause(seconds);
}

ReadingRun takeStoredReading(const SamplerParts& parts) {
  return sharedRun(parts, false);
}

SamplerParts samplerParts(Store& store, Sampling& sampling) {
  return SamplerParts{
      .Read = getSnapshotFromPythonScript,
      .Write =
          [&store](const SnapshotSubmission& reading) { return writeSnapshotToDb(store, reading); },
      .Pause = pauseSeconds,
      .Runs = &sampling.Runs,
      .Kept = &sampling.Kept,
      .FailureOf = insertFailureOf,
      .IsStored =
          [&store](const SnapshotSubmission& reading) {
            return isSnapshotStoredInDb(store, reading);
          },
  };
}

void saveSnapshotOnInterval(Store& store, Sampling& sampling, std::int64_t seconds) {
  const SamplerParts parts = samplerParts(store, sampling);
  for (;;)
    runSamplerCycle(parts, seconds);
}

}  // namespace ambrel
