/*
 * Serves two routes that work on stored CO2 readings, and supplies the zone offset function that
 * both JSON writers are given. Each handler checks its parameters before it asks for readings,
 * takes the readings one at a time through a callback, and builds its reply only once the whole
 * visit has succeeded. A step that fails sends its own error and returns, so that no second reply
 * follows.
 */
#include "service/ExposureHandlers.h"

#include <time.h>

#include "exposure/Exposure.h"
#include "exposure/Ventilation.h"
#include "http/Form.h"
#include "http/Reply.h"
#include "service/Replies.h"

namespace ambrel {
namespace {

// The readings that GET /data/ventilation looks at: the last three hours; an airing is shorter.
constexpr std::int64_t kVentilationWindow = 3 * 3600;
constexpr std::int64_t kVentilationStaleSeconds = 900;

}  // namespace

std::int32_t localOffsetAt(ClockSeconds time) {
  // Rebases `time` on the zero Instant, so that the civil fields are the stored clock's own
  // digits. mktime then reads those as local time and fills in the offset, 7200 for a zone two
  // hours ahead of UTC.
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
  AiringTally airings;
  airings.Outdoor = parts.OutdoorCo2;
  Status read =
      parts.VisitCo2Readings(query->Since, query->Until, [&](ClockSeconds time, float co2) {
        // The tally takes every reading visited, the airings only those from Since up to but not
        // including Until.
        addExposureReading(tally, time, co2);
        if (time >= query->Since && time < query->Until)
          addAiringReading(airings, time, co2);
      });
  if (!read) {
    internalErrorOnErr(wrapError(std::move(read.error()), "couldn't get exposure from db"),
                       response, request);
    return;
  }
  const std::vector<ExposurePeriod> periods = finishExposure(tally);
  auto json =
      exposureJson(*query, periods, typicalAirChanges(query->By, periods, finishAirings(airings)),
                   localOffsetAt);
  if (!json) {
    internalErrorOnErr(wrapError(std::move(json.error()), "couldn't create json from exposure"),
                       response, request);
    return;
  }
  sendJson(response, std::move(*json));
}

void sendVentilation(const ServerParts& parts, http::Response& response, http::Request& request) {
  auto target = readVentilationTarget(http::formValue(request, "target"));
  if (!target) {
    http::replyError(response, target.error().Message, 400);
    return;
  }
  const ClockSeconds now = clockSecondsOf(nowInLocalZone());
  const ClockSeconds since = now - kVentilationWindow;
  std::vector<Co2Point> points;
  // The window asked for ends one second past now, and the filter keeps readings up to and
  // including now.
  Status read = parts.VisitCo2Readings(since, now + 1, [&](ClockSeconds time, float co2) {
    if (time >= since && time <= now)
      points.push_back({time, co2});
  });
  if (!read) {
    internalErrorOnErr(wrapError(std::move(read.error()), "couldn't get ventilation from db"),
                       response, request);
    return;
  }
  // Stays at its defaults when there are no points or the last one is too old, and is sent all the
  // same. The last point visited is taken as the newest.
  VentilationState state;
  // A fall that ended with the readings long ago says nothing of the air now.
  if (!points.empty() && now - points.back().Time <= kVentilationStaleSeconds)
    state = ventilationOf(points, parts.OutdoorCo2, *target);
  sendJson(response, ventilationJson(state, parts.OutdoorCo2, localOffsetAt));
}

}  // namespace ambrel
