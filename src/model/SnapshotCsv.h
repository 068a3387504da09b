#pragma once

#include <string>
#include <string_view>

#include "base/Error.h"
#include "model/Snapshot.h"
#include "model/Summary.h"

namespace ambrel {

// The readings as CSV (RFC 4180): this header line, then one line per reading, each line
// ended by CR LF.
inline constexpr std::string_view kSnapshotCsvHeader = "time,temp,humidity,co2\r\n";

// Appends the line of `record`: its stored time, then its three numbers in the forms of GET
// /data. Fails with "csv: unsupported value: NaN" (+Inf, -Inf) and appends nothing then.
[[nodiscard]] Status appendSnapshotCsv(std::string& out, const SnapshotRecord& record);

// The file name for the readings of [since, until):
// "ambrel-2021-03-01T120000-2021-03-02T120000.csv".
[[nodiscard]] std::string snapshotCsvFileName(ClockSeconds since, ClockSeconds until);

}  // namespace ambrel
