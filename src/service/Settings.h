#pragma once

#include <optional>
#include <string>
#include <vector>

#include "alerts/Notify.h"
#include "alerts/Rule.h"
#include "base/Error.h"
#include "http/Listener.h"
#include "publish/Messages.h"
#include "service/Sampler.h"
#include "store/Store.h"

namespace ambrel {

// Reads the database settings from the environment: AMBREL_DB_USER, AMBREL_DB_PASSWORD or
// AMBREL_DB_PASSWORD_FILE, AMBREL_DB_HOST, AMBREL_DB_PORT, AMBREL_DB_NAME,
// AMBREL_DB_MAX_CONNECTIONS, AMBREL_DB_WAIT (seconds); unset or empty ones keep their defaults.
// Removes AMBREL_DB_PASSWORD from the environment so that child processes never see it. Fails,
// naming the variable, for a port that is not a whole number from 1 to 65535, a host list that
// cannot be read (mysql::parseHostList), a connection count that is not one from 1 to 10000, a wait
// that is not one of 1 to 86400 seconds, or a password file that cannot be read. Call before any
// thread starts.
[[nodiscard]] Result<DbSettings> loadDbSettings();

// The settings of the HTTP side.
struct ServerSettings {
  http::ListenAddress Listen;  // AMBREL_LISTEN; every local address, port 8001
  std::string WriteToken;      // AMBREL_WRITE_TOKEN(_FILE); empty: anyone may write
  // AMBREL_HEAD_TIMEOUT, AMBREL_BODY_TIMEOUT, AMBREL_IDLE_TIMEOUT, AMBREL_WRITE_TIMEOUT, in
  // seconds: 60, 60, 75, 60.
  http::ConnectionLimits Limits;
  double OutdoorCo2 = 420;  // AMBREL_OUTDOOR_CO2, ppm: what airing out decays toward
};

// Reads AMBREL_LISTEN, the four time limits, AMBREL_WRITE_TOKEN or AMBREL_WRITE_TOKEN_FILE and
// AMBREL_OUTDOOR_CO2 (a whole number of ppm from 1 to 2000) from the environment; unset ones,
// and an empty AMBREL_LISTEN, time limit, AMBREL_WRITE_TOKEN_FILE or AMBREL_OUTDOOR_CO2, keep
// their defaults. Removes AMBREL_WRITE_TOKEN from the environment.
// Fails, naming the variable, for an address that does not read, a time limit that is not a
// whole number of seconds from 1 to 86400, both token variables at once, an AMBREL_WRITE_TOKEN
// that is set but empty, a token file that cannot be read or holds no token, and a token with
// a control character. Call before any thread starts.
[[nodiscard]] Result<ServerSettings> loadServerSettings();

// The settings of the sampler.
struct SamplerSettings {
  std::int64_t SampleSeconds = kDefaultSampleSeconds;  // AMBREL_SAMPLE_SECONDS, 1 to 86400
  std::size_t BacklogLimit = kDefaultBacklog;          // AMBREL_BACKLOG: readings kept, 0 to 100000
  std::string BacklogFile;  // AMBREL_BACKLOG_FILE; empty: kept in memory only
};

// Reads AMBREL_SAMPLE_SECONDS, AMBREL_BACKLOG and AMBREL_BACKLOG_FILE from the environment;
// unset or empty ones keep their defaults. Fails, naming the variable, for a number out of
// its range or not a whole number.
[[nodiscard]] Result<SamplerSettings> loadSamplerSettings();

// Reads AMBREL_MQTT_URL (none: nothing is published), AMBREL_MQTT_PASSWORD or
// AMBREL_MQTT_PASSWORD_FILE, AMBREL_MQTT_CA_FILE, AMBREL_MQTT_TOPIC, AMBREL_MQTT_DISCOVERY
// ("off": none), AMBREL_NAME and AMBREL_PUBLIC_URL. Removes AMBREL_MQTT_PASSWORD from the
// environment. Fails, naming the variable, for a URL that does not read, a CA file that cannot
// be opened or without mqtts://, a topic or prefix with "+", "#", a control character or an
// empty level, a name with a control character, and a public URL that is not http(s)://.
// Call before any thread starts.
[[nodiscard]] Result<std::optional<PublishSettings>> loadPublishSettings();

// The settings of the alerts.
struct AlertSettings {
  std::vector<AlertRule> Rules;  // AMBREL_ALERTS; none: nothing is judged or sent
  NotifySettings Notify;         // AMBREL_NOTIFY_*, AMBREL_NAME
};

// Reads AMBREL_ALERTS (parseAlertRules); AMBREL_NOTIFY_URL, http:// or https:// URLs of at
// most 255 bytes separated by commas; AMBREL_NOTIFY_FORMAT, json or ntfy;
// AMBREL_NOTIFY_TOKEN or AMBREL_NOTIFY_TOKEN_FILE, read like the write token and removed from
// the environment; AMBREL_NOTIFY_CA_FILE, a file that can be read; and AMBREL_NAME (default:
// the host name). Unset or empty ones keep their defaults. Fails naming the variable.
[[nodiscard]] Result<AlertSettings> loadAlertSettings();

}  // namespace ambrel
