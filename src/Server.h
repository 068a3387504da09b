#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Database.h"
#include "Summary.h"
#include "base/Error.h"
#include "base/Instant.h"
#include "http/Connection.h"
#include "http/Listener.h"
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

// The settings of the HTTP side.
struct ServerSettings {
  http::ListenAddress Listen;  // AMBREL_LISTEN; every local address, port 8001
  std::string WriteToken;      // AMBREL_WRITE_TOKEN(_FILE); empty: anyone may write
};

// Reads AMBREL_LISTEN and AMBREL_WRITE_TOKEN or AMBREL_WRITE_TOKEN_FILE from the environment;
// unset or empty ones keep their defaults. Removes AMBREL_WRITE_TOKEN from the environment.
// Fails, naming the variable, for an address that does not read, both token variables at
// once, a token file that cannot be read or holds no token, and a token with a control
// character. Call before any thread starts.
[[nodiscard]] Result<ServerSettings> loadServerSettings();

// What the route handlers call. The service's are the store's operations on AmbrelDb and the
// sensor script reader (serviceParts); tests and the fuzz target give their own.
struct ServerParts {
  std::function<Result<SnapshotSubmission>()> TakeReading;
  std::function<Result<std::int64_t>(const SnapshotSubmission&)> WriteSnapshot;
  std::function<Result<SnapshotRecord>(std::int64_t id)> ReadSnapshot;
  std::function<Result<std::optional<SnapshotRecord>>()> ReadNewestSnapshot;
  std::function<Status(const Instant& dateSince, const std::function<void(SnapshotRecord&&)>&)>
      VisitSnapshots;
  std::function<Status(const SummaryWindow&, const std::function<void(SummaryBucket&&)>&)>
      VisitSummaryBuckets;
  std::function<Status(std::chrono::milliseconds limit)> CheckDb;
  std::function<std::optional<mysql::PoolCounts>()> PoolCounts;
  // With a token, POST / and GET /data/now need "Authorization: Bearer TOKEN"; empty: open.
  std::string WriteToken;
};

// The store's operations on AmbrelDb, the sensor script reader and `writeToken`.
[[nodiscard]] ServerParts serviceParts(std::string writeToken);

// The whole request handler of the service: the front multiplexer, the router over the route
// table whose handlers call `parts`, and the request counts that GET /metrics shows.
[[nodiscard]] http::Handler makeServiceHandler(ServerParts parts);

// Opens the store with `settings`; returns the store's error unchanged.
[[nodiscard]] Status setup(const DbSettings& settings);

// Closes the store.
void teardown();

// Builds the routes, prints the listening line ("Listening on port 8001..." with the port of
// `settings`), starts the sampler and serves HTTP until serving fails; then logs the failure
// and ends the process with status 1.
[[noreturn]] void startServer(const ServerSettings& settings);

// Given an error, prints "Internal Server Error! Happened during METHOD request for pattern
// 'URL': MESSAGE" on standard output, makes `w` the 500 reply with that text, and returns true;
// given none, writes nothing and returns false.
bool internalErrorOnErr(const std::optional<Error>& err, http::Response& w, const http::Request& r);

// The process entry: exit status 2 for bad settings, 0 when the store cannot be opened.
int runService();

}  // namespace ambrel
