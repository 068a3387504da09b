#pragma once

#include "http/Message.h"
#include "service/ServerParts.h"

// The handler of the alerts' route.
namespace ambrel {

// GET /data/alerts: the firing rules and the recorded changes as JSON (ServerParts::AlertsJson);
// ?since= is read as GET /data reads it, a bad one redirected the same way. A failed read is the
// usual 500.
void sendAlerts(const ServerParts& parts, http::Response& response, http::Request& request);

}  // namespace ambrel
