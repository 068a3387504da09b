#include "service/Service.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "alerts/Keeper.h"
#include "alerts/Listing.h"
#include "alerts/Notify.h"
#include "base/Log.h"
#include "base/Memory.h"
#include "http/Listener.h"
#include "httpclient/HttpPost.h"
#include "publish/Publisher.h"
#include "service/Routes.h"
#include "service/Sampler.h"
#include "service/Settings.h"
#include "store/Rollup.h"
#include "store/Store.h"

namespace ambrel {
namespace {

// This instance's name in the alert events it holds for delivery: its host and port, which
// no other instance running at the same time has and a restart of it keeps, so that a
// restarted instance goes on with what it held at once.
std::string alertOwnerName(const ServerSettings& settings) {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return std::string(host).substr(0, 50) + ":" + std::to_string(settings.Listen.Port);
}

// The keeper of the alert rules and one delivery worker per receiver.
void startAlerts(Store& store, const ServerSettings& settings, const AlertSettings& alerts) {
  AlertKeeper keeper;
  keeper.Rules = alerts.Rules;
  keeper.Owner = alertOwnerName(settings);
  for (const std::string& url : alerts.Notify.Urls) {
    std::thread([&store, url, notify = alerts.Notify, owner = keeper.Owner] {
      deliverAlertsForever(store, url, notify, owner);
    }).detach();
  }
  std::thread([&store, keeper] {
    keepAlertsOnInterval(store, keeper, std::chrono::seconds(5));
  }).detach();
}

// The key under which MQTT publishes a rule: its name in [a-z0-9_], the sign as "gt" or "lt".
std::string alertKey(std::string_view name) {
  std::string key;
  for (char c : name) {
    if (c == '>' || c == '<')
      key += c == '>' ? "gt" : "lt";
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      key += c;
    else if (c >= 'A' && c <= 'Z')
      key += static_cast<char>(c - 'A' + 'a');
    else if (!key.empty() && key.back() != '_')
      key += '_';
  }
  return key;
}

// Publishes each rule as a problem sensor, at the start and whenever a rule's state changes:
// the states are read back from the database, so a change that another instance made counts
// the same.
void publishAlertsOnInterval(Store& store, std::vector<AlertRule> rules, Publisher& publisher) {
  std::vector<AlertEntity> published;
  for (;;) {
    if (auto listed = listAlertRules(store, rules)) {
      std::vector<AlertEntity> now;
      for (const AlertRuleStatus& status : *listed)
        now.push_back({alertKey(status.Rule->Name), status.Rule->Name, status.Firing});
      const bool changed = now.size() != published.size() ||
                           !std::equal(now.begin(), now.end(), published.begin(),
                                       [](const AlertEntity& a, const AlertEntity& b) {
                                         return a.Firing == b.Firing;
                                       });
      if (changed) {
        publishAlerts(publisher, now);
        published = std::move(now);
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

// `publisher`, when there is one, has been told of every stored reading since the store's
// Stored hook was set; GET /metrics shows its counts.
[[noreturn]] void startServer(Store& store, const ServerSettings& settings, Sampling& sampling,
                              std::int64_t sampleSeconds, const AlertSettings& alerts,
                              Publisher* publisher) {
  const std::string port = std::to_string(settings.Listen.Port);
  ServerParts parts = serviceParts(store, settings.WriteToken, &sampling);
  parts.OutdoorCo2 = settings.OutdoorCo2;
  if (publisher != nullptr)
    parts.Mqtt = &publisherCounts(*publisher);
  if (!alerts.Rules.empty()) {
    parts.AlertsJson = [&store, rules = alerts.Rules](std::optional<ClockSeconds> since) {
      return alertsJson(store, rules, since);
    };
    parts.AppendAlertMetrics = [&store, rules = alerts.Rules](std::string& out) {
      appendAlertMetrics(out, store, rules);
    };
  }
  http::Handler handler = makeServiceHandler(std::move(parts));
  writeAll(STDOUT_FILENO, "Listening on port " + port + "...\n");
  std::thread([&store, &sampling, sampleSeconds] {
    saveSnapshotOnInterval(store, sampling, sampleSeconds);
  }).detach();
  std::thread([&store] { keepRollupOnInterval(store, RollupTiming{}); }).detach();
  if (!alerts.Rules.empty())
    startAlerts(store, settings, alerts);
  if (!alerts.Rules.empty() && publisher != nullptr) {
    std::thread([&store, rules = alerts.Rules, publisher] {
      publishAlertsOnInterval(store, rules, *publisher);
    }).detach();
  }
  Error failure = http::listenAndServe(settings.Listen, std::move(handler), settings.Limits);
  logLine(failure.Message);
  // Other threads are still running: end without running static destructors under them.
  std::_Exit(1);
}

}  // namespace

int runService() {
  keepLargeBlocksOutOfHeap();
  auto settings = loadDbSettings();
  if (!settings) {
    logLine(settings.error().Message);
    return 2;
  }
  auto serverSettings = loadServerSettings();
  if (!serverSettings) {
    logLine(serverSettings.error().Message);
    return 2;
  }
  // The pool's connections come out of the descriptors kept back from clients.
  serverSettings->Limits.DescriptorReserve = 96 + settings->DbMaxConnections;
  auto samplerSettings = loadSamplerSettings();
  if (!samplerSettings) {
    logLine(samplerSettings.error().Message);
    return 2;
  }
  auto publishSettings = loadPublishSettings();
  if (!publishSettings) {
    logLine(publishSettings.error().Message);
    return 2;
  }
  auto alertSettings = loadAlertSettings();
  if (!alertSettings) {
    logLine(alertSettings.error().Message);
    return 2;
  }
  static Sampling sampling;  // the sampler's thread and the handlers use it until the end
  if (Status opened =
          openBacklog(sampling.Kept, samplerSettings->BacklogFile, samplerSettings->BacklogLimit);
      !opened) {
    logLine(opened.error().Message);
    return 2;
  }
  httpclient::initHttpClient();
  // Opened before any other thread exists; startServer never returns, so the store outlives
  // every thread that it is handed to.
  Store store;
  Status opened = InitDb(store, *settings);
  if (!opened) {
    printLine(opened.error().Message);
    CloseDb(store);
    return 0;
  }
  // Started once the store is open, and like it never stopped: the broker publishes the
  // will, "offline", when the process ends.
  PublisherPtr publisher;
  if (*publishSettings) {
    (*publishSettings)->SamplePeriodSeconds = samplerSettings->SampleSeconds;
    auto started = startPublisher(std::move(**publishSettings),
                                  [&store] { return getNewestSnapshotRecordFromDb(store); });
    if (!started) {
      logLine(started.error().Message);
      return 2;
    }
    publisher = std::move(*started);
    // Every insert, the sampler's, its kept readings', POST /'s and GET /data/now's alike.
    store.Stored = [p = publisher.get()] { noteReadingStored(*p); };
  }
  startServer(store, *serverSettings, sampling, samplerSettings->SampleSeconds, *alertSettings,
              publisher.get());
}

}  // namespace ambrel
