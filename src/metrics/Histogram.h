#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace ambrel::metrics {

// Durations counted into buckets by upper bound, safe to add to from any thread without a
// lock. Each observation lands in one bucket (the first whose bound it does not exceed, or the
// last, unbounded one); the cumulative counts are made when the histogram is read.
struct Histogram {
  // `upperBounds` in seconds, ascending.
  explicit Histogram(std::vector<double> upperBounds);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  std::vector<double> Bounds;
  std::vector<std::int64_t> BoundNanoseconds;
  std::unique_ptr<std::atomic<std::uint64_t>[]> Buckets;  // Bounds.size() + 1
  std::atomic<std::uint64_t> SumNanoseconds{0};
};

void observe(Histogram& histogram, std::chrono::nanoseconds duration);

// What a histogram held when it was read.
struct HistogramCounts {
  std::vector<double> Bounds;
  std::vector<std::uint64_t> Cumulative;  // per bound, then the unbounded total (the count)
  double SumSeconds = 0;
};

[[nodiscard]] HistogramCounts readHistogram(const Histogram& histogram);

}  // namespace ambrel::metrics
