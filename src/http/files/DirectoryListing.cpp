/*
 * Reads an open directory into a list of entries and renders such a list as HTML links. Reading
 * works on a duplicate descriptor, and an error discards the entries read so far instead of
 * returning a partial list. Rendering sorts by name, then escapes each name for two places: as a
 * URL inside an attribute and as visible text.
 */
#include "http/files/DirectoryListing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/SystemError.h"
#include "http/Redirect.h"
#include "http/Url.h"

namespace ambrel::http {

Result<std::vector<DirectoryEntry>> readDirectory(int fd, std::string_view name) {
  auto failure = [&](int error) {
    return std::unexpected(systemError(error, "readdir " + std::string(name)));
  };
  // closedir closes the descriptor its stream was given, so the stream gets a duplicate. The two
  // share one read position, hence the rewind below.
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0)
    return failure(errno);
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    int error = errno;
    ::close(own);
    return failure(error);
  }
  ::rewinddir(dir);
  std::vector<DirectoryEntry> entries;
  int error = 0;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    std::string_view entryName = entry->d_name;
    if (entryName == "." || entryName == "..")
      continue;
    bool isDirectory = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
          continue;  // removed while we read
        error = errno;
        break;
      }
      isDirectory = S_ISDIR(info.st_mode);
    }
    entries.push_back(DirectoryEntry{std::string(entryName), isDirectory});
  }
  ::closedir(dir);
  if (error != 0)
    return failure(error);
  return entries;
}

std::string escapeRelativePath(std::string_view path) {
  std::string reference = escapePath(path);
  std::size_t colon = reference.find(':');
  // Without a "/" the second find gives npos, the largest value, so "a:b" becomes "./a:b", while
  // "a/b:c" stays as it is.
  if (colon != std::string::npos && colon < reference.find('/'))
    reference.insert(0, "./");
  return reference;
}

std::string renderDirectoryListing(std::vector<DirectoryEntry> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.Name < b.Name; });
  std::string html = "<pre>\n";
  for (const DirectoryEntry& entry : entries) {
    std::string name = entry.Name;
    if (entry.IsDirectory)
      name.push_back('/');
    std::string href = escapeRelativePath(name);
    // "&" survives URL escaping; unescaped it could start a character reference.
    html.append("<a href=\"").append(htmlEscape(href)).append("\">");
    html.append(htmlEscape(name)).append("</a>\n");
  }
  html.append("</pre>\n");
  return html;
}

}  // namespace ambrel::http
