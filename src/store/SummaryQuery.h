#pragma once

#include <functional>

#include "base/Error.h"
#include "model/Summary.h"
#include "store/Store.h"

namespace ambrel {

// The summary of `window` from the database, bucket by bucket as the rows arrive, oldest
// first; buckets without readings are left out. Whole 5-minute or hourly stretches come from
// the rollup table `snapshot_rollup`, everything else (the window's ends, rows above the
// rollup's watermark) from `snapshots`; without a readable rollup table the whole window
// comes from `snapshots`. Fails with "couldn't execute summary query: ..." or "couldn't read
// summary rows from the database: ...", after `visit` has had the buckets read until then.
[[nodiscard]] Status visitSummaryBucketsFromDb(Store& store, const SummaryWindow& window,
                                               const std::function<void(SummaryBucket&&)>& visit);

}  // namespace ambrel
