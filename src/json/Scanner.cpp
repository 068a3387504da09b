/*
 * Checks JSON syntax byte by byte without building any values. checkJson passes bytes to
 * Scanner::step, except for plain string content, which it skips in bulk. What a byte may be
 * depends on the state `At` and, once a key or value is complete, on the innermost open container
 * in `Stack`. Handlers return an empty Context to accept the byte, or a phrase telling where it
 * broke the grammar; the first such phrase ends the scan and becomes part of the error. The end of
 * the input gets its own treatment, because a number has no closing byte.
 */
#include "json/Scanner.h"

#include <cstdint>
#include <string>
#include <vector>

#include "base/Text.h"

namespace ambrel::json {
namespace {

using Context = std::string_view;  // empty: the byte fits the grammar
// checkJson tells success from failure only by empty(), so no failure phrase may ever be empty.
constexpr Context kFits;

// An object holds one stack entry that flips between ObjectKey and ObjectValue. Keys and string
// values run through the same states, and this entry alone decides whether a colon or a comma may
// follow the closing quote.
enum class Container : std::uint8_t { Array, ObjectKey, ObjectValue };

// The OrEmpty states differ from their plain counterparts only in accepting the closing bracket,
// which is why [] passes while [1,] fails at the bracket.
enum class State : std::uint8_t {
  BeginValue,
  BeginValueOrEmpty,  // after "["
  BeginKey,           // after "," in an object
  BeginKeyOrEmpty,    // after "{"
  AfterValue,         // a value is complete; what may follow depends on the container
  String,
  StringEscape,
  StringHex,
  Minus,
  Zero,     // "0" or "-0": no further integer digits
  Integer,  // integer digits after a nonzero first one
  Dot,
  Fraction,
  Exponent,
  ExponentSign,
  ExponentDigits,
  Literal,
};

// Entry 0 of Expecting stays empty because the first letter has already picked the literal and is
// not compared again. The other entries must line up with Letters: an empty one there would let a
// wrong letter pass as fitting.
struct LiteralSpelling {
  std::string_view Letters;
  Context Expecting[5];  // by the index of the letter expected
};

const LiteralSpelling kTrue = {"true",
                               {{},
                                "in literal true (expecting 'r')",
                                "in literal true (expecting 'u')",
                                "in literal true (expecting 'e')"}};
const LiteralSpelling kFalse = {"false",
                                {{},
                                 "in literal false (expecting 'a')",
                                 "in literal false (expecting 'l')",
                                 "in literal false (expecting 's')",
                                 "in literal false (expecting 'e')"}};
const LiteralSpelling kNull = {"null",
                               {{},
                                "in literal null (expecting 'u')",
                                "in literal null (expecting 'l')",
                                "in literal null (expecting 'l')"}};

bool isBlank(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}
bool isHexDigit(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A push-down automaton over bytes. The container stack lives on the heap, so nesting costs
// no call depth; it is capped only to keep what a decoder builds from the text bounded.
struct Scanner {
  State At = State::BeginValue;
  std::vector<Container> Stack;
  int HexLeft = 0;
  // Set by beginLiteral before `At` becomes Literal, so step can dereference it in that state.
  const LiteralSpelling* Spelling = nullptr;
  std::size_t LetterIndex = 0;

  // Still false after the last digit of a top-level number such as 12, whose state stays Integer
  // until another byte ends it.
  bool done() const { return At == State::AfterValue && Stack.empty(); }

  Context push(Container container) {
    if (Stack.size() >= kMaxJsonDepth)
      return "exceeded max depth";
    Stack.push_back(container);
    return kFits;
  }

  Context beginLiteral(const LiteralSpelling& spelling) {
    Spelling = &spelling;
    LetterIndex = 1;
    At = State::Literal;
    return kFits;
  }

  Context beginValue(unsigned char c) {
    // A blank leaves `At` as it is, so BeginValueOrEmpty survives it and "[ ]" still closes as an
    // empty array.
    if (isBlank(c))
      return kFits;
    switch (c) {
      case '{':
        At = State::BeginKeyOrEmpty;
        return push(Container::ObjectKey);
      case '[':
        At = State::BeginValueOrEmpty;
        return push(Container::Array);
      case '"':
        At = State::String;
        return kFits;
      case '-':
        At = State::Minus;
        return kFits;
      case '0':
        At = State::Zero;
        return kFits;
      case 't':
        return beginLiteral(kTrue);
      case 'f':
        return beginLiteral(kFalse);
      case 'n':
        return beginLiteral(kNull);
    }
    if (c >= '1' && c <= '9') {
      At = State::Integer;
      return kFits;
    }
    return "looking for beginning of value";
  }

  Context beginKey(unsigned char c) {
    if (isBlank(c))
      return kFits;
    if (c == '"') {
      At = State::String;
      return kFits;
    }
    return "looking for beginning of object key string";
  }

  // Needs a non-empty Stack. The closed container counts as a finished value of whatever encloses
  // it, so the same AfterValue rules apply one level up.
  Context close() {
    Stack.pop_back();
    At = State::AfterValue;
    return kFits;
  }

  // Judges the byte after a complete key or value. The number states also call it with the first
  // byte that cannot extend the number, so it has to set `At` itself. In [12,3] the comma arrives
  // in Integer, falls through Zero to here and leads to BeginValue.
  Context afterValue(unsigned char c) {
    At = State::AfterValue;
    if (isBlank(c))
      return kFits;
    if (Stack.empty())
      return "after top-level value";
    switch (Stack.back()) {
      case Container::ObjectKey:
        if (c != ':')
          return "after object key";
        Stack.back() = Container::ObjectValue;
        At = State::BeginValue;
        return kFits;
      case Container::ObjectValue:
        if (c == ',') {
          // Both changes belong together: BeginKey demands a quote next, and ObjectKey makes the
          // string that follows wait for a colon.
          Stack.back() = Container::ObjectKey;
          At = State::BeginKey;
          return kFits;
        }
        if (c == '}')
          return close();
        return "after object key:value pair";
      case Container::Array:
        if (c == ',') {
          At = State::BeginValue;
          return kFits;
        }
        if (c == ']')
          return close();
        return "after array element";
    }
    return kFits;
  }

  // Must not be called again once it has returned a phrase, since `At` may already have moved on.
  Context step(unsigned char c) {
    switch (At) {
      case State::BeginValueOrEmpty:
        if (c == ']')
          return close();
        return beginValue(c);
      case State::BeginValue:
        return beginValue(c);
      case State::BeginKeyOrEmpty:
        if (c == '}')
          return close();
        return beginKey(c);
      case State::BeginKey:
        return beginKey(c);
      case State::AfterValue:
        return afterValue(c);
      case State::String:
        // Bytes from 0x80 up are accepted without a UTF-8 check; of the raw bytes only those below
        // 0x20 fail.
        if (c == '"')
          At = State::AfterValue;
        else if (c == '\\')
          At = State::StringEscape;
        else if (c < 0x20)
          return "in string literal";
        return kFits;
      case State::StringEscape:
        switch (c) {
          case '"':
          case '\\':
          case '/':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
            At = State::String;
            return kFits;
          case 'u':
            At = State::StringHex;
            HexLeft = 4;
            return kFits;
        }
        return "in string escape code";
      case State::StringHex:
        if (!isHexDigit(c))
          return "in \\u hexadecimal character escape";
        if (--HexLeft == 0)
          At = State::String;
        return kFits;
      case State::Minus:
        if (c == '0') {
          At = State::Zero;
          return kFits;
        }
        if (isDigit(c)) {
          At = State::Integer;
          return kFits;
        }
        return "in numeric literal";
      case State::Integer:
        if (isDigit(c))
          return kFits;
        // Without another digit, an integer may go on just as a zero may: with a point, an
        // exponent or its end. After a zero, a digit goes to afterValue, so a top-level 01 fails
        // at the 1 with "after top-level value".
        [[fallthrough]];
      case State::Zero:
        if (c == '.') {
          At = State::Dot;
          return kFits;
        }
        if (c == 'e' || c == 'E') {
          At = State::Exponent;
          return kFits;
        }
        return afterValue(c);
      case State::Dot:
        if (!isDigit(c))
          return "after decimal point in numeric literal";
        At = State::Fraction;
        return kFits;
      case State::Fraction:
        if (isDigit(c))
          return kFits;
        if (c == 'e' || c == 'E') {
          At = State::Exponent;
          return kFits;
        }
        return afterValue(c);
      case State::Exponent:
        if (c == '+' || c == '-') {
          At = State::ExponentSign;
          return kFits;
        }
        // The sign is optional but a digit is not: 1e5 and 1e+5 pass, 1e and 1e+ fail.
        [[fallthrough]];
      case State::ExponentSign:
        if (!isDigit(c))
          return "in exponent of numeric literal";
        At = State::ExponentDigits;
        return kFits;
      case State::ExponentDigits:
        if (isDigit(c))
          return kFits;
        return afterValue(c);
      case State::Literal:
        if (c != static_cast<unsigned char>(Spelling->Letters[LetterIndex]))
          return Spelling->Expecting[LetterIndex];
        // The last letter completes the value at once, so the x in truex is judged by afterValue.
        if (++LetterIndex == Spelling->Letters.size())
          At = State::AfterValue;
        return kFits;
    }
    return kFits;
  }
};

// For the text {"a" 1} this gives: invalid character '1' after object key.
Error invalidCharacter(unsigned char c, Context context) {
  std::string message = "invalid character ";
  message += quoteJsonByte(c);
  message += ' ';
  message += context;
  return makeError(std::move(message));
}

}  // namespace

// Shows one byte, not a decoded character: if a two-byte UTF-8 sequence starting with 0xC3 stands
// in a wrong place, the message shows U+00C3.
std::string quoteJsonByte(unsigned char c) {
  std::string quoted = "'";
  switch (c) {
    case '\'':
      quoted += "\\'";
      break;
    case '\\':
      quoted += "\\\\";
      break;
    case '\a':
      quoted += "\\a";
      break;
    case '\b':
      quoted += "\\b";
      break;
    case '\f':
      quoted += "\\f";
      break;
    case '\n':
      quoted += "\\n";
      break;
    case '\r':
      quoted += "\\r";
      break;
    case '\t':
      quoted += "\\t";
      break;
    case '\v':
      quoted += "\\v";
      break;
    default:
      if (c < 0x20 || c == 0x7F) {
        quoted += "\\x";
        quoted += kHexDigitsLower[c >> 4];
        quoted += kHexDigitsLower[c & 0xF];
      } else if (c < 0x80) {
        quoted += static_cast<char>(c);
      } else if (c <= 0xA0 || c == 0xAD) {
        // Latin-1 characters that do not print: C1 controls, no-break space, soft hyphen.
        quoted += "\\u00";
        quoted += kHexDigitsLower[c >> 4];
        quoted += kHexDigitsLower[c & 0xF];
      } else {
        // The Latin-1 character of that number, in UTF-8.
        quoted += static_cast<char>(0xC0 | (c >> 6));
        // For 0xE9 the two bytes are 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
        quoted += static_cast<char>(0x80 | (c & 0x3F));
      }
  }
  quoted += '\'';
  return quoted;
}

Status checkJson(std::string_view input) {
  Scanner scanner;
  const std::size_t size = input.size();
  for (std::size_t i = 0; i < size; ++i) {
    if (scanner.At == State::String) {
      // Plain string bytes need no state change; skip them in bulk.
      while (i < size) {
        auto c = static_cast<unsigned char>(input[i]);
        // These must be the same bytes that State::String reacts to in step; one left out here
        // would be skipped unseen.
        if (c == '"' || c == '\\' || c < 0x20)
          break;
        ++i;
      }
      // The text ended inside a string. `At` stays String, so the code after the loop reports an
      // unexpected end.
      if (i == size)
        break;
    }
    auto c = static_cast<unsigned char>(input[i]);
    if (Context context = scanner.step(c); !context.empty())
      return std::unexpected(invalidCharacter(c, context));
  }
  if (scanner.done())
    return {};
  // At the end the check goes on as if one blank followed: that completes a number standing
  // last, and is itself the invalid character where a blank cannot stand.
  if (Context context = scanner.step(' '); !context.empty())
    return std::unexpected(invalidCharacter(' ', context));
  // The blank completes 12, while "[1" and an empty input accept it and remain unfinished, which
  // leads to the error below. A lone "-" has already failed above with "in numeric literal".
  if (scanner.done())
    return {};
  return std::unexpected(makeError("unexpected end of JSON input"));
}

}  // namespace ambrel::json
