#pragma once

#include <cstdint>
#include <string_view>

namespace ambrel::http {

// The request fields that make a request conditional; an empty view stands for an absent
// field.
struct RequestConditions {
  std::string_view Method;
  std::string_view IfMatch;
  std::string_view IfUnmodifiedSince;
  std::string_view IfNoneMatch;
  std::string_view IfModifiedSince;
  std::string_view IfRange;
  bool HasRange = false;
};

enum class ConditionOutcome {
  Proceed,             // serve the representation (or its ranges, see RangeApplies)
  NotModified,         // 304
  PreconditionFailed,  // 412
};

struct ConditionResult {
  ConditionOutcome Outcome = ConditionOutcome::Proceed;
  bool RangeApplies = false;  // the Range field is to be honoured
};

// Evaluates the conditions in the order of RFC 9110 section 13.2.2 for a representation that
// exists, has no entity tag and was last modified at `modifiedSeconds` (Unix seconds, the
// whole seconds that Last-Modified shows). An entity-tag condition matches only "*"; a date
// that does not parse makes its field ignored. Range applies only to GET and HEAD.
[[nodiscard]] ConditionResult evaluateConditions(const RequestConditions& conditions,
                                                 std::int64_t modifiedSeconds);

// Whether an If-Modified-Since value lets a GET or HEAD of a representation last modified at
// `modifiedSeconds` be answered 304; false for other methods and for a value that is no date.
[[nodiscard]] bool notModifiedSince(std::string_view method, std::string_view ifModifiedSince,
                                    std::int64_t modifiedSeconds);

}  // namespace ambrel::http
