#include "service/Backlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <variant>

#include "base/Log.h"
#include "base/SystemError.h"

namespace ambrel {
namespace {

// The file is a journal: "+" and the four fields for a reading kept, "-" for the oldest one
// forgotten. Appending one line per change keeps each change one small write; the whole file
// is written anew at start, and emptied whenever the backlog empties.
constexpr char kAdded = '+';
constexpr char kRemoved = '-';
constexpr char kText = '=';
constexpr char kAbsent = '~';

void appendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
}

Result<std::string> unescaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size())
      return std::unexpected(makeError("a backslash ends a field"));
    if (text[i] == '\\')
      out += '\\';
    else if (text[i] == 't')
      out += '\t';
    else if (text[i] == 'n')
      out += '\n';
    else
      return std::unexpected(makeError("unknown escape"));
  }
  return out;
}

Error fileError(const std::string& path, int errnum, std::string_view what) {
  return wrapError(systemError(errnum, what), "AMBREL_BACKLOG_FILE: " + path);
}

// Writes `text` whole at the end of the file and syncs it.
Status appendSynced(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return std::unexpected(systemError(n < 0 ? errno : EIO, "write"));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fdatasync(fd) != 0)
    return std::unexpected(systemError(errno, "fdatasync"));
  return {};
}

void reportFileFailure(Backlog& backlog, Status written) {
  if (written) {
    backlog.FileFailureLogged = false;
    return;
  }
  if (!backlog.FileFailureLogged)
    logLine("sampler: couldn't write " + backlog.Path + ": " + written.error().Message +
            "; readings kept in memory only");
  backlog.FileFailureLogged = true;
}

// The file holding exactly the readings kept now; written beside it and renamed over it, so
// that a crash meanwhile leaves the old one.
Status rewriteFile(Backlog& backlog) {
  const std::string temporary = backlog.Path + ".new";
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid())
    return std::unexpected(systemError(errno, "open " + temporary));
  std::string text;
  for (const KeptReading& kept : backlog.Readings)
    text += backlogLine(kept.Reading);
  if (Status written = appendSynced(fd.Fd, text); !written)
    return written;
  fd.reset();
  if (::rename(temporary.c_str(), backlog.Path.c_str()) != 0)
    return std::unexpected(systemError(errno, "rename " + temporary));
  UniqueFd file(::open(backlog.Path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!file.valid())
    return std::unexpected(systemError(errno, "open"));
  backlog.File = std::move(file);
  backlog.FileLines = backlog.Readings.size();
  return {};
}

void dropOldest(Backlog& backlog) {
  backlog.Readings.pop_front();
  backlog.Size.store(backlog.Readings.size(), std::memory_order_relaxed);
}

// A line of "-" for the oldest forgotten. It need not reach the disk at once: every reading
// read back at start is looked for before it is stored.
void journalRemoval(Backlog& backlog) {
  if (!backlog.File.valid())
    return;
  if (backlog.Readings.empty()) {
    if (::ftruncate(backlog.File.Fd, 0) == 0) {
      (void)::fdatasync(backlog.File.Fd);  // a stale line costs only a look at start
      backlog.FileLines = 0;
      return;
    }
  }
  const char line[] = {kRemoved, '\n'};
  if (::write(backlog.File.Fd, line, sizeof line) == static_cast<ssize_t>(sizeof line))
    ++backlog.FileLines;
}

}  // namespace

std::string backlogLine(const SnapshotSubmission& reading) {
  std::string line(1, kAdded);
  for (const LooseValue* field :
       {&reading.Timestamp, &reading.Temp, &reading.Humidity, &reading.Co2}) {
    line += '\t';
    if (const auto* text = std::get_if<std::string>(&field->Data)) {
      line += kText;
      appendEscaped(line, *text);
    } else {
      line += kAbsent;
    }
  }
  return line + "\n";
}

Result<SnapshotSubmission> readBacklogLine(std::string_view line) {
  if (line.empty() || line[0] != kAdded)
    return std::unexpected(makeError("not a reading"));
  SnapshotSubmission reading;
  LooseValue* fields[] = {&reading.Timestamp, &reading.Temp, &reading.Humidity, &reading.Co2};
  std::size_t at = 1;
  for (LooseValue* field : fields) {
    if (at >= line.size() || line[at] != '\t')
      return std::unexpected(makeError("fewer than four fields"));
    const std::size_t end = std::min(line.find('\t', at + 1), line.size());
    const std::string_view value = line.substr(at + 1, end - at - 1);
    if (value == std::string_view(&kAbsent, 1)) {
      field->Data = std::monostate{};
    } else if (!value.empty() && value[0] == kText) {
      auto text = unescaped(value.substr(1));
      if (!text)
        return std::unexpected(std::move(text.error()));
      field->Data = std::move(*text);
    } else {
      return std::unexpected(makeError("a field of unknown kind"));
    }
    at = end;
  }
  if (at != line.size())
    return std::unexpected(makeError("more than four fields"));
  return reading;
}

Status openBacklog(Backlog& backlog, const std::string& path, std::size_t limit) {
  backlog.Limit = limit;
  backlog.Path = path;
  if (path.empty())
    return {};
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid())
    return std::unexpected(fileError(path, errno, "open"));
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.Fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return std::unexpected(fileError(path, errno, "read"));
    if (n == 0)
      break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  std::size_t unreadable = 0;
  // A last line without its line feed was cut short by a crash: its reading was never kept.
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string_view line(text.data() + at, end - at);
    if (line == std::string_view(&kRemoved, 1)) {
      if (!backlog.Readings.empty())
        backlog.Readings.pop_front();
      continue;
    }
    auto reading = readBacklogLine(line);
    if (!reading) {
      ++unreadable;
      continue;
    }
    backlog.Readings.push_back(KeptReading{std::move(*reading), true});
    if (backlog.Readings.size() > limit) {
      backlog.Readings.pop_front();
      metrics::increment(backlog.Dropped);
    }
  }
  if (unreadable > 0)
    logLine("sampler: " + path + ": " + std::to_string(unreadable) +
            " lines that are no reading left out");
  backlog.Size.store(backlog.Readings.size(), std::memory_order_relaxed);
  if (Status written = rewriteFile(backlog); !written)
    return std::unexpected(wrapError(std::move(written.error()), "AMBREL_BACKLOG_FILE: " + path));
  return {};
}

bool keepReading(Backlog& backlog, const SnapshotSubmission& reading) {
  if (backlog.Limit == 0) {
    metrics::increment(backlog.Dropped);
    return true;
  }
  backlog.Readings.push_back(KeptReading{reading, false});
  bool dropped = false;
  if (backlog.Readings.size() > backlog.Limit) {
    dropOldest(backlog);
    metrics::increment(backlog.Dropped);
    dropped = true;
  }
  backlog.Size.store(backlog.Readings.size(), std::memory_order_relaxed);
  if (backlog.Path.empty())
    return dropped;
  Status written;
  // Beyond twice the readings it holds the journal is written anew, so that it stays bounded
  // through a long outage.
  if (!backlog.File.valid() || backlog.FileLines + 1 > 2 * backlog.Limit + 16) {
    written = rewriteFile(backlog);
  } else {
    std::string text = dropped ? std::string(1, kRemoved) + "\n" : std::string();
    text += backlogLine(reading);
    written = appendSynced(backlog.File.Fd, text);
    if (written)
      backlog.FileLines += dropped ? 2 : 1;
  }
  reportFileFailure(backlog, written);
  return dropped;
}

void forgetOldestReading(Backlog& backlog) {
  if (backlog.Readings.empty())
    return;
  dropOldest(backlog);
  journalRemoval(backlog);
}

}  // namespace ambrel
