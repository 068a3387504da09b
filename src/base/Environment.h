#pragma once

namespace ambrel {

// Removes every `name=...` entry from the environment and overwrites those that lie in the
// process's initial environment block (what /proc/PID/environ shows, which unsetenv leaves
// as it was) with zero bytes, so that a secret given there cannot be read back later. Entries
// that setenv placed elsewhere are only removed. Call before any thread starts.
void eraseFromEnvironment(const char* name);

}  // namespace ambrel
