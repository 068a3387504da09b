#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/Error.h"
#include "model/Snapshot.h"
#include "mqtt/Client.h"
#include "publish/Messages.h"

namespace ambrel {

// Reads the newest stored reading (latest time; none on an empty table).
using ReadNewestReading = std::function<Result<std::optional<SnapshotRecord>>()>;

struct Publisher;
struct PublisherStop {
  void operator()(Publisher* publisher) const;
};
using PublisherPtr = std::unique_ptr<Publisher, PublisherStop>;

// Starts publishing to the broker of `settings`: <base>/status "online" (and "offline" as the
// connection's will), the discovery messages, and <base>/state with the newest reading, read
// with `readNewest` at the start and after each noteReadingStored on a thread of its own.
// Home Assistant's "online" on <prefix>/status brings the discovery messages again. Fails for
// a URL that does not read or a client that the library cannot set up.
[[nodiscard]] Result<PublisherPtr> startPublisher(PublishSettings settings,
                                                  ReadNewestReading readNewest);

// Says that a reading was stored, so that the state follows if it is now the newest. Never
// waits: the newest reading is read on the publisher's thread, a burst of calls read once.
void noteReadingStored(Publisher& publisher);

// Publishes the alert rules and their states (see alertMessages).
void publishAlerts(Publisher& publisher, const std::vector<AlertEntity>& alerts);

[[nodiscard]] const mqtt::ClientCounts& publisherCounts(const Publisher& publisher);

}  // namespace ambrel
