/*
 * Checks how evaluateConditions turns the conditional headers of a request and a file's
 * modification time into an outcome and a flag that says whether ranges may be served. Each table
 * row sets a few headers, and the loop compares both results against a fixed time, so no clock or
 * real file is involved. The rows also fix the precedence: If-Match displaces If-Unmodified-Since
 * and is judged before If-None-Match, which in turn displaces If-Modified-Since. Range and
 * If-Range matter only once the outcome is to proceed.
 */
#include "http/files/Conditional.h"

#include <gtest/gtest.h>

namespace ambrel::http {
namespace {

// The modification time of the representation: Tue, 14 Nov 2023 22:13:20 GMT.
constexpr std::int64_t kModified = 1700000000;
// Has to stay the text form of kModified. The neighbours below are one second away on either side,
// the smallest step these date formats can express, so the rows test the exact boundary.
constexpr const char* kAtModified = "Tue, 14 Nov 2023 22:13:20 GMT";
constexpr const char* kBefore = "Tue, 14 Nov 2023 22:13:19 GMT";
constexpr const char* kAfter = "Tue, 14 Nov 2023 22:13:21 GMT";

// Gives the outcome the same spelling as the table's Outcome column, with the HTTP status standing
// for the two answers that end the request early.
const char* show(ConditionOutcome outcome) {
  // There is no default branch, so a compiler that checks switches over enums can point out an
  // enumerator that has no case.
  switch (outcome) {
    case ConditionOutcome::Proceed:
      return "proceed";
    case ConditionOutcome::NotModified:
      return "304";
    case ConditionOutcome::PreconditionFailed:
      return "412";
  }
  // Reached only by a value outside the cases above. No row expects "?", so such a value fails the
  // comparison.
  return "?";
}

TEST(ConditionalTest, EvaluateConditions) {
  static const struct {
    // Used only in failure messages, to tell which row failed.
    const char* Name;
    // Rows name just the members they need and the rest keep their defaults. C++20 requires
    // designated initializers in declaration order, so reordering the members of RequestConditions
    // can stop this table from compiling.
    RequestConditions Conditions;
    const char* Outcome;
    // True only for rows with HasRange, a GET or HEAD, an outcome of "proceed", and an If-Range
    // that is either absent or equal to the modification time. A later date, an entity tag or
    // garbage in If-Range turns it off, which means the whole file is sent.
    bool RangeApplies;
  } kCases[] = {
      {"none", {.Method = "GET"}, "proceed", false},
      // If-Match: only "*" matches, as the file has no entity tag.
      {"If-Match *", {.Method = "GET", .IfMatch = "*"}, "proceed", false},
      {"If-Match * after a tag", {.Method = "PUT", .IfMatch = "\"a\", *"}, "proceed", false},
      {"If-Match tag", {.Method = "GET", .IfMatch = "\"a\""}, "412", false},
      {"If-Match weak tag", {.Method = "GET", .IfMatch = "W/\"a\""}, "412", false},
      {"If-Match garbage", {.Method = "GET", .IfMatch = "garbage"}, "412", false},
      {"If-Match wins over If-Unmodified-Since",
       {.Method = "GET", .IfMatch = "*", .IfUnmodifiedSince = kBefore},
       "proceed",
       false},
      // If-Unmodified-Since, in whole seconds, for every method.
      {"If-Unmodified-Since equal",
       {.Method = "GET", .IfUnmodifiedSince = kAtModified},
       "proceed",
       false},
      {"If-Unmodified-Since later",
       {.Method = "POST", .IfUnmodifiedSince = kAfter},
       "proceed",
       false},
      {"If-Unmodified-Since earlier",
       {.Method = "POST", .IfUnmodifiedSince = kBefore},
       "412",
       false},
      {"If-Unmodified-Since not a date",
       {.Method = "GET", .IfUnmodifiedSince = "yesterday"},
       "proceed",
       false},
      // If-None-Match.
      {"If-None-Match * on GET", {.Method = "GET", .IfNoneMatch = "*"}, "304", false},
      {"If-None-Match * on HEAD", {.Method = "HEAD", .IfNoneMatch = "*"}, "304", false},
      {"If-None-Match * on POST", {.Method = "POST", .IfNoneMatch = "*"}, "412", false},
      {"If-None-Match tag", {.Method = "GET", .IfNoneMatch = "\"a\", W/\"b\""}, "proceed", false},
      {"If-None-Match wins over If-Modified-Since",
       {.Method = "GET", .IfNoneMatch = "\"a\"", .IfModifiedSince = kAtModified},
       "proceed",
       false},
      {"failed If-Match comes before If-None-Match",
       {.Method = "GET", .IfMatch = "\"a\"", .IfNoneMatch = "*"},
       "412",
       false},
      // If-Modified-Since, GET and HEAD only.
      {"If-Modified-Since equal", {.Method = "GET", .IfModifiedSince = kAtModified}, "304", false},
      {"If-Modified-Since later", {.Method = "HEAD", .IfModifiedSince = kAfter}, "304", false},
      {"If-Modified-Since earlier",
       {.Method = "GET", .IfModifiedSince = kBefore},
       "proceed",
       false},
      {"If-Modified-Since on POST",
       {.Method = "POST", .IfModifiedSince = kAtModified},
       "proceed",
       false},
      {"If-Modified-Since RFC 850 form",
       {.Method = "GET", .IfModifiedSince = "Tuesday, 14-Nov-23 22:13:20 GMT"},
       "304",
       false},
      {"If-Modified-Since asctime form",
       {.Method = "GET", .IfModifiedSince = "Tue Nov 14 22:13:20 2023"},
       "304",
       false},
      {"If-Modified-Since not a date",
       {.Method = "GET", .IfModifiedSince = "now"},
       "proceed",
       false},
      // Range and If-Range.
      {"Range", {.Method = "GET", .HasRange = true}, "proceed", true},
      {"Range on HEAD", {.Method = "HEAD", .HasRange = true}, "proceed", true},
      {"Range on POST", {.Method = "POST", .HasRange = true}, "proceed", false},
      {"If-Range equal date",
       {.Method = "GET", .IfRange = kAtModified, .HasRange = true},
       "proceed",
       true},
      {"If-Range later date",
       {.Method = "GET", .IfRange = kAfter, .HasRange = true},
       "proceed",
       false},
      {"If-Range entity tag",
       {.Method = "GET", .IfRange = "\"a\"", .HasRange = true},
       "proceed",
       false},
      {"If-Range garbage",
       {.Method = "GET", .IfRange = "garbage", .HasRange = true},
       "proceed",
       false},
      {"If-Range without Range", {.Method = "GET", .IfRange = kAtModified}, "proceed", false},
      {"ranges are not served for 304",
       {.Method = "GET", .IfModifiedSince = kAtModified, .HasRange = true},
       "304",
       false},
  };
  for (const auto& c : kCases) {
    ConditionResult result = evaluateConditions(c.Conditions, kModified);
    // Compares characters. EXPECT_EQ on two const char* values would compare the addresses
    // instead.
    EXPECT_STREQ(show(result.Outcome), c.Outcome) << c.Name;
    EXPECT_EQ(result.RangeApplies, c.RangeApplies) << c.Name;
  }
}

}  // namespace
}  // namespace ambrel::http
