#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "alerts/AlertTable.h"
#include "alerts/Rule.h"
#include "httpclient/HttpPost.h"
#include "metrics/Counter.h"
#include "store/Store.h"

namespace ambrel {

enum class NotifyFormat : unsigned char {
  Json,  // application/json, the fields of alertJson
  Ntfy,  // one line of plain text with Title, Priority and Tags headers
};

// Where and how the changes of the alert rules are sent.
struct NotifySettings {
  std::vector<std::string> Urls;  // each change is POSTed to each; none: nothing is sent
  NotifyFormat Format = NotifyFormat::Json;
  std::string Token;   // sent as a bearer token unless empty
  std::string CaFile;  // a CA trusted beside the system's
  std::string Name;    // this service's name in the notifications
};

// Deliveries by how they ended: a 2xx reply, a try that failed and is tried again, and an
// event given up (a 4xx reply other than 408 and 429, or a day of failed tries).
struct NotifyMetrics {
  metrics::Counter Sent;
  metrics::Counter Failed;
  metrics::Counter GivenUp;
};
[[nodiscard]] NotifyMetrics& notifyMetrics();

// A time of the stored clock as RFC 3339 with the offset of the service's zone at that time:
// "2026-12-20T03:10:00+01:00".
[[nodiscard]] std::string alertTimeText(ClockSeconds time);

// The POST of `event` to `url` in the settings' format. The rule's measure and threshold come
// from the event's rule name, which is itself a rule.
[[nodiscard]] httpclient::HttpPost alertPost(const AlertEvent& event, const std::string& url,
                                             const NotifySettings& settings);

// What a delivery worker remembers between tries.
struct DeliveryPause {
  std::chrono::seconds Next{1};  // before the next try after a failure: 1 s doubling to 5 min
};

// The pause after `pause`.
[[nodiscard]] std::chrono::seconds nextDeliveryPause(std::chrono::seconds pause);

enum class DeliveryStep : unsigned char {
  Idle,    // nothing this instance may send there now
  Ended,   // an event was delivered or given up
  Failed,  // a try failed; the event is tried again after `pause`
};

// One step of the worker for `url`: takes the next event this instance may deliver there and
// sends it once; a 2xx reply delivers it, a 4xx other than 408 and 429 gives it up at once
// (with one line on standard error), a day of failed tries too. Failures of the store are
// returned as they are.
[[nodiscard]] Result<DeliveryStep> deliverNextAlert(Store& store, const std::string& url,
                                                    const NotifySettings& settings,
                                                    const std::string& owner, DeliveryPause& pause);

// The worker of one receiver: delivers events in order for ever, looking for new ones every
// second and pausing after failures as DeliveryPause says.
[[noreturn]] void deliverAlertsForever(Store& store, std::string url, NotifySettings settings,
                                       std::string owner);

}  // namespace ambrel
