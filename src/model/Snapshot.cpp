/*
 * Turns submitted JSON into a SnapshotSubmission and stored records back into JSON. On the way in,
 * the stream is read whole, closed and then decoded, and each stage wraps its error with its own
 * prefix. On the way out, SnapshotJsonWriter carries the text: appendSnapshotJson for each entry,
 * then finishSnapshotJson once. createJsonFromSnapshotRecords runs that same sequence over a list,
 * so both routes give the same bytes.
 */
#include "model/Snapshot.h"

#include <array>

#include "base/Text.h"
#include "json/Decoder.h"
#include "json/Writer.h"

namespace ambrel {
namespace {

Status decodeSubmission(std::string_view body, SnapshotSubmission& submission) {
  const std::array<json::Field, 4> fields = {{
      {"Timestamp", &submission.Timestamp},
      {"Temp", &submission.Temp},
      {"Humidity", &submission.Humidity},
      {"Co2", &submission.Co2},
  }};
  auto decoding = json::decodeObjectFields(body, fields);
  if (!decoding)
    return std::unexpected(std::move(decoding.error()));
  json::Kind kind = decoding->TopLevel;
  if (kind != json::Kind::Object && kind != json::Kind::Null) {
    std::string message = "json: cannot unmarshal ";
    message.append(json::kindName(kind))
        .append(" into snapshot submission of type SnapshotSubmission");
    return std::unexpected(makeError(std::move(message)));
  }
  // Checked after the kind, so a top level of the wrong kind is reported first.
  if (!decoding->OverflowNumber.empty()) {
    std::string message = "json: cannot unmarshal number ";
    message.append(boundedEcho(decoding->OverflowNumber))
        .append(" into field SnapshotSubmission.")
        .append(decoding->OverflowField)
        .append(" of type double");
    return std::unexpected(makeError(std::move(message)));
  }
  return {};
}

// Writes straight into `out`, so a failure leaves a cut-off record there: a NaN Temp stops after
// "temp":. This is why the writer cannot be used after an error.
Status appendRecord(std::string& out, const SnapshotRecord& record) {
  const JsonSnapshotSubmission& values = record.Submission;
  out += "{\"id\":";
  json::appendJsonInt64(out, record.Id);
  out += ",\"time\":";
  json::appendJsonString(out, values.Timestamp);
  out += ",\"temp\":";
  if (Status s = json::appendJsonFloat32(out, values.Temp); !s)
    return s;
  out += ",\"humidity\":";
  if (Status s = json::appendJsonFloat32(out, values.Humidity); !s)
    return s;
  out += ",\"co2\":";
  if (Status s = json::appendJsonFloat32(out, values.Co2); !s)
    return s;
  out += '}';
  return {};
}

}  // namespace

Result<SnapshotSubmission> createSnapshotSubFromJsonBodyStream(ReadStream& jsonBodyStream) {
  auto body = readAll(jsonBodyStream);
  if (!body) {
    // The stream is released on this path too; its reading error is what gets reported.
    (void)jsonBodyStream.Close();
    return std::unexpected(wrapError(std::move(body.error()), "error reading body stream"));
  }
  // Comes before decoding, so a failed close is reported even when the body is not valid JSON
  // either.
  if (Status closed = jsonBodyStream.Close(); !closed)
    return std::unexpected(wrapError(std::move(closed.error()), "couldn't close body stream"));
  SnapshotSubmission submission;
  if (Status decoded = decodeSubmission(*body, submission); !decoded)
    return std::unexpected(wrapError(std::move(decoded.error()), "couldn't unmarshal json"));
  return submission;
}

Status appendSnapshotJson(SnapshotJsonWriter& writer, const SnapshotRecord* record) {
  // The comma goes before each entry but the first, null entries included, so none trails at the
  // end.
  if (!writer.Empty)
    writer.Json += ',';
  writer.Empty = false;
  if (!record) {
    writer.Json += "null";
    return {};
  }
  if (Status s = appendRecord(writer.Json, *record); !s)
    return std::unexpected(wrapError(std::move(s.error()), "couldn't marshal json"));
  return {};
}

std::string finishSnapshotJson(SnapshotJsonWriter& writer) {
  writer.Json += "]}";
  // The text is moved out, so the writer must not be used again.
  return std::move(writer.Json);
}

Result<std::string> createJsonFromSnapshotRecords(
    const std::vector<const SnapshotRecord*>* records) {
  SnapshotPayload payload{.Snapshots = records};
  // Only a null list gives null; an empty one goes on and gives {"snapshots":[]}.
  if (!payload.Snapshots)
    return std::string("{\"snapshots\":null}");
  SnapshotJsonWriter writer;
  // About what one record takes with a 19-character time; growth beyond it stays amortised.
  constexpr std::size_t kRecordGuess = 96;
  // 16 is the length of {"snapshots":[ and ]} together, so 10 records reserve 976 bytes.
  writer.Json.reserve(16 + payload.Snapshots->size() * kRecordGuess);
  for (const SnapshotRecord* record : *payload.Snapshots) {
    if (Status s = appendSnapshotJson(writer, record); !s)
      return std::unexpected(std::move(s.error()));
  }
  return finishSnapshotJson(writer);
}

}  // namespace ambrel
