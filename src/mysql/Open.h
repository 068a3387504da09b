#pragma once

#include <string>

#include "base/Error.h"
#include "mysql/Pool.h"

// Opening connections: the one place that dials the server and logs in. Internal to src/mysql/.
namespace ambrel::mysql {

// Sets up the client library once per process; fails only when it cannot be set up.
[[nodiscard]] Status setUpClientLibrary();

// Logs in to the server of `settings` over TCP within settings.OpenTimeout, in the server's
// default character set: `charset` is what an earlier greeting announced (empty: not known
// yet) and is updated when this server announces another one. The socket is close-on-exec and
// has TCP keep-alive. Failures: "dial tcp ADDRESS: connect: REASON", "dial tcp: lookup HOST:
// REASON", "dial tcp ADDRESS: i/o timeout", or the server's "Error %d: %s" for a refused login.
[[nodiscard]] Result<MYSQL*> openConnection(const Settings& settings, std::string& charset);

}  // namespace ambrel::mysql
