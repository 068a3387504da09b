/*
 * Cleans slash-separated paths by their text alone, without looking at the file system.
 * cleanRequestPath builds on cleanAbsolutePath and puts back the final slash that it drops.
 */
#include "http/Path.h"

#include <vector>

namespace ambrel::http {

std::string cleanAbsolutePath(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos)
      end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment == "..") {
      // A ".." at the root is dropped, so "/a/../../b" gives "/b".
      if (!segments.empty())
        segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  if (segments.empty())
    return "/";
  std::string cleaned;
  cleaned.reserve(path.size() + 1);
  for (std::string_view segment : segments)
    cleaned.append("/").append(segment);
  return cleaned;
}

std::string cleanRequestPath(std::string_view path) {
  std::string cleaned = cleanAbsolutePath(path);
  // Only a literal final slash counts: "/a/b/../" gives "/a/", but "/a/." gives "/a".
  if (!path.empty() && path.back() == '/' && cleaned != "/")
    cleaned.push_back('/');
  return cleaned;
}

std::string_view pathBase(std::string_view path) {
  if (path.empty())
    return ".";
  // Stops at one character, so "///" becomes "/" and not an empty view.
  while (path.size() > 1 && path.back() == '/')
    path.remove_suffix(1);
  if (path == "/")
    return path;
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace ambrel::http
