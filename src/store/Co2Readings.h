#pragma once

#include <functional>

#include "base/Error.h"
#include "model/Summary.h"
#include "store/Store.h"

namespace ambrel {

// Hands `visit` the clock time and CO2 of the readings from `since` up to but not including
// `until`, in order of time (and id), preceded by the newest reading before `since` and
// followed by the oldest at or after `until`, where there are such; readings whose time is no
// date (zero dates) are left out. Fails with "couldn't execute co2 query: ..." or "couldn't
// read co2 rows from the database: ...", after `visit` has had the readings read until then;
// failures count as the summary's. The rows are read as they arrive on one of the pool's
// connections, so `visit` must not use the store.
[[nodiscard]] Status visitCo2ReadingsFromDb(Store& store, ClockSeconds since, ClockSeconds until,
                                            const std::function<void(ClockSeconds, float)>& visit);

}  // namespace ambrel
