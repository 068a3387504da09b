/*
 * Counts finished requests in a flat table of routes by status codes, with one Histogram per route
 * beside it, and writes both as metric families. countRequest and appendRequestMetrics use the
 * same index formula and must stay in step. The counts are relaxed atomics, so a report made while
 * requests are counted may show a request in one family and not yet in the other.
 */
#include "metrics/RequestMetrics.h"

#include "metrics/Exposition.h"

namespace ambrel::metrics {
namespace {

// From half a millisecond (a static file) to ten seconds (a reading or a long listing).
const std::vector<double> kRequestBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                            0.1,    0.25,  0.5,    1,     2.5,  5,     10};

}  // namespace

RequestMetrics::RequestMetrics(std::vector<std::string> routes)
    : Routes(std::move(routes)),
      Codes(std::make_unique<std::atomic<std::uint64_t>[]>(Routes.size() * kCodes)) {
  // A Histogram can be neither copied nor moved, so the vector holds pointers.
  for (std::size_t i = 0; i < Routes.size(); ++i)
    Durations.push_back(std::make_unique<Histogram>(kRequestBounds));
}

void countRequest(RequestMetrics& metrics, std::size_t route, int status,
                  std::chrono::nanoseconds duration) {
  // -1 and 600 both land in slot 0; 599 keeps its own.
  const int code = status >= 0 && status < RequestMetrics::kCodes ? status : 0;
  // Route 2 with status 404 uses slot 2 * 600 + 404 = 1604. `route` must be below Routes.size(),
  // as it indexes both arrays directly.
  metrics.Codes[route * RequestMetrics::kCodes + static_cast<std::size_t>(code)].fetch_add(
      1, std::memory_order_relaxed);
  observe(*metrics.Durations[route], duration);
}

void appendRequestMetrics(std::string& out, std::string_view prefix,
                          const RequestMetrics& metrics) {
  const std::string requests = std::string(prefix) + "_requests_total";
  beginFamily(out, requests, "counter",
              "HTTP requests answered, by route pattern (\"other\" for those that the router "
              "answered itself) and status code.");
  for (std::size_t route = 0; route < metrics.Routes.size(); ++route) {
    for (int code = 0; code < RequestMetrics::kCodes; ++code) {
      const std::uint64_t count =
          metrics.Codes[route * RequestMetrics::kCodes + static_cast<std::size_t>(code)].load(
              std::memory_order_relaxed);
      // Without this, every route would print 600 lines in each report.
      if (count == 0)
        continue;
      const std::string codeText = std::to_string(code);
      appendSample(out, requests, {{"route", metrics.Routes[route]}, {"code", codeText}},
                   formatValue(count));
    }
  }
  const std::string seconds = std::string(prefix) + "_request_seconds";
  beginFamily(out, seconds, "histogram",
              "Time from a request's arrival at the router until its reply was ready to send, by "
              "route pattern.");
  for (std::size_t route = 0; route < metrics.Routes.size(); ++route)
    appendHistogram(out, seconds, {{"route", metrics.Routes[route]}},
                    readHistogram(*metrics.Durations[route]));
}

}  // namespace ambrel::metrics
