#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/Histogram.h"

namespace ambrel::metrics {

// HTTP requests counted by route and status code, and their durations by route, without a
// lock. The routes are fixed when it is made; every route gets a duration histogram.
struct RequestMetrics {
  // `routes`: the label values, distinct.
  explicit RequestMetrics(std::vector<std::string> routes);
  RequestMetrics(const RequestMetrics&) = delete;
  RequestMetrics& operator=(const RequestMetrics&) = delete;

  static constexpr int kCodes = 600;  // one counter per status code below this; others as 0

  std::vector<std::string> Routes;
  std::unique_ptr<std::atomic<std::uint64_t>[]> Codes;  // Routes.size() * kCodes
  std::vector<std::unique_ptr<Histogram>> Durations;    // per route
};

// Counts one request of route number `route` (an index into Routes) answered with `status`.
void countRequest(RequestMetrics& metrics, std::size_t route, int status,
                  std::chrono::nanoseconds duration);

// Appends the families PREFIX_requests_total{route,code} (the codes seen so far) and
// PREFIX_request_seconds{route} (every route).
void appendRequestMetrics(std::string& out, std::string_view prefix, const RequestMetrics& metrics);

}  // namespace ambrel::metrics
