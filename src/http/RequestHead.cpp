#include "http/RequestHead.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/Text.h"
#include "http/Url.h"

namespace ambrel::http {
namespace {

constexpr std::string_view kMalformed = "400 Bad Request";

// A byte of a request target: visible ASCII or any byte above it (the target's own grammar
// is checked when it is split).
bool isTargetChar(char c) {
  auto b = static_cast<unsigned char>(c);
  return b > 0x20 && b != 0x7f;
}

// A byte of a field value: a tab, a blank, visible ASCII or obs-text.
bool isValueChar(char c) {
  auto b = static_cast<unsigned char>(c);
  return c == '\t' || (b >= 0x20 && b != 0x7f);
}

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Calls `visit` with each element of a comma-separated list, blanks around it removed, empty
// elements included; stops when `visit` returns false and returns false then.
template <class Visit>
bool forEachElement(std::string_view list, Visit visit) {
  for (;;) {
    std::size_t comma = list.find(',');
    if (!visit(trimBlanks(list.substr(0, comma))))
      return false;
    if (comma == std::string_view::npos)
      return true;
    list.remove_prefix(comma + 1);
  }
}

// 1*DIGIT within 64 bits.
bool parseDecimal(std::string_view text, std::uint64_t& value) {
  if (text.empty())
    return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (!isDigit(c))
      return false;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - digit) / 10)
      return false;
    v = v * 10 + digit;
  }
  value = v;
  return true;
}

// Whether the first "chunked" of a coding list is its last element. The list is read up to
// its first malformed element, which ends it.
bool codingsEndInChunked(std::string_view value) {
  int count = 0;
  int firstChunked = -1;
  bool needComma = false;
  std::size_t i = 0;
  for (;;) {
    while (i < value.size() && isBlank(value[i]))
      ++i;
    if (i == value.size())
      break;
    if (isTokenChar(value[i])) {
      if (needComma)
        break;
      std::size_t start = i;
      while (i < value.size() && isTokenChar(value[i]))
        ++i;
      if (firstChunked < 0 && equalsIgnoreCase(value.substr(start, i - start), "chunked"))
        firstChunked = count;
      ++count;
      needComma = true;
      continue;
    }
    if (value[i] != ',')
      break;
    needComma = false;
    ++i;
  }
  return firstChunked >= 0 && firstChunked == count - 1;
}

// Codings that we do not decode, applied before a final "chunked" (RFC 9112 section 6.1):
// a framing we understand around content we cannot read.
bool unknownCodingsThenChunked(std::string_view value) {
  std::size_t count = 0;
  bool chunkedLast = false;
  bool wellFormed = forEachElement(value, [&](std::string_view coding) {
    if (!isToken(coding) || chunkedLast)
      return false;
    chunkedLast = equalsIgnoreCase(coding, "chunked");
    ++count;
    return true;
  });
  return wellFormed && chunkedLast && count > 1;
}

// What the fields say about framing, gathered as they are read.
struct FieldFacts {
  int Hosts = 0;
  int Lengths = 0;
  int Codings = 0;
  bool HaveLength = false;
  std::uint64_t Length = 0;
  bool Chunked = false;  // a Transfer-Encoding field ended in "chunked"
  bool Close = false;
  bool KeepAlive = false;
};

// Takes note of one field; false when it makes the message malformed: a Connection field that
// is no token list, a Content-Length that is no list of equal numbers or follows a chunked
// Transfer-Encoding, a Transfer-Encoding after Content-Length or after a chunked one.
bool noteField(FieldFacts& facts, std::string_view name, std::string_view value) {
  if (equalsIgnoreCase(name, "Host")) {
    ++facts.Hosts;
    return true;
  }
  if (equalsIgnoreCase(name, "Connection") || equalsIgnoreCase(name, "Proxy-Connection")) {
    return forEachElement(value, [&](std::string_view option) {
      if (option.empty())
        return true;
      if (!isToken(option))
        return false;
      facts.Close = facts.Close || equalsIgnoreCase(option, "close");
      facts.KeepAlive = facts.KeepAlive || equalsIgnoreCase(option, "keep-alive");
      return true;
    });
  }
  if (equalsIgnoreCase(name, "Content-Length")) {
    ++facts.Lengths;
    if (facts.Chunked)
      return false;
    return forEachElement(value, [&](std::string_view number) {
      std::uint64_t length = 0;
      if (!parseDecimal(number, length) || (facts.HaveLength && length != facts.Length))
        return false;
      facts.HaveLength = true;
      facts.Length = length;
      return true;
    });
  }
  if (equalsIgnoreCase(name, "Transfer-Encoding")) {
    ++facts.Codings;
    if (facts.Chunked || facts.HaveLength)
      return false;
    facts.Chunked = codingsEndInChunked(value);
  }
  return true;
}

enum class Parse {
  Complete,
  Incomplete,  // the bytes end before the head does
  Malformed,
  OtherVersion,  // a well-formed version other than HTTP/1.x
};

// Reads the request line of `bytes` from `at` into `message`.
Parse parseRequestLine(std::string_view bytes, std::size_t& at, Request& message) {
  const std::size_t n = bytes.size();
  std::size_t i = at;
  while (i < n && isTokenChar(bytes[i]))
    ++i;
  if (i == n)
    return Parse::Incomplete;
  if (bytes[i] != ' ' || i == at)
    return Parse::Malformed;
  message.Method.assign(bytes.substr(at, i - at));
  std::size_t start = ++i;
  while (i < n && isTargetChar(bytes[i]))
    ++i;
  if (i == n)
    return Parse::Incomplete;
  if (bytes[i] != ' ' || i == start)
    return Parse::Malformed;
  message.Target.assign(bytes.substr(start, i - start));
  ++i;
  // HTTP-version = "HTTP/" DIGIT "." DIGIT (RFC 9112 section 2.3).
  if (n - i < 8)
    return Parse::Incomplete;
  std::string_view version = bytes.substr(i, 8);
  if (!version.starts_with("HTTP/") || !isDigit(version[5]) || version[6] != '.' ||
      !isDigit(version[7]))
    return Parse::Malformed;
  if (version[5] != '1')
    return Parse::OtherVersion;
  // RFC 9110 section 2.5: a later minor version is answered as the highest we speak.
  message.VersionMajor = 1;
  message.VersionMinor = version[7] == '0' ? 0 : 1;
  i += 8;
  if (n - i < 2)
    return Parse::Incomplete;
  if (bytes[i] != '\r' || bytes[i + 1] != '\n')
    return Parse::Malformed;
  at = i + 2;
  return Parse::Complete;
}

// Reads one field line at `at`; `end` is left after its CRLF.
Parse parseField(std::string_view bytes, std::size_t at, std::size_t& end, std::string_view& name,
                 std::string_view& value) {
  const std::size_t n = bytes.size();
  std::size_t i = at;
  while (i < n && isTokenChar(bytes[i]))
    ++i;
  if (i == n)
    return Parse::Incomplete;
  if (bytes[i] != ':' || i == at)
    return Parse::Malformed;
  name = bytes.substr(at, i - at);
  ++i;
  while (i < n && isBlank(bytes[i]))
    ++i;
  std::size_t start = i;
  while (i < n && isValueChar(bytes[i]))
    ++i;
  if (i == n)
    return Parse::Incomplete;
  if (bytes[i] != '\r')
    return Parse::Malformed;
  if (i + 1 == n)
    return Parse::Incomplete;
  if (bytes[i + 1] != '\n')
    return Parse::Malformed;
  value = trimBlanks(bytes.substr(start, i - start));
  end = i + 2;
  return Parse::Complete;
}

// Reads the request line and the fields of `bytes`, which begin with the request line; on
// Complete `end` is just after the empty line.
Parse parseHead(std::string_view bytes, Request& message, FieldFacts& facts, std::size_t& end) {
  std::size_t at = 0;
  if (Parse line = parseRequestLine(bytes, at, message); line != Parse::Complete)
    return line;
  for (;;) {
    if (bytes.size() - at < 2)
      return Parse::Incomplete;
    if (bytes[at] == '\r') {
      if (bytes[at + 1] != '\n')
        return Parse::Malformed;
      end = at + 2;
      return Parse::Complete;
    }
    std::string_view name;
    std::string_view value;
    std::size_t next = 0;
    if (Parse field = parseField(bytes, at, next, name, value); field != Parse::Complete)
      return field;
    if (!noteField(facts, name, value))
      return Parse::Malformed;
    addHeader(message.Header, name, value);
    at = next;
  }
}

void refuse(HeadResult& result, int status, std::string text) {
  result.State = HeadState::Refused;
  result.Refused = Refusal{status, std::move(text)};
}

void refuseBadRequest(HeadResult& result, std::string_view problem) {
  std::string text(kMalformed);
  text.append(": ").append(problem);
  refuse(result, 400, std::move(text));
}

void refuseOtherVersion(HeadResult& result) {
  refuse(result, 505, "505 HTTP Version Not Supported: unsupported protocol version");
}

// Refuses a head that cannot be complete (over the limit, or cut off) when it must be.
void refuseIncomplete(HeadResult& result, std::string_view bytes, bool overLimit) {
  Request message;
  FieldFacts facts;
  std::size_t end = 0;
  switch (parseHead(bytes, message, facts, end)) {
    case Parse::Malformed:
    case Parse::Complete:  // cannot be: the block has no end in these bytes
      refuse(result, 400, std::string(kMalformed));
      return;
    case Parse::OtherVersion:
      refuseOtherVersion(result);
      return;
    case Parse::Incomplete:
      break;
  }
  if (overLimit)
    refuse(result, 431, "431 Request Header Fields Too Large");
}

// Splits the target into the request's URL parts; false with the reason.
bool splitTarget(Request& message, std::string& problem) {
  if (message.Target == "*") {
    message.RawPath = message.Target;
    message.Path = message.Target;
    return true;
  }
  // RFC 9112 section 3.2.3: CONNECT names an authority; such a request has no path.
  if (message.Method == "CONNECT" && !message.Target.starts_with('/')) {
    message.Host = message.Target;
    return true;
  }
  auto target = parseRequestTarget(message.Target);
  if (!target) {
    problem = target.error().Message;
    return false;
  }
  message.Scheme = std::move(target->Scheme);
  message.Host = std::move(target->Host);
  message.RawPath = std::move(target->RawPath);
  message.Path = std::move(target->Path);
  message.RawQuery = std::move(target->RawQuery);
  message.HasQuery = target->HasQuery;
  return true;
}

// The rules of RFC 9112 for a complete head: Host, the body's framing, the target, Expect.
void checkHead(HeadResult& result, const FieldFacts& facts) {
  Request& message = result.Message;
  const bool http10 = message.VersionMinor == 0;
  if (!http10 && facts.Hosts == 0)
    return refuseBadRequest(result, "missing required Host header");
  if (facts.Hosts > 1)
    return refuseBadRequest(result, "too many Host headers");
  if (!isValidHost(headerValue(message.Header, "Host")))
    return refuseBadRequest(result, "malformed Host header");
  // RFC 9112 section 6.3: a body whose length is stated twice, even twice the same, or
  // framed by anything but exactly one chunked coding cannot be delimited the way every peer
  // on the path does; guessing would let a peer smuggle a request. Transfer codings are
  // unknown to HTTP/1.0 (section 6.1).
  std::string_view length = headerValue(message.Header, "Content-Length");
  if (facts.Lengths > 1 ||
      (facts.Lengths == 1 && length.find_first_not_of("0123456789") != length.npos))
    return refuseBadRequest(result, "invalid Content-Length");
  RequestFraming& framing = result.Framing;
  if (facts.Codings > 0) {
    std::string_view codings = headerValue(message.Header, "Transfer-Encoding");
    if (facts.Codings > 1 || http10 || !facts.Chunked)
      return refuseBadRequest(result, "unsupported transfer encoding");
    if (!equalsIgnoreCase(codings, "chunked")) {
      if (unknownCodingsThenChunked(codings))
        return refuse(result, 501, "Unsupported transfer encoding");
      return refuseBadRequest(result, "unsupported transfer encoding");
    }
    framing.Body = BodyFraming::Chunked;
  } else if (facts.HaveLength && facts.Length > 0) {
    framing.Body = BodyFraming::Length;
    framing.ContentLength = facts.Length;
  }
  std::string problem;
  if (!splitTarget(message, problem))
    return refuseBadRequest(result, problem);
  framing.KeepAlive = http10 ? facts.KeepAlive : !facts.Close;
  std::string_view expect = headerValue(message.Header, "Expect");
  if (!expect.empty()) {
    if (!equalsIgnoreCase(expect, "100-continue")) {
      refuse(result, 417, "");
      return;
    }
    framing.ExpectsContinue = !http10 && framing.Body != BodyFraming::None;
  }
  result.State = HeadState::Done;
}

bool isUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool isSubDelimiter(char c) {
  return std::strchr("!$&'()*+,;=", c) != nullptr && c != '\0';
}

// reg-name or IPv4address: unreserved, sub-delims and %XX escapes.
bool isRegisteredName(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '%') {
      if (i + 2 >= name.size() || hexDigitValue(name[i + 1]) < 0 || hexDigitValue(name[i + 2]) < 0)
        return false;
      i += 2;
      continue;
    }
    if (!isUnreserved(c) && !isSubDelimiter(c))
      return false;
  }
  return true;
}

// The inside of "[...]": an IPv6 address with an optional "%25" zone (RFC 6874), or IPvFuture.
bool isIpLiteral(std::string_view inside) {
  if (!inside.empty() && (inside[0] == 'v' || inside[0] == 'V')) {
    std::size_t dot = inside.find('.');
    if (dot == std::string_view::npos || dot < 2 || dot + 1 == inside.size())
      return false;
    for (std::size_t i = 1; i < dot; ++i) {
      if (hexDigitValue(inside[i]) < 0)
        return false;
    }
    for (char c : inside.substr(dot + 1)) {
      if (!isUnreserved(c) && !isSubDelimiter(c) && c != ':')
        return false;
    }
    return true;
  }
  std::size_t zone = inside.find("%25");
  if (zone != std::string_view::npos) {
    std::string_view name = inside.substr(zone + 3);
    if (name.empty() || !isRegisteredName(name) ||
        name.find_first_of("!$&'()*+,;=") != std::string_view::npos)
      return false;
    inside = inside.substr(0, zone);
  }
  char text[INET6_ADDRSTRLEN + 1];
  if (inside.empty() || inside.size() >= sizeof text)
    return false;
  inside.copy(text, inside.size());
  text[inside.size()] = '\0';
  in6_addr address;
  return ::inet_pton(AF_INET6, text, &address) == 1;
}

}  // namespace

bool isValidHost(std::string_view value) {
  std::string_view port;
  if (value.starts_with('[')) {
    std::size_t close = value.find(']');
    if (close == std::string_view::npos || !isIpLiteral(value.substr(1, close - 1)))
      return false;
    std::string_view rest = value.substr(close + 1);
    if (!rest.empty() && rest.front() != ':')
      return false;
    port = rest.empty() ? rest : rest.substr(1);
  } else {
    std::size_t colon = value.find(':');
    if (!isRegisteredName(value.substr(0, colon)))
      return false;
    if (colon != std::string_view::npos)
      port = value.substr(colon + 1);
  }
  for (char c : port) {
    if (!isDigit(c))
      return false;
  }
  return true;
}

HeadResult readRequestHead(HeadReader& reader, std::string_view input, bool atEnd) {
  HeadResult result;  // the only one, returned from every path
  // RFC 9112 section 2.2: empty lines before a request line are ignored.
  std::size_t skipped = 0;
  if (reader.Scanned == 0) {
    for (;;) {
      if (skipped < input.size() && input[skipped] == '\n') {
        ++skipped;
      } else if (input.size() - skipped >= 2 && input[skipped] == '\r' &&
                 input[skipped + 1] == '\n') {
        skipped += 2;
      } else {
        break;
      }
    }
    if (skipped == input.size() || input.substr(skipped) == "\r") {
      result.Consumed = skipped;
      return result;
    }
  }
  const std::string_view block = input.substr(skipped);
  const std::string_view window = block.substr(0, kMaxHeadBlockBytes);

  // Find the end of the block: the first line feed followed by an empty line. A line feed
  // followed by a blank continues a field on the next line (obs-fold), which a peer in front of
  // us might read otherwise: it is refused, never joined.
  std::size_t end = 0;
  std::size_t i = reader.Scanned;
  while (end == 0) {
    const void* found = std::memchr(window.data() + i, '\n', window.size() - i);
    if (found == nullptr) {
      i = window.size();
      break;
    }
    std::size_t at = static_cast<std::size_t>(static_cast<const char*>(found) - window.data());
    i = at;
    if (at + 1 == window.size())
      break;
    char next = window[at + 1];
    if (isBlank(next)) {
      refuseBadRequest(result, "obsolete line folding in the header");
      return result;
    }
    if (next == '\n') {
      end = at + 2;
    } else if (next == '\r') {
      if (at + 2 == window.size())
        break;
      if (window[at + 2] == '\n')
        end = at + 3;
    }
    i = at + 1;
  }
  reader.Scanned = i;
  if (end == 0) {
    if (window.size() == kMaxHeadBlockBytes || atEnd)
      refuseIncomplete(result, window, window.size() == kMaxHeadBlockBytes);
    result.Consumed = skipped;
    return result;
  }

  FieldFacts facts;
  std::size_t parsedEnd = 0;
  switch (parseHead(block.substr(0, end), result.Message, facts, parsedEnd)) {
    case Parse::Complete:
      if (parsedEnd == end)
        break;
      [[fallthrough]];
    case Parse::Malformed:
    case Parse::Incomplete:  // the request line cannot be complete before the block ends
      refuse(result, 400, std::string(kMalformed));
      return result;
    case Parse::OtherVersion:
      refuseOtherVersion(result);
      return result;
  }
  checkHead(result, facts);
  result.Consumed = skipped + end;
  return result;
}

}  // namespace ambrel::http
