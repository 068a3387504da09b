#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/Error.h"
#include "base/Stream.h"
#include "json/Value.h"

namespace ambrel {

// A value as submitted, unchecked: absent, a text, a 64-bit float, a boolean, a list or a map.
using LooseValue = json::Value;

// One snapshot as submitted, before it is stored. A new record has every field absent.
struct SnapshotSubmission {
  LooseValue Timestamp;
  LooseValue Temp;
  LooseValue Humidity;
  LooseValue Co2;
};

// The typed values of one stored snapshot.
struct JsonSnapshotSubmission {
  std::string Timestamp;
  float Temp = 0;
  float Humidity = 0;
  float Co2 = 0;
};

// One stored snapshot as read back; written to JSON as "id", "time", "temp", "humidity", "co2".
struct SnapshotRecord {
  std::int64_t Id = 0;
  JsonSnapshotSubmission Submission;
};

// The outgoing envelope {"snapshots":...}. It only borrows the list for the encoding.
struct SnapshotPayload {
  const std::vector<const SnapshotRecord*>* Snapshots = nullptr;  // null: no list
};

// Reads `jsonBodyStream` to its end, closes it (also after a failed read) and decodes it as one
// JSON object whose members fill the fields they name; null gives an empty record. Errors begin
// "error reading body stream: ", "couldn't close body stream: " or "couldn't unmarshal json: ".
[[nodiscard]] Result<SnapshotSubmission> createSnapshotSubFromJsonBodyStream(
    ReadStream& jsonBodyStream);

// Writes {"snapshots":...} in compact JSON: null for no list, null for a null entry. Fails with
// "couldn't marshal json: json: unsupported value: NaN" (+Inf, -Inf) for a float not finite.
[[nodiscard]] Result<std::string> createJsonFromSnapshotRecords(
    const std::vector<const SnapshotRecord*>* records);

// Writes the same {"snapshots":[...]} one record at a time, for a list too long to hold as
// records: `Json` holds the bytes so far, and the finished envelope after finishSnapshotJson.
struct SnapshotJsonWriter {
  std::string Json = "{\"snapshots\":[";
  bool Empty = true;
};

// Appends `record` as the next entry (null for none). On failure, with the message that
// createJsonFromSnapshotRecords gives, `writer` is left unusable.
[[nodiscard]] Status appendSnapshotJson(SnapshotJsonWriter& writer, const SnapshotRecord* record);

// Closes the list and the envelope; returns the whole text.
[[nodiscard]] std::string finishSnapshotJson(SnapshotJsonWriter& writer);

}  // namespace ambrel
