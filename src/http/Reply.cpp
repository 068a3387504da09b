/*
 * Overwrites a partly built response with a short plain-text error, while unrelated header fields
 * stay.
 */
#include "http/Reply.h"

#include <string>

namespace ambrel::http {

void replyError(Response& response, std::string_view message, int status) {
  removeHeader(response.Header, "Content-Length");
  setHeader(response.Header, "Content-Type", "text/plain; charset=utf-8");
  setHeader(response.Header, "X-Content-Type-Options", "nosniff");
  response.Status = status;
  response.Body.assign(message).push_back('\n');
  // A File left valid would make buildReplyHead count the segments instead of this Body.
  response.File.reset();
  response.Segments.clear();
  response.SegmentAt = nullptr;
}

void replyNotFound(Response& response) {
  replyError(response, "404 page not found", 404);
}

}  // namespace ambrel::http
