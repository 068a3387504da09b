#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/Error.h"
#include "http/Message.h"

namespace ambrel {

// Where a bad query value sends the client.
inline constexpr std::string_view kRedirectTarget = "/ambrel//";

// Given an error, prints "Internal Server Error! Happened during METHOD request for pattern
// 'URL': MESSAGE" on standard output, makes `w` the 500 reply with that text, and returns true;
// given none, writes nothing and returns false.
bool internalErrorOnErr(const std::optional<Error>& err, http::Response& w, const http::Request& r);

// Prints the line of internalErrorOnErr for a reply that had started before `err`, and was
// cut short instead of becoming the 500.
void reportCutReply(const Error& err, const http::Request& r);

// Makes `response` a reply of `json` with the type "application/json".
void sendJson(http::Response& response, std::string json);

// Makes `response` a reply of `text` and a line feed as plain UTF-8 text.
void sendText(http::Response& response, std::string_view text);

}  // namespace ambrel
