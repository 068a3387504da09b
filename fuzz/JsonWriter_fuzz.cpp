// The two listing writers on arbitrary records: the whole-list one and the one that appends a
// record at a time give the same text, which is one JSON text, UTF-8 and free of the bytes
// that would end a script element; reading it back gives every record: the id, the time with
// each byte that is not UTF-8 replaced by U+FFFD, and each float bit for bit.
#include <bit>
#include <cmath>
#include <optional>
#include <variant>
#include <vector>

#include "Fuzz.h"
#include "base/Utf8.h"
#include "json/Decoder.h"
#include "json/Scanner.h"
#include "model/Snapshot.h"

namespace {

using ambrel::fuzz::check;
using namespace ambrel;

// `text` with each byte that starts no UTF-8 sequence replaced by U+FFFD.
std::string replaceNonUtf8(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = c < 0x80 ? 1 : utf8SequenceLength(text, i);
    if (length == 0) {
      out += "\xef\xbf\xbd";
      i += 1;
    } else {
      out.append(text, i, length);
      i += length;
    }
  }
  return out;
}

// The failure the writer must report for the first float that is not finite, if any.
std::optional<std::string> firstUnsupported(const std::vector<std::optional<SnapshotRecord>>& rs) {
  for (const auto& record : rs) {
    if (!record)
      continue;
    for (float value :
         {record->Submission.Temp, record->Submission.Humidity, record->Submission.Co2}) {
      if (std::isnan(value))
        return "NaN";
      if (std::isinf(value))
        return value > 0 ? "+Inf" : "-Inf";
    }
  }
  return std::nullopt;
}

const json::Value* member(const json::ValueMap& map, std::size_t index, std::string_view key) {
  if (index >= map.size() || map[index].first != key)
    return nullptr;
  return &map[index].second;
}

void checkFloat(const json::Value* value, float expected) {
  check(value && std::holds_alternative<double>(value->Data), "a float is written as a number");
  auto read = static_cast<float>(std::get<double>(value->Data));
  check(std::bit_cast<std::uint32_t>(read) == std::bit_cast<std::uint32_t>(expected),
        "a float reads back bit for bit", std::to_string(expected));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  std::vector<std::optional<SnapshotRecord>> records;
  while (!input.empty() && records.size() < 64) {
    if (input.number(1) % 8 == 0) {
      records.emplace_back();
      continue;
    }
    SnapshotRecord record;
    record.Id = static_cast<std::int64_t>(input.number(8));
    record.Submission.Temp = std::bit_cast<float>(static_cast<std::uint32_t>(input.number(4)));
    record.Submission.Humidity = std::bit_cast<float>(static_cast<std::uint32_t>(input.number(4)));
    record.Submission.Co2 = std::bit_cast<float>(static_cast<std::uint32_t>(input.number(4)));
    record.Submission.Timestamp = std::string(input.bytes(input.number(1) % 48));
    records.push_back(std::move(record));
  }
  std::vector<const SnapshotRecord*> entries;
  for (const auto& record : records)
    entries.push_back(record ? &*record : nullptr);

  auto json = createJsonFromSnapshotRecords(&entries);
  // The listing's writer, one record at a time, gives the same text or the same failure.
  SnapshotJsonWriter writer;
  Status streamed;
  for (const SnapshotRecord* entry : entries) {
    streamed = appendSnapshotJson(writer, entry);
    if (!streamed)
      break;
  }
  if (auto unsupported = firstUnsupported(records)) {
    const std::string message = "couldn't marshal json: json: unsupported value: " + *unsupported;
    check(!json && json.error().Message == message, "a float that is not finite fails the listing",
          *unsupported);
    check(!streamed && streamed.error().Message == message,
          "a float that is not finite fails the streamed listing", *unsupported);
    return 0;
  }
  check(json.has_value() && streamed.has_value(), "finite records are written");
  check(finishSnapshotJson(writer) == *json, "the streamed listing is the same text", *json);
  const std::string& out = *json;
  check(isUtf8(out), "the listing is UTF-8", out);
  for (unsigned char c : out) {
    check(c >= 0x20 && c != '<' && c != '>' && c != '&', "no raw control or HTML byte", out);
  }
  check(out.find("\xe2\x80\xa8") == std::string::npos &&
            out.find("\xe2\x80\xa9") == std::string::npos,
        "no raw line or paragraph separator", out);
  Status valid = json::checkJson(out);
  check(valid.has_value(), "the listing is one JSON text", out);

  json::Value snapshots;
  const json::Field fields[] = {{"snapshots", &snapshots}};
  auto decoded = json::decodeObjectFields(out, fields);
  check(decoded && decoded->TopLevel == json::Kind::Object, "the listing is an object", out);
  const auto* list = std::get_if<json::ValueList>(&snapshots.Data);
  check(list && list->size() == records.size(), "one entry per record", out);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const json::Value& entry = (*list)[i];
    if (!records[i]) {
      check(std::holds_alternative<std::monostate>(entry.Data), "a null entry stays null", out);
      continue;
    }
    const SnapshotRecord& record = *records[i];
    const auto* map = std::get_if<json::ValueMap>(&entry.Data);
    check(map && map->size() == 5, "a record is an object of five members", out);
    const json::Value* id = member(*map, 0, "id");
    check(id && std::holds_alternative<double>(id->Data) &&
              std::get<double>(id->Data) == static_cast<double>(record.Id),
          "the id reads back", out);
    const json::Value* time = member(*map, 1, "time");
    check(time && std::holds_alternative<std::string>(time->Data) &&
              std::get<std::string>(time->Data) == replaceNonUtf8(record.Submission.Timestamp),
          "the time reads back", out);
    checkFloat(member(*map, 2, "temp"), record.Submission.Temp);
    checkFloat(member(*map, 3, "humidity"), record.Submission.Humidity);
    checkFloat(member(*map, 4, "co2"), record.Submission.Co2);
  }
  return 0;
}
