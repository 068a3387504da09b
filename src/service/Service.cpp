#include "service/Service.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "base/Log.h"
#include "base/Memory.h"
#include "http/Listener.h"
#include "service/Routes.h"
#include "service/Sampler.h"
#include "service/Settings.h"
#include "store/Rollup.h"
#include "store/Store.h"

namespace ambrel {
namespace {

[[noreturn]] void startServer(Store& store, const ServerSettings& settings) {
  const std::string port = std::to_string(settings.Listen.Port);
  http::Handler handler = makeServiceHandler(serviceParts(store, settings.WriteToken));
  writeAll(STDOUT_FILENO, "Listening on port " + port + "...\n");
  std::thread([&store] { saveSnapshotOnInterval(store, 30); }).detach();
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
  // Opened before any other thread exists; startServer never returns, so the store outlives
  // every thread that it is handed to.
  Store store;
  Status opened = InitDb(store, *settings);
  if (!opened) {
    printLine(opened.error().Message);
    CloseDb(store);
    return 0;
  }
  startServer(store, *serverSettings);
}

}  // namespace ambrel
