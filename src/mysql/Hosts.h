#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Error.h"

// The servers a pool may log in to, in the order of preference, and which of them to try next.
namespace ambrel::mysql {

// One server: a name or an address (IPv6 without brackets) and a TCP port.
struct Endpoint {
  std::string Host;
  std::uint16_t Port = 3306;

  bool operator==(const Endpoint&) const = default;
};

// Reads a comma-separated list of "HOST", "HOST:PORT", "[IPV6]" or "[IPV6]:PORT" entries; an
// entry with more than one colon outside brackets is an IPv6 address without a port. Blanks
// around an entry are ignored; entries without a port get `defaultPort`. Fails with what is
// wrong and with which entry, counted from 1 ("entry 2 is empty").
[[nodiscard]] Result<std::vector<Endpoint>> parseHostList(std::string_view text,
                                                          std::uint16_t defaultPort);

// "HOST:PORT", an IPv6 address in brackets.
[[nodiscard]] std::string endpointText(const Endpoint& endpoint);

using HostClock = std::chrono::steady_clock;

// Which host a new connection tries, and when a connection to a later host should make way
// for an earlier one. A host that failed is skipped for a back-off that starts at Initial and
// doubles with each further failure, up to Max; a failure more than Max after the end of the
// last back-off starts again at Initial. When its back-off has run out, one connection at a
// time tries it again. Safe for any number of threads.
struct HostChoice {
  struct HostState {
    bool Failed = false;                // its last outcome was a failure
    bool Probing = false;               // a connection is trying it again after a failure
    HostClock::time_point SkipUntil{};  // the end of its last back-off
    std::chrono::milliseconds Backoff{0};
  };

  std::vector<Endpoint> Hosts;
  std::chrono::milliseconds Initial{1000};
  std::chrono::milliseconds Max{10'000};
  std::mutex Mutex;
  std::vector<HostState> States;  // one per host

  explicit HostChoice(std::vector<Endpoint> hosts);
  HostChoice(const HostChoice&) = delete;
  HostChoice& operator=(const HostChoice&) = delete;
};

struct HostPick {
  std::size_t Index = 0;  // into Hosts
  bool Retry = false;     // the host failed before and its back-off has run out
};

// The host to try next among those not in `tried` (indexes into Hosts): the first in the list
// that is not backed off, or when every untried one is, the first untried one all the same;
// nullopt when all were tried. A host taken for a retry is the one being tried again until its
// outcome is reported.
[[nodiscard]] std::optional<HostPick> nextHost(HostChoice& choice,
                                               const std::vector<std::size_t>& tried,
                                               HostClock::time_point now);

// Records the outcome of logging in to host `index`, or of a statement that the host refused
// because it is not ready for use.
void reportHost(HostChoice& choice, std::size_t index, bool answered, HostClock::time_point now);

// Whether a connection to host `index` should make way for a new one: an earlier host is not
// backed off (it answers again, or its back-off has run out and nobody is trying it yet), or
// host `index` is backed off itself while another one is not.
[[nodiscard]] bool betterHostAvailable(HostChoice& choice, std::size_t index,
                                       HostClock::time_point now);

}  // namespace ambrel::mysql
