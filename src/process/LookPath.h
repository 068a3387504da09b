#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/Error.h"

namespace ambrel::process {

// `path` with doubled slashes and "." elements dropped and ".." resolved against the element
// before it, without asking the file system; "" becomes ".".
[[nodiscard]] std::string cleanPath(std::string_view path);

// Finds `name` (no slash) in the colon-separated directory list `searchPath`, where an empty
// element is the working directory: the first candidate that exists (links followed), is not a
// directory and has any execute bit. nullopt or "" search nothing. Fails with
// `exec: "NAME": executable file not found in $PATH`.
[[nodiscard]] Result<std::string> lookPath(std::string_view name,
                                           const std::optional<std::string>& searchPath);

// The same search over the current value of "PATH".
[[nodiscard]] Result<std::string> lookPath(std::string_view name);

}  // namespace ambrel::process
