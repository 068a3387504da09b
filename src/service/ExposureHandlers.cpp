#include "service/ExposureHandlers.h"

#include <time.h>

#include "exposure/Exposure.h"
#include "http/Form.h"
#include "http/Reply.h"
#include "service/Replies.h"

namespace ambrel {

std::int32_t localOffsetAt(ClockSeconds time) {
  const CivilTime civil = civilTimeOf(Instant{time - clockSecondsOf(Instant{0, 0, 0}), 0, 0});
  std::tm local{};
  local.tm_year = static_cast<int>(civil.Year - 1900);
  local.tm_mon = civil.Month - 1;
  local.tm_mday = civil.Day;
  local.tm_hour = civil.Hour;
  local.tm_min = civil.Minute;
  local.tm_sec = civil.Second;
  local.tm_isdst = -1;
  if (::mktime(&local) == -1)
    return 0;
  return static_cast<std::int32_t>(local.tm_gmtoff);
}

void sendExposure(const ServerParts& parts, http::Response& response, http::Request& request) {
  auto query = readExposureQuery(
      http::formValue(request, "since"), http::formValue(request, "until"),
      http::formValue(request, "above"), http::formValue(request, "by"), nowInLocalZone());
  if (!query) {
    http::replyError(response, query.error().Message, 400);
    return;
  }
  ExposureTally tally = startExposure(*query);
  Status read = parts.VisitCo2Readings(
      query->Since, query->Until,
      [&tally](ClockSeconds time, float co2) { addExposureReading(tally, time, co2); });
  if (!read) {
    internalErrorOnErr(wrapError(std::move(read.error()), "couldn't get exposure from db"),
                       response, request);
    return;
  }
  auto json = exposureJson(*query, finishExposure(tally), localOffsetAt);
  if (!json) {
    internalErrorOnErr(wrapError(std::move(json.error()), "couldn't create json from exposure"),
                       response, request);
    return;
  }
  sendJson(response, std::move(*json));
}

}  // namespace ambrel
