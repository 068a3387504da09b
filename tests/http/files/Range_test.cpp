/*
 * Checks the parsing of Range header values against a file size. The same table drives three
 * readers that must agree: parseRange, which builds a list, summarizeRange, which gives the kind,
 * count, total and first range, and nextRange, which yields one range per call. A separate test
 * checks the Content-Range text.
 */
#include "http/files/Range.h"

#include <gtest/gtest.h>

namespace ambrel::http {
namespace {

// Writes a result in the form of the table's Expected column, so one string comparison covers the
// kind as well as the order and extent of the ranges.
std::string show(const RangeRequest& r) {
  switch (r.Kind) {
    case RangeKind::Whole:
      return "whole";
    case RangeKind::Unsatisfiable:
      return "unsatisfiable";
    case RangeKind::Malformed:
      return "malformed";
    case RangeKind::Ranges:
      break;
  }
  std::string text;
  for (const ByteRange& range : r.Ranges) {
    if (!text.empty())
      text += ",";
    // Start and length, not start and end: the header's end is inclusive, so "bytes=0-4" shows as
    // 0+5.
    text += std::to_string(range.Start) + "+" + std::to_string(range.Length);
  }
  return text;
}

// With size 10, "bytes=-3" means the last three bytes, 7+3, and "bytes=0-99" is clipped to 0+10. A
// number too large for 64 bits acts as a very large one: clipped as an end, unsatisfiable as a
// start. Ranges beyond the file are dropped if another one fits, but a grammar error anywhere
// makes the whole value malformed, as in "bytes=20-30,5-4".
TEST(RangeTest, ParseRange) {
  static const struct {
    const char* Value;
    std::uint64_t Size;
    const char* Expected;  // "start+length,..." or the kind
  } kCases[] = {
      {"", 10, "whole"},
      {"bytes=0-4", 10, "0+5"},
      {"bytes=0-0", 10, "0+1"},
      {"bytes=9-9", 10, "9+1"},
      {"bytes=5-", 10, "5+5"},
      {"bytes=-3", 10, "7+3"},
      {"bytes=-20", 10, "0+10"},
      {"bytes=0-99", 10, "0+10"},
      {"BYTES=1-2", 10, "1+2"},
      {"bytes=0-1,4-5", 10, "0+2,4+2"},
      {"bytes=4-5,0-1", 10, "4+2,0+2"},
      {"bytes= 0-1 ,\t4-5 ", 10, "0+2,4+2"},
      {"bytes=,0-1,,", 10, "0+2"},
      {"bytes=0-1,20-30", 10, "0+2"},
      {"bytes=0-99999999999999999999999", 10, "0+10"},
      {"bytes=-99999999999999999999999", 10, "0+10"},
      // Nothing overlaps.
      {"bytes=10-", 10, "unsatisfiable"},
      {"bytes=10-20", 10, "unsatisfiable"},
      {"bytes=-0", 10, "unsatisfiable"},
      {"bytes=99999999999999999999999-", 10, "unsatisfiable"},
      {"bytes=0-", 0, "unsatisfiable"},
      {"bytes=-5", 0, "unsatisfiable"},
      // Another unit, or no unit at all, is ignored.
      {"items=0-1", 10, "whole"},
      {"0-1", 10, "whole"},
      // Broken grammar.
      {"bytes=", 10, "malformed"},
      {"bytes=,", 10, "malformed"},
      {"bytes=5", 10, "malformed"},
      {"bytes=-", 10, "malformed"},
      {"bytes=5-4", 10, "malformed"},
      {"bytes=a-4", 10, "malformed"},
      {"bytes=1-b", 10, "malformed"},
      {"bytes=+1-2", 10, "malformed"},
      {"bytes=-+2", 10, "malformed"},
      {"bytes=--2", 10, "malformed"},
      {"bytes=1 - 2", 10, "malformed"},
      {"bytes=0-1,x", 10, "malformed"},
      {"bytes=20-30,5-4", 10, "malformed"},
  };
  for (const auto& c : kCases) {
    const RangeRequest parsed = parseRange(c.Value, c.Size);
    EXPECT_EQ(show(parsed), c.Expected) << '"' << c.Value << "\" size " << c.Size;
    // The summary and the walk see the same ranges without a list.
    const RangeSummary summary = summarizeRange(c.Value, c.Size);
    EXPECT_EQ(summary.Kind, parsed.Kind) << c.Value;
    EXPECT_EQ(summary.Count, parsed.Ranges.size()) << c.Value;
    std::uint64_t total = 0;
    for (const ByteRange& range : parsed.Ranges)
      total += range.Length;
    EXPECT_EQ(summary.TotalLength, total) << c.Value;
    // First is compared only when there is a range, because index 0 of an empty list is out of
    // bounds.
    if (!parsed.Ranges.empty()) {
      EXPECT_EQ(summary.First.Start, parsed.Ranges[0].Start) << c.Value;
      EXPECT_EQ(summary.First.Length, parsed.Ranges[0].Length) << c.Value;
    }
    if (parsed.Kind == RangeKind::Ranges) {
      RangeRequest walked{RangeKind::Ranges, {}};
      // Holds the position between calls, so each value needs a fresh one, and the value and size
      // passed to nextRange have to stay the same during the walk.
      RangeWalk walk;
      // The walk ends when nextRange returns an empty optional.
      while (auto range = nextRange(c.Value, c.Size, walk))
        walked.Ranges.push_back(*range);
      EXPECT_EQ(show(walked), c.Expected) << c.Value;
    }
  }
}

TEST(RangeTest, ContentRange) {
  // The last position is start + length - 1, here 0 + 5 - 1 = 4.
  EXPECT_EQ(contentRange({0, 5}, 10), "bytes 0-4/10");
  EXPECT_EQ(contentRange({9, 1}, 10), "bytes 9-9/10");
}

}  // namespace
}  // namespace ambrel::http
