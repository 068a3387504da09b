/*
 * Checks the text form of metrics, from the escaping of single values up to the output for a set
 * of routes, together with the counting behind it. Values are recorded with observe, countRequest
 * or increment, a histogram is read out into HistogramCounts, and the append functions add lines
 * to a string. Small outputs are compared whole, the larger one is searched for lines. The last
 * test records from several threads at once and reads after joining them.
 */
#include "metrics/Exposition.h"

#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/Counter.h"
#include "metrics/Histogram.h"
#include "metrics/RequestMetrics.h"

namespace ambrel::metrics {
namespace {

using namespace std::chrono_literals;

// A label value stands between double quotes in a sample line, so a quote inside it must be
// escaped. Help text runs to the end of its line and keeps its quotes.
TEST(ExpositionTest, EscapesLabelValuesAndHelp) {
  static const struct {
    std::string_view In;
    std::string_view Label;
    std::string_view Help;
  } kCases[] = {
      {"plain /data/now", "plain /data/now", "plain /data/now"},
      {"a\\b", "a\\\\b", "a\\\\b"},
      {"say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},
      {"two\nlines", "two\\nlines", "two\\nlines"},
      {"tab\tand\rcr", "tab\tand\rcr", "tab\tand\rcr"},
      {"caf\xC3\xA9", "caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(escapeLabelValue(c.In), c.Label) << c.In;
    EXPECT_EQ(escapeHelp(c.In), c.Help) << c.In;
  }
}

// The argument's type decides the digits. The largest 64-bit integer would round to
// 18446744073709551616 if it went through a double. Exponents have at least two digits here, as in
// 1.5e-07, unlike in the JSON writer.
TEST(ExpositionTest, FormatsValues) {
  EXPECT_EQ(formatValue(std::uint64_t{0}), "0");
  EXPECT_EQ(formatValue(std::uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(formatValue(21.7f), "21.7");  // the float's own shortest form, not 21.700000762...
  EXPECT_EQ(formatValue(415.0f), "415");
  EXPECT_EQ(formatValue(0.0005), "0.0005");
  EXPECT_EQ(formatValue(2.5), "2.5");
  EXPECT_EQ(formatValue(-1.25), "-1.25");
  EXPECT_EQ(formatValue(1614600000.5), "1614600000.5");
  EXPECT_EQ(formatValue(1614600000.0), "1614600000");
  EXPECT_EQ(formatValue(1.5e-7), "1.5e-07");
  EXPECT_EQ(formatValue(1e21), "1e+21");
  EXPECT_EQ(formatValue(0.0), "0");
  EXPECT_EQ(formatValue(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(formatValue(-std::numeric_limits<double>::infinity()), "-Inf");
  EXPECT_EQ(formatValue(std::numeric_limits<double>::quiet_NaN()), "NaN");
}

TEST(ExpositionTest, FamilyAndSamples) {
  std::string out;
  beginFamily(out, "x_total", "counter", "Things, with \\ and\nlines.");
  appendSample(out, "x_total", {}, "3");
  appendSample(out, "x_total", {{"route", "/a \"b\""}, {"code", "200"}}, "4");
  EXPECT_EQ(out,
            "# HELP x_total Things, with \\\\ and\\nlines.\n"
            "# TYPE x_total counter\n"
            "x_total 3\n"
            "x_total{route=\"/a \\\"b\\\"\",code=\"200\"} 4\n");
}

// 1 ms and the clamped -5 ms land in the first bucket, 2 ms and 500 ms in the second, and 3 s
// above all bounds, so the running counts are 2, 4, 4 and 5. The sum is 0.001 + 0.002 + 0.5 + 3 =
// 3.503.
TEST(ExpositionTest, HistogramBucketsAreCumulativeWithInfSumAndCount) {
  Histogram histogram({0.001, 0.5, 2});
  observe(histogram, 1ms);    // on the bound: counted in it
  observe(histogram, 2ms);    // 0.5
  observe(histogram, 500ms);  // 0.5
  observe(histogram, 3s);     // +Inf only
  observe(histogram, -5ms);   // a clock step backwards counts as zero
  std::string out;
  appendHistogram(out, "d_seconds", {{"route", "/"}}, readHistogram(histogram));
  EXPECT_EQ(out,
            "d_seconds_bucket{route=\"/\",le=\"0.001\"} 2\n"
            "d_seconds_bucket{route=\"/\",le=\"0.5\"} 4\n"
            "d_seconds_bucket{route=\"/\",le=\"2\"} 4\n"
            "d_seconds_bucket{route=\"/\",le=\"+Inf\"} 5\n"
            "d_seconds_sum{route=\"/\"} 3.503\n"
            "d_seconds_count{route=\"/\"} 5\n");
  // A histogram without observations still writes all its lines, and without labels the braces
  // hold le alone.
  std::string bare;
  appendHistogram(bare, "e", {}, readHistogram(Histogram({1})));
  EXPECT_EQ(bare, "e_bucket{le=\"1\"} 0\ne_bucket{le=\"+Inf\"} 0\ne_sum 0\ne_count 0\n");
}

TEST(ExpositionTest, RequestMetricsShowSeenCodesAndEveryRoute) {
  // countRequest names a route by its index in this list: 0 is "/" and 1 is "other".
  RequestMetrics requests({"/", "other"});
  countRequest(requests, 0, 200, 1ms);
  countRequest(requests, 0, 200, 1ms);
  countRequest(requests, 1, 404, 1ms);
  countRequest(requests, 1, 1000, 1ms);  // no such code: counted as 0
  std::string out;
  appendRequestMetrics(out, "p", requests);
  // The newline in front ties the match to the start of a line.
  EXPECT_NE(out.find("\np_requests_total{route=\"/\",code=\"200\"} 2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\np_requests_total{route=\"other\",code=\"404\"} 1\n"), std::string::npos);
  EXPECT_NE(out.find("\np_requests_total{route=\"other\",code=\"0\"} 1\n"), std::string::npos);
  EXPECT_EQ(out.find("code=\"500\""), std::string::npos);
  // Timings are counted per route whatever the code, so the 404 and the 1000 both count for
  // "other".
  EXPECT_NE(out.find("\np_request_seconds_count{route=\"/\"} 2\n"), std::string::npos);
  EXPECT_NE(out.find("\np_request_seconds_count{route=\"other\"} 2\n"), std::string::npos);
  EXPECT_EQ(out.find("# TYPE p_requests_total counter\n"), out.find("# TYPE"));
}

// 80000 observations of one microsecond make 0.08 s. Adding 1e-6 as a double that often could
// drift further than the last comparison allows.
TEST(ExpositionTest, CountsFromManyThreadsAddUp) {
  Counter counter;
  Histogram histogram({0.001});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        increment(counter);
        observe(histogram, 1us);
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(valueOf(counter), 80000u);
  HistogramCounts counts = readHistogram(histogram);
  EXPECT_EQ(counts.Cumulative.back(), 80000u);
  EXPECT_DOUBLE_EQ(counts.SumSeconds, 0.08);
}

}  // namespace
}  // namespace ambrel::metrics
