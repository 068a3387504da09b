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
    if (value > (kTooLarge - digit) / 10) {
      value = kTooLarge;
    } else if (value != kTooLarge) {
      value = value * 10 + digit;
    }
  }
  return value;
}

}  // namespace

RangeRequest parseRange(std::string_view value, std::uint64_t size) {
  RangeRequest request;
  if (value.empty())
    return request;
  std::size_t equals = value.find('=');
  // RFC 9110 section 14.2: a range unit we do not know makes the field ignored.
  if (equals == std::string_view::npos || !equalsIgnoreCase(value.substr(0, equals), "bytes"))
    return request;
  std::string_view set = value.substr(equals + 1);
  bool sawSpec = false;
  while (true) {
    std::size_t comma = set.find(',');
    std::string_view spec = trimBlanks(set.substr(0, comma));
    if (!spec.empty()) {
      sawSpec = true;
      std::size_t dash = spec.find('-');
      if (dash == std::string_view::npos)
        return {RangeKind::Malformed, {}};
      std::string_view first = spec.substr(0, dash);
      std::string_view last = spec.substr(dash + 1);
      if (first.empty()) {
        auto suffix = parseDigits(last);
        if (!suffix)
          return {RangeKind::Malformed, {}};
        // A suffix range is satisfiable only with a non-zero length (section 14.1.1).
        if (*suffix > 0 && size > 0) {
          std::uint64_t length = *suffix < size ? *suffix : size;
          request.Ranges.push_back({size - length, length});
        }
      } else {
        auto start = parseDigits(first);
        if (!start)
          return {RangeKind::Malformed, {}};
        std::optional<std::uint64_t> end;
        if (!last.empty()) {
          end = parseDigits(last);
          if (!end || *end < *start)
            return {RangeKind::Malformed, {}};
        }
        if (*start < size) {
          std::uint64_t stop = end && *end < size - 1 ? *end : size - 1;
          request.Ranges.push_back({*start, stop - *start + 1});
        }
      }
    }
    if (comma == std::string_view::npos)
      break;
    set.remove_prefix(comma + 1);
  }
  if (!sawSpec)
    return {RangeKind::Malformed, {}};
  request.Kind = request.Ranges.empty() ? RangeKind::Unsatisfiable : RangeKind::Ranges;
  return request;
}

std::string contentRange(const ByteRange& range, std::uint64_t size) {
  return "bytes " + std::to_string(range.Start) + "-" +
         std::to_string(range.Start + range.Length - 1) + "/" + std::to_string(size);
}

}  // namespace ambrel::http
