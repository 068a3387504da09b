/*
 * Maps file names to content types through a hash table keyed by lower-case extension. The table
 * starts from a built-in list, and each system MIME file that can be read to its end is parsed
 * line by line over it, so later entries win. A lookup cuts the extension from the name, lowers it
 * as the keys were lowered and searches the table built at the first call.
 */
#include "http/files/Mime.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/Text.h"
#include "base/UniqueFd.h"

namespace ambrel::http {
namespace {

bool isTypeChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
    return true;
  std::string_view others = "!#$&-^_.+";
  return others.find(c) != std::string_view::npos;
}

// "type/subtype" with restricted-name characters on both sides (RFC 6838 section 4.2).
bool isMediaType(std::string_view type) {
  std::size_t slash = type.find('/');
  if (slash == 0 || slash == std::string_view::npos || slash + 1 == type.size())
    return false;
  for (std::size_t i = 0; i < type.size(); ++i) {
    if (i != slash && !isTypeChar(type[i]))
      return false;
  }
  return true;
}

// The newline is absent because lines are already split at it; counting '\r' as blank lets files
// with CRLF line ends parse the same.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// The fields are views into `line` and last only as long as its text. Runs of blanks give no empty
// field, which is what lets the caller use front() unchecked.
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isBlank(line[i]))
      ++i;
    std::size_t start = i;
    while (i < line.size() && !isBlank(line[i]))
      ++i;
    if (i > start)
      fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

bool readWholeFile(const std::string& path, std::string& text) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid())
    return false;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(file.Fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    // Text read before the error stays in `text`; loadMimeTypes ignores it by parsing only after a
    // true result.
    if (n < 0)
      return false;
    if (n == 0)
      return true;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

MimeTable builtinMimeTypes() {
  return {
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
}

void addMimeTypesText(MimeTable& table, std::string_view text) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    std::vector<std::string_view> fields = splitFields(line);
    // A type without extensions gives one field and adds nothing. One written with a parameter,
    // such as "text/html;charset=x", fails isMediaType at the ';', so the charset appended below
    // cannot double another.
    if (fields.size() < 2 || fields[0].front() == '#' || !isMediaType(fields[0]))
      continue;
    std::string type = asciiLowered(fields[0]);
    if (type.starts_with("text/"))
      type.append("; charset=utf-8");
    for (std::size_t i = 1; i < fields.size(); ++i) {
      if (fields[i].front() == '#')
        break;
      // Appended, not "." + ...: g++ 12 warns falsely on that form at -O3.
      std::string extension = ".";
      extension += asciiLowered(fields[i]);
      table[extension] = type;
    }
  }
}

MimeTable loadMimeTypes(const std::vector<std::string>& paths) {
  MimeTable table = builtinMimeTypes();
  for (const std::string& path : paths) {
    std::string text;
    if (readWholeFile(path, text))
      addMimeTypesText(table, text);
  }
  return table;
}

std::string_view fileExtension(std::string_view name) {
  // `i` stays one past the character examined, so the unsigned count can stop at 0. "a.tar.gz"
  // gives ".gz", "conf.d/hosts" gives "" because the slash is met first, and "name." gives ".",
  // which matches no key.
  for (std::size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/')
      break;
    if (c == '.')
      return name.substr(i - 1);
  }
  return {};
}

std::string typeByExtension(std::string_view name) {
  // Initialised once, thread-safely, on first use; only read afterwards.
  static const MimeTable table =
      loadMimeTypes({"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types"});
  std::string_view extension = fileExtension(name);
  if (extension.empty())
    return {};
  auto found = table.find(asciiLowered(extension));
  return found == table.end() ? std::string() : found->second;
}

}  // namespace ambrel::http
