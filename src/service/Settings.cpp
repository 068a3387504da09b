/*
 * Turns environment variables into settings structs, one loader for each part of the service, and
 * gives up at the first value it refuses. A loader starts from a default-constructed struct and
 * overwrites a field once its variable has passed the check, so a caller gets either complete
 * settings or an error whose message names the variable. Secrets go through readSecretSetting,
 * which removes the variable as it reads it. A loader that takes a secret from a variable
 * therefore finds it only on its first call, and must run while the process has a single thread,
 * because it changes the environment.
 */
#include "service/Settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "base/Environment.h"
#include "base/SystemError.h"
#include "base/Text.h"
#include "base/UniqueFd.h"
#include "httpclient/HttpPost.h"
#include "mqtt/BrokerUrl.h"
#include "mysql/Hosts.h"

namespace ambrel {
namespace {

// Unset and empty both come back as an empty string, so code that must tell them apart asks
// std::getenv itself. The result is a copy and stays valid after the variable is erased.
std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// Reads any file whole, not just passwords: the CA file checks call it to learn whether the file
// can be read, and machineId takes its id from it.
Result<std::string> readPasswordFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of programs that the process executes.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid())
    return std::unexpected(systemError(errno, "open " + path));
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(file.Fd, buffer, sizeof buffer);
    // A signal that arrives before any data is no failure, so the read is simply tried again.
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return std::unexpected(systemError(errno, "read " + path));
    if (n == 0)
      break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // Drops the line end that editors and echo add, but only one: "abc\n" gives "abc", while
  // "abc\n\n" keeps a newline and "abc\r\n" keeps the "\r". Other blanks count as part of the
  // content.
  if (!text.empty() && text.back() == '\n')
    text.pop_back();
  return text;
}

// A secret given either in the variable `name` or in the file that `fileName` names, never
// both. The variable is removed from the environment, so that child processes never see it,
// and wiped from the initial environment block, so that /proc shows it to nobody.
Result<std::string> readSecretSetting(const char* name, const char* fileName) {
  // Must be asked before the variable is erased below. Set but empty counts as given, so an empty
  // variable next to a file name is refused as well.
  const bool given = std::getenv(name) != nullptr;
  std::string secret = environmentValue(name);
  // Comes after the copy, which it would otherwise lose, and before the checks, so that an error
  // return below leaves no secret in the environment either.
  eraseFromEnvironment(name);
  if (auto path = environmentValue(fileName); !path.empty()) {
    if (given) {
      return std::unexpected(
          makeError(std::string(fileName) + ": " + name + " is set as well; set only one of them"));
    }
    auto read = readPasswordFile(path);
    if (!read)
      return std::unexpected(wrapError(std::move(read.error()), fileName));
    secret = std::move(*read);
  }
  // Empty when neither source is set, and also when the file is empty; a caller that minds has to
  // check.
  return secret;
}

// A time limit in whole seconds from `name`, when it is set; `limit` keeps its default
// otherwise.
Status readSecondsSetting(const char* name, std::chrono::milliseconds& limit) {
  // Unset and empty both succeed without touching `limit`.
  const std::string text = environmentValue(name);
  if (text.empty())
    return {};
  auto value = parseWholeNumber(text, 1, 86400);
  if (!value) {
    return std::unexpected(makeError(std::string(name) + ": \"" + text +
                                     "\" is not a number of seconds (a whole number from 1 to "
                                     "86400)"));
  }
  // Seconds convert to the milliseconds of `limit` without loss: "90" stores 90000 ms.
  limit = std::chrono::seconds(*value);
  return {};
}

bool hasControlCharacter(std::string_view text) {
  // The loop variable must be unsigned: where char is signed, the bytes of UTF-8 letters would be
  // negative, fall below 0x20 and be refused.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F)
      return true;
  }
  return false;
}

std::string hostName() {
  // The zeroed array and the length one short of it keep a terminating NUL in place even when a
  // long host name is cut off.
  char name[256] = {};
  // The fixed fallback means that the result is never empty, which readServiceName and machineId
  // rely on.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
    return "ambrel";
  return name;
}

// AMBREL_NAME, the service's name in notifications and MQTT messages: the host name unless it
// is set; refused with a control character.
Result<std::string> readServiceName() {
  std::string name = environmentValue("AMBREL_NAME");
  if (name.empty())
    name = hostName();
  if (hasControlCharacter(name))
    return std::unexpected(makeError("AMBREL_NAME: the name holds a control character"));
  return name;
}

// What tells this machine from others across restarts; the host name where there is none.
std::string machineId() {
  // A file that is missing, unreadable or empty is no error here; the next source is tried.
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    if (auto id = readPasswordFile(path); id && !id->empty())
      return *id;
  }
  return hostName();
}

}  // namespace

Result<DbSettings> loadDbSettings() {
  DbSettings settings;
  if (auto user = environmentValue("AMBREL_DB_USER"); !user.empty())
    settings.DbUser = user;
  if (auto host = environmentValue("AMBREL_DB_HOST"); !host.empty())
    settings.DbHost = host;
  if (auto name = environmentValue("AMBREL_DB_NAME"); !name.empty())
    settings.DbName = name;
  // Settled before the host list is checked, because parseHostList takes the port too.
  if (auto port = environmentValue("AMBREL_DB_PORT"); !port.empty()) {
    auto value = parseWholeNumber(port, 1, 65535);
    if (!value) {
      return std::unexpected(makeError("AMBREL_DB_PORT: \"" + port +
                                       "\" is not a port number (a whole number from 1 to 65535)"));
    }
    // The range check above makes the cast to 16 bits lossless.
    settings.DbPort = static_cast<std::uint16_t>(*value);
  }
  // Read again when the store opens; a list that cannot be read stops the service here.
  if (auto hosts = mysql::parseHostList(settings.DbHost, settings.DbPort); !hosts)
    return std::unexpected(
        makeError("AMBREL_DB_HOST: \"" + settings.DbHost + "\": " + hosts.error().Message));
  // runService adds this count to 96 for the descriptors kept back from clients: 20 connections
  // reserve 116.
  if (auto count = environmentValue("AMBREL_DB_MAX_CONNECTIONS"); !count.empty()) {
    auto value = parseWholeNumber(count, 1, 10000);
    if (!value) {
      return std::unexpected(
          makeError("AMBREL_DB_MAX_CONNECTIONS: \"" + count +
                    "\" is not a number of connections (a whole number from 1 to 10000)"));
    }
    settings.DbMaxConnections = *value;
  }
  if (Status wait = readSecondsSetting("AMBREL_DB_WAIT", settings.DbWait); !wait)
    return std::unexpected(std::move(wait.error()));
  auto password = readSecretSetting("AMBREL_DB_PASSWORD", "AMBREL_DB_PASSWORD_FILE");
  if (!password)
    return std::unexpected(std::move(password.error()));
  settings.DbPassword = std::move(*password);
  return settings;
}

Result<ServerSettings> loadServerSettings() {
  ServerSettings settings;
  if (auto listen = environmentValue("AMBREL_LISTEN"); !listen.empty()) {
    auto address = http::parseListenAddress(listen);
    if (!address)
      return std::unexpected(wrapError(std::move(address.error()), "AMBREL_LISTEN"));
    settings.Listen = std::move(*address);
  }
  // The pointers lead into `settings`, so the loop below fills the struct in place. A further
  // limit needs only a row here.
  const std::pair<const char*, std::chrono::milliseconds*> limits[] = {
      {"AMBREL_HEAD_TIMEOUT", &settings.Limits.Head},
      {"AMBREL_BODY_TIMEOUT", &settings.Limits.Body},
      {"AMBREL_IDLE_TIMEOUT", &settings.Limits.Idle},
      {"AMBREL_WRITE_TIMEOUT", &settings.Limits.Write},
  };
  for (const auto& [name, limit] : limits) {
    if (Status read = readSecondsSetting(name, *limit); !read)
      return std::unexpected(std::move(read.error()));
  }
  // Both flags are worked out before readSecretSetting erases AMBREL_WRITE_TOKEN; afterwards a
  // variable set to nothing would look like one that was never set.
  const bool fromFile = !environmentValue("AMBREL_WRITE_TOKEN_FILE").empty();
  // Set but empty is a token forgotten, not a choice of open writes.
  const bool givenEmpty = !fromFile && std::getenv("AMBREL_WRITE_TOKEN") != nullptr &&
                          environmentValue("AMBREL_WRITE_TOKEN").empty();
  auto token = readSecretSetting("AMBREL_WRITE_TOKEN", "AMBREL_WRITE_TOKEN_FILE");
  if (!token)
    return std::unexpected(std::move(token.error()));
  // The messages never show the token: it is a secret.
  std::string refusal = fromFile ? "AMBREL_WRITE_TOKEN_FILE: " : "AMBREL_WRITE_TOKEN: ";
  // An empty WriteToken means open writes, so a blank file must stop the start instead of opening
  // the service.
  if (fromFile && token->empty())
    return std::unexpected(makeError(refusal.append("the file holds no token")));
  if (givenEmpty) {
    return std::unexpected(makeError(refusal.append(
        "the variable is set but empty; give it a token, or remove it to let anyone write")));
  }
  // A token file with a Windows line end is caught here: readPasswordFile strips the "\n" and the
  // "\r" remains. With no token at all the loop does nothing and writes stay open.
  for (unsigned char c : *token) {
    if (c < 0x20 || c == 0x7F) {
      return std::unexpected(makeError(
          refusal.append("the token holds a control character, which no Authorization header "
                         "can carry")));
    }
  }
  settings.WriteToken = std::move(*token);
  if (auto outdoor = environmentValue("AMBREL_OUTDOOR_CO2"); !outdoor.empty()) {
    const auto ppm = parseWholeNumber(outdoor, 1, 2000);
    if (!ppm) {
      return std::unexpected(makeError("AMBREL_OUTDOOR_CO2: \"" + outdoor +
                                       "\" is not a whole number of ppm from 1 to 2000"));
    }
    settings.OutdoorCo2 = static_cast<double>(*ppm);
  }
  return settings;
}

Result<SamplerSettings> loadSamplerSettings() {
  SamplerSettings settings;
  if (auto seconds = environmentValue("AMBREL_SAMPLE_SECONDS"); !seconds.empty()) {
    auto value = parseWholeNumber(seconds, 1, 86400);
    if (!value) {
      return std::unexpected(
          makeError("AMBREL_SAMPLE_SECONDS: \"" + seconds +
                    "\" is not a pause in seconds (a whole number from 1 to 86400)"));
    }
    settings.SampleSeconds = static_cast<std::int64_t>(*value);
  }
  if (auto count = environmentValue("AMBREL_BACKLOG"); !count.empty()) {
    // The one count here whose range starts at 0, so a backlog that holds no readings can be asked
    // for.
    auto value = parseWholeNumber(count, 0, 100000);
    if (!value) {
      return std::unexpected(
          makeError("AMBREL_BACKLOG: \"" + count +
                    "\" is not a number of readings (a whole number from 0 to 100000)"));
    }
    settings.BacklogLimit = static_cast<std::size_t>(*value);
  }
  // Taken as it stands: runService passes the path to openBacklog, and a failure there ends the
  // start.
  settings.BacklogFile = environmentValue("AMBREL_BACKLOG_FILE");
  return settings;
}

Result<std::optional<PublishSettings>> loadPublishSettings() {
  // Read before the URL is looked at, so that the password leaves the environment even when MQTT
  // is off. A password file that cannot be read therefore fails the start without a URL too.
  auto password = readSecretSetting("AMBREL_MQTT_PASSWORD", "AMBREL_MQTT_PASSWORD_FILE");
  if (!password)
    return std::unexpected(std::move(password.error()));
  std::string url = environmentValue("AMBREL_MQTT_URL");
  // An empty optional is a success: runService then starts no publisher.
  if (url.empty())
    return std::optional<PublishSettings>();
  // The parsed form serves only to check the URL and to tell whether it uses TLS; the settings
  // keep the text.
  auto broker = mqtt::parseBrokerUrl(url);
  if (!broker)
    return std::unexpected(wrapError(std::move(broker.error()), "AMBREL_MQTT_URL"));
  PublishSettings settings;
  settings.BrokerUrl = std::move(url);
  settings.Password = std::move(*password);
  if (auto ca = environmentValue("AMBREL_MQTT_CA_FILE"); !ca.empty()) {
    if (!broker->Tls)
      return std::unexpected(makeError("AMBREL_MQTT_CA_FILE: needs an mqtts:// AMBREL_MQTT_URL"));
    // The content is dropped and only the path is kept; reading it now reports an unreadable file
    // at the start.
    if (auto read = readPasswordFile(ca); !read)
      return std::unexpected(wrapError(std::move(read.error()), "AMBREL_MQTT_CA_FILE"));
    settings.CaFile = std::move(ca);
  }
  auto name = readServiceName();
  if (!name)
    return std::unexpected(std::move(name.error()));
  settings.Name = std::move(*name);
  settings.BaseTopic = environmentValue("AMBREL_MQTT_TOPIC");
  if (settings.BaseTopic.empty())
    settings.BaseTopic = "ambrel/" + topicName(settings.Name);
  // Covers the derived default as well as a topic that was set.
  if (!isPlainTopic(settings.BaseTopic)) {
    return std::unexpected(makeError("AMBREL_MQTT_TOPIC: \"" + settings.BaseTopic +
                                     "\" is not a topic (no \"+\", \"#\", control character, "
                                     "empty level or \"/\" at either end)"));
  }
  // An empty variable keeps the default prefix; only the word "off" clears it, so "off" cannot
  // serve as a prefix itself.
  if (auto prefix = environmentValue("AMBREL_MQTT_DISCOVERY"); !prefix.empty()) {
    if (prefix == "off") {
      settings.DiscoveryPrefix.clear();
    } else if (!isPlainTopic(prefix)) {
      return std::unexpected(makeError("AMBREL_MQTT_DISCOVERY: \"" + prefix +
                                       "\" is neither \"off\" nor a topic prefix (no \"+\", "
                                       "\"#\", control character, empty level or \"/\" at "
                                       "either end)"));
    } else {
      settings.DiscoveryPrefix = std::move(prefix);
    }
  }
  settings.PublicUrl = environmentValue("AMBREL_PUBLIC_URL");
  if (!settings.PublicUrl.empty() &&
      ((!settings.PublicUrl.starts_with("http://") &&
        !settings.PublicUrl.starts_with("https://")) ||
       settings.PublicUrl.find_first_of(" \t") != std::string::npos ||
       hasControlCharacter(settings.PublicUrl))) {
    return std::unexpected(makeError("AMBREL_PUBLIC_URL: \"" + settings.PublicUrl +
                                     "\" is not an http:// or https:// URL"));
  }
  // Comes last because it needs the final name and base topic.
  settings.DeviceId = deviceIdOf(settings.Name, machineId(), settings.BaseTopic);
  return std::optional<PublishSettings>(std::move(settings));
}

Result<AlertSettings> loadAlertSettings() {
  AlertSettings settings;
  // The notification settings below are checked even when there are no rules, so a bad one ends
  // the start although runService would launch no alert threads.
  auto rules = parseAlertRules(environmentValue("AMBREL_ALERTS"));
  if (!rules)
    return std::unexpected(wrapError(std::move(rules.error()), "AMBREL_ALERTS"));
  settings.Rules = std::move(*rules);
  NotifySettings& notify = settings.Notify;
  if (auto urls = environmentValue("AMBREL_NOTIFY_URL"); !urls.empty()) {
    std::size_t position = 0;
    // With "a,b" the first pass takes 0 to 1 and moves to 2; the second finds no comma, ends at
    // the size, 3, and moves to 4, which stops the loop. Because of "<=", a trailing comma yields
    // one more, empty entry, which goes to checkPostUrl instead of being skipped.
    for (std::size_t start = 0; start <= urls.size();) {
      std::size_t end = std::min(urls.find(',', start), urls.size());
      std::string url(trimBlanks(std::string_view(urls).substr(start, end - start)));
      start = end + 1;
      // Counts from 1, so that a message can say which entry of the list was refused.
      ++position;
      std::string context =
          "AMBREL_NOTIFY_URL: URL " + std::to_string(position) + " \"" + url + "\"";
      Status checked = url.size() > 255
                           ? Status(std::unexpected(makeError("longer than 255 bytes")))
                           : httpclient::checkPostUrl(url);
      if (!checked)
        return std::unexpected(wrapError(std::move(checked.error()), context));
      notify.Urls.push_back(std::move(url));
    }
  }
  if (auto format = environmentValue("AMBREL_NOTIFY_FORMAT"); !format.empty()) {
    if (format == "json") {
      notify.Format = NotifyFormat::Json;
    } else if (format == "ntfy") {
      notify.Format = NotifyFormat::Ntfy;
    } else {
      return std::unexpected(
          makeError("AMBREL_NOTIFY_FORMAT: \"" + format + "\" is not a format (json or ntfy)"));
    }
  }
  auto token = readSecretSetting("AMBREL_NOTIFY_TOKEN", "AMBREL_NOTIFY_TOKEN_FILE");
  if (!token)
    return std::unexpected(std::move(token.error()));
  // The message leaves the token out, as with the write token.
  for (unsigned char c : *token) {
    if (c < 0x20 || c == 0x7F)
      return std::unexpected(makeError("AMBREL_NOTIFY_TOKEN: the token holds a control character"));
  }
  notify.Token = std::move(*token);
  if (auto ca = environmentValue("AMBREL_NOTIFY_CA_FILE"); !ca.empty()) {
    auto read = readPasswordFile(ca);
    if (!read)
      return std::unexpected(wrapError(std::move(read.error()), "AMBREL_NOTIFY_CA_FILE"));
    notify.CaFile = ca;
  }
  // AMBREL_NAME is not erased by reading, so notifications carry the same name as the MQTT
  // messages. A name with a control character is refused here even when MQTT is off.
  auto name = readServiceName();
  if (!name)
    return std::unexpected(std::move(name.error()));
  notify.Name = std::move(*name);
  return settings;
}

}  // namespace ambrel
