/*
 * Gives a test a uniquely named directory for its lifetime, and reads and writes whole files in
 * binary mode.
 */
#include "support/TempDir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ambrel::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; both give /tmp.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/ambrel-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  Path = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Restore permissions that tests took away, so that everything can be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(
           Path, std::filesystem::directory_options::skip_permission_denied, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // is_directory follows links, so without the second check chmod would reach a directory
    // outside this tree.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      ::chmod(it->path().c_str(), 0755);
    }
  }
  ::chmod(Path.c_str(), 0755);
  // Errors go to `ignored`, as a destructor must not throw.
  std::filesystem::remove_all(Path, ignored);
}

std::string TempDir::path(std::string_view relative) const {
  return Path + "/" + std::string(relative);
}

void writeFile(const std::string& path, std::string_view content, unsigned mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    // The inner block closes the stream, so the content is flushed before the permission bits are
    // set.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
      throw std::runtime_error("cannot write " + path);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  ::chmod(path.c_str(), mode);
}

std::string readFile(const std::string& path) {
  // A file that cannot be opened gives "" and no exception.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace ambrel::testing
