/*
 * Turns one record into a CSV line and a time range into a file name. The numbers come from the
 * JSON writer, so both formats show the same digits.
 */
#include "model/SnapshotCsv.h"

#include "json/Writer.h"

namespace ambrel {
namespace {

// "2021-03-01 12:00:00" as "2021-03-01T120000": no character a file name or a
// Content-Disposition value would have to escape.
std::string fileStamp(ClockSeconds seconds) {
  std::string text = clockText(seconds);
  std::string stamp;
  for (char c : text) {
    if (c == ' ')
      stamp += 'T';
    else if (c != ':')
      stamp += c;
  }
  return stamp;
}

}  // namespace

Status appendSnapshotCsv(std::string& out, const SnapshotRecord& record) {
  // Built aside, so a number that fails leaves `out` as it was.
  std::string line;
  const std::string& time = record.Submission.Timestamp;
  if (time.find_first_of(",\"\r\n") == std::string::npos) {
    line.append(time);
  } else {
    line += '"';
    // Quotes inside are doubled: a"b becomes "a""b" with the outer pair.
    for (char c : time)
      line.append(c == '"' ? 2 : 1, c);
    line += '"';
  }
  for (float value : {record.Submission.Temp, record.Submission.Humidity, record.Submission.Co2}) {
    line += ',';
    if (Status s = json::appendJsonFloat32(line, value); !s) {
      std::string message = s.error().Message;
      // Swaps only the first four letters, so "json: unsupported value: NaN" becomes "csv:
      // unsupported value: NaN".
      if (message.starts_with("json: "))
        message.replace(0, 4, "csv");
      return std::unexpected(makeError(std::move(message)));
    }
  }
  out.append(line).append("\r\n");
  return {};
}

std::string snapshotCsvFileName(ClockSeconds since, ClockSeconds until) {
  return "ambrel-" + fileStamp(since) + "-" + fileStamp(until) + ".csv";
}

}  // namespace ambrel
