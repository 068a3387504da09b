#pragma once

#include "http/Message.h"
#include "service/ServerParts.h"

// The handlers of the exposure routes. Each writes exactly one reply: its JSON, a one-line 400
// that names a bad parameter, or the 500 of internalErrorOnErr.
namespace ambrel {

// GET /data/exposure: per hour, day or week of the window, how long and how far the CO2 was
// above each threshold, oldest period first.
void sendExposure(const ServerParts& parts, http::Response& response, http::Request& request);

// GET /data/ventilation: whether the CO2 is falling now, and if so the air change rate of
// the decay that the readings since the fall began fit, and the minutes to `target` ppm.
void sendVentilation(const ServerParts& parts, http::Response& response, http::Request& request);

// The local zone's offset east of UTC at the stored clock time `time` (one of the two where
// the clock shows that time twice); 0 where the system cannot tell.
[[nodiscard]] std::int32_t localOffsetAt(ClockSeconds time);

}  // namespace ambrel
