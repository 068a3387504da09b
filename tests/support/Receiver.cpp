/*
 * Runs a small HTTP or HTTPS server on its own thread and records the requests it gets. The
 * constructor loads the certificate if there is one, binds a loopback port and starts serve, which
 * takes one connection at a time: it reads a single request, answers with the current Status,
 * stores the request and closes. Received is shared with the test's thread, so both sides take
 * Lock. The destructor wakes serve through StopPipe and waits for it to return.
 */
#include "support/Receiver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "support/Program.h"
#include "support/Service.h"

namespace ambrel::testing {

struct Receiver::Tls {
  SSL_CTX* Context = nullptr;
  // SSL_CTX_free accepts null, so this also holds when the context could not be created.
  ~Tls() { SSL_CTX_free(Context); }
};

namespace {

bool equalsLower(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for negative values, which a plain char above 127 can
    // have.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Reads and writes one connection, through TLS when `ssl` is set.
struct Peer {
  int Fd = -1;
  SSL* Ssl = nullptr;

  // Both ways return the number of bytes read, and zero or less at the end of the connection or on
  // an error, so callers need one test.
  long read(char* buffer, std::size_t size) {
    if (Ssl != nullptr)
      return SSL_read(Ssl, buffer, static_cast<int>(size));
    return ::read(Fd, buffer, size);
  }
  // Repeats until all bytes are out and gives up quietly when the peer is gone; the caller is not
  // told.
  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      long n = Ssl != nullptr ? SSL_write(Ssl, bytes.data(), static_cast<int>(bytes.size()))
                              : ::write(Fd, bytes.data(), bytes.size());
      if (n <= 0)
        return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
};

// Fills in `request` and returns true once the head and the Content-Length bytes of body are
// there. False means that the connection ended, failed or timed out first, or that the head grew
// past the limit.
bool readRequest(Peer& peer, ReceivedRequest& request) {
  std::string data;
  char buffer[4096];
  std::size_t headEnd;
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    long n = peer.read(buffer, sizeof buffer);
    // Stops a head that never ends: past 1 MiB without a blank line the request is given up.
    if (n <= 0 || data.size() > (1 << 20))
      return false;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  std::string head = data.substr(0, headEnd);
  std::size_t lineEnd = head.find("\r\n");
  std::string first = head.substr(0, lineEnd);
  std::size_t space = first.find(' ');
  request.Method = first.substr(0, space);
  // The target lies between the first and the last space: in "POST /a HTTP/1.1" these are at 4 and
  // 7, which gives 2 characters from 5.
  request.Target = first.substr(space + 1, first.rfind(' ') - space - 1);
  std::size_t length = 0;
  // `at` stands on the CR LF before the next field, so each line starts at at + 2. A head with no
  // fields skips the loop.
  for (std::size_t at = lineEnd; at != std::string::npos && at < head.size();) {
    std::size_t next = head.find("\r\n", at + 2);
    std::string line =
        head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    // Advances before the colon test, or a line without a colon would be read again for ever.
    at = next;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos)
      continue;
    std::string name = line.substr(0, colon);
    std::size_t valueStart = line.find_first_not_of(' ', colon + 1);
    std::string value = valueStart == std::string::npos ? "" : line.substr(valueStart);
    if (equalsLower(name, "content-length"))
      length = std::stoul(value);
    request.Headers.emplace_back(std::move(name), std::move(value));
  }
  // The last read of the head may already hold some or all of the body.
  request.Body = data.substr(headEnd + 4);
  while (request.Body.size() < length) {
    long n = peer.read(buffer, sizeof buffer);
    if (n <= 0)
      return false;
    request.Body.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

void serve(Receiver& receiver) {
  for (;;) {
    pollfd fds[2] = {{receiver.ListenFd, POLLIN, 0}, {receiver.StopPipe[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0)
      continue;
    // Looked at before accepting, so a waiting connection does not delay the stop.
    if (fds[1].revents != 0)
      return;
    int fd = ::accept4(receiver.ListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      continue;
    // Limits each single read or write to 5 seconds. Without it a silent client would hold the
    // only serving thread, and the destructor's join with it.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    Peer peer{fd};
    bool ready = true;
    if (receiver.Secure) {
      peer.Ssl = SSL_new(receiver.Secure->Context);
      SSL_set_fd(peer.Ssl, fd);
      // After a failed handshake nothing is read or recorded, but the connection is still cleaned
      // up below.
      ready = SSL_accept(peer.Ssl) == 1;
    }
    ReceivedRequest request;
    if (ready && readRequest(peer, request)) {
      // Status is loaded once, so the recorded value is the one sent even if the test changes
      // Status meanwhile.
      request.Answered = receiver.Status.load();
      peer.write("HTTP/1.1 " + std::to_string(request.Answered) +
                 " Status\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
      // Stored after the answer is written, so a client can have its reply shortly before the
      // request shows up in requests(). The lock is not held during network calls.
      std::lock_guard<std::mutex> hold(receiver.Lock);
      receiver.Received.push_back(std::move(request));
    }
    // The closing TLS message needs the open descriptor, and SSL_set_fd leaves closing it to us,
    // so this comes before the close.
    if (peer.Ssl != nullptr) {
      SSL_shutdown(peer.Ssl);
      SSL_free(peer.Ssl);
    }
    ::close(fd);
  }
}

}  // namespace

std::string ReceivedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : Headers) {
    if (equalsLower(n, name))
      return v;
  }
  return "";
}

Receiver::Receiver(std::string certFile, std::string keyFile) {
  if (!certFile.empty()) {
    Secure = std::make_unique<Tls>();
    Secure->Context = SSL_CTX_new(TLS_server_method());
    if (Secure->Context == nullptr ||
        SSL_CTX_use_certificate_chain_file(Secure->Context, certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(Secure->Context, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("the receiver's certificate cannot be loaded");
  }
  // Another process can take the port between freeTcpPort and bind, so a failed attempt starts
  // over with a new socket and port, up to 50 times.
  for (int attempt = 0; attempt < 50 && ListenFd < 0; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int port = freeTcpPort();
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(fd, 16) == 0) {
      ListenFd = fd;
      Port = port;
    } else {
      ::close(fd);
    }
  }
  if (ListenFd < 0 || ::pipe2(StopPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("the receiver cannot listen");
  // Started last, because serve uses the listening socket, the pipe and the TLS context at once.
  Server = std::thread([this] { serve(*this); });
}

Receiver::~Receiver() {
  if (Server.joinable()) {
    (void)!::write(StopPipe[1], "x", 1);
    Server.join();
  }
  // Closed only after the join, since serve polls two of these descriptors until it returns.
  for (int fd : {ListenFd, StopPipe[0], StopPipe[1]}) {
    if (fd >= 0)
      ::close(fd);
  }
}

std::vector<ReceivedRequest> Receiver::requests() const {
  std::lock_guard<std::mutex> hold(Lock);
  return Received;
}

std::vector<ReceivedRequest> Receiver::delivered() const {
  std::vector<ReceivedRequest> out;
  // requests() returns a copy that lives as long as the loop, so moving out of it leaves Received
  // intact.
  for (auto& request : requests()) {
    if (request.Answered >= 200 && request.Answered < 300)
      out.push_back(std::move(request));
  }
  return out;
}

bool Receiver::waitForDelivered(std::size_t count, std::chrono::milliseconds timeout) const {
  // Each check takes the lock anew and lets it go, so serve can add requests in between. Requests
  // answered outside 200 to 299 do not count.
  return eventually([&] { return delivered().size() >= count; }, timeout);
}

void makeTestCertificates(const std::string& dir) {
  // Makes a CA, then a server key and signing request, then the certificate signed by that CA. The
  // names go into subjectAltName because clients check an IP address against that field. `dir`
  // stands in single quotes, so it must not contain one; "set -e" makes any failed step the
  // script's exit status.
  const std::string script =
      "set -e\ncd '" + dir +
      "'\n"
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca-key.pem -out ca.pem -days 2 "
      "-subj /CN=ambrel-test-ca -addext basicConstraints=critical,CA:TRUE "
      "-addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null\n"
      "openssl req -newkey rsa:2048 -nodes -keyout key.pem -out cert.csr -subj /CN=127.0.0.1 "
      "2>/dev/null\n"
      "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nbasicConstraints=CA:FALSE\\n' "
      ">ext.cnf\n"
      "openssl x509 -req -in cert.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -out "
      "cert.pem -days 2 -extfile ext.cnf 2>/dev/null\n";
  ProgramResult made = runProgram({"/bin/sh", "-c", script}, "");
  if (made.Status != 0)
    throw std::runtime_error("openssl could not make the test certificates: " + made.Output);
}

}  // namespace ambrel::testing
