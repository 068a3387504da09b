#pragma once

#include <chrono>

#include "base/Error.h"
#include "mysql/Pool.h"

namespace ambrel::mysql {

// Runs "SELECT 1" on a connection of `pool` and waits at most `limit` for the answer. Fails
// with the client's error as the other statements report it or, when the limit passes first,
// with "no answer within 2s" (the limit). At most one check runs per pool: a call while one
// runs waits for that one. When every caller has given up on a check, its connection is shut
// down so that the statement ends, and its thread with it; a check still waiting for a
// connection ends when the pool hands one out. `pool` must outlive the checks.
[[nodiscard]] Status checkAlive(Pool& pool, std::chrono::milliseconds limit);

}  // namespace ambrel::mysql
