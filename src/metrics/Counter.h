#pragma once

#include <atomic>
#include <cstdint>

namespace ambrel::metrics {

// A count that only grows, safe to add to from any thread without a lock.
struct Counter {
  std::atomic<std::uint64_t> Value{0};
};

inline void increment(Counter& counter, std::uint64_t by = 1) {
  counter.Value.fetch_add(by, std::memory_order_relaxed);
}

[[nodiscard]] inline std::uint64_t valueOf(const Counter& counter) {
  return counter.Value.load(std::memory_order_relaxed);
}

}  // namespace ambrel::metrics
