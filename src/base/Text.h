#pragma once

#include <string_view>

namespace ambrel {

// `text` without the spaces and tabs around it.
[[nodiscard]] std::string_view trimBlanks(std::string_view text);

}  // namespace ambrel
