// The request head reader on arbitrary bytes, fed whole and in pieces: both give the same
// result; a head it reads ends with an empty line within the limit, holds only well-formed
// fields and a valid Host, and frames its body one way; a refusal is one of the known replies.
#include "Fuzz.h"
#include "http/RequestHead.h"

namespace {

using ambrel::fuzz::check;
using namespace ambrel;

// Flattens a result into one string so that two runs compare with ==. How much goes in depends on
// the state: an unfinished head stops after Consumed, and only a finished one adds the message and
// framing.
std::string describe(const http::HeadResult& r) {
  std::string text = std::to_string(static_cast<int>(r.State)) + " ";
  // Consumed is left out for a refusal, so the two ways of feeding may differ in it and still
  // count as equal.
  if (r.State == http::HeadState::Refused)
    return text + std::to_string(r.Refused.Status) + " " + r.Refused.Text;
  text += std::to_string(r.Consumed);
  if (r.State != http::HeadState::Done)
    return text;
  const http::Request& m = r.Message;
  text += " " + m.Method + " " + m.Target + " " + std::to_string(m.VersionMinor) + " " + m.Path +
          " " + m.Host + " " + std::to_string(static_cast<int>(r.Framing.Body)) + " " +
          std::to_string(r.Framing.ContentLength) + " " + std::to_string(r.Framing.KeepAlive) +
          std::to_string(r.Framing.ExpectsContinue);
  for (const http::HeaderField& field : m.Header)
    text += "\n" + field.Name + ": " + field.Value;
  return text;
}

// Feeds `bytes` `piece` bytes at a time, dropping used-up bytes between calls as a connection
// does; Consumed counts from the start of `bytes`.
http::HeadResult readInPieces(std::string_view bytes, std::size_t piece, bool closed) {
  // One reader serves the whole loop, because it is handed the same growing buffer again and may
  // carry state between calls.
  http::HeadReader reader;
  std::string buffer;
  std::size_t offset = 0;
  std::size_t dropped = 0;
  for (;;) {
    // The end is announced only once the last byte is in the buffer; before that, a close would
    // cut the head short.
    const bool atEnd = closed && offset == bytes.size();
    http::HeadResult result = http::readRequestHead(reader, buffer, atEnd);
    // Stops on a final result or when nothing is left to feed. The first call sees an empty
    // buffer, and since `piece` is at least 1, `offset` grows each round and the loop ends.
    if (result.State != http::HeadState::NeedMore || atEnd || offset == bytes.size()) {
      // The reader counts from the start of the current buffer. If 2 bytes were dropped earlier
      // and the last call used 40, the total is 42, comparable with a single read.
      result.Consumed += dropped;
      return result;
    }
    buffer.erase(0, result.Consumed);
    dropped += result.Consumed;
    std::size_t n = std::min(piece, bytes.size() - offset);
    buffer.append(bytes.substr(offset, n));
    offset += n;
  }
}

bool isToken(std::string_view text) {
  if (text.empty())
    return false;
  for (char c : text) {
    // Covers bytes from 0x80 up whichever sign char has: as negative values they fall under c <= '
    // ', as positive ones under c >= 0x7f.
    if (c <= ' ' || c >= 0x7f || std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != text.npos)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  // Both settings are taken before Rest is read, so they are not part of the head. The piece size
  // runs from 1 to 64: a value of 63 gives 64, and 64 gives 1.
  const std::size_t piece = input.number(1) % 64 + 1;
  const bool closed = input.number(1) & 1;
  const std::string_view bytes = input.Rest;

  http::HeadReader reader;
  http::HeadResult whole = http::readRequestHead(reader, bytes, closed);
  check(describe(readInPieces(bytes, piece, closed)) == describe(whole),
        "reading in pieces gives the result of reading at once", bytes);
  check(whole.Consumed <= bytes.size(), "consumes only what it was given", bytes);

  switch (whole.State) {
    case http::HeadState::NeedMore:
      // Blank lines ahead of a request may be discarded early, but once any other byte has been
      // consumed the head must no longer be incomplete.
      check(whole.Consumed == 0 || bytes.substr(0, whole.Consumed).find_first_not_of("\r\n") ==
                                       std::string_view::npos,
            "only empty lines are dropped before the head is complete", bytes);
      break;
    case http::HeadState::Refused: {
      const int status = whole.Refused.Status;
      check(status == 400 || status == 417 || status == 431 || status == 501 || status == 505,
            "a refusal is 400, 417, 431, 501 or 505", bytes);
      // A 417 carries no text at all. Other refusals begin with their number, as in "400...",
      // except for the one fixed transfer encoding message.
      check(status == 417 ? whole.Refused.Text.empty()
                          : whole.Refused.Text.starts_with(std::to_string(status)) ||
                                whole.Refused.Text == "Unsupported transfer encoding",
            "a refusal's text names its status", whole.Refused.Text);
      break;
    }
    case http::HeadState::Done: {
      std::string_view used = bytes.substr(0, whole.Consumed);
      check(used.ends_with("\r\n\r\n"),
            "a head ends with an empty line", bytes);
      // Leading blank lines count as consumed but not towards the size limit. The npos test comes
      // first in the condition, so the subtraction is used only with a real position.
      std::size_t start = used.find_first_not_of("\r\n");
      check(start != std::string_view::npos && used.size() - start <= http::kMaxHeadBlockBytes,
            "a head stays within the limit", bytes);
      const http::Request& m = whole.Message;
      check(isToken(m.Method), "the method is a token", m.Method);
      check(m.VersionMajor == 1 && (m.VersionMinor == 0 || m.VersionMinor == 1),
            "a head is HTTP/1.0 or HTTP/1.1", bytes);
      int hosts = 0;
      for (const http::HeaderField& field : m.Header) {
        check(isToken(field.Name), "a field name is a token", field.Name);
        // The explicit length of 3 keeps the NUL in the set; built from the literal alone, the
        // view would end before it.
        check(field.Value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos,
              "a field value holds no CR, LF or NUL", field.Value);
        if (equalsIgnoreCase(field.Name, "Host")) {
          ++hosts;
          check(http::isValidHost(field.Value), "Host is valid", field.Value);
        }
      }
      // HTTP/1.1 needs exactly one Host and HTTP/1.0 may omit it; two or more fail in either
      // version.
      check(hosts == 1 || (hosts == 0 && m.VersionMinor == 0), "one Host in HTTP/1.1", bytes);
      const bool length = http::hasHeader(m.Header, "Content-Length");
      const bool chunked = http::hasHeader(m.Header, "Transfer-Encoding");
      check(!(length && chunked), "never both Content-Length and Transfer-Encoding", bytes);
      // Comparing two booleans tests both directions: a chunked body needs the header, and the
      // header needs a chunked body.
      check((whole.Framing.Body == http::BodyFraming::Chunked) == chunked,
            "Transfer-Encoding means chunked", bytes);
      // "Content-Length: 0" must therefore not be framed as Length, and a chunked or absent body
      // must leave ContentLength at zero.
      check((whole.Framing.Body == http::BodyFraming::Length) == (whole.Framing.ContentLength > 0),
            "a length frames a body of that many bytes", bytes);
      break;
    }
  }
  return 0;
}
