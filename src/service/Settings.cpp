#include "service/Settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "base/Environment.h"
#include "base/SystemError.h"
#include "base/Text.h"
#include "base/UniqueFd.h"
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
// both. The variable is removed from the environment, so that child processes never see it,
// and wiped from the initial environment block, so that /proc shows it to nobody.
Result<std::string> readSecretSetting(const char* name, const char* fileName) {
  const bool given = std::getenv(name) != nullptr;
  std::string secret = environmentValue(name);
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
  return secret;
}

// A time limit in whole seconds from `name`, when it is set; `limit` keeps its default
// otherwise.
Status readSecondsSetting(const char* name, std::chrono::milliseconds& limit) {
  const std::string text = environmentValue(name);
  if (text.empty())
    return {};
  auto value = parseWholeNumber(text, 1, 86400);
  if (!value) {
    return std::unexpected(makeError(std::string(name) + ": \"" + text +
                                     "\" is not a number of seconds (a whole number from 1 to "
                                     "86400)"));
  }
  limit = std::chrono::seconds(*value);
  return {};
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

}  // namespace ambrel
