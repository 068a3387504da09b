#pragma once

#include <string>
#include <string_view>

#include "base/Error.h"

typedef struct st_mysql MYSQL;

// How the client reports what went wrong on a connection. Internal to src/mysql/.
namespace ambrel::mysql {

inline constexpr std::string_view kBadConnection = "driver: bad connection";

// Client error numbers that mean the connection itself is gone: 2006 (nothing more can be
// written), 2013 and 2055 (lost while reading, so a request may have reached the server).
inline constexpr unsigned kServerGone = 2006;
inline constexpr unsigned kServerLost = 2013;
inline constexpr unsigned kServerLostExtended = 2055;

// The server's 1243: it does not know the statement (it was closed there); nothing ran.
inline constexpr unsigned kUnknownStatement = 1243;

// Server errors after which the request has had no effect, so that it may be sent again: 1047,
// a cluster node that is not ready for use (it lost its quorum, or is still joining) refuses
// every statement; 1213, a deadlock or a cluster's certification conflict at commit, rolled
// the transaction back.
inline constexpr unsigned kNodeNotReady = 1047;
inline constexpr unsigned kDeadlock = 1213;

[[nodiscard]] bool isBrokenConnection(unsigned code);

// "Error %d: %s" with the number and text of the server's (or the client's) error.
[[nodiscard]] Error errorFromCode(unsigned code, std::string_view message);

// The last error of `handle` as above.
[[nodiscard]] Error lastError(MYSQL* handle);

// Writes "[MySQL] YYYY/MM/DD HH:MM:SS place: message" to standard error in one write.
void logFailure(std::string_view place, std::string_view message);

// "text (number)": how a client-side failure is shown in the "[MySQL]" line.
[[nodiscard]] std::string describeCode(unsigned code, std::string_view message);

// Whether an idle connection still looks usable: nothing may be readable on it, neither data
// nor the end of the stream. Otherwise fills `why` and returns false.
[[nodiscard]] bool idleConnectionLooksAlive(MYSQL* handle, std::string& why);

}  // namespace ambrel::mysql
