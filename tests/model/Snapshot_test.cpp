/*
 * Tests both directions of snapshot JSON: a submitted body read from a stream into loosely typed
 * fields, and stored records written out as a payload. StringBody plays the stream, outcome runs
 * one body through the reader and uses describe to turn the result into a line of text, and small
 * builders assemble the expected messages. Accepted and refused bodies can therefore share one
 * table of strings. Streams that fail in Read or Close have tests of their own.
 */
#include "model/Snapshot.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ambrel {
namespace {

using namespace std::string_literals;

// A body that hands out `text` a few bytes per read and counts its closes.
struct StringBody {
  std::string Text;
  // Small by default, so that longer keys, numbers and strings are split across reads. The outcome
  // must not depend on where a split falls.
  std::size_t ChunkSize = 5;
  // Offset of the next byte to hand out; it stays at or below the size of Text.
  std::size_t At = 0;
  int Closes = 0;

  // Both lambdas hold a pointer to this object, so it must outlive the stream and stay where it is
  // while the stream is in use.
  ReadStream stream() {
    return ReadStream{
        .Read = [this](char* data, std::size_t size) -> Result<std::size_t> {
          // Once the text is used up this is zero, which tells the reader that the input has
          // ended.
          std::size_t n = std::min({size, ChunkSize, Text.size() - At});
          std::copy_n(Text.data() + At, n, data);
          At += n;
          return n;
        },
        .Close = [this]() -> Status {
          ++Closes;
          return {};
        },
    };
  }
};

// Writes a value as compact text with maps in their stored order. That order shows in the
// duplicate-key case: the second "a" replaces the value of the first and keeps its place before
// "b".
void describe(std::string& out, const LooseValue& value) {
  struct Visitor {
    std::string& Out;
    void operator()(std::monostate) { Out += "null"; }
    void operator()(bool b) { Out += b ? "true" : "false"; }
    void operator()(double d) {
      char digits[32];
      // The shortest form of a double needs at most 24 characters, so the buffer cannot run out.
      // to_chars writes no terminator, so the length comes from the returned pointer. Negative
      // zero prints as -0 and can be told from zero.
      Out.append(digits, std::to_chars(digits, digits + sizeof digits, d).ptr);
    }
    void operator()(const std::string& s) {
      Out += '"';
      // The bytes must be unsigned: as a negative char, 0xc3 would count as below 0x20 and its
      // shifted value would index before the digit table.
      for (unsigned char c : s) {
        if (c == '"' || c == '\\')
          Out += '\\';
        // Bytes outside printable ASCII become hex, so the expected strings show exactly which
        // UTF-8 bytes were stored: é appears as \xc3\xa9.
        if (c < 0x20 || c >= 0x7F) {
          Out += "\\x";
          Out += "0123456789abcdef"[c >> 4];
          Out += "0123456789abcdef"[c & 0xF];
        } else {
          Out += static_cast<char>(c);
        }
      }
      Out += '"';
    }
    void operator()(const json::ValueList& list) {
      Out += '[';
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (i)
          Out += ',';
        // This recurses once per level. The very deep bodies in the table keep their nesting under
        // an ignored key or are refused, so they do not get here.
        describe(Out, list[i]);
      }
      Out += ']';
    }
    void operator()(const json::ValueMap& map) {
      Out += '{';
      for (std::size_t i = 0; i < map.size(); ++i) {
        if (i)
          Out += ',';
        (*this)(map[i].first);
        Out += ':';
        describe(Out, map[i].second);
      }
      Out += '}';
    }
  };
  // An alternative added to the variant that no overload accepts stops the build here.
  std::visit(Visitor{out}, value.Data);
}

// The four fields in order, or the error message.
std::string outcome(const std::string& body) {
  // Has to be declared before the stream, which points into it.
  StringBody source{.Text = body};
  ReadStream stream = source.stream();
  auto submission = createSnapshotSubFromJsonBodyStream(stream);
  // Checked before looking at the result, because the body must be closed exactly once on success
  // and on failure alike.
  EXPECT_EQ(source.Closes, 1);
  if (!submission)
    return submission.error().Message;
  std::string out;
  for (const LooseValue* field :
       {&submission->Timestamp, &submission->Temp, &submission->Humidity, &submission->Co2}) {
    // Empty only before the first field, since describe adds at least one character for any value.
    if (!out.empty())
      out += ' ';
    describe(out, *field);
  }
  return out;
}

// kEnd reads kSyntax while it is being initialised, so these two must stay in this order.
const std::string kSyntax = "couldn't unmarshal json: ";
const std::string kEnd = kSyntax + "unexpected end of JSON input";
// The character comes already quoted and escaped, because the way a byte is quoted is itself under
// test.
std::string invalid(std::string_view quoted, std::string_view context) {
  return kSyntax + "invalid character " + std::string(quoted) + " " + std::string(context);
}
// For a well-formed body whose outermost value is not an object. A top-level null is not such a
// case: it leaves all four fields null.
std::string topLevel(std::string_view kind) {
  return kSyntax + "json: cannot unmarshal " + std::string(kind) +
         " into snapshot submission of type SnapshotSubmission";
}
// The number is expected as spelled in the body, not as parsed, and cut when long: a minus sign
// and 500 ones are quoted as the first 256 characters and an ellipsis.
std::string overflow(std::string_view number, std::string_view field) {
  return kSyntax + "json: cannot unmarshal number " + std::string(number) +
         " into field SnapshotSubmission." + std::string(field) + " of type double";
}

// Keys are compared after their escapes are decoded and without regard to case, which includes the
// long s, U+017F, standing for s. The last match wins, even when it is null. "time" does not fill
// Timestamp, although the written payload uses that key.
TEST(SnapshotJsonTest, ReadsSubmittedBodies) {
  // The outer object takes one level itself, so 9,999 arrays inside it fit and 10,000 do not. The
  // cap is checked at each opening bracket, so text that is never closed reports the depth and not
  // an unexpected end.
  const std::string depthError = invalid("'['", "exceeded max depth");
  // An overflowing number does not stop the read. The first one in a wanted field is remembered
  // and reported at the end, so a later valid Temp does not cure 1e400, but a syntax error further
  // on takes precedence. Under an ignored key the size of a number does not matter.
  const struct {
    // Where a blank may stand, a body that breaks off gives the unexpected end message. Where it
    // may not, as in "nul" or "1e+", the blank itself is the invalid character. In "12" it
    // completes the number, so the complaint is about the kind. Bodies with a zero byte need the s
    // suffix, or they would end at that byte.
    std::string Body;
    std::string Want;
  } kCases[] = {
      // Fields and key selection.
      {R"({"Timestamp":"2024-05-01 12:00:00","Temp":21.5,"Humidity":40,"Co2":415})",
       R"("2024-05-01 12:00:00" 21.5 40 415)"},
      {R"({"timestamp":"x","TEMP":1,"co2":2})", R"("x" 1 null 2)"},
      {R"({"id":7,"time":"x","temp":21.5,"humidity":40,"co2":415})", "null 21.5 40 415"},
      {R"({"TIMESTAMP":"a","hUmIdItY":true,"CO2":false})", R"("a" null true false)"},
      {"{\"TIME\xc5\xbfTAMP\":\"a\"}", R"("a" null null null)"},
      {R"({"Time\u017ftamp":"a","\u0054emp":5})", R"("a" 5 null null)"},
      {R"({"co_2":1,"temperature":2,"Temps":3,"Tem":4,"":5,"Time":6})", "null null null null"},
      {R"({"Temp":1,"Temp":2})", "null 2 null null"},
      {R"({"Temp":1,"temp":2,"TEMP":3})", "null 3 null null"},
      {R"({"Temp":1,"Temp":null})", "null null null null"},
      {R"({"Temp":null,"Temp":"back"})", R"(null "back" null null)"},
      {"{}", "null null null null"},
      {" \t\r\n{ \"Co2\" : 1 } \t\r\n", "null null null 1"},
      // Any kind in any field; nested values by the same rules, duplicate inner keys replaced.
      {R"({"Temp":"21.5","Co2":{"a":1,"b":[true,null],"a":2},"Humidity":[1,[2,{}],"x"]})",
       R"(null "21.5" [1,[2,{}],"x"] {"a":2,"b":[true,null]})"},
      {R"({"Timestamp":"a\"b\\c\/d\n\u00e9\ud83d\ude00\ud83d"})",
       R"("a\"b\\c/d\x0a\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbd" null null null)"},
      {"{\"Timestamp\":\"\xff\"}", R"("\xef\xbf\xbd" null null null)"},
      {R"({"Other":{"Temp":1,"x":[1,"]}\"",{"y":"{"}]},"Co2":3})", "null null null 3"},
      // Numbers: the nearest double; too small is zero; too large fails after the whole read.
      {R"({"Temp":-0.5e1,"Humidity":1E2,"Co2":0.1})", "null -5 100 0.1"},
      {R"({"Temp":1e-400,"Co2":-1e-400})", "null 0 null -0"},
      {R"({"Temp":1e400})", overflow("1e400", "Temp")},
      {R"({"Co2":[1,{"x":-2.5E+400}],"Temp":1e999})", overflow("-2.5E+400", "Co2")},
      {R"({"Temp":1e400,"Temp":1})", overflow("1e400", "Temp")},
      {"{\"Temp\":-" + std::string(500, '1') + "}",
       overflow("-" + std::string(255, '1') + "\u2026", "Temp")},
      {R"({"Other":1e400})", "null null null null"},
      {R"({"Other":[1e400],"Humidity":2e400})", overflow("2e400", "Humidity")},
      {R"({"Temp":1e400,"Co2":})", invalid("'}'", "looking for beginning of value")},
      {R"({"Temp":1e400)", kEnd},
      // Top level.
      {"null", "null null null null"},
      {" null ", "null null null null"},
      {"[]", topLevel("array")},
      {R"([{"Temp":1}])", topLevel("array")},
      {"5", topLevel("number")},
      {"-0.5e-3", topLevel("number")},
      {"1e400", topLevel("number")},
      {R"("x")", topLevel("string")},
      {"true", topLevel("bool")},
      {"false", topLevel("bool")},
      // Every place where a character can be wrong.
      {"x", invalid("'x'", "looking for beginning of value")},
      {R"({"Temp":})", invalid("'}'", "looking for beginning of value")},
      {"[1,]", invalid("']'", "looking for beginning of value")},
      {"+1", invalid("'+'", "looking for beginning of value")},
      {".5", invalid("'.'", "looking for beginning of value")},
      {"True", invalid("'T'", "looking for beginning of value")},
      {"{,}", invalid("','", "looking for beginning of object key string")},
      {R"({"Temp":1,})", invalid("'}'", "looking for beginning of object key string")},
      {"{1:2}", invalid("'1'", "looking for beginning of object key string")},
      {"{'Temp':1}", invalid("'\\''", "looking for beginning of object key string")},
      {R"({"Temp" 1})", invalid("'1'", "after object key")},
      {R"({"Temp",1})", invalid("','", "after object key")},
      {R"({"Temp":1 "Co2":2})", invalid("'\"'", "after object key:value pair")},
      {R"({"Temp":1])", invalid("']'", "after object key:value pair")},
      {"[1 2]", invalid("'2'", "after array element")},
      {"[1}", invalid("'}'", "after array element")},
      {R"({"Temp":1} {"Temp":2})", invalid("'{'", "after top-level value")},
      {"nulls", invalid("'s'", "after top-level value")},
      {"01", invalid("'1'", "after top-level value")},
      {"{}}", invalid("'}'", "after top-level value")},
      {"\"a\tb\"", invalid("'\\t'", "in string literal")},
      {"\"a\nb\"", invalid("'\\n'", "in string literal")},
      {"\"a\rb\"", invalid("'\\r'", "in string literal")},
      {"{\"Te\x01mp\":1}", invalid("'\\x01'", "in string literal")},
      {"\"\0\""s, invalid("'\\x00'", "in string literal")},
      {R"("\x")", invalid("'x'", "in string escape code")},
      {R"("\U0041")", invalid("'U'", "in string escape code")},
      {R"("\'")", invalid("'\\''", "in string escape code")},
      {R"("\u12G4")", invalid("'G'", "in \\u hexadecimal character escape")},
      {R"("\u"")", invalid("'\"'", "in \\u hexadecimal character escape")},
      {"-x", invalid("'x'", "in numeric literal")},
      {"-.5", invalid("'.'", "in numeric literal")},
      {"[-]", invalid("']'", "in numeric literal")},
      {"1.x", invalid("'x'", "after decimal point in numeric literal")},
      {"1.e5", invalid("'e'", "after decimal point in numeric literal")},
      {"1ex", invalid("'x'", "in exponent of numeric literal")},
      {"1E+x", invalid("'x'", "in exponent of numeric literal")},
      {"1e-]", invalid("']'", "in exponent of numeric literal")},
      {"tx", invalid("'x'", "in literal true (expecting 'r')")},
      {"trx", invalid("'x'", "in literal true (expecting 'u')")},
      {"trUe", invalid("'U'", "in literal true (expecting 'u')")},
      {"trux", invalid("'x'", "in literal true (expecting 'e')")},
      {"fx", invalid("'x'", "in literal false (expecting 'a')")},
      {"fax", invalid("'x'", "in literal false (expecting 'l')")},
      {"falx", invalid("'x'", "in literal false (expecting 's')")},
      {"falsx", invalid("'x'", "in literal false (expecting 'e')")},
      {"nx", invalid("'x'", "in literal null (expecting 'u')")},
      {"nux", invalid("'x'", "in literal null (expecting 'l')")},
      {"nulx", invalid("'x'", "in literal null (expecting 'l')")},
      // The end of input counts as one blank after the text.
      {"", kEnd},
      {" \t\r\n", kEnd},
      {"{", kEnd},
      {"{ ", kEnd},
      {R"({"Te)", kEnd},
      {R"({"Temp")", kEnd},
      {R"({"Temp":)", kEnd},
      {R"({"Temp":1)", kEnd},
      {R"({"Temp":1,)", kEnd},
      {R"({"Temp":[1)", kEnd},
      {"[", kEnd},
      {R"("abc)", kEnd},
      {R"("\)", invalid("' '", "in string escape code")},
      {R"("\u12)", invalid("' '", "in \\u hexadecimal character escape")},
      {"t", invalid("' '", "in literal true (expecting 'r')")},
      {"tru", invalid("' '", "in literal true (expecting 'e')")},
      {"fals", invalid("' '", "in literal false (expecting 'e')")},
      {"nul", invalid("' '", "in literal null (expecting 'l')")},
      {R"({"Temp":nu)", invalid("' '", "in literal null (expecting 'l')")},
      {"-", invalid("' '", "in numeric literal")},
      {R"({"Temp":-)", invalid("' '", "in numeric literal")},
      {"1.", invalid("' '", "after decimal point in numeric literal")},
      {"1e", invalid("' '", "in exponent of numeric literal")},
      {"1e+", invalid("' '", "in exponent of numeric literal")},
      {"12", topLevel("number")},
      {"-0", topLevel("number")},
      {"1.5e7", topLevel("number")},
      // How the offending byte is quoted.
      {"'", invalid("'\\''", "looking for beginning of value")},
      {"\\", invalid("'\\\\'", "looking for beginning of value")},
      {"\a", invalid("'\\a'", "looking for beginning of value")},
      {"\b", invalid("'\\b'", "looking for beginning of value")},
      {"\f", invalid("'\\f'", "looking for beginning of value")},
      {"\v", invalid("'\\v'", "looking for beginning of value")},
      {"\0"s, invalid("'\\x00'", "looking for beginning of value")},
      {"\x1f", invalid("'\\x1f'", "looking for beginning of value")},
      {"\x7f", invalid("'\\x7f'", "looking for beginning of value")},
      {"\x80", invalid("'\\u0080'", "looking for beginning of value")},
      {"\x9f", invalid("'\\u009f'", "looking for beginning of value")},
      {"\xa0", invalid("'\\u00a0'", "looking for beginning of value")},
      {"\xad", invalid("'\\u00ad'", "looking for beginning of value")},
      {"\xa1", invalid("'\xc2\xa1'", "looking for beginning of value")},
      {"\xe9", invalid("'\xc3\xa9'", "looking for beginning of value")},
      {"\xff", invalid("'\xc3\xbf'", "looking for beginning of value")},
      {"\xef\xbb\xbf{}", invalid("'\xc3\xaf'", "looking for beginning of value")},
      {"~", invalid("'~'", "looking for beginning of value")},
      // Nesting: 10,000 levels at most, counted also under ignored keys.
      {R"({"Other":)" + std::string(9999, '[') + std::string(9999, ']') + "}",
       "null null null null"},
      {R"({"Other":)" + std::string(10000, '[') + std::string(10000, ']') + "}", depthError},
      {R"({"Temp":)" + std::string(10000, '['), depthError},
      {std::string(1'000'000, '['), depthError},
      {[] {
         // Objects count towards the same cap as arrays. The 10,001st brace is one too many, so
         // the missing values and closing braces do not matter.
         std::string deep;
         for (int i = 0; i < 10001; ++i)
           deep += "{\"a\":";
         return deep;
       }(),
       invalid("'{'", "exceeded max depth")},
  };
  // Some bodies are a million bytes long, so a failure prints just the first 80, with control
  // bytes made visible.
  for (const auto& c : kCases)
    EXPECT_EQ(outcome(c.Body), c.Want) << "body " << ::testing::PrintToString(c.Body.substr(0, 80));
}

// The first read delivers the start of a valid object and the next one fails. The read error must
// come through as such.
TEST(SnapshotJsonTest, ReadFailureIsReportedAndTheBodyStillClosed) {
  int closes = 0;
  bool first = true;
  ReadStream stream{
      .Read = [&](char* data, std::size_t size) -> Result<std::size_t> {
        // This branch is taken from the second call on, so the reader already holds part of a body
        // when the error arrives.
        if (!first)
          return std::unexpected(makeError("unexpected EOF"));
        first = false;
        // Taken as a whole body this would give the unexpected end message, so the test can tell a
        // failed read from the end of input.
        std::string_view part = R"({"Temp":)";
        std::size_t n = std::min(size, part.size());
        std::copy_n(part.data(), n, data);
        return n;
      },
      .Close = [&]() -> Status {
        ++closes;
        return {};
      },
  };
  auto submission = createSnapshotSubFromJsonBodyStream(stream);
  ASSERT_FALSE(submission);
  EXPECT_EQ(submission.error().Message, "error reading body stream: unexpected EOF");
  EXPECT_EQ(closes, 1);
}

TEST(SnapshotJsonTest, CloseFailureIsReported) {
  StringBody source{.Text = R"({"Temp":1})"};
  ReadStream stream = source.stream();
  // Read still takes its bytes from source. Since that text parses without error, a failing close
  // is enough to turn a good submission into an error.
  stream.Close = [] { return Status(std::unexpected(makeError("already closed"))); };
  auto submission = createSnapshotSubFromJsonBodyStream(stream);
  ASSERT_FALSE(submission);
  EXPECT_EQ(submission.error().Message, "couldn't close body stream: already closed");
}

// The body has 100,021 bytes and a read returns at most 60,000, so at least two reads are needed.
// Temp stands at the very end and is found only if nothing after the first read is lost.
TEST(SnapshotJsonTest, ReadsABodyLargerThanOneReadBuffer) {
  std::string body = R"({"Other":")" + std::string(100'000, 'x') + R"(","Temp":7})";
  StringBody source{.Text = body, .ChunkSize = 60'000};
  ReadStream stream = source.stream();
  auto submission = createSnapshotSubFromJsonBodyStream(stream);
  ASSERT_TRUE(submission) << submission.error().Message;
  EXPECT_EQ(std::get<double>(submission->Temp.Data), 7);
  EXPECT_EQ(source.Closes, 1);
}

// The measurements are floats, and the payload must show a float's own shortest digits: 21.3 and
// not 21.299999237, which the same value would show as a double.
SnapshotRecord record(std::int64_t id, std::string time, float temp, float humidity, float co2) {
  return SnapshotRecord{
      .Id = id,
      .Submission = {.Timestamp = std::move(time), .Temp = temp, .Humidity = humidity, .Co2 = co2}};
}

// A missing list, an empty list and a missing record are three different things in the payload:
// null, [] and a null inside the array that keeps its place.
TEST(SnapshotJsonTest, WritesPayloads) {
  const SnapshotRecord first = record(7, "2024-05-01 12:00:00", 21.3f, 40, 415.5f);
  // Brings the special cases of the number and string writers into one record: a negative id,
  // escaped characters, negative zero and an exponent in both directions.
  const SnapshotRecord second = record(-2, "a<b&c\n\"", -0.0f, 1e-7f, 1e21f);
  const std::vector<const SnapshotRecord*> empty;
  const std::vector<const SnapshotRecord*> oneNull = {nullptr};
  const std::vector<const SnapshotRecord*> one = {&first};
  const std::vector<const SnapshotRecord*> mixed = {&second, nullptr, &first};
  const struct {
    // A pointer, so that the table can hold "no list" next to an empty one. The vectors and
    // records above stay owned by the test and outlive the table.
    const std::vector<const SnapshotRecord*>* Records;
    std::string_view Json;
  } kCases[] = {
      {nullptr, R"({"snapshots":null})"},
      {&empty, R"({"snapshots":[]})"},
      {&oneNull, R"({"snapshots":[null]})"},
      {&one,
       R"({"snapshots":[{"id":7,"time":"2024-05-01 12:00:00","temp":21.3,"humidity":40,"co2":415.5}]})"},
      {&mixed,
       R"({"snapshots":[{"id":-2,"time":"a\u003cb\u0026c\n\"","temp":-0,"humidity":1e-7,"co2":1e+21},)"
       R"(null,{"id":7,"time":"2024-05-01 12:00:00","temp":21.3,"humidity":40,"co2":415.5}]})"},
  };
  for (const auto& c : kCases) {
    auto json = createJsonFromSnapshotRecords(c.Records);
    ASSERT_TRUE(json) << c.Json;
    EXPECT_EQ(*json, c.Json);
  }
}

// The good record comes first, so the failure is met after valid output could already have been
// produced. The caller must still get an error and no partial payload.
TEST(SnapshotJsonTest, NonFiniteFloatFailsTheWholePayload) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const SnapshotRecord good = record(1, "t", 1, 2, 3);
  const struct {
    SnapshotRecord Bad;
    // The float writer's own message, with the payload function's prefix in front. The three cases
    // put the bad value in a different field each, so none of the measurements can skip the check.
    std::string_view Message;
  } kCases[] = {
      {record(2, "t", nan, 2, 3), "couldn't marshal json: json: unsupported value: NaN"},
      {record(2, "t", 1, inf, 3), "couldn't marshal json: json: unsupported value: +Inf"},
      {record(2, "t", 1, 2, -inf), "couldn't marshal json: json: unsupported value: -Inf"},
  };
  for (const auto& c : kCases) {
    const std::vector<const SnapshotRecord*> records = {&good, &c.Bad};
    auto json = createJsonFromSnapshotRecords(&records);
    ASSERT_FALSE(json) << c.Message;
    EXPECT_EQ(json.error().Message, c.Message);
  }
}

}  // namespace
}  // namespace ambrel
