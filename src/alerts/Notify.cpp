/*
 * Sends alert changes to receivers over HTTP and counts the outcomes. A worker loops for ever over
 * one URL: it takes an event from the store, builds the POST, sends it once and records the result
 * if the event is finished. A failed try records no result; the worker sleeps and then asks the
 * store again. DeliveryPause belongs to one worker, while the counters are shared by the whole
 * process.
 */
#include "alerts/Notify.h"

#include <algorithm>
#include <ctime>
#include <thread>

#include "alerts/Judge.h"
#include "alerts/Keeper.h"
#include "base/Log.h"
#include "json/Writer.h"

namespace ambrel {
namespace {

constexpr std::chrono::seconds kLongestPause{300};
constexpr ClockSeconds kLastTry = 86400;

void appendWhole(std::string& out, double value) {
  json::appendJsonInt64(out, static_cast<std::int64_t>(value));
}

// `rule` is null when the event's rule name did not parse as one rule: the measure is then an
// empty string and the threshold null, so the receiver still finds the same fields.
std::string jsonBody(const AlertEvent& event, const AlertRule* rule, const NotifySettings& s) {
  std::string out = "{\"id\":";
  json::appendJsonInt64(out, event.Id);
  out += ",\"name\":";
  json::appendJsonString(out, s.Name);
  out += ",\"rule\":";
  json::appendJsonString(out, event.Rule);
  out += event.Firing ? ",\"state\":\"firing\"" : ",\"state\":\"resolved\"";
  out += ",\"measure\":";
  json::appendJsonString(out, rule ? alertMeasureName(rule->Measure) : "");
  out += ",\"value\":";
  const bool silent = rule && rule->Measure == AlertMeasure::Silent;
  if (silent)
    appendWhole(out, event.Value);
  else
    appendAlertValue(out, event.Value);
  out += ",\"threshold\":";
  if (!rule)
    out += "null";
  else if (silent)
    json::appendJsonInt64(out, rule->Seconds);
  else
    appendAlertValue(out, rule->Threshold);
  out += ",\"since\":";
  json::appendJsonString(out, alertTimeText(event.Since));
  out += ",\"time\":";
  json::appendJsonString(out, alertTimeText(event.Time));
  out += "}";
  return out;
}

std::string ntfyLine(const AlertEvent& event, const AlertRule* rule) {
  std::string line = event.Firing ? "Firing: " : "Resolved: ";
  line += event.Rule;
  if (rule && rule->Measure == AlertMeasure::Silent) {
    line += event.Firing ? ", no reading for " : ", a reading after ";
    appendWhole(line, event.Value);
    line += " s";
  } else {
    line += ", now ";
    appendAlertValue(line, event.Value);
  }
  line += " (since " + alertTimeText(event.Since) + ")";
  return line;
}

}  // namespace

NotifyMetrics& notifyMetrics() {
  static NotifyMetrics counts;
  return counts;
}

std::string alertTimeText(ClockSeconds time) {
  std::string text = clockText(time);
  // The fixed positions below need the 19 characters of "2026-12-20 03:10:00"; a shorter text is
  // returned as it came, without a zone.
  if (text.size() < 19)
    return text;
  text[10] = 'T';
  std::tm local{};
  local.tm_year = std::stoi(text.substr(0, 4)) - 1900;
  local.tm_mon = std::stoi(text.substr(5, 2)) - 1;
  local.tm_mday = std::stoi(text.substr(8, 2));
  local.tm_hour = std::stoi(text.substr(11, 2));
  local.tm_min = std::stoi(text.substr(14, 2));
  local.tm_sec = std::stoi(text.substr(17, 2));
  // -1 lets mktime find out whether summer time holds at that date; it then fills tm_gmtoff, which
  // is read below. If it fails, the offset stays 0 and shows as +00:00.
  local.tm_isdst = -1;
  long offset = 0;
  if (std::mktime(&local) != static_cast<std::time_t>(-1))
    offset = local.tm_gmtoff;
  char zone[40];
  // The sign is split off first so that the division works on a positive number: -12600 s gives
  // 210 minutes and "-03:30".
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  return text.substr(0, 19) + zone;
}

httpclient::HttpPost alertPost(const AlertEvent& event, const std::string& url,
                               const NotifySettings& settings) {
  auto parsed = parseAlertRules(event.Rule);
  // Points into `parsed`, which must therefore live until the body is built.
  const AlertRule* rule = parsed && parsed->size() == 1 ? &parsed->front() : nullptr;
  httpclient::HttpPost post;
  post.Url = url;
  post.BearerToken = settings.Token;
  post.CaFile = settings.CaFile;
  if (settings.Format == NotifyFormat::Json) {
    post.ContentType = "application/json";
    post.Body = jsonBody(event, rule, settings);
  } else {
    post.ContentType = "text/plain; charset=utf-8";
    post.Body = ntfyLine(event, rule);
    post.Headers = {{"Title", settings.Name + ": " + event.Rule},
                    {"Priority", event.Firing ? "high" : "default"},
                    {"Tags", event.Firing ? "warning" : "white_check_mark"}};
  }
  return post;
}

std::chrono::seconds nextDeliveryPause(std::chrono::seconds pause) {
  return std::min(pause * 2, kLongestPause);
}

Result<DeliveryStep> deliverNextAlert(Store& store, const std::string& url,
                                      const NotifySettings& settings, const std::string& owner,
                                      DeliveryPause& pause) {
  const ClockSeconds now = alertClockNow();
  // Held past the pause after a failure, so that no other instance sends it meanwhile.
  const std::int64_t hold = kLongestPause.count() + 60;
  auto next = takeNextAlertEvent(store, url, owner, now, hold);
  if (!next)
    return std::unexpected(std::move(next.error()));
  if (!*next)
    return DeliveryStep::Idle;
  const AlertEvent& event = **next;
  auto status = httpclient::sendPost(alertPost(event, url, settings));
  std::string_view result;
  if (status && *status >= 200 && *status < 300) {
    result = "sent";
    metrics::increment(notifyMetrics().Sent);
  } else if (status && *status >= 400 && *status < 500 && *status != 408 && *status != 429) {
    // 408 and 429 are temporary, so they fall to the branches below, as do 5xx replies and sends
    // that gave no status.
    result = "given_up";
    metrics::increment(notifyMetrics().GivenUp);
    logLine("alert notification " + std::to_string(event.Id) + " to " + url +
            " given up: the receiver answered " + std::to_string(*status));
  } else if (now - event.Time >= kLastTry - pause.Next.count()) {
    // Reached when the next try, after the pause, would fall a day or more after the event: with a
    // pause of 300 s that is from an age of 86100 s on.
    result = "given_up";
    metrics::increment(notifyMetrics().GivenUp);
    logLine("alert notification " + std::to_string(event.Id) + " to " + url +
            " given up after a day of tries: " +
            (status ? "the receiver answered " + std::to_string(*status) : status.error().Message));
  } else {
    metrics::increment(notifyMetrics().Failed);
    return DeliveryStep::Failed;
  }
  // Only finished events are recorded. If this fails, the error is returned with the pause
  // unchanged, and the counter above has already risen.
  if (Status recorded = recordAlertDelivery(store, event.Id, url, result); !recorded)
    return std::unexpected(std::move(recorded.error()));
  // Giving up resets the pause too, so the next event starts afresh at 1 s.
  pause.Next = std::chrono::seconds(1);
  return DeliveryStep::Ended;
}

void deliverAlertsForever(Store& store, std::string url, NotifySettings settings,
                          std::string owner) {
  DeliveryPause pause;
  for (;;) {
    // With Idle as the start value, an exception leads to the one-second sleep below and not to a
    // busy loop.
    auto step = Result<DeliveryStep>(DeliveryStep::Idle);
    try {
      step = deliverNextAlert(store, url, settings, owner, pause);
    } catch (...) {
      // Nothing may end the worker's thread; the event is tried again.
    }
    // Looks for the next event at once, so a backlog drains without pauses.
    if (step && *step == DeliveryStep::Ended)
      continue;
    if (step && *step == DeliveryStep::Failed) {
      // Sleeps first, then doubles: failures in a row wait 1, 2, 4 and so on to 256 s, then 300 s.
      // deliverNextAlert reckons with this same value when it decides whether to give up.
      std::this_thread::sleep_for(pause.Next);
      pause.Next = nextDeliveryPause(pause.Next);
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
}

}  // namespace ambrel
