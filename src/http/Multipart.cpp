/*
 * Turns a multipart/form-data request body into form fields. The boundary comes first, taken from
 * the Content-Type by multipartFormBoundary; readMultipartForm then gathers the body up to a size
 * limit, closes it and hands it to parseMultipartForm, which steps from delimiter to delimiter.
 * The same parameter parser serves the Content-Type and each part's Content-Disposition. Its small
 * helpers take the text by reference and cut what they have read from its front.
 */
#include "http/Multipart.h"

#include "base/Text.h"

#include <utility>
#include <vector>

namespace ambrel::http {
namespace {

// Values keep their case, since a boundary must match the body byte for byte. Repeated names are
// all stored, and findParameter returns the first.
struct HeaderParameters {
  std::string Value;  // the main value, lower case: "multipart/form-data", "form-data"
  std::vector<std::pair<std::string, std::string>> Parameters;  // names in lower case
};

void skipBlanks(std::string_view& text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
}

// Takes nothing and returns an empty view when the first character is not a token character;
// callers use that to detect a missing name or type.
std::string_view takeToken(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && isTokenChar(text[n]))
    ++n;
  std::string_view token = text.substr(0, n);
  text.remove_prefix(n);
  return token;
}

// A quoted-string (RFC 9110 section 5.6.4) without its quotes and escapes.
std::optional<std::string> takeQuoted(std::string_view& text) {
  std::string value;
  // Starts at 1 because the caller has already seen the opening quote at 0. `text` is cut only on
  // success.
  for (std::size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      text.remove_prefix(i + 1);
      return value;
    }
    // The backslash is dropped and the next byte taken as it is, so "a\"b" gives a"b and an
    // escaped quote does not end the string.
    if (c == '\\') {
      if (++i == text.size())
        return std::nullopt;
      c = text[i];
    }
    value.push_back(c);
  }
  return std::nullopt;
}

// `value *( OWS ";" OWS name "=" ( token / quoted-string ) )`, where the main value is a token
// or, with `withSubtype`, "type/subtype".
std::optional<HeaderParameters> parseParameters(std::string_view text, bool withSubtype) {
  HeaderParameters parsed;
  skipBlanks(text);
  std::string_view type = takeToken(text);
  if (type.empty())
    return std::nullopt;
  parsed.Value = asciiLowered(type);
  if (withSubtype) {
    if (text.empty() || text.front() != '/')
      return std::nullopt;
    text.remove_prefix(1);
    std::string_view subtype = takeToken(text);
    if (subtype.empty())
      return std::nullopt;
    parsed.Value.append("/").append(asciiLowered(subtype));
  }
  // Each round takes one parameter: `form-data; name="a b"; filename=x` gives name and filename.
  // After a value only blanks, ";" or the end may follow, so `name="a"b` fails.
  for (;;) {
    skipBlanks(text);
    if (text.empty())
      return parsed;
    if (text.front() != ';')
      return std::nullopt;
    text.remove_prefix(1);
    skipBlanks(text);
    if (text.empty())
      return parsed;  // a trailing ";" is harmless
    std::string_view name = takeToken(text);
    // No blanks are skipped before "=", so `name =x` is refused.
    if (name.empty() || text.empty() || text.front() != '=')
      return std::nullopt;
    text.remove_prefix(1);
    std::string value;
    if (!text.empty() && text.front() == '"') {
      auto quoted = takeQuoted(text);
      if (!quoted)
        return std::nullopt;
      value = std::move(*quoted);
    } else {
      // An empty token is accepted here, so `name=` gives an empty value.
      value.assign(takeToken(text));
    }
    parsed.Parameters.emplace_back(asciiLowered(name), std::move(value));
  }
}

// `name` must be in lower case, as the stored names are. The pointer is good only as long as
// `parsed` is.
const std::string* findParameter(const HeaderParameters& parsed, std::string_view name) {
  for (const auto& [n, v] : parsed.Parameters) {
    if (n == name)
      return &v;
  }
  return nullptr;
}

// The end of the delimiter "--boundary" at `at`, when it is followed by "--" (the last one) or
// by blanks and CRLF; npos otherwise.
struct Delimiter {
  // The npos default doubles as the answer "no delimiter here", which both search loops in
  // parseMultipartForm test.
  std::size_t End = std::string_view::npos;  // the first byte after it
  bool Last = false;
};

// `at` must not be past the end of `body`, or substr throws. With boundary "x", "--x \r\n" at 0
// gives End 6, while "--xy\r\n" is no delimiter.
Delimiter delimiterAt(std::string_view body, std::size_t at, std::string_view dashBoundary) {
  if (body.substr(at, dashBoundary.size()) != dashBoundary)
    return {};
  std::size_t p = at + dashBoundary.size();
  // What follows the closing "--" is not examined, so an epilogue is ignored.
  if (body.substr(p, 2) == "--")
    return {p + 2, true};
  while (p < body.size() && (body[p] == ' ' || body[p] == '\t'))
    ++p;
  if (body.substr(p, 2) != "\r\n")
    return {};
  return {p + 2, false};
}

}  // namespace

std::optional<std::string> multipartFormBoundary(std::string_view contentType) {
  auto parsed = parseParameters(contentType, true);
  if (!parsed || parsed->Value != "multipart/form-data")
    return std::nullopt;
  const std::string* boundary = findParameter(*parsed, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > 70)
    return std::nullopt;
  return *boundary;
}

Result<FormFields> parseMultipartForm(std::string_view body, std::string_view boundary) {
  const std::string dashBoundary = "--" + std::string(boundary);
  // The line break before a delimiter belongs to the delimiter, so it is left out of the content
  // of the part before it.
  const std::string nextDelimiter = "\r\n" + dashBoundary;

  // The first delimiter opens the body or follows a preamble and a line break.
  Delimiter delimiter = delimiterAt(body, 0, dashBoundary);
  // Skipped when the body opens with a delimiter. Otherwise each failed candidate moves the search
  // past its CRLF, so the loop advances.
  for (std::size_t from = 0; delimiter.End == std::string_view::npos;) {
    std::size_t at = body.find(nextDelimiter, from);
    if (at == std::string_view::npos)
      return std::unexpected(makeError("multipart: no boundary line"));
    delimiter = delimiterAt(body, at + 2, dashBoundary);
    from = at + 2;
  }

  FormFields fields;
  // A body that is just the closing delimiter gives an empty list, not a failure.
  while (!delimiter.Last) {
    std::size_t p = delimiter.End;
    // Fresh for each part, so a part without a Content-Disposition does not inherit the previous
    // one's name and is dropped.
    std::string name;
    bool isFile = false;
    bool isFormData = false;
    // Header lines up to the empty line.
    for (;;) {
      std::size_t lineEnd = body.find("\r\n", p);
      if (lineEnd == std::string_view::npos)
        return std::unexpected(makeError("multipart: unterminated part header"));
      std::string_view line = body.substr(p, lineEnd - p);
      p = lineEnd + 2;
      if (line.empty())
        break;
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0)
        return std::unexpected(makeError("multipart: malformed part header"));
      // Other header lines need only a name and a colon. If this one is repeated, the last
      // replaces all three results.
      if (!equalsIgnoreCase(line.substr(0, colon), "Content-Disposition"))
        continue;
      auto disposition = parseParameters(line.substr(colon + 1), false);
      if (!disposition)
        return std::unexpected(makeError("multipart: malformed Content-Disposition"));
      isFormData = disposition->Value == "form-data";
      const std::string* fieldName = findParameter(*disposition, "name");
      name = fieldName ? *fieldName : std::string();
      const std::string* file = findParameter(*disposition, "filename");
      const std::string* extendedFile = findParameter(*disposition, "filename*");
      // An empty file name does not make a file, so such a part is still kept as a field.
      isFile = (file && !file->empty()) || (extendedFile && !extendedFile->empty());
    }
    // The content runs to the next delimiter; "--boundary" followed by anything else than a
    // delimiter's end is content.
    std::size_t contentEnd = p;
    // With boundary "x" and content "a\r\n--xy", the first hit is rejected because of the "y" and
    // the search goes on 2 bytes later; `p` still marks the start of the content.
    for (;;) {
      std::size_t at = body.find(nextDelimiter, contentEnd);
      if (at == std::string_view::npos)
        return std::unexpected(makeError("multipart: unexpected end of body"));
      delimiter = delimiterAt(body, at + 2, dashBoundary);
      if (delimiter.End != std::string_view::npos) {
        contentEnd = at;
        break;
      }
      contentEnd = at + 2;
    }
    if (isFormData && !isFile && !name.empty())
      fields.push_back(FormField{std::move(name), std::string(body.substr(p, contentEnd - p))});
  }
  return fields;
}

Result<FormFields> readMultipartForm(Request& request, std::string_view boundary) {
  std::string body;
  Status closed;
  for (;;) {
    if (!request.Body.Read)
      break;
    std::size_t used = body.size();
    // A body of exactly the limit gets one more read, which tells its end from a longer body. The
    // buffer thus never grows beyond 1048576 + 16384 bytes.
    if (used > kMaxMultipartFormBytes)
      break;
    body.resize(used + 16384);
    auto n = request.Body.Read(body.data() + used, body.size() - used);
    if (!n) {
      (void)request.Body.Close();  // the read failure is what matters
      return std::unexpected(wrapError(std::move(n.error()), "couldn't read multipart form"));
    }
    // Cuts off the part of the buffer that the read did not fill; 0 bytes read means the end.
    body.resize(used + *n);
    if (*n == 0)
      break;
  }
  // Closed before the size is judged, so a body that is too long is closed as well.
  if (request.Body.Close)
    closed = request.Body.Close();
  if (body.size() > kMaxMultipartFormBytes)
    return std::unexpected(makeError("multipart form larger than " +
                                     std::to_string(kMaxMultipartFormBytes) + " bytes"));
  if (!closed)
    return std::unexpected(wrapError(std::move(closed.error()), "couldn't close multipart form"));
  return parseMultipartForm(body, boundary);
}

}  // namespace ambrel::http
