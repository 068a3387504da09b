// Form values on arbitrary bytes: a query parses without fault, pairs encoded as a query read
// back exactly and in order, the first match wins, and a request's query value is found
// without reading its body, while a multipart body is searched only when the query has none.
#include <cstring>

#include "Fuzz.h"
#include "base/Text.h"
#include "http/Form.h"
#include "http/Multipart.h"

namespace {

using ambrel::fuzz::check;
using namespace ambrel;

// Percent-encodes every byte but letters and digits; a blank becomes "+" when `plus`.
std::string encodeFormText(std::string_view text, bool plus) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHexDigitsUpper[c >> 4]);
      out.push_back(kHexDigitsUpper[c & 15]);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const auto mode = input.number(1);
  const std::string_view rawQuery = input.text('\n');
  const std::string_view name = input.text('\n');
  const std::string_view contentType = input.text('\n');
  const std::string_view body = input.Rest;

  // The raw query: every field is the decoding of a parameter, and lookup takes the first.
  http::FormFields fields = http::parseQuery(rawQuery);
  check(fields.size() <= rawQuery.size(), "no more fields than bytes", rawQuery);
  std::string_view expected;
  for (const http::FormField& field : fields) {
    if (field.Name == name) {
      expected = field.Value;
      break;
    }
  }
  check(http::lookupFormField(fields, name) == expected, "lookup gives the first match", name);

  // Pairs taken from the raw query's bytes, encoded and read back.
  http::FormFields pairs;
  std::string encoded;
  for (std::string_view rest = rawQuery; !rest.empty();) {
    std::size_t cut = rest.find('=');
    std::string_view key = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    cut = rest.find('=');
    std::string_view value = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (!encoded.empty())
      encoded.push_back(pairs.size() % 2 ? ';' : '&');
    if (mode & 1)
      encoded.push_back('&');  // empty parameters are skipped
    encoded.append(encodeFormText(key, mode & 2))
        .append("=")
        .append(encodeFormText(value, mode & 4));
    pairs.push_back({std::string(key), std::string(value)});
  }
  http::FormFields decoded = http::parseQuery(encoded);
  check(decoded.size() == pairs.size(), "every encoded pair reads back", encoded);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    check(decoded[i].Name == pairs[i].Name && decoded[i].Value == pairs[i].Value,
          "an encoded pair reads back unchanged", encoded);
  }

  // The request: the query first; the multipart body only without a query match.
  http::Request request;
  request.RawQuery = std::string(rawQuery);
  http::addHeader(request.Header, "Content-Type", contentType);
  std::size_t at = 0;
  bool closed = false;
  request.Body = ReadStream{
      .Read = [&](char* out, std::size_t room) -> Result<std::size_t> {
        if (closed)
          return std::unexpected(makeError("read after close"));
        std::size_t n = std::min(room, body.size() - at);
        if (n > 0)
          std::memcpy(out, body.data() + at, n);
        at += n;
        return n;
      },
      .Close = [&]() -> Status {
        closed = true;
        return {};
      },
  };
  bool inQuery = false;
  for (const http::FormField& field : fields)
    inQuery = inQuery || field.Name == name;
  std::string value = http::formValue(request, name);
  if (inQuery) {
    check(value == expected && at == 0, "a query match is taken without reading the body", name);
    return 0;
  }
  auto boundary = http::multipartFormBoundary(contentType);
  if (!boundary) {
    check(value.empty() && at == 0, "no form body without a multipart type", contentType);
    return 0;
  }
  check(boundary->size() >= 1 && boundary->size() <= 70, "a boundary has 1 to 70 bytes",
        contentType);
  auto parts = http::parseMultipartForm(body, *boundary);
  std::string_view fromBody = parts ? http::lookupFormField(*parts, name) : std::string_view();
  check(value == fromBody, "a multipart value is the parsed form's", body);
  return 0;
}
