#pragma once

#include <string>
#include <string_view>

namespace ambrel::http {

// `path` as a rooted path with runs of slashes made one, "." segments dropped and each ".."
// removing the segment before it (never above the root); no final slash except for "/" itself.
[[nodiscard]] std::string cleanAbsolutePath(std::string_view path);

// `path` cleaned as a request path: like cleanAbsolutePath, but a final slash stays when `path`
// had one, and an empty path becomes "/".
[[nodiscard]] std::string cleanRequestPath(std::string_view path);

// The last segment of a slash-separated path, final slashes ignored: "/" when the path is only
// slashes, "." when it is empty.
[[nodiscard]] std::string_view pathBase(std::string_view path);

}  // namespace ambrel::http
