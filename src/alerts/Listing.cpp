/*
 * Turns the state of the alert rules and their recorded changes into text for two readers: a JSON
 * body and metrics samples. Both take the rules' present state from listAlertRules. The JSON is
 * appended piece by piece to one string, and a failed read discards the partial text and returns
 * the error. The metrics side returns nothing, so a failed read there just leaves the gauge out.
 */
#include "alerts/Listing.h"

#include "alerts/AlertTable.h"
#include "alerts/Keeper.h"
#include "alerts/Notify.h"
#include "json/Writer.h"
#include "metrics/Exposition.h"

namespace ambrel {
namespace {

constexpr std::size_t kListedEvents = 100;
constexpr std::size_t kMostSinceEvents = 10000;

}  // namespace

Result<std::string> alertsJson(Store& store, const std::vector<AlertRule>& rules,
                               std::optional<ClockSeconds> since) {
  std::string out = "{\"active\":[";
  if (rules.empty())
    return out + "],\"events\":[],\"rules\":[]}";
  auto listed = listAlertRules(store, rules);
  if (!listed)
    return std::unexpected(std::move(listed.error()));
  // Set anew before each of the three lists: the first object goes in without a comma, the later
  // ones bring theirs along.
  bool first = true;
  for (const AlertRuleStatus& status : *listed) {
    if (!status.Firing)
      continue;
    out += first ? "{\"rule\":" : ",{\"rule\":";
    first = false;
    json::appendJsonString(out, status.Rule->Name);
    out += ",\"since\":";
    json::appendJsonString(out, alertTimeText(status.Since));
    out += ",\"value\":";
    appendAlertValue(out, status.Value);
    out += "}";
  }
  out += "],\"events\":[";
  // The limit is 100 events without `since` and 10000 with it, so even an early `since` asks for a
  // bounded list.
  auto events = readAlertEvents(store, since, since ? kMostSinceEvents : kListedEvents);
  if (!events)
    return std::unexpected(std::move(events.error()));
  first = true;
  for (const AlertEvent& event : *events) {
    out += first ? "{\"id\":" : ",{\"id\":";
    first = false;
    json::appendJsonInt64(out, event.Id);
    out += ",\"rule\":";
    json::appendJsonString(out, event.Rule);
    out += event.Firing ? ",\"state\":\"firing\"" : ",\"state\":\"resolved\"";
    out += ",\"time\":";
    json::appendJsonString(out, alertTimeText(event.Time));
    out += ",\"value\":";
    appendAlertValue(out, event.Value);
    out += "}";
  }
  out += "],\"rules\":[";
  first = true;
  // Second pass over the same read as "active", now with the quiet rules too, so both lists agree
  // on which rules fire.
  for (const AlertRuleStatus& status : *listed) {
    const AlertRule& rule = *status.Rule;
    out += first ? "{\"rule\":" : ",{\"rule\":";
    first = false;
    json::appendJsonString(out, rule.Name);
    out += ",\"measure\":";
    json::appendJsonString(out, alertMeasureName(rule.Measure));
    out += ",\"threshold\":";
    // A silent rule has its limit in Seconds and leaves Threshold at 0: `silent 10m` shows 600
    // here.
    if (rule.Measure == AlertMeasure::Silent)
      json::appendJsonInt64(out, rule.Seconds);
    else
      appendAlertValue(out, rule.Threshold);
    out += status.Firing ? ",\"firing\":true}" : ",\"firing\":false}";
  }
  out += "]}";
  return out;
}

void appendAlertMetrics(std::string& out, Store& store, const std::vector<AlertRule>& rules) {
  if (!rules.empty()) {
    if (auto listed = listAlertRules(store, rules)) {
      metrics::beginFamily(out, "ambrel_alert_firing", "gauge",
                           "Whether the alert rule fires (1) or not (0).");
      for (const AlertRuleStatus& status : *listed)
        metrics::appendSample(out, "ambrel_alert_firing", {{"rule", status.Rule->Name}},
                              status.Firing ? "1" : "0");
    }
  }
  // Counted in this process's memory, so these samples need no store and are written even with no
  // rules or after a failed read.
  const NotifyMetrics& counts = notifyMetrics();
  metrics::beginFamily(out, "ambrel_notifications_total", "counter",
                       "Alert notification tries by result.");
  metrics::appendSample(out, "ambrel_notifications_total", {{"result", "sent"}},
                        metrics::formatValue(metrics::valueOf(counts.Sent)));
  metrics::appendSample(out, "ambrel_notifications_total", {{"result", "failed"}},
                        metrics::formatValue(metrics::valueOf(counts.Failed)));
  metrics::appendSample(out, "ambrel_notifications_total", {{"result", "given_up"}},
                        metrics::formatValue(metrics::valueOf(counts.GivenUp)));
}

}  // namespace ambrel
