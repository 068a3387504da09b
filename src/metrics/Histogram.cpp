/*
 * Sorts durations into per-bucket atomic counts and adds them up only when read. observe does one
 * add for the bucket and one for the sum, with no lock around the pair, so a readHistogram running
 * at the same time may see one without the other.
 */
#include "metrics/Histogram.h"

#include <cmath>

namespace ambrel::metrics {

// Buckets takes its size from Bounds, so Bounds must stay declared first.
Histogram::Histogram(std::vector<double> upperBounds)
    : Bounds(std::move(upperBounds)),
      Buckets(std::make_unique<std::atomic<std::uint64_t>[]>(Bounds.size() + 1)) {
  for (double bound : Bounds)
    BoundNanoseconds.push_back(static_cast<std::int64_t>(std::llround(bound * 1e9)));
}

void observe(Histogram& histogram, std::chrono::nanoseconds duration) {
  const std::int64_t nanoseconds = duration.count() < 0 ? 0 : duration.count();
  std::size_t bucket = 0;
  // With a bound of 0.005, 5000000 ns stays in its bucket and 5000001 ns moves on.
  while (bucket < histogram.BoundNanoseconds.size() &&
         nanoseconds > histogram.BoundNanoseconds[bucket])
    ++bucket;
  histogram.Buckets[bucket].fetch_add(1, std::memory_order_relaxed);
  histogram.SumNanoseconds.fetch_add(static_cast<std::uint64_t>(nanoseconds),
                                     std::memory_order_relaxed);
}

HistogramCounts readHistogram(const Histogram& histogram) {
  HistogramCounts counts;
  counts.Bounds = histogram.Bounds;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i <= histogram.Bounds.size(); ++i) {
    total += histogram.Buckets[i].load(std::memory_order_relaxed);
    counts.Cumulative.push_back(total);
  }
  counts.SumSeconds =
      static_cast<double>(histogram.SumNanoseconds.load(std::memory_order_relaxed)) / 1e9;
  return counts;
}

}  // namespace ambrel::metrics
