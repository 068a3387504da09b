#pragma once

#include <optional>

#include "Database.h"
#include "base/Error.h"
#include "http/Message.h"

namespace ambrel {

// Reads the database settings from the environment: AMBREL_DB_USER, AMBREL_DB_PASSWORD or
// AMBREL_DB_PASSWORD_FILE, AMBREL_DB_HOST, AMBREL_DB_PORT, AMBREL_DB_NAME,
// AMBREL_DB_MAX_CONNECTIONS; unset or empty ones keep their defaults. Removes
// AMBREL_DB_PASSWORD from the environment so that child processes never see it. Fails, naming
// the variable, for a port that is not a whole number from 1 to 65535, a host list that cannot
// be read (mysql::parseHostList), a connection count that is not one from 1 to 10000, or a
// password file that cannot be read. Call before any thread starts.
[[nodiscard]] Result<DbSettings> loadDbSettings();

// Opens the store with `settings`; returns the store's error unchanged.
[[nodiscard]] Status setup(const DbSettings& settings);

// Closes the store.
void teardown();

// Builds the routes, prints the listening line, starts the sampler and serves HTTP on port
// 8001 until serving fails; then logs the failure and ends the process with status 1.
[[noreturn]] void startServer();

// Given an error, prints "Internal Server Error! Happened during METHOD request for pattern
// 'URL': MESSAGE" on standard output, makes `w` the 500 reply with that text, and returns true;
// given none, writes nothing and returns false.
bool internalErrorOnErr(const std::optional<Error>& err, http::Response& w, const http::Request& r);

// The process entry: exit status 2 for bad settings, 0 when the store cannot be opened.
int runService();

}  // namespace ambrel
