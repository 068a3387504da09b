#pragma once

#include <string>
#include <string_view>

namespace ambrel {

// The local date and time as "YYYY/MM/DD HH:MM:SS".
[[nodiscard]] std::string localLogTime();

// Writes `text` to `fd` with as few writes as the kernel allows (one for a short line), so
// lines of different threads do not mix. Failures are ignored: there is nowhere to report them.
void writeAll(int fd, std::string_view text);

// Writes `line` and a line feed to standard output in one write.
void printLine(std::string_view line);

// The standard logger: "YYYY/MM/DD HH:MM:SS message" and a line feed (unless the message
// already ends with one) on standard error, local time, one write.
void logLine(std::string_view message);

}  // namespace ambrel
