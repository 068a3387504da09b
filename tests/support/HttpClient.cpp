/*
 * Speaks HTTP/1.1 over blocking sockets and keeps the exact bytes of each reply next to its parsed
 * parts. httpRequest builds its text with requestText and hands it to exchangeRaw, which opens a
 * connection for that one exchange, sends the text and parses the answer with readReply. Pending
 * belongs to the connection: readReply appends what it receives and cuts one finished reply off
 * the front, so replies that arrive together are returned one per call, in order. A connection
 * that fails or ends early shows as a descriptor of -1, as false, or as a reply with Status 0.
 */
#include "support/HttpClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/Text.h"
#include "support/Service.h"

namespace ambrel::testing {
int connectTcp(int port, std::string_view host) {
  const std::string name(host);
  // Zeroed storage large enough for either family; v4 and v6 view the same bytes. inet_pton fills
  // in only the address, so each branch sets the family and port itself.
  sockaddr_storage address{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (::inet_pton(AF_INET, name.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, name.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v6;
  } else {
    // Only numeric addresses get this far without failing: there is no name lookup, so "localhost"
    // gives -1 as well.
    return -1;
  }
  int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string HttpReply::header(std::string_view name) const {
  for (const auto& [n, v] : Headers) {
    if (equalsIgnoreCase(n, name))
      return v;
  }
  return "";
}

bool HttpReply::hasHeader(std::string_view name) const {
  for (const auto& [n, v] : Headers) {
    if (equalsIgnoreCase(n, name))
      return true;
  }
  return false;
}

std::string HttpReply::rawWithoutDate() const {
  std::string text = Raw;
  auto start = text.find("\r\nDate: ");
  if (start == std::string::npos)
    return text;
  // Steps over the 8 characters of "\r\nDate: " to the value. The search for the line end must
  // start here, or it would find the CR LF in front of the field name.
  start += 8;
  auto end = text.find("\r\n", start);
  return text.substr(0, start) + "<date>" + text.substr(end);
}

HttpConnection::HttpConnection() : Fd(connectTcp(servicePort())) {}

HttpConnection::HttpConnection(const Service& service)
    : Fd(connectTcp(service.Port, service.Host)) {}

HttpConnection::~HttpConnection() {
  if (Fd >= 0)
    ::close(Fd);
}

bool HttpConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the test process. The kernel may take only part of the bytes, hence the loop.
    ssize_t n = ::send(Fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

HttpReply HttpConnection::readReply(bool forHead) {
  HttpReply reply;
  // An alias, so bytes received here outlive the call: whatever follows this reply is where the
  // next call starts.
  std::string& data = Pending;
  auto readMore = [&]() -> bool {
    char buffer[65536];
    for (;;) {
      ssize_t n = ::recv(Fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false;
      data.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
  };
  std::size_t headEnd;
  // Searches from the start after each read, because the blank line can be split between two
  // reads.
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (!readMore())
      return reply;
  }
  std::string head = data.substr(0, headEnd);
  std::size_t lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  auto sp1 = statusLine.find(' ');
  auto sp2 = statusLine.find(' ', sp1 + 1);
  reply.Version = statusLine.substr(0, sp1);
  // For "HTTP/1.1 404 Not Found" sp1 is 8 and sp2 is 12, so the 3 characters from 9 are the status
  // and the rest from 13 is the reason. Without a second space substr stops at the end of the line
  // and the reason is empty.
  int status = std::atoi(statusLine.substr(sp1 + 1, sp2 - sp1 - 1).c_str());
  reply.Reason = sp2 == std::string::npos ? "" : statusLine.substr(sp2 + 1);
  std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string::npos)
      end = head.size();
    std::string line = head.substr(pos, end - pos);
    auto colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ')
      value.erase(0, 1);
    reply.Headers.emplace_back(line.substr(0, colon), value);
    pos = end + 2;
  }
  std::size_t bodyStart = headEnd + 4;
  // Tested before the length fields, because a reply to HEAD may state the Content-Length of a
  // body that is not sent; waiting for it would block until the peer closes.
  bool noBody = forHead || status == 204 || status == 304 || (status >= 100 && status < 200);
  if (noBody) {
    reply.Raw = data.substr(0, bodyStart);
    data.erase(0, bodyStart);
  } else if (reply.hasHeader("Content-Length")) {
    std::size_t length = std::stoull(reply.header("Content-Length"));
    // The length counts from bodyStart, and part of the body has often arrived with the head. If
    // the connection ends first, the caller gets the parsed head with Status still 0.
    while (data.size() < bodyStart + length) {
      if (!readMore())
        return reply;
    }
    reply.Body = data.substr(bodyStart, length);
    reply.Raw = data.substr(0, bodyStart + length);
    data.erase(0, bodyStart + length);
  } else if (equalsIgnoreCase(reply.header("Transfer-Encoding"), "chunked")) {
    std::size_t p = bodyStart;
    for (;;) {
      std::size_t sizeEnd;
      while ((sizeEnd = data.find("\r\n", p)) == std::string::npos) {
        if (!readMore())
          return reply;
      }
      // Reads the size as hexadecimal and stops at the first other character. With
      // "5\r\nhello\r\n0\r\n\r\n" and p at 0, sizeEnd is 1, the data starts at 3 and the next p is
      // 1 + 2 + 5 + 2 = 10. The zero chunk there moves p to 15, the end of the reply.
      std::size_t chunk = std::stoull(data.substr(p, sizeEnd - p), nullptr, 16);
      while (data.size() < sizeEnd + 2 + chunk + 2) {
        if (!readMore())
          return reply;
      }
      reply.Body.append(data, sizeEnd + 2, chunk);
      p = sizeEnd + 2 + chunk + 2;
      if (chunk == 0)
        break;
    }
    reply.Raw = data.substr(0, p);
    data.erase(0, p);
  } else {
    // With neither framing field the end of the connection ends the body, so everything received
    // belongs to this reply.
    while (readMore()) {
    }
    reply.Body = data.substr(bodyStart);
    reply.Raw = data;
    data.clear();
  }
  // Set last, so that each early return above leaves Status at 0 even when the head was parsed.
  reply.Status = status;
  return reply;
}

bool HttpConnection::closedByPeer(int ms) {
  pollfd p{Fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0)
    return false;
  char byte;
  // Peeks, so a byte that did arrive stays in the socket for readReply. Unread data therefore
  // counts as still open, and a reset counts as closed.
  ssize_t n = ::recv(Fd, &byte, 1, MSG_PEEK);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

namespace {

HttpReply exchangeOn(HttpConnection& connection, std::string_view raw, bool forHead) {
  if (connection.Fd < 0)
    return {};
  // The reply is read even after a failed send, so an answer that came before the whole request
  // was taken is not lost; with no answer Status is 0.
  connection.send(raw);
  return connection.readReply(forHead);
}

std::string requestText(int port, std::string_view method, std::string_view target,
                        std::string_view body, std::string_view extraHeaders) {
  std::string raw(method);
  raw.append(" ").append(target).append(" HTTP/1.1\r\nHost: localhost:");
  raw.append(std::to_string(port)).append("\r\n");
  raw.append("Connection: close\r\n");
  // POST and PUT state a length even for an empty body ("Content-Length: 0"); other methods do so
  // only when they have a body.
  if (!body.empty() || method == "POST" || method == "PUT") {
    raw.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  // The blank line that ends the head follows extraHeaders directly, so each extra field must
  // bring its own CR LF.
  raw.append(extraHeaders).append("\r\n").append(body);
  return raw;
}

}  // namespace

HttpReply exchangeRaw(std::string_view raw, bool forHead) {
  HttpConnection connection;
  return exchangeOn(connection, raw, forHead);
}

HttpReply exchangeRaw(const Service& service, std::string_view raw, bool forHead) {
  HttpConnection connection(service);
  return exchangeOn(connection, raw, forHead);
}

HttpReply httpRequest(std::string_view method, std::string_view target, std::string_view body,
                      std::string_view extraHeaders) {
  return exchangeRaw(requestText(servicePort(), method, target, body, extraHeaders),
                     method == "HEAD");
}

HttpReply httpRequest(const Service& service, std::string_view method, std::string_view target,
                      std::string_view body, std::string_view extraHeaders) {
  return exchangeRaw(service, requestText(service.Port, method, target, body, extraHeaders),
                     method == "HEAD");
}

}  // namespace ambrel::testing
