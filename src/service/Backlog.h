#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "base/Error.h"
#include "base/UniqueFd.h"
#include "metrics/Counter.h"
#include "model/Snapshot.h"

namespace ambrel {

// Readings kept unless AMBREL_BACKLOG says otherwise: a day at one reading per 30 s.
inline constexpr std::size_t kDefaultBacklog = 2880;

// One reading kept, and whether its row may be stored already (an insert of it broke after it
// was sent, or it was read back from the file at start): then it is looked for first.
struct KeptReading {
  SnapshotSubmission Reading;
  bool MayBeStored = false;
};

// The sampler's readings that could not be stored while the database was away, oldest first,
// at most Limit of them. With a file, each change is appended to it, so that a restart finds
// them again. Used by one run of the sensor script at a time; only Size and Dropped are read
// from other threads.
struct Backlog {
  std::size_t Limit = kDefaultBacklog;
  std::deque<KeptReading> Readings;
  std::string Path;  // empty: kept in memory only
  UniqueFd File;
  std::size_t FileLines = 0;       // lines in the file, of added and of removed readings
  bool FileFailureLogged = false;  // a failed write has been reported since the last success
  // The sampler's lines: the failure is reported, the oldest are being dropped, and how many
  // kept readings have been stored since the failure.
  bool Failing = false;
  bool Dropping = false;
  std::uint64_t StoredKept = 0;
  std::atomic<std::uint64_t> Size{0};  // Readings.size(), for GET /metrics
  metrics::Counter Dropped;            // the oldest dropped to make room
};

// Opens `path` (created when missing) and keeps the readings it holds, up to `limit`, the
// oldest dropped beyond it; each of them may be stored already. The file is written anew
// with them alone. Fails with "AMBREL_BACKLOG_FILE: PATH: reason" when it cannot be read or
// written. An empty `path` keeps readings in memory only.
[[nodiscard]] Status openBacklog(Backlog& backlog, const std::string& path, std::size_t limit);

// Keeps `reading` as the newest; when that makes more than Limit, drops the oldest and returns
// true. With a file, the reading is on disk (synced) before this returns. A failure to write
// the file is logged once until a write succeeds again; the reading is kept in memory anyway.
bool keepReading(Backlog& backlog, const SnapshotSubmission& reading);

// Forgets the oldest reading, once it is stored.
void forgetOldestReading(Backlog& backlog);

// One line of the file for `reading`, and the reading that a line gives back; exposed for
// tests. Texts are written with "\\", "\t" and "\n" escaped; a field that is no text is kept as
// absent.
[[nodiscard]] std::string backlogLine(const SnapshotSubmission& reading);
[[nodiscard]] Result<SnapshotSubmission> readBacklogLine(std::string_view line);

}  // namespace ambrel
