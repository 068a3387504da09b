#include "service/Service.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "base/Log.h"
#include "base/Memory.h"
#include "http/Listener.h"
#include "publish/Publisher.h"
#include "service/Routes.h"
#include "service/Sampler.h"
#include "service/Settings.h"
#include "store/Rollup.h"
#include "store/Store.h"

namespace ambrel {
namespace {

// `publisher`, when there is one, has been told of every stored reading since the store's
// Stored hook was set; GET /metrics shows its counts.
[[noreturn]] void startServer(Store& store, const ServerSettings& settings, Sampling& sampling,
                              std::int64_t sampleSeconds, Publisher* publisher) {
  const std::string port = std::to_string(settings.Listen.Port);
  ServerParts parts = serviceParts(store, settings.WriteToken, &sampling);
  parts.OutdoorCo2 = settings.OutdoorCo2;
  if (publisher != nullptr)
    parts.Mqtt = &publisherCounts(*publisher);
  http::Handler handler = makeServiceHandler(std::move(parts));
  writeAll(STDOUT_FILENO, "Listening on port " + port + "...\n");
  std::thread([&store, &sampling, sampleSeconds] {
    saveSnapshotOnInterval(store, sampling, sampleSeconds);
  }).detach();
  std::thread([&store] { keepRollupOnInterval(store, RollupTiming{}); }).detach();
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
  static Sampling sampling;  // the sampler's thread and the handlers use it until the end
  if (Status opened =
          openBacklog(sampling.Kept, samplerSettings->BacklogFile, samplerSettings->BacklogLimit);
      !opened) {
    logLine(opened.error().Message);
    return 2;
  }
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
  startServer(store, *serverSettings, sampling, samplerSettings->SampleSeconds, publisher.get());
}

}  // namespace ambrel
