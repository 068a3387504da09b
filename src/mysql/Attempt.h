#pragma once

#include <functional>
#include <string_view>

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
  // Refused: the server answered with an error after which nothing it did remains.
  enum class Kind { Done, Failed, Broken, Refused };
  Kind Outcome = Kind::Done;
  Error Failure;           // Failed, Refused: the error, returned as it is when no try follows
  bool Sent = false;       // Broken: the request may have reached the server and run there
  bool Unready = false;    // Refused: by a server not ready for use, not by a conflict
  std::string_view Place;  // Refused: the client's call that saw it, for the log line
};

[[nodiscard]] Try failedTry(Error failure);
// A try whose connection broke, already logged by the try; `sent` as in Try::Sent.
[[nodiscard]] Try brokenTry(bool sent);
// The try that the server's error `code` with `message` makes, seen in the client's call
// `place`: Refused for 1047 and 1213, Failed with "Error %d: %s" for any other.
[[nodiscard]] Try serverErrorTry(std::string_view place, unsigned code, std::string_view message);

// Runs `once` on the connection that `lease` holds, or on one lent from `pool` (for the share
// that the empty lease names) when it holds none, up to three tries in all. After a try whose
// connection broke, the connection is closed and the next try runs on another one (the third on
// a new one), unless the request may have reached the server and `replay` does not allow running
// it twice. After a refused try, the connection is closed and the next try runs on a new one,
// whatever `replay` says; when the server was not ready for use, on another host, and with a
// single host not at all. Fails with the try's own error (that of the last refusal when the tries
// are used up), with the error of a connection that could not be lent or opened (never retried),
// or with "driver: bad connection" when the tries are used up or the request may have run
// (mayHaveRun tells which).
[[nodiscard]] Status withRetries(Pool& pool, Lease& lease, Replay replay,
                                 const std::function<Try(Lease&)>& once);

// Whether `failure`, from withRetries or an operation built on it, leaves open that the
// request ran on the server: its connection broke after the request was sent. Every other
// failure proves that the request had no effect.
[[nodiscard]] bool mayHaveRun(const Error& failure);

}  // namespace ambrel::mysql
