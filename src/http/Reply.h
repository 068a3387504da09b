#pragma once

#include <string_view>

#include "http/Message.h"

namespace ambrel::http {

// A plain-text error reply: "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff",
// `status` and `message` followed by a line feed as the body.
void replyError(Response& response, std::string_view message, int status);

// The plain 404: "404 page not found".
void replyNotFound(Response& response);

}  // namespace ambrel::http
