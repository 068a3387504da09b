#pragma once

#include <string>

#include "base/Error.h"
#include "http/Listener.h"
#include "store/Store.h"

namespace ambrel {

// Reads the database settings from the environment: AMBREL_DB_USER, AMBREL_DB_PASSWORD or
// AMBREL_DB_PASSWORD_FILE, AMBREL_DB_HOST, AMBREL_DB_PORT, AMBREL_DB_NAME,
// AMBREL_DB_MAX_CONNECTIONS, AMBREL_DB_WAIT (seconds); unset or empty ones keep their defaults.
// Removes AMBREL_DB_PASSWORD from the environment so that child processes never see it. Fails,
// naming the variable, for a port that is not a whole number from 1 to 65535, a host list that
// cannot be read (mysql::parseHostList), a connection count that is not one from 1 to 10000, a wait
// that is not one of 1 to 86400 seconds, or a password file that cannot be read. Call before any
// thread starts.
[[nodiscard]] Result<DbSettings> loadDbSettings();

// The settings of the HTTP side.
struct ServerSettings {
  http::ListenAddress Listen;  // AMBREL_LISTEN; every local address, port 8001
  std::string WriteToken;      // AMBREL_WRITE_TOKEN(_FILE); empty: anyone may write
  // AMBREL_HEAD_TIMEOUT, AMBREL_BODY_TIMEOUT, AMBREL_IDLE_TIMEOUT, AMBREL_WRITE_TIMEOUT, in
  // seconds: 60, 60, 75, 60.
  http::ConnectionLimits Limits;
};

// Reads AMBREL_LISTEN, the four time limits and AMBREL_WRITE_TOKEN or AMBREL_WRITE_TOKEN_FILE
// from the environment; unset or empty ones keep their defaults. Removes AMBREL_WRITE_TOKEN
// from the environment. Fails, naming the variable, for an address that does not read, a time
// limit that is not a whole number of seconds from 1 to 86400, both token variables at
// once, a token file that cannot be read or holds no token, and a token with a control
// character. Call before any thread starts.
[[nodiscard]] Result<ServerSettings> loadServerSettings();

}  // namespace ambrel
