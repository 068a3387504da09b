/*
 * Extracts the bearer token as a view into the header field's text, so it must not outlive that
 * text.
 */
#include "http/Authorization.h"

namespace ambrel::http {

std::optional<std::string_view> bearerToken(const Request& request) {
  const HeaderField* field = findHeader(request.Header, "Authorization");
  if (field == nullptr)
    return std::nullopt;
  std::string_view value = trimBlanks(field->Value);
  constexpr std::string_view kScheme = "Bearer";
  if (value.size() <= kScheme.size() || !equalsIgnoreCase(value.substr(0, kScheme.size()), kScheme))
    return std::nullopt;
  // The size test above makes this index valid; without a separator, "Bearerabc" would pass.
  const char separator = value[kScheme.size()];
  if (separator != ' ' && separator != '\t')
    return std::nullopt;
  return trimBlanks(value.substr(kScheme.size()));
}

}  // namespace ambrel::http
