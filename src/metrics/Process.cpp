/*
 * Reads this process's figures from /proc and writes them as metric families. readProcessFigures
 * parses /proc/self/stat, adds the boot time from /proc/stat and counts the entries of
 * /proc/self/fd; appendProcessMetrics then formats the result without touching /proc again.
 * Failure travels as an empty optional from the readers up to appendFigure, so one unreadable
 * figure does not hold back the unrelated ones.
 */
#include "metrics/Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <limits>
#include <string_view>
#include <vector>

#include "base/Text.h"
#include "metrics/Exposition.h"

namespace ambrel::metrics {
namespace {

// Loops until read returns 0, as one call may return only part of the text. A failure midway
// discards what was gathered, so callers get the whole text or nothing.
std::optional<std::string> readSmallFile(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      ::close(fd);
      if (n < 0)
        return std::nullopt;
      return text;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

std::optional<double> number(std::string_view text) {
  auto value = parseWholeNumber(text, 0, std::numeric_limits<std::uint64_t>::max());
  if (!value)
    return std::nullopt;
  return static_cast<double>(*value);
}

// The fields of /proc/self/stat from the third (the state) on: the second, the command name
// in brackets, may hold blanks.
std::vector<std::string_view> statFields(std::string_view stat) {
  std::vector<std::string_view> fields;
  // The name may itself hold brackets, so the last one is taken: "7 (a) b) S 1" gives the fields S
  // and 1.
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos)
    return fields;
  std::string_view rest = stat.substr(close + 1);
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos)
      break;
    rest.remove_prefix(start);
    const std::size_t end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  return fields;
}

std::optional<double> bootTimeSeconds() {
  auto stat = readSmallFile("/proc/stat");
  if (!stat)
    return std::nullopt;
  const std::string_view text = *stat;
  // The leading line feed ties the match to the start of a line; the 7 below is the length of this
  // search text.
  const std::size_t at = text.find("\nbtime ");
  if (at == std::string_view::npos)
    return std::nullopt;
  const std::string_view rest = text.substr(at + 7);
  return number(rest.substr(0, rest.find('\n')));
}

std::optional<double> openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr)
    return std::nullopt;
  double count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.')
      ++count;
  }
  ::closedir(dir);
  return count - 1;  // the directory's own descriptor
}

void appendFigure(std::string& out, const char* name, const char* type, const char* help,
                  const std::optional<double>& figure) {
  // Skips the header lines too, so no family appears here without a sample.
  if (!figure)
    return;
  beginFamily(out, name, type, help);
  appendSample(out, name, {}, formatValue(*figure));
}

}  // namespace

ProcessFigures readProcessFigures() {
  ProcessFigures figures;
  // sysconf returns -1 when it has no answer, hence the checks for values above zero before use.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double pageBytes = static_cast<double>(::sysconf(_SC_PAGESIZE));
  if (auto stat = readSmallFile("/proc/self/stat")) {
    // Counted from the state, the third field: utime 14, stime 15, starttime 22, rss 24.
    const auto fields = statFields(*stat);
    // An index is the field number less 3, so rss, field 24, is fields[21] and needs 22 entries.
    if (fields.size() > 21) {
      auto user = number(fields[11]);
      auto system = number(fields[12]);
      if (user && system && ticks > 0)
        figures.CpuSeconds = (*user + *system) / ticks;
      auto started = number(fields[19]);
      auto boot = bootTimeSeconds();
      // starttime counts clock ticks since boot: at 100 ticks a second, 500 ticks and a boot time
      // of 1000 give 1005.
      if (started && boot && ticks > 0)
        figures.StartTimeSeconds = *boot + *started / ticks;
      if (auto pages = number(fields[21]); pages && pageBytes > 0)
        figures.ResidentBytes = *pages * pageBytes;
    }
  }
  // readSmallFile has closed its descriptors by now, so they are not counted.
  figures.OpenFds = openDescriptors();
  return figures;
}

void appendProcessMetrics(std::string& out, const ProcessFigures& figures) {
  appendFigure(out, "process_cpu_seconds_total", "counter",
               "Total user and system CPU time spent in seconds.", figures.CpuSeconds);
  appendFigure(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
               figures.ResidentBytes);
  appendFigure(out, "process_open_fds", "gauge", "Number of open file descriptors.",
               figures.OpenFds);
  appendFigure(out, "process_start_time_seconds", "gauge",
               "Start time of the process since unix epoch in seconds.", figures.StartTimeSeconds);
}

}  // namespace ambrel::metrics
