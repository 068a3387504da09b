#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Snapshot.h"
#include "base/Error.h"
#include "base/Instant.h"

namespace ambrel {

// The one MySQL connection target of the service.
struct DbSettings {
  std::string DbUser = "admin";      // MySQL user name
  std::string DbPassword;            // password of that user; none built in
  std::string DbHost = "127.0.0.1";  // host of the MySQL server, an address or a name
  std::uint16_t DbPort = 3306;       // TCP port of the MySQL server
  std::string DbName = "ambrel";     // the database that holds the `snapshots` table
};

// Opens the process-wide pool `AmbrelDb` without contacting the server. Fails with
// "error connecting to database: ..." only when no MySQL client can be set up.
[[nodiscard]] Status InitDb(const DbSettings& settings);

// Closes `AmbrelDb` when it was opened; a failure is printed on standard output.
void CloseDb();

}  // namespace ambrel
