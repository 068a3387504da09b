#include "service/Settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/SystemError.h"
#include "base/Text.h"
#include "base/UniqueFd.h"
#include "httpclient/HttpPost.h"
#include "mysql/Hosts.h"

namespace ambrel {
namespace {

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

Result<std::string> readPasswordFile(const std::string& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid())
    return std::unexpected(systemError(errno, "open " + path));
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(file.Fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return std::unexpected(systemError(errno, "read " + path));
    if (n == 0)
      break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!text.empty() && text.back() == '\n')
    text.pop_back();
  return text;
}

// A secret given either in the variable `name` or in the file that `fileName` names, never
// both. The variable is removed from the environment, so that child processes never see it.
Result<std::string> readSecretSetting(const char* name, const char* fileName) {
  const bool given = std::getenv(name) != nullptr;
  std::string secret = environmentValue(name);
  ::unsetenv(name);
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
  return secret;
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
  if (auto port = environmentValue("AMBREL_DB_PORT"); !port.empty()) {
    auto value = parseWholeNumber(port, 1, 65535);
    if (!value) {
      return std::unexpected(makeError("AMBREL_DB_PORT: \"" + port +
                                       "\" is not a port number (a whole number from 1 to 65535)"));
    }
    settings.DbPort = static_cast<std::uint16_t>(*value);
  }
  // Read again when the store opens; a list that cannot be read stops the service here.
  if (auto hosts = mysql::parseHostList(settings.DbHost, settings.DbPort); !hosts)
    return std::unexpected(
        makeError("AMBREL_DB_HOST: \"" + settings.DbHost + "\": " + hosts.error().Message));
  if (auto count = environmentValue("AMBREL_DB_MAX_CONNECTIONS"); !count.empty()) {
    auto value = parseWholeNumber(count, 1, 10000);
    if (!value) {
      return std::unexpected(
          makeError("AMBREL_DB_MAX_CONNECTIONS: \"" + count +
                    "\" is not a number of connections (a whole number from 1 to 10000)"));
    }
    settings.DbMaxConnections = *value;
  }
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
  const bool fromFile = !environmentValue("AMBREL_WRITE_TOKEN_FILE").empty();
  auto token = readSecretSetting("AMBREL_WRITE_TOKEN", "AMBREL_WRITE_TOKEN_FILE");
  if (!token)
    return std::unexpected(std::move(token.error()));
  // The messages never show the token: it is a secret.
  std::string refusal = fromFile ? "AMBREL_WRITE_TOKEN_FILE: " : "AMBREL_WRITE_TOKEN: ";
  if (fromFile && token->empty())
    return std::unexpected(makeError(refusal.append("the file holds no token")));
  for (unsigned char c : *token) {
    if (c < 0x20 || c == 0x7F) {
      return std::unexpected(makeError(
          refusal.append("the token holds a control character, which no Authorization header "
                         "can carry")));
    }
  }
  settings.WriteToken = std::move(*token);
  return settings;
}

Result<AlertSettings> loadAlertSettings() {
  AlertSettings settings;
  auto rules = parseAlertRules(environmentValue("AMBREL_ALERTS"));
  if (!rules)
    return std::unexpected(wrapError(std::move(rules.error()), "AMBREL_ALERTS"));
  settings.Rules = std::move(*rules);
  NotifySettings& notify = settings.Notify;
  if (auto urls = environmentValue("AMBREL_NOTIFY_URL"); !urls.empty()) {
    std::size_t position = 0;
    for (std::size_t start = 0; start <= urls.size();) {
      std::size_t end = std::min(urls.find(',', start), urls.size());
      std::string url(trimBlanks(std::string_view(urls).substr(start, end - start)));
      start = end + 1;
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
  notify.Name = environmentValue("AMBREL_NAME");
  for (unsigned char c : notify.Name) {
    if (c < 0x20 || c == 0x7F)
      return std::unexpected(makeError("AMBREL_NAME: the name holds a control character"));
  }
  if (notify.Name.empty()) {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0)
      notify.Name = host;
  }
  return settings;
}

}  // namespace ambrel
