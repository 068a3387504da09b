#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ambrel::testing {

struct Service;

// A TCP connection to 127.0.0.1:`port` (or `host`, a numeric IPv4 or IPv6 address); -1 when
// nothing listens there.
[[nodiscard]] int connectTcp(int port, std::string_view host = "127.0.0.1");

// One parsed HTTP reply.
struct HttpReply {
  std::string Version;  // "HTTP/1.1"
  int Status = 0;
  std::string Reason;
  std::vector<std::pair<std::string, std::string>> Headers;  // in the order received
  std::string Body;
  std::string Raw;  // every byte of the reply as received

  // The value of the first header named `name` (any case); "" when there is none.
  [[nodiscard]] std::string header(std::string_view name) const;
  [[nodiscard]] bool hasHeader(std::string_view name) const;
  // Raw with the Date field's value replaced by "<date>", for byte-for-byte comparisons.
  [[nodiscard]] std::string rawWithoutDate() const;
};

// A raw connection to the service that writes bytes and reads replies.
struct HttpConnection {
  int Fd = -1;
  std::string Pending;  // bytes read past the last reply

  // Connects to 127.0.0.1 on the port of the service started last (servicePort()).
  HttpConnection();
  // Connects to `service` on 127.0.0.1 and its port.
  explicit HttpConnection(const Service& service);
  // Takes over a connected socket.
  explicit HttpConnection(int fd) : Fd(fd) {}
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Sends every byte; false when the peer is gone.
  bool send(std::string_view bytes);
  // Reads one reply (framed by Content-Length, chunked coding, or the end of the
  // connection). `forHead` marks a reply to HEAD, which has no body. Status 0 when the
  // connection closed before a complete reply.
  HttpReply readReply(bool forHead = false);
  // True when the peer has closed the connection (reads end of file) within `ms`.
  bool closedByPeer(int ms = 2000);
};

// Sends `raw` on a new connection (to the service started last, or to `service`) and reads one
// reply.
[[nodiscard]] HttpReply exchangeRaw(std::string_view raw, bool forHead = false);
[[nodiscard]] HttpReply exchangeRaw(const Service& service, std::string_view raw,
                                    bool forHead = false);

// A request with "Host" and "Connection: close" on a new connection (to the service started
// last, or to `service`).
[[nodiscard]] HttpReply httpRequest(std::string_view method, std::string_view target,
                                    std::string_view body = "", std::string_view extraHeaders = "");
[[nodiscard]] HttpReply httpRequest(const Service& service, std::string_view method,
                                    std::string_view target, std::string_view body = "",
                                    std::string_view extraHeaders = "");

}  // namespace ambrel::testing
