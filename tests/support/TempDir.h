#pragma once

#include <string>
#include <string_view>

namespace ambrel::testing {

// A fresh directory under $TMPDIR, removed with everything in it on destruction.
struct TempDir {
  std::string Path;

  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The path of `relative` inside the directory.
  [[nodiscard]] std::string path(std::string_view relative) const;
};

// Writes `content` to `path` (creating parent directories), with permission bits `mode`.
void writeFile(const std::string& path, std::string_view content, unsigned mode = 0644);

[[nodiscard]] std::string readFile(const std::string& path);

}  // namespace ambrel::testing
