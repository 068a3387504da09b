// Conditional requests and HTTP dates on arbitrary field values: a date that parses prints
// in IMF-fixdate form and reads back the same; the evaluation is total, a range applies only
// to a GET or HEAD that proceeds, and a date field that does not parse counts as absent.
#include "Fuzz.h"
#include "http/Date.h"
#include "http/Message.h"
#include "http/files/Conditional.h"

using ambrel::fuzz::check;
using namespace ambrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const auto flags = input.number(1);
  const auto modified = static_cast<std::int64_t>(input.number(8) % 253402300800);  // to 9999
  static constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT"};
  http::RequestConditions c;
  c.Method = kMethods[flags & 3];
  c.HasRange = flags & 4;
  c.IfMatch = input.text('\n');
  c.IfUnmodifiedSince = input.text('\n');
  c.IfNoneMatch = input.text('\n');
  c.IfModifiedSince = input.text('\n');
  c.IfRange = input.text('\n');

  for (std::string_view field : {c.IfUnmodifiedSince, c.IfModifiedSince, c.IfRange}) {
    auto date = http::parseHttpDate(field);
    if (!date)
      continue;
    std::string printed = http::formatHttpDate(*date);
    check(printed.size() == 29 && printed.ends_with(" GMT"), "an IMF-fixdate", printed);
    check(http::parseHttpDate(printed) == date, "a printed date reads back", field);
  }

  http::ConditionResult result = http::evaluateConditions(c, modified);
  if (result.RangeApplies) {
    check(result.Outcome == http::ConditionOutcome::Proceed && c.HasRange &&
              (c.Method == "GET" || c.Method == "HEAD"),
          "a range applies only to a GET or HEAD that proceeds", c.IfRange);
  }
  if (result.Outcome == http::ConditionOutcome::NotModified)
    check(c.Method == "GET" || c.Method == "HEAD", "304 only for GET and HEAD", c.Method);

  // Date fields that do not parse change nothing.
  http::RequestConditions stripped = c;
  if (!http::parseHttpDate(trimBlanks(c.IfUnmodifiedSince)))
    stripped.IfUnmodifiedSince = {};
  const auto since = http::parseHttpDate(trimBlanks(c.IfModifiedSince));
  if (!since)
    stripped.IfModifiedSince = {};
  http::ConditionResult again = http::evaluateConditions(stripped, modified);
  check(again.Outcome == result.Outcome && again.RangeApplies == result.RangeApplies,
        "an unreadable date counts as absent", c.IfModifiedSince);
  check(http::notModifiedSince(c.Method, c.IfModifiedSince, modified) ==
            ((c.Method == "GET" || c.Method == "HEAD") && since && modified <= *since),
        "If-Modified-Since holds when the file is no newer", c.IfModifiedSince);
  return 0;
}
