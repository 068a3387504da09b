#pragma once

#include <string>
#include <string_view>

#include "http/Message.h"

namespace ambrel::http {

// Serves the file at `path` (relative to the working directory), opened afresh: content type
// by extension or sniffing, Last-Modified, Accept-Ranges, conditional and range requests,
// HEAD without a body; 404, 403 or 500 in plain text when it cannot be opened. The body is
// sent from the open file, never held in memory.
void serveFile(Response& response, const Request& request, const std::string& path);

// Serves the tree under `directory` for a request whose path begins with `prefix`: the rest of
// the path, cleaned as an absolute path, names a file or directory inside it. Nothing outside
// `directory` is reached, not through ".." and not through symbolic links. "/index.html"
// redirects to "./", a directory named without a final slash and a file named with one
// redirect to the canonical name; a directory is served by its "index.html" or listed.
void serveFileTree(Response& response, const Request& request, const std::string& directory,
                   std::string_view prefix);

}  // namespace ambrel::http
