/*
 * Turns a Range field into byte ranges cut to the size of the content. One function judges a
 * single spec; a shared walk over the comma-separated set feeds both the full list and the
 * summary, while nextRange steps through the same specs call by call, keeping just an offset.
 * Because nextRange does not look ahead, the kind from parseRange or summarizeRange is what tells
 * whether the whole field is well formed.
 */
#include "http/files/Range.h"

#include <limits>
#include <optional>

#include "http/Message.h"

namespace ambrel::http {
namespace {

constexpr std::uint64_t kTooLarge = std::numeric_limits<std::uint64_t>::max();

// 1*DIGIT; values beyond 64 bits become kTooLarge.
std::optional<std::uint64_t> parseDigits(std::string_view text) {
  if (text.empty())
    return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying: after 1844674407370955161 a digit 5 still fits
    // exactly, a 6 does not. Once at kTooLarge the value stays there, but the loop goes on so that
    // a later non-digit is still refused.
    if (value > (kTooLarge - digit) / 10) {
      value = kTooLarge;
    } else if (value != kTooLarge) {
      value = value * 10 + digit;
    }
  }
  return value;
}

}  // namespace

namespace {

// Skipped is a well-formed spec that selects no byte; Empty is a list element with nothing in it,
// as between the commas of "0-1,,5-6".
enum class Spec { Range, Skipped, Empty, Malformed };

// One byte-range-spec or suffix-range-spec, blanks around it allowed.
Spec readSpec(std::string_view text, std::uint64_t size, ByteRange& range) {
  std::string_view spec = trimBlanks(text);
  if (spec.empty())
    return Spec::Empty;
  std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos)
    return Spec::Malformed;
  std::string_view first = spec.substr(0, dash);
  std::string_view last = spec.substr(dash + 1);
  if (first.empty()) {
    auto suffix = parseDigits(last);
    if (!suffix)
      return Spec::Malformed;
    // A suffix range is satisfiable only with a non-zero length (section 14.1.1).
    if (*suffix == 0 || size == 0)
      return Spec::Skipped;
    // With a size of 1000, "-200" gives start 800 and length 200, and "-5000" gives the whole 1000
    // bytes.
    std::uint64_t length = *suffix < size ? *suffix : size;
    range = {size - length, length};
    return Spec::Range;
  }
  auto start = parseDigits(first);
  if (!start)
    return Spec::Malformed;
  std::optional<std::uint64_t> end;
  if (!last.empty()) {
    end = parseDigits(last);
    if (!end || *end < *start)
      return Spec::Malformed;
  }
  // This also catches a size of 0, so `size - 1` below cannot wrap.
  if (*start >= size)
    return Spec::Skipped;
  // Last positions are inclusive, hence the + 1: "900-2000" of 1000 bytes stops at 999 and has
  // length 100.
  std::uint64_t stop = end && *end < size - 1 ? *end : size - 1;
  range = {*start, stop - *start + 1};
  return Spec::Range;
}

// The offset of the first spec in `value`, or npos when the field is to be ignored
// (RFC 9110 section 14.2: a range unit we do not know).
std::size_t firstSpec(std::string_view value) {
  std::size_t equals = value.find('=');
  if (equals == std::string_view::npos || !equalsIgnoreCase(value.substr(0, equals), "bytes"))
    return std::string_view::npos;
  return equals + 1;
}

// Calls `visit` on each satisfiable range in the order asked; the kind parseRange gives.
template <typename Visit>
RangeKind walkRanges(std::string_view value, std::uint64_t size, Visit visit) {
  if (value.empty())
    return RangeKind::Whole;
  const std::size_t at = firstSpec(value);
  if (at == std::string_view::npos)
    return RangeKind::Whole;
  std::string_view set = value.substr(at);
  bool sawSpec = false;
  bool sawRange = false;
  while (true) {
    std::size_t comma = set.find(',');
    ByteRange range;
    switch (readSpec(set.substr(0, comma), size, range)) {
      case Spec::Malformed:
        return RangeKind::Malformed;
      case Spec::Range:
        sawRange = true;
        // The visit happens before the rest of the set is read, so a later malformed spec can
        // still void it; callers drop what they gathered unless the kind is Ranges.
        visit(range);
        [[fallthrough]];
      case Spec::Skipped:
        sawSpec = true;
        break;
      case Spec::Empty:
        break;
    }
    if (comma == std::string_view::npos)
      break;
    set.remove_prefix(comma + 1);
  }
  // Reached with empty elements alone, as in "bytes=" or "bytes=,".
  if (!sawSpec)
    return RangeKind::Malformed;
  return sawRange ? RangeKind::Ranges : RangeKind::Unsatisfiable;
}

}  // namespace

RangeRequest parseRange(std::string_view value, std::uint64_t size) {
  RangeRequest request;
  request.Kind =
      walkRanges(value, size, [&](const ByteRange& range) { request.Ranges.push_back(range); });
  if (request.Kind != RangeKind::Ranges)
    request.Ranges.clear();
  return request;
}

RangeSummary summarizeRange(std::string_view value, std::uint64_t size) {
  RangeSummary summary;
  summary.Kind = walkRanges(value, size, [&](const ByteRange& range) {
    if (summary.Count++ == 0)
      summary.First = range;
    // The sum sticks at the maximum instead of wrapping, since overlapping or repeated ranges can
    // add up to far more than `size`.
    summary.TotalLength = range.Length > kTooLarge - summary.TotalLength
                              ? kTooLarge
                              : summary.TotalLength + range.Length;
  });
  if (summary.Kind != RangeKind::Ranges) {
    const RangeKind kind = summary.Kind;
    summary = RangeSummary();
    summary.Kind = kind;
  }
  return summary;
}

std::optional<ByteRange> nextRange(std::string_view value, std::uint64_t size, RangeWalk& walk) {
  // 0 marks a fresh walk, as a spec can only start after the "=". For "bytes=0-1,5-6" the offset
  // goes from 0 to 6, then 10 after the first range, then 13, the end. Each call needs the same
  // `value` and `size`.
  if (walk.Next == 0) {
    walk.Next = firstSpec(value);
    if (walk.Next == std::string_view::npos)
      walk.Next = value.size();
  }
  while (walk.Next < value.size()) {
    std::string_view set = value.substr(walk.Next);
    std::size_t comma = set.find(',');
    walk.Next = comma == std::string_view::npos ? value.size() : walk.Next + comma + 1;
    ByteRange range;
    switch (readSpec(set.substr(0, comma), size, range)) {
      case Spec::Range:
        return range;
      case Spec::Malformed:
        // Moving to the end makes later calls return none too, rather than resume after the bad
        // spec.
        walk.Next = value.size();
        return std::nullopt;
      case Spec::Skipped:
      case Spec::Empty:
        break;
    }
  }
  return std::nullopt;
}

// Needs a length of at least 1, or the last position would fall before the first. Start 800 and
// length 200 of 1000 give "bytes 800-999/1000".
std::string contentRange(const ByteRange& range, std::uint64_t size) {
  return "bytes " + std::to_string(range.Start) + "-" +
         std::to_string(range.Start + range.Length - 1) + "/" + std::to_string(size);
}

}  // namespace ambrel::http
