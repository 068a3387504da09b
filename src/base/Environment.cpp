#include "base/Environment.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/Text.h"
#include "base/UniqueFd.h"

extern char** environ;

namespace ambrel {
namespace {

struct Block {
  std::uintptr_t Start = 0;
  std::uintptr_t End = 0;
};

// The bounds of the initial environment block: fields 50 and 51 of /proc/self/stat (proc(5)),
// counted after the command name, which may hold blanks and brackets of its own.
Block initialBlock() {
  UniqueFd file(::open("/proc/self/stat", O_RDONLY | O_CLOEXEC));
  if (!file.valid())
    return {};
  std::string text(4096, '\0');
  std::size_t used = 0;
  for (;;) {
    ssize_t n = ::read(file.Fd, text.data() + used, text.size() - used);
    if (n <= 0)
      break;
    used += static_cast<std::size_t>(n);
    if (used == text.size())
      text.resize(text.size() * 2);
  }
  text.resize(used);
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos)
    return {};
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(text).substr(close + 1);
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos)
      break;
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  // Field 3 (the state) is the first after the name.
  constexpr std::size_t kEnvStart = 50 - 3;
  constexpr std::size_t kEnvEnd = 51 - 3;
  if (fields.size() <= kEnvEnd)
    return {};
  auto start = parseWholeNumber(fields[kEnvStart], 0, UINTPTR_MAX);
  auto end = parseWholeNumber(fields[kEnvEnd], 0, UINTPTR_MAX);
  if (!start || !end)
    return {};
  return Block{static_cast<std::uintptr_t>(*start), static_cast<std::uintptr_t>(*end)};
}

}  // namespace

void eraseFromEnvironment(const char* name) {
  const std::string prefix = std::string(name) + "=";
  std::vector<char*> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, prefix.c_str(), prefix.size()) == 0)
      entries.push_back(*entry);
  }
  ::unsetenv(name);
  if (entries.empty())
    return;
  // setenv's own copies stay as they are: the C library may still hold them.
  const Block block = initialBlock();
  for (char* entry : entries) {
    const std::size_t length = std::strlen(entry);
    const auto at = reinterpret_cast<std::uintptr_t>(entry);
    if (at >= block.Start && at + length < block.End)
      std::memset(entry, 0, length);
  }
}

}  // namespace ambrel
