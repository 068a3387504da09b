#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ambrel::http {

// Content types by file name extension: lower-case extension with its dot (".css") to type.
using MimeTable = std::unordered_map<std::string, std::string>;

// The built-in table of extensions.
[[nodiscard]] MimeTable builtinMimeTypes();

// Adds the entries of a MIME type file in the mime.types format (a type, then its extensions
// without dots, separated by blanks; "#" starts a comment) to `table`, replacing earlier
// entries. A "text/" type without a charset gets "; charset=utf-8"; malformed types are
// skipped.
void addMimeTypesText(MimeTable& table, std::string_view text);

// The built-in table extended and overridden by each readable file of `paths`, in order.
[[nodiscard]] MimeTable loadMimeTypes(const std::vector<std::string>& paths);

// The extension of the last segment of `name`, from its last "." ("" when it has none).
[[nodiscard]] std::string_view fileExtension(std::string_view name);

// The content type for the extension of `name` by the process-wide table (the built-in one
// with /etc/mime.types, /etc/apache2/mime.types and /etc/apache/mime.types, read once on first
// use); "" when the extension is unknown. Extensions compare without regard to ASCII case.
[[nodiscard]] std::string typeByExtension(std::string_view name);

}  // namespace ambrel::http
