/*
 * Builds the text of a reply's head and settles, from the status, method and HTTP version, what
 * follows it. Both builders decide on closing first, write the status line, copy the handler's
 * fields without the framing ones, then add what is absent. One states a length known up front;
 * the other relies on chunks or on the connection's close. Nothing is sent and the response stays
 * unchanged: the decisions travel in the returned flags.
 */
#include "http/ReplyHead.h"

#include "http/Date.h"
#include "http/Sniff.h"

namespace ambrel::http {
namespace {

std::string statusLine(const Request& request, int status) {
  std::string line = request.VersionMinor == 0 ? "HTTP/1.0 " : "HTTP/1.1 ";
  line.append(std::to_string(status)).push_back(' ');
  std::string_view text = statusText(status);
  // A status without a known text still gets a reason: if 299 has none, the line reads "HTTP/1.1
  // 299 status code 299".
  if (text.empty()) {
    line.append("status code ").append(std::to_string(status));
  } else {
    line.append(text);
  }
  line.append("\r\n");
  return line;
}

// The server frames every body itself.
bool isFramingField(std::string_view name) {
  return equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Transfer-Encoding");
}

}  // namespace

ReplyHead buildReplyHead(const Request& request, const Response& response, bool closeAfter,
                         std::int64_t unixSeconds) {
  const int status = response.Status == 0 ? 200 : response.Status;
  const bool bodyAllowed = bodyAllowedForStatus(status);
  const bool isHead = request.Method == "HEAD";
  const bool fileBody = response.File.valid();

  std::uint64_t length = response.Body.size();
  if (fileBody) {
    // Body does not count for a file reply. A segment may add both bytes in memory and a file
    // range: 120 and 500 give 620.
    length = 0;
    (void)forEachSegment(response, [&length](const BodySegment& s) {
      length += s.Bytes.size() + s.FileLength;
      return true;
    });
  }
  if (!bodyAllowed)
    length = 0;

  if (equalsIgnoreCase(headerValue(response.Header, "Connection"), "close"))
    closeAfter = true;

  std::string head = statusLine(request, status);
  for (const HeaderField& field : response.Header) {
    if (isFramingField(field.Name))
      continue;
    head.append(field.Name).append(": ").append(field.Value).append("\r\n");
  }
  // Only bytes held in Body can be sniffed here, so a file reply needs its type set beforehand.
  if (bodyAllowed && length > 0 && !fileBody && !hasHeader(response.Header, "Content-Type")) {
    head.append("Content-Type: ").append(detectContentType(response.Body)).append("\r\n");
  }
  if (!hasHeader(response.Header, "Date")) {
    head.append("Date: ").append(formatHttpDate(unixSeconds)).append("\r\n");
  }
  // A file-backed reply states its length for HEAD as well, an empty file's included.
  if (bodyAllowed && (!isHead || length > 0 || fileBody)) {
    // HEAD with an empty Body states no length, as a 0 might contradict what GET would send.
    head.append("Content-Length: ").append(std::to_string(length)).append("\r\n");
  }
  if (!hasHeader(response.Header, "Connection")) {
    // HTTP/1.1 persists by default and HTTP/1.0 closes, so only a departure from the default is
    // written.
    if (closeAfter && request.VersionMinor >= 1)
      head.append("Connection: close\r\n");
    if (!closeAfter && request.VersionMinor == 0)
      head.append("Connection: keep-alive\r\n");
  }
  head.append("\r\n");

  return ReplyHead{.Text = std::move(head),
                   .BodyLength = length,
                   .SendBody = !isHead && length > 0,
                   .CloseAfter = closeAfter};
}

ReplyHead buildStreamedReplyHead(const Request& request, const Response& response, bool closeAfter,
                                 std::int64_t unixSeconds) {
  const int status = response.Status == 0 ? 200 : response.Status;
  const bool bodyAllowed = bodyAllowedForStatus(status);
  const bool chunked = bodyAllowed && request.VersionMinor >= 1;
  // A bodiless status needs no end marker, so it does not force an HTTP/1.0 connection to close.
  if ((bodyAllowed && !chunked) ||
      equalsIgnoreCase(headerValue(response.Header, "Connection"), "close"))
    closeAfter = true;

  std::string head = statusLine(request, status);
  for (const HeaderField& field : response.Header) {
    if (isFramingField(field.Name))
      continue;
    head.append(field.Name).append(": ").append(field.Value).append("\r\n");
  }
  if (!hasHeader(response.Header, "Date"))
    head.append("Date: ").append(formatHttpDate(unixSeconds)).append("\r\n");
  if (chunked)
    head.append("Transfer-Encoding: chunked\r\n");
  if (!hasHeader(response.Header, "Connection")) {
    if (closeAfter && request.VersionMinor >= 1)
      head.append("Connection: close\r\n");
    if (!closeAfter && request.VersionMinor == 0)
      head.append("Connection: keep-alive\r\n");
  }
  head.append("\r\n");
  // BodyLength stays 0 even when a body follows. HEAD keeps the chunked field but sends no body.
  return ReplyHead{.Text = std::move(head),
                   .SendBody = bodyAllowed && request.Method != "HEAD",
                   .CloseAfter = closeAfter,
                   .Chunked = chunked};
}

}  // namespace ambrel::http
