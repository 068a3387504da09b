#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ambrel::testing {

// The groups of the ECMAScript regular expression `pattern` when it matches all of `text`
// (element 0 is the whole text), nullopt when it does not. Out of line because <regex> adds
// ten seconds and more to the compile time of every file that includes it.
[[nodiscard]] std::optional<std::vector<std::string>> matchWhole(const std::string& text,
                                                                 const std::string& pattern);

}  // namespace ambrel::testing
