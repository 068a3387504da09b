#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ambrel::testing {

struct ProgramResult {
  int Status = -1;  // the exit status; -1 when a signal ended it
  std::string Output;
};

// Runs `args` (args[0] a path, or a name looked up on PATH) with `input` on standard input
// and `env` set on top of this process's environment, and collects standard output; standard
// error is this process's. Only the three standard descriptors reach the child, so a server it
// starts holds none of ours. Throws when the program cannot be started.
[[nodiscard]] ProgramResult runProgram(const std::vector<std::string>& args, std::string_view input,
                                       const std::map<std::string, std::string>& env = {});

}  // namespace ambrel::testing
