/*
 * Searches a colon-separated directory list for a program, testing one candidate path per element
 * with stat until one is executable. The one-argument lookPath takes the list from the environment
 * and hands it to the other overload, which builds candidates through joinCandidate and cleanPath.
 * Nothing is cached, so each call asks the file system again.
 */
#include "process/LookPath.h"

#include <sys/stat.h>

#include <cstdlib>
#include <vector>

namespace ambrel::process {
namespace {

bool isExecutableFile(const std::string& candidate) {
  struct stat info {};
  if (::stat(candidate.c_str(), &info) != 0)
    return false;
  return !S_ISDIR(info.st_mode) && (info.st_mode & 0111) != 0;
}

std::string joinCandidate(std::string_view directory, std::string_view name) {
  // The bare name is resolved against the working directory by stat; putting a slash before it
  // would make it a path from the root.
  if (directory.empty())
    return std::string(name);
  std::string joined(directory);
  joined.push_back('/');
  joined.append(name);
  return cleanPath(joined);
}

}  // namespace

std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> kept;
  std::size_t leadingUps = 0;  // ".." elements that a relative path cannot resolve
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view element = path.substr(0, slash);
    // The npos case needs its own branch: npos + 1 wraps to 0, which would remove nothing and loop
    // forever.
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (element.empty() || element == ".")
      continue;
    if (element == "..") {
      // "a/../../b" drops "a", counts one leading ".." and gives "../b"; "/../b" gives "/b", since
      // the root has no parent.
      if (!kept.empty())
        kept.pop_back();
      else if (!rooted)
        ++leadingUps;
      continue;
    }
    kept.push_back(element);
  }
  std::string clean = rooted ? "/" : "";
  for (std::size_t i = 0; i < leadingUps; ++i) {
    if (clean.size() > 0)
      clean.push_back('/');
    clean.append("..");
  }
  for (std::string_view element : kept) {
    if (!clean.empty() && clean.back() != '/')
      clean.push_back('/');
    clean.append(element);
  }
  return clean.empty() ? "." : clean;
}

Result<std::string> lookPath(std::string_view name, const std::optional<std::string>& searchPath) {
  if (searchPath && !searchPath->empty()) {
    std::string_view rest = *searchPath;
    for (;;) {
      std::size_t colon = rest.find(':');
      std::string candidate = joinCandidate(rest.substr(0, colon), name);
      if (isExecutableFile(candidate))
        return candidate;
      // Tested after the candidate, so the text behind the last colon is searched too: "/bin:"
      // tries "/bin/NAME", then "NAME".
      if (colon == std::string_view::npos)
        break;
      rest.remove_prefix(colon + 1);
    }
  }
  return std::unexpected(
      makeError("exec: \"" + std::string(name) + "\": executable file not found in $PATH"));
}

Result<std::string> lookPath(std::string_view name) {
  const char* value = std::getenv("PATH");
  return lookPath(name, value ? std::optional<std::string>(value) : std::nullopt);
}

}  // namespace ambrel::process
