#pragma once

#include <optional>
#include <string>
#include <vector>

#include "alerts/Rule.h"
#include "base/Error.h"
#include "model/Summary.h"
#include "store/Store.h"

namespace ambrel {

// The body of GET /data/alerts: {"active":[{"rule","since","value"}...] in the rules' order,
// "events":[{"id","rule","state","time","value"}...] newest first, the last 100 or, with
// `since`, those recorded from then on, "rules":[{"rule","measure","threshold","firing"}...]
// for the page's threshold lines}. Times as RFC 3339 with the zone's offset. With no rules:
// every list empty, without asking the store. Fails as the reads fail.
[[nodiscard]] Result<std::string> alertsJson(Store& store, const std::vector<AlertRule>& rules,
                                             std::optional<ClockSeconds> since);

// Appends ambrel_alert_firing{rule="..."} (0 or 1) for each rule, when the states can be read,
// and ambrel_notifications_total{result="sent|failed|given_up"}.
void appendAlertMetrics(std::string& out, Store& store, const std::vector<AlertRule>& rules);

}  // namespace ambrel
