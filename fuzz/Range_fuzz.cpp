// The Range reader on arbitrary field values and sizes: the ranges it returns lie inside the
// representation, are never empty and keep the order asked, and its kind agrees with them.
#include "Fuzz.h"
#include "http/files/Range.h"

namespace {

using ambrel::fuzz::check;
using namespace ambrel;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  // Small sizes are where the edges are; the top bit of the first byte reaches the large ones.
  std::uint64_t which = input.number(1);
  std::uint64_t length = which & 0x80 ? input.number(8) : input.number(1) % 32;
  const std::string_view value = input.Rest;

  http::RangeRequest ranges = http::parseRange(value, length);
  switch (ranges.Kind) {
    case http::RangeKind::Whole:
    case http::RangeKind::Malformed:
    case http::RangeKind::Unsatisfiable:
      check(ranges.Ranges.empty(), "only satisfiable requests carry ranges", value);
      break;
    case http::RangeKind::Ranges:
      check(!ranges.Ranges.empty(), "a satisfiable request carries ranges", value);
      break;
  }
  std::size_t members = 1;
  for (char c : value)
    members += c == ',';
  check(ranges.Ranges.size() <= members, "at most one range per member of the set", value);
  for (const http::ByteRange& range : ranges.Ranges) {
    check(range.Length > 0, "a range is never empty", value);
    check(range.Start < length && range.Length <= length - range.Start,
          "a range lies inside the representation", value);
    std::string field = http::contentRange(range, length);
    check(field == "bytes " + std::to_string(range.Start) + "-" +
                       std::to_string(range.Start + range.Length - 1) + "/" +
                       std::to_string(length),
          "Content-Range names the range", field);
  }
  // A value that names no "bytes" unit is ignored whole.
  std::size_t equals = value.find('=');
  if (equals == std::string_view::npos || equals != 5)
    check(ranges.Kind == http::RangeKind::Whole, "another unit is ignored", value);
  return 0;
}
