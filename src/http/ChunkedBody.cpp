#include "http/ChunkedBody.h"

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <stdexcept>

namespace ambrel::http {

namespace bhttp = boost::beast::http;

struct ChunkedParser {
  bhttp::request_parser<bhttp::buffer_body> Parser;
};

void ChunkedParserDeleter::operator()(ChunkedParser* parser) const {
  delete parser;
}

ChunkedDecoder startChunkedBody() {
  ChunkedDecoder decoder{std::unique_ptr<ChunkedParser, ChunkedParserDeleter>(new ChunkedParser)};
  auto& parser = decoder.Parser->Parser;
  parser.body_limit(boost::none);
  // The request's own head has been read already; the parser only has to know that a chunked
  // body follows.
  static constexpr std::string_view kHead = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  boost::system::error_code ec;
  (void)parser.put(boost::asio::buffer(kHead.data(), kHead.size()), ec);  // a fixed text
  parser.eager(true);
  return decoder;
}

ChunkedStep decodeChunked(ChunkedDecoder& decoder, std::string_view input, char* out,
                          std::size_t outSize) {
  auto& parser = decoder.Parser->Parser;
  auto& body = parser.get().body();
  body.data = out;
  body.size = outSize;
  ChunkedStep step;
  while (!parser.is_done()) {
    boost::system::error_code ec;
    std::size_t used = 0;
    try {
      used = parser.put(boost::asio::buffer(input.data(), input.size()), ec);
    } catch (const std::length_error&) {
      // The parser keeps the length of a trailer field's name or value in 16 bits.
      ec = bhttp::error::header_limit;
    }
    input.remove_prefix(used);
    step.Consumed += used;
    if (ec == bhttp::error::need_more || ec == bhttp::error::need_buffer)
      break;
    if (ec) {
      step.Failure = ec.message();
      break;
    }
    if (used == 0)
      break;
  }
  step.Produced = outSize - body.size;
  body.data = nullptr;
  body.size = 0;
  step.Done = step.Failure.empty() && parser.is_done();
  // A trailer may carry "Connection: close".
  step.CloseAfter = step.Done && !parser.keep_alive();
  return step;
}

}  // namespace ambrel::http
