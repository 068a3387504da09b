/*
 * Decodes URL-encoded parameters and finds one form value of a request. formValue searches the
 * query first and turns to a multipart body only when the query lacks the name.
 */
#include "http/Form.h"

#include <limits>

#include "base/Text.h"
#include "http/Multipart.h"
#include "http/Url.h"

namespace ambrel::http {

std::optional<std::string> unescapeFormText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // A digit past the end counts as -1, like a bad one, so a text ending in "%4" is refused;
      // "%41" gives 4 * 16 + 1 = 65, "A".
      int hi = i + 1 < text.size() ? hexDigitValue(text[i + 1]) : -1;
      int lo = i + 2 < text.size() ? hexDigitValue(text[i + 2]) : -1;
      if (hi < 0 || lo < 0)
        return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

FormFields parseQuery(std::string_view query) {
  FormFields fields;
  while (!query.empty()) {
    // Splitting comes before decoding, so an escaped "%26" or "%3D" stays part of its name or
    // value.
    std::size_t end = query.find_first_of("&;");
    std::string_view parameter = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    if (parameter.empty())
      continue;
    std::string_view rawName = parameter;
    std::string_view rawValue;
    if (std::size_t eq = parameter.find('='); eq != std::string_view::npos) {
      rawName = parameter.substr(0, eq);
      rawValue = parameter.substr(eq + 1);
    }
    auto name = unescapeFormText(rawName);
    auto value = unescapeFormText(rawValue);
    if (!name || !value)
      continue;
    fields.push_back(FormField{std::move(*name), std::move(*value)});
  }
  return fields;
}

// The view points into `fields` and lasts only as long as they do.
std::string_view lookupFormField(const FormFields& fields, std::string_view name) {
  for (const FormField& field : fields) {
    if (field.Name == name)
      return field.Value;
  }
  return {};
}

std::string formValue(Request& request, std::string_view name) {
  FormFields query = parseQuery(request.RawQuery);
  // A match ends the search even when its value is empty, which lookupFormField could not tell
  // from a missing field.
  for (const FormField& field : query) {
    if (field.Name == name)
      return field.Value;
  }
  auto boundary = multipartFormBoundary(headerValue(request.Header, "Content-Type"));
  if (!boundary)
    return {};
  auto body = readMultipartForm(request, *boundary);
  if (!body)
    return {};  // a form that cannot be read adds no fields, as if it were absent
  // Copied because the view points into the local body.
  return std::string(lookupFormField(*body, name));
}

}  // namespace ambrel::http
