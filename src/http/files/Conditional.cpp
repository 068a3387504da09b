#include "http/files/Conditional.h"

#include "http/Date.h"
#include "http/Message.h"

namespace ambrel::http {
namespace {

enum class Condition { None, True, False };

// Length of the entity-tag (RFC 9110 section 8.8.3) at the start of `text`, 0 when there is
// none.
std::size_t entityTagLength(std::string_view text) {
  std::size_t start = text.starts_with("W/") ? 2 : 0;
  if (text.size() < start + 2 || text[start] != '"')
    return 0;
  for (std::size_t i = start + 1; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '"')
      return i + 1;
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80))
      return 0;
  }
  return 0;
}

// Whether a list of If-Match or If-None-Match holds "*". With no entity tag of our own, no
// listed tag can match; reading stops at the first member that is not an entity tag.
bool listMatches(std::string_view list) {
  for (;;) {
    list = trimBlanks(list);
    if (list.empty())
      return false;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*')
      return true;
    std::size_t length = entityTagLength(list);
    if (length == 0)
      return false;
    list.remove_prefix(length);
  }
}

bool isGetOrHead(std::string_view method) {
  return method == "GET" || method == "HEAD";
}

Condition ifUnmodifiedSince(std::string_view value, std::int64_t modified) {
  if (value.empty())
    return Condition::None;
  auto date = parseHttpDate(trimBlanks(value));
  if (!date)
    return Condition::None;
  return modified <= *date ? Condition::True : Condition::False;
}

}  // namespace

bool notModifiedSince(std::string_view method, std::string_view ifModifiedSince,
                      std::int64_t modifiedSeconds) {
  if (!isGetOrHead(method) || ifModifiedSince.empty())
    return false;
  auto date = parseHttpDate(trimBlanks(ifModifiedSince));
  return date && modifiedSeconds <= *date;
}

ConditionResult evaluateConditions(const RequestConditions& c, std::int64_t modifiedSeconds) {
  ConditionResult result;
  Condition precondition = Condition::None;
  if (!c.IfMatch.empty()) {
    precondition = listMatches(c.IfMatch) ? Condition::True : Condition::False;
  } else {
    precondition = ifUnmodifiedSince(c.IfUnmodifiedSince, modifiedSeconds);
  }
  if (precondition == Condition::False) {
    result.Outcome = ConditionOutcome::PreconditionFailed;
    return result;
  }
  if (!c.IfNoneMatch.empty()) {
    if (listMatches(c.IfNoneMatch)) {
      result.Outcome = isGetOrHead(c.Method) ? ConditionOutcome::NotModified
                                             : ConditionOutcome::PreconditionFailed;
      return result;
    }
  } else if (notModifiedSince(c.Method, c.IfModifiedSince, modifiedSeconds)) {
    result.Outcome = ConditionOutcome::NotModified;
    return result;
  }

  // RFC 9110 sections 13.1.5 and 14.2: ranges are defined for GET (HEAD answers as GET
  // would); If-Range holds when its date is exactly the last modification. No entity tag
  // matches, as there is none.
  if (!c.HasRange || !isGetOrHead(c.Method))
    return result;
  std::string_view ifRange = trimBlanks(c.IfRange);
  if (ifRange.empty()) {
    result.RangeApplies = true;
  } else if (entityTagLength(ifRange) == 0) {
    auto date = parseHttpDate(ifRange);
    result.RangeApplies = date && *date == modifiedSeconds;
  }
  return result;
}

}  // namespace ambrel::http
