#pragma once

#include <string>
#include <string_view>

#include "http/Message.h"

namespace ambrel::http {

// `text` with &, <, >, " and ' replaced by &amp; &lt; &gt; &#34; &#39;.
[[nodiscard]] std::string htmlEscape(std::string_view text);

// The redirect reply: `status` with "Location" set to `target` (a path, possibly with "?query")
// after cleaning, its final slash kept; a relative target is taken relative to the request
// path's directory. GET and HEAD get "text/html; charset=utf-8", GET also the one-line link
// body. A Content-Type the handler already set stays, and then no body is written.
void replyRedirect(Response& response, const Request& request, std::string_view target, int status);

// A redirect relative to the request path, as the file tree sends it: 301, "Location" set to
// `target` with "?" and the query appended when the request has one, no body.
void replyLocalRedirect(Response& response, const Request& request, std::string_view target);

}  // namespace ambrel::http
