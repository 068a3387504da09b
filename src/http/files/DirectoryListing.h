#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/Error.h"

namespace ambrel::http {

struct DirectoryEntry {
  std::string Name;
  bool IsDirectory = false;  // a directory itself, not a link to one
};

// The entries of the open directory `fd` other than "." and "..", unsorted; `fd` stays open.
// Fails with "readdir NAME: reason", `name` naming the directory in the message.
[[nodiscard]] Result<std::vector<DirectoryEntry>> readDirectory(int fd, std::string_view name);

// `path` escaped as a relative URL reference: escapePath, and "./" in front when a ":" comes
// before the first "/" (it would read as a URL scheme).
[[nodiscard]] std::string escapeRelativePath(std::string_view path);

// The HTML listing: "<pre>\n", one anchor line per entry sorted by name, linking to the name
// by escapeRelativePath (HTML-escaped in the attribute) and showing it HTML-escaped, with "/"
// after a directory's name in both; then "</pre>\n".
[[nodiscard]] std::string renderDirectoryListing(std::vector<DirectoryEntry> entries);

}  // namespace ambrel::http
