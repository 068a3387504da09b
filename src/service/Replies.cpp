/*
 * Builds the replies that the handlers share, and words a failure the same way whether it becomes
 * a 500 or only a printed line.
 */
#include "service/Replies.h"

#include "base/Log.h"
#include "http/Reply.h"
#include "http/Url.h"

namespace ambrel {

namespace {

std::string internalErrorText(const Error& err, const http::Request& r) {
  return "Internal Server Error! Happened during " + r.Method + " request for pattern '" +
         http::requestUrlText(r) + "': " + err.Message;
}

}  // namespace

bool internalErrorOnErr(const std::optional<Error>& err, http::Response& w,
                        const http::Request& r) {
  // Lets a caller pass the outcome of a step as it is and return on true.
  if (!err)
    return false;
  // One string serves the printed line and the 500 body, so the two match.
  std::string errorMessage = internalErrorText(*err, r);
  printLine(errorMessage);
  http::replyError(w, errorMessage, 500);
  return true;
}

void reportCutReply(const Error& err, const http::Request& r) {
  printLine(internalErrorText(err, r));
}

void sendJson(http::Response& response, std::string json) {
  http::setHeader(response.Header, "Content-Type", "application/json");
  response.Body = std::move(json);
}

void sendText(http::Response& response, std::string_view text) {
  http::setHeader(response.Header, "Content-Type", "text/plain; charset=utf-8");
  // Replaces what the body held: "ok" leaves as "ok" and a line feed.
  response.Body.assign(text).push_back('\n');
}

}  // namespace ambrel
