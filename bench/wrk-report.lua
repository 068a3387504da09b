-- Prints wrk's figures as one line of key=value pairs for the bench driver to read.
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "requests=%d seconds=%.4f rate=%.1f errors=%d status_errors=%d p50_us=%d p99_us=%d max_us=%d\n",
    summary.requests, summary.duration / 1e6, summary.requests / (summary.duration / 1e6),
    e.connect + e.read + e.write + e.timeout, e.status,
    latency:percentile(50), latency:percentile(99), latency.max))
end
