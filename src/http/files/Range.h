#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ambrel::http {

// `Length` bytes from `Start`.
struct ByteRange {
  std::uint64_t Start = 0;
  std::uint64_t Length = 0;
};

enum class RangeKind {
  Whole,          // no Range field, or a range unit other than "bytes": send everything
  Ranges,         // at least one range overlaps the representation
  Unsatisfiable,  // well formed, but no range overlaps it
  Malformed,      // a "bytes" field that breaks the grammar
};

struct RangeRequest {
  RangeKind Kind = RangeKind::Whole;
  std::vector<ByteRange> Ranges;  // for Ranges: the satisfiable ones in the order asked
};

// Reads a Range field value (RFC 9110 section 14.1.2) against a representation of `size`
// bytes. Last positions beyond the end are cut to it, a suffix longer than the representation
// covers all of it, ranges that start at or after the end (and "-0") are left out. Numbers too
// large for 64 bits count as past every end.
[[nodiscard]] RangeRequest parseRange(std::string_view value, std::uint64_t size);

// What parseRange gives, without the list: a field of many ranges need not be held twice.
struct RangeSummary {
  RangeKind Kind = RangeKind::Whole;
  std::size_t Count = 0;          // satisfiable ranges
  std::uint64_t TotalLength = 0;  // their lengths added up (at most 2^64 - 1)
  ByteRange First;                // the first of them
};
[[nodiscard]] RangeSummary summarizeRange(std::string_view value, std::uint64_t size);

// Where a walk through the satisfiable ranges of a field value has got to; a new one is at the
// start. Only an offset, so that it stays right when the value is copied along with it.
struct RangeWalk {
  std::size_t Next = 0;
};

// The next satisfiable range of `value` (against `size`) in the order asked, as parseRange
// lists them; none after the last, and none at a spec that breaks the grammar.
[[nodiscard]] std::optional<ByteRange> nextRange(std::string_view value, std::uint64_t size,
                                                 RangeWalk& walk);

// "bytes FIRST-LAST/SIZE" for a Content-Range field.
[[nodiscard]] std::string contentRange(const ByteRange& range, std::uint64_t size);

}  // namespace ambrel::http
