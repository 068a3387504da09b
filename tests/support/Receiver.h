#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ambrel::testing {

// One request that a Receiver read whole.
struct ReceivedRequest {
  std::string Method;
  std::string Target;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  int Answered = 0;  // the status it was answered with

  // The value of the first header named `name` (any case); "" when there is none.
  [[nodiscard]] std::string header(std::string_view name) const;
};

// A small HTTP/1.1 server on 127.0.0.1 for the notifications: one connection at a time, each
// request framed by Content-Length and answered with Status (and the connection closed). With
// a certificate and key it speaks TLS.
struct Receiver {
  int Port = 0;
  std::atomic<int> Status{200};  // the status of the next replies

  Receiver(std::string certFile = "", std::string keyFile = "");
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Every request read so far, in the order received.
  [[nodiscard]] std::vector<ReceivedRequest> requests() const;
  // The requests answered with a 2xx status.
  [[nodiscard]] std::vector<ReceivedRequest> delivered() const;
  // Waits up to `timeout` until at least `count` requests have been answered with a 2xx.
  bool waitForDelivered(std::size_t count, std::chrono::milliseconds timeout) const;

  struct Tls;
  std::unique_ptr<Tls> Secure;
  int ListenFd = -1;
  int StopPipe[2] = {-1, -1};
  mutable std::mutex Lock;
  std::vector<ReceivedRequest> Received;
  std::thread Server;
};

// Makes a CA and a certificate for 127.0.0.1 and localhost signed by it, with `openssl`, in
// `dir`: ca.pem, cert.pem, key.pem. Throws when openssl fails.
void makeTestCertificates(const std::string& dir);

}  // namespace ambrel::testing
