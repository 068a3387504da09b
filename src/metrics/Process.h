#pragma once

#include <optional>
#include <string>

namespace ambrel::metrics {

// This process's figures as the kernel shows them under /proc; a figure that cannot be read
// stays unset.
struct ProcessFigures {
  std::optional<double> CpuSeconds;        // user and system time
  std::optional<double> ResidentBytes;     // resident set size
  std::optional<double> OpenFds;           // open file descriptors
  std::optional<double> StartTimeSeconds;  // since the Unix epoch
};

[[nodiscard]] ProcessFigures readProcessFigures();

// Appends the standard families process_cpu_seconds_total, process_resident_memory_bytes,
// process_open_fds and process_start_time_seconds (those whose figure could be read).
void appendProcessMetrics(std::string& out, const ProcessFigures& figures);

}  // namespace ambrel::metrics
