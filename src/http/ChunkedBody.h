#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace ambrel::http {

struct ChunkedParser;  // the library's parser, kept out of this header
struct ChunkedParserDeleter {
  void operator()(ChunkedParser* parser) const;
};

// Decodes one body in the chunked transfer coding (RFC 9112 section 7.1) from bytes pushed
// to it in pieces: chunk sizes and extensions, data, the last chunk and the trailer.
struct ChunkedDecoder {
  std::unique_ptr<ChunkedParser, ChunkedParserDeleter> Parser;
};

[[nodiscard]] ChunkedDecoder startChunkedBody();

struct ChunkedStep {
  std::size_t Consumed = 0;  // bytes of the input used up
  std::size_t Produced = 0;  // body bytes written to the output
  bool Done = false;         // the last chunk and the trailer have been read
  bool CloseAfter = false;   // with Done: the trailer asks to close the connection
  std::string Failure;       // not empty: the body is malformed, and this says how
};

// Decodes from `input` into `out` as far as both allow. Nothing consumed, nothing produced and
// not Done: the decoder needs more input. A trailer field too large to keep fails with
// "header limit exceeded".
[[nodiscard]] ChunkedStep decodeChunked(ChunkedDecoder& decoder, std::string_view input, char* out,
                                        std::size_t outSize);

}  // namespace ambrel::http
