#include "service/ReadingRuns.h"

#include <exception>
#include <string>

namespace ambrel {

// Whoever finds no run in flight leads one: it publishes the record before running, so that
// everyone arriving meanwhile waits on it, and sets Done and clears Current in one step under
// the lock. A waiter holds its own reference, so the record outlives the clearing.
ReadingRun shareReadingRun(ReadingRuns& runs, const std::function<ReadingRun()>& run) {
  std::unique_lock lock(runs.Mutex);
  if (std::shared_ptr<RunInFlight> current = runs.Current) {
    runs.Finished.wait(lock, [&current] { return current->Done; });
    return current->Outcome;
  }
  auto mine = std::make_shared<RunInFlight>();
  runs.Current = mine;
  lock.unlock();
  ReadingRun outcome;
  try {
    outcome = run();
  } catch (const std::exception& e) {
    outcome.Reading = std::unexpected(makeError(std::string("the reading failed: ") + e.what()));
  } catch (...) {
    outcome.Reading = std::unexpected(makeError("the reading failed: unknown exception"));
  }
  lock.lock();
  mine->Outcome = std::move(outcome);
  mine->Done = true;
  runs.Current.reset();
  runs.Finished.notify_all();
  return mine->Outcome;
}

}  // namespace ambrel
