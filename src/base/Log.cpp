/*
 * Puts each output line together in memory, line feed included, and passes it to writeAll, which
 * goes straight to the descriptor with no stdio buffer in between.
 */
#include "base/Log.h"

#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <ctime>

namespace ambrel {

std::string localLogTime() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[96];
  std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      // A signal that arrives before any byte is written is no failure: the same bytes are tried
      // again.
      if (errno == EINTR)
        continue;
      return;
    }
    // A write may take only part of the text, so the loop goes on with the rest.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void printLine(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line).push_back('\n');
  writeAll(STDOUT_FILENO, text);
}

void logLine(std::string_view message) {
  std::string text = localLogTime();
  text.push_back(' ');
  text.append(message);
  // The time stamp and blank come first, so back() has a character even for an empty message.
  if (text.back() != '\n')
    text.push_back('\n');
  writeAll(STDERR_FILENO, text);
}

}  // namespace ambrel
