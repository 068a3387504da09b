#pragma once

#include <functional>

#include "base/Error.h"
#include "mysql/Pool.h"

namespace ambrel::mysql {

// Whether an execution may be sent again after its connection broke.
enum class Replay {
  BeforeSendOnly,  // only when the request provably did not reach the server
  Always,          // the statement has no effect that a second run could double
};

// What one try of an operation on a lent connection came to.
struct Try {
  enum class Kind { Done, Failed, Broken };
  Kind Outcome = Kind::Done;
  Error Failure;      // Failed: the operation's own error, returned as it is
  bool Sent = false;  // Broken: the request may have reached the server and run there
};

[[nodiscard]] Try failedTry(Error failure);
// A try whose connection broke, already logged by the try; `sent` as in Try::Sent.
[[nodiscard]] Try brokenTry(bool sent);

// Runs `once` on the connection that `lease` holds, or on one lent from `pool` when it holds
// none, up to three tries in all. After a try whose connection broke, the connection is closed
// and the next try runs on another one (the third on a new one), unless the request may have
// reached the server and `replay` does not allow running it twice. Fails with the try's own
// error, with the error of a connection that could not be lent or opened (never retried), or
// with "driver: bad connection" when the tries are used up or the request may have run.
[[nodiscard]] Status withRetries(Pool& pool, Lease& lease, Replay replay,
                                 const std::function<Try(Lease&)>& once);

}  // namespace ambrel::mysql
