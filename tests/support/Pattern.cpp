/*
 * Matches a whole string against a pattern compiled on each call and copies the groups out.
 */
#include "support/Pattern.h"

#include <regex>

namespace ambrel::testing {

std::optional<std::vector<std::string>> matchWhole(const std::string& text,
                                                   const std::string& pattern) {
  std::smatch match;
  if (!std::regex_match(text, match, std::regex(pattern)))
    return std::nullopt;
  std::vector<std::string> groups;
  // An unmatched group becomes "", which keeps the indexes of later groups.
  for (const auto& group : match)
    groups.push_back(group.str());
  return groups;
}

}  // namespace ambrel::testing
