/*
 * Parses the list of servers and decides which one a new connection should try. nextHost picks a
 * host, the caller logs in and passes the outcome to reportHost, and the back-off recorded there
 * steers later picks and betterHostAvailable. These three lock the mutex of the HostChoice, so
 * threads can share one; the caller supplies the current time.
 */
#include "mysql/Hosts.h"

#include <algorithm>

#include "base/Text.h"

namespace ambrel::mysql {
namespace {

std::string quoted(std::string_view text) {
  std::string quotedText = "\"";
  quotedText.append(text).append("\"");
  return quotedText;
}

Result<std::uint16_t> parsePortNumber(std::string_view text) {
  auto value = parseWholeNumber(text, 1, 65535);
  if (!value)
    return std::unexpected(
        makeError(quoted(text) + " is not a port number (a whole number from 1 to 65535)"));
  return static_cast<std::uint16_t>(*value);
}

// The entry must not be empty, since its first character is read at once; parseHostList sees to
// that. An entry such as "::1" matches neither branch and stays whole as the host, with the
// default port.
Result<Endpoint> parseEntry(std::string_view entry, std::uint16_t defaultPort) {
  Endpoint endpoint{std::string(entry), defaultPort};
  std::string_view portText;
  bool hasPort = false;
  if (entry.front() == '[') {
    const auto close = entry.find(']');
    if (close == std::string_view::npos)
      return std::unexpected(makeError("\"[\" without \"]\""));
    if (close == 1)
      return std::unexpected(makeError("no address between \"[\" and \"]\""));
    endpoint.Host = entry.substr(1, close - 1);
    const std::string_view rest = entry.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':')
        return std::unexpected(makeError("only \":PORT\" may follow \"]\""));
      hasPort = true;
      portText = rest.substr(1);
    }
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    const auto colon = entry.find(':');
    if (colon == 0)
      return std::unexpected(makeError("no host before \":\""));
    endpoint.Host = entry.substr(0, colon);
    hasPort = true;
    portText = entry.substr(colon + 1);
  }
  if (hasPort) {
    auto port = parsePortNumber(portText);
    if (!port)
      return std::unexpected(std::move(port.error()));
    endpoint.Port = *port;
  }
  return endpoint;
}

// Reads shared state, so the caller must hold the mutex. A failed host whose time has run out
// counts as available again unless a connection is already probing it.
bool backedOff(const HostChoice::HostState& state, HostClock::time_point now) {
  return state.Probing || (state.Failed && now < state.SkipUntil);
}

bool wasTried(const std::vector<std::size_t>& tried, std::size_t index) {
  return std::find(tried.begin(), tried.end(), index) != tried.end();
}

}  // namespace

Result<std::vector<Endpoint>> parseHostList(std::string_view text, std::uint16_t defaultPort) {
  std::vector<Endpoint> hosts;
  std::size_t number = 0;
  for (;;) {
    const auto comma = text.find(',');
    // Without a comma the position is npos and substr takes all that is left. A trailing comma
    // leaves one more entry, so "a," fails with "entry 2 is empty".
    const std::string_view entry = trimBlanks(text.substr(0, comma));
    ++number;
    const std::string label = "entry " + std::to_string(number);
    if (entry.empty())
      return std::unexpected(makeError(label + " is empty"));
    auto endpoint = parseEntry(entry, defaultPort);
    if (!endpoint)
      return std::unexpected(wrapError(std::move(endpoint.error()), label + " " + quoted(entry)));
    hosts.push_back(std::move(*endpoint));
    if (comma == std::string_view::npos)
      return hosts;
    text.remove_prefix(comma + 1);
  }
}

std::string endpointText(const Endpoint& endpoint) {
  std::string text;
  if (endpoint.Host.find(':') != std::string::npos)
    text.append("[").append(endpoint.Host).append("]");
  else
    text.append(endpoint.Host);
  return text + ":" + std::to_string(endpoint.Port);
}

// States is sized from the member, as the parameter has been moved from by then. This relies on
// Hosts being declared before States.
HostChoice::HostChoice(std::vector<Endpoint> hosts)
    : Hosts(std::move(hosts)), States(Hosts.size()) {}

std::optional<HostPick> nextHost(HostChoice& choice, const std::vector<std::size_t>& tried,
                                 HostClock::time_point now) {
  std::lock_guard lock(choice.Mutex);
  for (std::size_t i = 0; i < choice.States.size(); ++i) {
    HostChoice::HostState& state = choice.States[i];
    if (wasTried(tried, i) || backedOff(state, now))
      continue;
    // Only one connection at a time finds out whether a failed host answers again, so that
    // a host that swallows connections delays one statement, not all of them.
    state.Probing = state.Failed;
    // A pick with Retry set must be followed by reportHost, which alone clears Probing; until then
    // the first pass skips this host for everyone.
    return HostPick{i, state.Failed};
  }
  // With every untried host backed off, trying one still beats giving up. Probing is left alone,
  // so several connections may take this path at once.
  for (std::size_t i = 0; i < choice.States.size(); ++i) {
    if (!wasTried(tried, i))
      return HostPick{i, false};
  }
  return std::nullopt;
}

void reportHost(HostChoice& choice, std::size_t index, bool answered, HostClock::time_point now) {
  std::lock_guard lock(choice.Mutex);
  HostChoice::HostState& state = choice.States.at(index);
  state.Probing = false;
  if (answered) {
    state.Failed = false;
    return;
  }
  // In a row: within Max of the end of the last back-off, whether or not the host answered
  // in between (a node that accepts logins but refuses statements does both).
  const bool inARow = state.Backoff.count() > 0 && now - state.SkipUntil <= choice.Max;
  state.Backoff = inARow ? std::min(state.Backoff * 2, choice.Max) : choice.Initial;
  state.Failed = true;
  state.SkipUntil = now + state.Backoff;
}

bool betterHostAvailable(HostChoice& choice, std::size_t index, HostClock::time_point now) {
  std::lock_guard lock(choice.Mutex);
  const auto& states = choice.States;
  // An earlier host is always reason enough to move. A later one counts only while the current
  // host is backed off: on host 1 of 0, 1 and 2, with 0 backed off, host 2 matters only if 1 has
  // failed too.
  const bool leaving =
      index < states.size() && states[index].Failed && now < states[index].SkipUntil;
  for (std::size_t i = 0; i < states.size(); ++i) {
    if ((i < index || (leaving && i != index)) && !backedOff(states[i], now))
      return true;
  }
  return false;
}

}  // namespace ambrel::mysql
