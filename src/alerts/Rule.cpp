/*
 * Reads the text of alert rules into AlertRule values and answers whether a reading passes a
 * rule's limits. The list is cut at semicolons, and each entry runs through a RuleCursor: small
 * readers take one token each and parseRule puts them in order. While it reads, parseRule builds
 * the rule's name from the tokens with single blanks, and this name serves to find duplicates. The
 * tokens are views into the caller's text, so they hold only while that text does.
 */
#include "alerts/Rule.h"

#include <charconv>
#include <cmath>
#include <initializer_list>
#include <optional>

#include "base/Text.h"

namespace ambrel {
namespace {

constexpr std::int64_t kLongestDuration = 366 * 86400;
constexpr std::size_t kLongestRule = 200;

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}
// Lower case only, so "CO2" does not read as a word and is refused as an unknown measure.
bool isLetter(char c) {
  return c >= 'a' && c <= 'z';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The words of one rule, read left to right; each reader skips the blanks before its token
// and leaves the cursor where it failed.
struct RuleCursor {
  std::string_view Text;
  std::size_t At = 0;
};

void skipBlanks(RuleCursor& cursor) {
  while (cursor.At < cursor.Text.size() && isBlank(cursor.Text[cursor.At]))
    ++cursor.At;
}

// Moves the cursor past blanks even when more text follows; readWord relies on this before it
// looks at the next character.
bool atEnd(RuleCursor& cursor) {
  skipBlanks(cursor);
  return cursor.At == cursor.Text.size();
}

std::string_view takeWhile(RuleCursor& cursor, bool (*keep)(char)) {
  skipBlanks(cursor);
  std::size_t start = cursor.At;
  while (cursor.At < cursor.Text.size() && keep(cursor.Text[cursor.At]))
    ++cursor.At;
  return cursor.Text.substr(start, cursor.At - start);
}

// Whatever stands next, up to a blank: what a message shows as out of place.
std::string_view nextToken(RuleCursor& cursor) {
  return takeWhile(cursor, [](char c) { return !isBlank(c); });
}

// Letters, then letters or digits ("co2").
std::string_view readWord(RuleCursor& cursor) {
  if (atEnd(cursor) || !isLetter(cursor.Text[cursor.At]))
    return {};
  return takeWhile(cursor, [](char c) { return isLetter(c) || isDigit(c); });
}

// A decimal number: an optional sign, digits, and optionally "." and more digits.
std::optional<std::pair<std::string_view, double>> readNumber(RuleCursor& cursor) {
  // Works on a copy and moves the caller's cursor only on success.
  RuleCursor probe = cursor;
  std::string_view token =
      takeWhile(probe, [](char c) { return isDigit(c) || c == '.' || c == '-' || c == '+'; });
  std::size_t i = 0;
  if (i < token.size() && (token[i] == '-' || token[i] == '+'))
    ++i;
  std::size_t digits = i;
  while (i < token.size() && isDigit(token[i]))
    ++i;
  if (i == digits)
    return std::nullopt;
  if (i < token.size() && token[i] == '.') {
    std::size_t fraction = ++i;
    while (i < token.size() && isDigit(token[i]))
      ++i;
    if (i == fraction)
      return std::nullopt;
  }
  // The token must be used up and be followed by a blank or the end of the text, so "5-3" and
  // "800ppm" are refused.
  if (i != token.size() || (probe.At < probe.Text.size() && !isBlank(probe.Text[probe.At])))
    return std::nullopt;
  // from_chars takes a leading minus but no plus. The returned token keeps the plus, and so does
  // the rule's name.
  std::string_view unsigned_ = token[0] == '+' ? token.substr(1) : token;
  double value = 0;
  auto [end, fault] = std::from_chars(unsigned_.data(), unsigned_.data() + unsigned_.size(), value);
  if (fault != std::errc() || end != unsigned_.data() + unsigned_.size() || !std::isfinite(value))
    return std::nullopt;
  cursor = probe;
  return std::pair{token, value};
}

// A whole number followed at once by "s", "m" or "h"; its seconds.
std::optional<std::pair<std::string_view, std::int64_t>> readDuration(RuleCursor& cursor) {
  RuleCursor probe = cursor;
  std::string_view token = nextToken(probe);
  if (token.size() < 2)
    return std::nullopt;
  std::int64_t unit = 0;
  switch (token.back()) {
    case 's':
      unit = 1;
      break;
    case 'm':
      unit = 60;
      break;
    case 'h':
      unit = 3600;
      break;
    default:
      return std::nullopt;
  }
  // The count is bounded before it is multiplied, so the product stays far within 64 bits: at most
  // 31622400 * 3600. `8784h` is exactly 366 days and passes; `8785h` does not.
  auto count = parseWholeNumber(token.substr(0, token.size() - 1), 0, kLongestDuration);
  if (!count || static_cast<std::int64_t>(*count) * unit > kLongestDuration)
    return std::nullopt;
  cursor = probe;
  return std::pair{token, static_cast<std::int64_t>(*count) * unit};
}

// Messages are built by appending: g++ 12 warns falsely on some strings built with +.
std::string joined(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (std::string_view part : parts)
    text.append(part);
  return text;
}

std::string quoted(std::string_view text) {
  return joined({"\"", text, "\""});
}

std::unexpected<Error> fault(std::initializer_list<std::string_view> parts) {
  return std::unexpected(makeError(joined(parts)));
}

const char kDurationForm[] = " (a whole number with s, m or h, at most 366 days)";

Result<AlertRule> parseRule(std::string_view text) {
  RuleCursor cursor{text};
  AlertRule rule;
  std::string_view measure = readWord(cursor);
  if (measure == "silent") {
    auto duration = readDuration(cursor);
    if (!duration || duration->second == 0) {
      return fault(
          {"expected a duration after \"silent\" (a whole number of at least 1 with s, "
           "m or h, at most 366 days)"});
    }
    if (!atEnd(cursor))
      return fault({"unexpected ", quoted(nextToken(cursor))});
    rule.Measure = AlertMeasure::Silent;
    rule.Seconds = duration->second;
    rule.Name = joined({"silent ", duration->first});
    return rule;
  }
  if (measure == "co2") {
    rule.Measure = AlertMeasure::Co2;
  } else if (measure == "temp") {
    rule.Measure = AlertMeasure::Temp;
  } else if (measure == "humidity") {
    rule.Measure = AlertMeasure::Humidity;
  } else {
    std::string_view shown = measure.empty() ? nextToken(cursor) : measure;
    return fault({"unknown measure ", quoted(shown), " (co2, temp, humidity or silent)"});
  }
  skipBlanks(cursor);
  // Takes one character, or none at the end of the text, which then fails the check below. No
  // blank is needed around it: `co2>800` reads.
  std::string_view op = text.substr(cursor.At, cursor.At < text.size() ? 1 : 0);
  if (op != ">" && op != "<")
    return fault({"expected \">\" or \"<\" after ", quoted(measure)});
  ++cursor.At;
  rule.Above = op == ">";
  auto threshold = readNumber(cursor);
  if (!threshold)
    return fault({"expected a number after ", quoted(op)});
  rule.Threshold = threshold->second;
  // Without a `clear` part the rule resolves at the threshold itself: `co2 > 1000` is passed above
  // 1000 and cleared at 1000 or below.
  rule.Clear = rule.Threshold;
  rule.Name = joined({measure, " ", op, " ", threshold->first});
  std::string clearPart;
  bool seenFor = false, seenClear = false;
  while (!atEnd(cursor)) {
    RuleCursor before = cursor;
    std::string_view word = readWord(cursor);
    // Each part may appear once and `for` must come before `clear`, so the name has one fixed
    // order. `co2 > 1000 clear 800 for 5m` fails at "for".
    if (word == "for" && !seenFor && !seenClear) {
      auto duration = readDuration(cursor);
      if (!duration)
        return fault({"expected a duration after \"for\"", kDurationForm});
      seenFor = true;
      rule.Seconds = duration->second;
      rule.Name.append(" for ").append(duration->first);
    } else if (word == "clear" && !seenClear) {
      auto clear = readNumber(cursor);
      if (!clear)
        return fault({"expected a number after \"clear\""});
      seenClear = true;
      rule.Clear = clear->second;
      clearPart = joined({" clear ", clear->first});
    } else {
      // Goes back so that the message shows the whole token up to the next blank, and not just
      // what readWord left of it.
      cursor = before;
      return fault({"unexpected ", quoted(nextToken(cursor))});
    }
  }
  rule.Name += clearPart;
  // Equal values pass. With `co2 > 1000 clear 1200` a reading of 1100 would be past the threshold
  // and past the clear value at once.
  if (rule.Above ? rule.Clear > rule.Threshold : rule.Clear < rule.Threshold) {
    return fault(
        {"the clear value must not be ", rule.Above ? "above" : "below", " the threshold"});
  }
  return rule;
}

}  // namespace

Result<std::vector<AlertRule>> parseAlertRules(std::string_view text) {
  std::vector<AlertRule> rules;
  std::size_t position = 0;
  // `<=` gives an empty text or a trailing ";" one last empty entry, which is skipped; `start`
  // then lies past the end and the loop stops.
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find(';', start);
    if (end == std::string_view::npos)
      end = text.size();
    // Empty entries count as well: in `a;;b` the last one is rule 3.
    ++position;
    std::string_view entry = text.substr(start, end - start);
    while (!entry.empty() && isBlank(entry.front()))
      entry.remove_prefix(1);
    while (!entry.empty() && isBlank(entry.back()))
      entry.remove_suffix(1);
    start = end + 1;
    if (entry.empty())
      continue;
    std::string context = joined({"rule ", std::to_string(position), " ", quoted(entry)});
    // The name is the key of the rule's state, a column of 255 characters.
    if (entry.size() > kLongestRule)
      return std::unexpected(makeError(joined({context, ": longer than 200 characters"})));
    auto rule = parseRule(entry);
    if (!rule)
      return std::unexpected(wrapError(std::move(rule.error()), context));
    for (std::size_t i = 0; i < rules.size(); ++i) {
      // Names have their blanks evened out, so `co2>800` and `co2 > 800` clash. Numbers compare as
      // text: `800` and `800.0` make two names.
      if (rules[i].Name == rule->Name)
        return std::unexpected(makeError(joined({context, ": the list holds this rule already"})));
    }
    rules.push_back(std::move(*rule));
  }
  return rules;
}

std::string_view alertMeasureName(AlertMeasure measure) {
  switch (measure) {
    case AlertMeasure::Co2:
      return "co2";
    case AlertMeasure::Temp:
      return "temp";
    case AlertMeasure::Humidity:
      return "humidity";
    case AlertMeasure::Silent:
      return "silent";
  }
  return "";
}

bool isBeyondThreshold(const AlertRule& rule, double value) {
  return rule.Above ? value > rule.Threshold : value < rule.Threshold;
}

// Not the opposite of isBeyondThreshold: with `co2 > 1000 clear 800` a reading of 900 satisfies
// neither, so the two limits leave a band between them.
bool isAtOrPastClear(const AlertRule& rule, double value) {
  return rule.Above ? value <= rule.Clear : value >= rule.Clear;
}

}  // namespace ambrel
