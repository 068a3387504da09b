#include "json/Decoder.h"

#include <charconv>
#include <cstdint>
#include <functional>
#include <limits>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "base/Text.h"
#include "base/Utf8.h"
#include "json/Scanner.h"

namespace ambrel::json {
namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;

// Maps up to this size find a duplicate key by a linear search; larger ones get a hash index,
// so that an object with many keys is read in linear time.
constexpr std::size_t kLinearMapSize = 16;

bool isAsciiLetter(char c) {
  return asciiLower(c) >= 'a' && asciiLower(c) <= 'z';
}

// Whether a number that std::from_chars found out of range is too large rather than too small:
// the decimal exponent of its first significant digit is positive for the one and far below
// zero for the other.
bool isOverflow(std::string_view number) {
  auto isDigit = [&](std::size_t at) {
    return at < number.size() && number[at] >= '0' && number[at] <= '9';
  };
  std::size_t i = number[0] == '-' ? 1 : 0;
  std::size_t integerStart = i;
  while (isDigit(i))
    ++i;
  std::int64_t integerDigits = static_cast<std::int64_t>(i - integerStart);
  std::int64_t leadExponent = 0;
  bool found = false;
  for (std::int64_t k = 0; k < integerDigits && !found; ++k) {
    if (number[integerStart + k] != '0') {
      leadExponent = integerDigits - 1 - k;
      found = true;
    }
  }
  if (i < number.size() && number[i] == '.') {
    for (std::int64_t k = 1; isDigit(++i); ++k) {
      if (!found && number[i] != '0') {
        leadExponent = -k;
        found = true;
      }
    }
  }
  std::int64_t exponent = 0;
  if (i < number.size()) {  // at the e or E
    ++i;
    bool negative = number[i] == '-';
    if (number[i] == '-' || number[i] == '+')
      ++i;
    for (; isDigit(i); ++i)
      if (exponent < 1'000'000'000)  // saturate: only the sign of the sum matters
        exponent = exponent * 10 + (number[i] - '0');
    if (negative)
      exponent = -exponent;
  }
  return leadExponent + exponent > 0;
}

struct Frame {
  Value Container;  // a ValueList or a ValueMap
  std::string Key;  // the key of the member being read, in a map
  std::unordered_multimap<std::size_t, std::size_t> Index;  // key hash to member, large maps
};

// Reads values from a text that checkJson accepted; it relies on that and checks nothing.
struct Reader {
  std::string_view In;
  std::size_t Pos = 0;
  std::string_view FirstOverflow;

  void skipBlanks() {
    while (Pos < In.size() &&
           (In[Pos] == ' ' || In[Pos] == '\t' || In[Pos] == '\n' || In[Pos] == '\r'))
      ++Pos;
  }

  unsigned readHex4(std::size_t at) const {
    unsigned value = 0;
    for (std::size_t i = 0; i < 4; ++i)
      value = value << 4 | static_cast<unsigned>(hexDigitValue(In[at + i]));  // checked digits
    return value;
  }

  void readString(std::string& out) {
    out.clear();
    ++Pos;  // the opening quote
    for (;;) {
      std::size_t start = Pos;
      while (In[Pos] != '"' && In[Pos] != '\\' && static_cast<unsigned char>(In[Pos]) < 0x80)
        ++Pos;
      out.append(In, start, Pos - start);
      char c = In[Pos];
      if (c == '"') {
        ++Pos;
        return;
      }
      if (c != '\\') {
        if (std::size_t length = utf8SequenceLength(In, Pos)) {
          out.append(In, Pos, length);
          Pos += length;
        } else {
          appendUtf8(out, kReplacementCharacter);
          ++Pos;
        }
        continue;
      }
      char escape = In[Pos + 1];
      Pos += 2;
      switch (escape) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u':
          appendUtf8(out, readEscapedCodePoint());
          break;
        default:  // " \ /
          out += escape;
      }
    }
  }

  // The code point of a \u escape whose four digits start at Pos, joined with a following
  // \u escape when the two form a surrogate pair; U+FFFD for a lone surrogate.
  char32_t readEscapedCodePoint() {
    char32_t unit = readHex4(Pos);
    Pos += 4;
    if (unit < 0xD800 || unit > 0xDFFF)
      return unit;
    if (unit <= 0xDBFF && In.compare(Pos, 2, "\\u") == 0) {
      char32_t low = readHex4(Pos + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        Pos += 6;
        return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      }
    }
    return kReplacementCharacter;
  }

  double readNumber() {
    std::size_t start = Pos;
    while (Pos < In.size() &&
           ((In[Pos] >= '0' && In[Pos] <= '9') || In[Pos] == '-' || In[Pos] == '+' ||
            In[Pos] == '.' || In[Pos] == 'e' || In[Pos] == 'E'))
      ++Pos;
    std::string_view number = In.substr(start, Pos - start);
    double value = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    (void)end;
    if (ec == std::errc::result_out_of_range) {
      bool negative = number[0] == '-';
      if (isOverflow(number)) {
        if (FirstOverflow.empty())
          FirstOverflow = number;
        value = std::numeric_limits<double>::infinity();
      } else {
        value = 0;
      }
      if (negative)
        value = -value;
    }
    return value;
  }

  Value readScalar() {
    switch (In[Pos]) {
      case '"': {
        std::string text;
        readString(text);
        return Value{std::move(text)};
      }
      case 't':
        Pos += 4;
        return Value{true};
      case 'f':
        Pos += 5;
        return Value{false};
      case 'n':
        Pos += 4;
        return Value{};
    }
    return Value{readNumber()};
  }

  void readKey(std::string& key) {
    skipBlanks();
    readString(key);
    skipBlanks();
    ++Pos;  // the colon
  }

  static void putMember(Frame& frame, Value value) {
    auto& map = std::get<ValueMap>(frame.Container.Data);
    if (map.size() < kLinearMapSize && frame.Index.empty()) {
      for (auto& member : map) {
        if (member.first == frame.Key) {
          member.second = std::move(value);
          return;
        }
      }
      map.emplace_back(std::move(frame.Key), std::move(value));
      return;
    }
    std::hash<std::string_view> hash;
    if (frame.Index.empty())
      for (std::size_t i = 0; i < map.size(); ++i)
        frame.Index.emplace(hash(map[i].first), i);
    std::size_t keyHash = hash(frame.Key);
    auto [first, last] = frame.Index.equal_range(keyHash);
    for (auto it = first; it != last; ++it) {
      if (map[it->second].first == frame.Key) {
        map[it->second].second = std::move(value);
        return;
      }
    }
    frame.Index.emplace(keyHash, map.size());
    map.emplace_back(std::move(frame.Key), std::move(value));
  }

  // Reads one value of any depth with a stack of open containers instead of recursion.
  Value readValue() {
    std::vector<Frame> open;
    for (;;) {
      skipBlanks();
      Value value;
      char c = In[Pos];
      if (c == '{' || c == '[') {
        ++Pos;
        skipBlanks();
        bool isObject = c == '{';
        if (In[Pos] == (isObject ? '}' : ']')) {
          ++Pos;
          if (isObject)
            value.Data.emplace<ValueMap>();
          else
            value.Data.emplace<ValueList>();
        } else {
          Frame& frame = open.emplace_back();
          if (isObject) {
            frame.Container.Data.emplace<ValueMap>();
            readKey(frame.Key);
          } else {
            frame.Container.Data.emplace<ValueList>();
          }
          continue;
        }
      } else {
        value = readScalar();
      }
      // Hand the value to its container, and each container that ends after it to its own.
      for (;;) {
        if (open.empty())
          return value;
        Frame& frame = open.back();
        bool isObject = std::holds_alternative<ValueMap>(frame.Container.Data);
        if (isObject)
          putMember(frame, std::move(value));
        else
          std::get<ValueList>(frame.Container.Data).push_back(std::move(value));
        skipBlanks();
        if (In[Pos++] == ',') {
          if (isObject)
            readKey(frame.Key);
          break;
        }
        value = std::move(frame.Container);
        open.pop_back();
      }
    }
  }

  void skipString() {
    ++Pos;
    for (;;) {
      if (In[Pos] == '\\') {
        Pos += 2;
      } else if (In[Pos] == '"') {
        ++Pos;
        return;
      } else {
        ++Pos;
      }
    }
  }

  // Skips one value of any depth without reading it.
  void skipValue() {
    skipBlanks();
    std::size_t depth = 0;
    do {
      char c = In[Pos];
      if (c == '"') {
        skipString();
      } else if (c == '{' || c == '[') {
        ++depth;
        ++Pos;
      } else if (c == '}' || c == ']') {
        --depth;
        ++Pos;
      } else if (depth == 0) {
        while (Pos < In.size() && In[Pos] != ',' && In[Pos] != '}' && In[Pos] != ']' &&
               In[Pos] != ' ' && In[Pos] != '\t' && In[Pos] != '\n' && In[Pos] != '\r')
          ++Pos;
      } else {
        ++Pos;
      }
    } while (depth > 0);
  }
};

Kind kindOf(char first) {
  switch (first) {
    case '{':
      return Kind::Object;
    case '[':
      return Kind::Array;
    case '"':
      return Kind::String;
    case 't':
    case 'f':
      return Kind::Bool;
    case 'n':
      return Kind::Null;
  }
  return Kind::Number;
}

std::size_t selectField(std::string_view key, std::span<const Field> fields) {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].Name == key)
      return i;
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (keyMatchesFieldName(key, fields[i].Name))
      return i;
  return fields.size();
}

}  // namespace

std::string_view kindName(Kind kind) {
  switch (kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "bool";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
  }
  return "value";
}

bool keyMatchesFieldName(std::string_view key, std::string_view name) {
  // The only characters outside ASCII whose simple case folding is an ASCII letter.
  constexpr std::string_view kLongS = "\xC5\xBF";       // U+017F, folds to s
  constexpr std::string_view kKelvin = "\xE2\x84\xAA";  // U+212A, folds to k
  std::size_t at = 0;
  for (char n : name) {
    if (at < key.size()) {
      const char k = key[at];
      if (k == n || (isAsciiLetter(n) && asciiLower(k) == asciiLower(n))) {
        ++at;
        continue;
      }
    }
    std::string_view rest = key.substr(at);
    if (asciiLower(n) == 's' && rest.starts_with(kLongS)) {
      at += kLongS.size();
    } else if (asciiLower(n) == 'k' && rest.starts_with(kKelvin)) {
      at += kKelvin.size();
    } else {
      return false;
    }
  }
  return at == key.size();
}

Result<ObjectDecoding> decodeObjectFields(std::string_view input, std::span<const Field> fields) {
  if (Status checked = checkJson(input); !checked)
    return std::unexpected(std::move(checked.error()));
  Reader reader;
  reader.In = input;
  reader.skipBlanks();
  ObjectDecoding decoding;
  decoding.TopLevel = kindOf(input[reader.Pos]);
  if (decoding.TopLevel != Kind::Object)
    return decoding;
  ++reader.Pos;
  reader.skipBlanks();
  if (input[reader.Pos] == '}')
    return decoding;
  std::string key;
  for (;;) {
    reader.readKey(key);
    std::size_t selected = selectField(key, fields);
    if (selected == fields.size()) {
      reader.skipValue();
    } else {
      bool hadOverflow = !reader.FirstOverflow.empty();
      *fields[selected].Target = reader.readValue();
      if (!hadOverflow && !reader.FirstOverflow.empty())
        decoding.OverflowField = fields[selected].Name;
    }
    reader.skipBlanks();
    if (input[reader.Pos++] == '}')
      break;
  }
  decoding.OverflowNumber = std::string(reader.FirstOverflow);
  return decoding;
}

}  // namespace ambrel::json
