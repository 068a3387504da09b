// The JSON scanner, the field decoder and the snapshot submission reader on arbitrary bytes:
// the decoder fails exactly when the scanner does and with its message, decoded texts are
// UTF-8, and a body read in small pieces decodes as the whole text does.
#include <algorithm>
#include <array>
#include <cstring>
#include <variant>

#include "Fuzz.h"
#include "base/Utf8.h"
#include "json/Decoder.h"
#include "json/Scanner.h"
#include "model/Snapshot.h"

namespace {

using ambrel::isUtf8;
using ambrel::fuzz::check;
using namespace ambrel;

// Every text in `value`, keys included, is UTF-8; walks with a stack, as values nest deeply.
void checkTexts(const json::Value& root) {
  // The stack holds pointers into `root`, which is const here, so none dangles during the walk.
  // Visiting order has no bearing on the result.
  std::vector<const json::Value*> pending{&root};
  while (!pending.empty()) {
    const json::Value* value = pending.back();
    pending.pop_back();
    if (const auto* text = std::get_if<std::string>(&value->Data)) {
      check(isUtf8(*text), "a decoded string is UTF-8", *text);
    } else if (const auto* list = std::get_if<json::ValueList>(&value->Data)) {
      for (const json::Value& item : *list)
        pending.push_back(&item);
    } else if (const auto* map = std::get_if<json::ValueMap>(&value->Data)) {
      for (const auto& [key, item] : *map) {
        check(isUtf8(key), "a decoded key is UTF-8", key);
        pending.push_back(&item);
      }
    }
  }
}

// Compares two decoded trees by alternative first, then by content. Equal indexes mean that each
// std::get on `b` below asks for the alternative it holds and cannot throw.
bool sameValue(const json::Value& a, const json::Value& b) {
  if (a.Data.index() != b.Data.index())
    return false;
  if (const auto* x = std::get_if<double>(&a.Data)) {
    double y = std::get<double>(b.Data);
    // Compares the bits, not the numbers: 0.0 and -0.0 differ here although == calls them equal,
    // so a sign lost by one of the two decodes is noticed.
    return std::memcmp(x, &y, sizeof y) == 0;
  }
  if (const auto* x = std::get_if<json::ValueList>(&a.Data)) {
    const auto& y = std::get<json::ValueList>(b.Data);
    // The four-iterator form also compares lengths, so a list that is only a prefix of the other
    // is unequal and `y` is never read past its end.
    return std::equal(x->begin(), x->end(), y.begin(), y.end(), sameValue);
  }
  if (const auto* x = std::get_if<json::ValueMap>(&a.Data)) {
    const auto& y = std::get<json::ValueMap>(b.Data);
    // Pairs are matched in iteration order, so both maps must yield the same keys in the same
    // sequence.
    return std::equal(x->begin(), x->end(), y.begin(), y.end(), [](const auto& p, const auto& q) {
      return p.first == q.first && sameValue(p.second, q.second);
    });
  }
  if (const auto* x = std::get_if<std::string>(&a.Data))
    return *x == std::get<std::string>(b.Data);
  if (const auto* x = std::get_if<bool>(&a.Data))
    return *x == std::get<bool>(b.Data);
  return true;  // both absent
}

}  // namespace

// The scanner's verdict in `checked` is the reference: the field decoder gets the same text whole,
// the submission reader gets it through a stream, and both outcomes are held against that verdict
// and against each other.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Reading data[0] needs one byte, and size - 1 would wrap at zero. A single byte is enough and
  // gives an empty JSON text.
  if (size == 0)
    return 0;
  // The first byte sets the piece size of the streamed read; the rest is the JSON text.
  const std::size_t piece = 1 + data[0] % 7;
  // With a first byte of 10 the pieces are 1 + 10 % 7 = 4 bytes long; the size ranges from 1 to 7,
  // so a read makes progress until the text ends.
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  Status checked = json::checkJson(text);
  SnapshotSubmission fields;
  const std::array<json::Field, 4> targets = {{
      {"Timestamp", &fields.Timestamp},
      {"Temp", &fields.Temp},
      {"Humidity", &fields.Humidity},
      {"Co2", &fields.Co2},
  }};
  auto decoded = json::decodeObjectFields(text, targets);
  // The branches below lean on this agreement: decoded.error() is read only after a scanner
  // failure, and decoded-> only after a success.
  check(decoded.has_value() == checked.has_value(), "the decoder accepts what the scanner does",
        text);
  if (!checked) {
    const std::string& message = checked.error().Message;
    check(decoded.error().Message == message, "the decoder fails with the scanner's message",
          message);
    check(message == "unexpected end of JSON input" || message.starts_with("invalid character '"),
          "syntax messages are one of two kinds", message);
  } else {
    for (const json::Field& field : targets)
      checkTexts(*field.Target);
    if (!decoded->OverflowNumber.empty())
      check(decoded->TopLevel == json::Kind::Object && !decoded->OverflowField.empty(),
            "an overflowing number names its field", text);
  }

  std::size_t at = 0;
  bool closed = false;
  ReadStream body{
      .Read = [&](char* out, std::size_t room) -> Result<std::size_t> {
        // `at` lives outside the lambda and carries the position from call to call. Ten bytes of
        // text in pieces of 4, with ample room, come out as 4, 4, 2 and then 0, which marks the
        // end.
        std::size_t n = std::min({room, piece, text.size() - at});
        if (n > 0)
          std::memcpy(out, text.data() + at, n);
        at += n;
        return n;
      },
      .Close = [&]() -> Status {
        closed = true;
        return {};
      },
  };
  auto submission = createSnapshotSubFromJsonBodyStream(body);
  // Checked before the outcome is looked at, so closing is required on failure as well as on
  // success.
  check(closed, "the submission reader closes the body");
  if (!checked) {
    check(!submission &&
              submission.error().Message == "couldn't unmarshal json: " + checked.error().Message,
          "a syntax error is the submission's error", text);
  } else if (submission) {
    check(sameValue(submission->Timestamp, fields.Timestamp) &&
              sameValue(submission->Temp, fields.Temp) &&
              sameValue(submission->Humidity, fields.Humidity) &&
              sameValue(submission->Co2, fields.Co2),
          "a streamed body decodes as the whole text", text);
  } else {
    // A top-level null is grouped with objects: refusing it without an overflowing number fails
    // the check, whereas a top-level list or string may be refused.
    const bool notObject =
        decoded->TopLevel != json::Kind::Object && decoded->TopLevel != json::Kind::Null;
    check(notObject || !decoded->OverflowNumber.empty(),
          "a well-formed object fails only for an overflowing number", text);
  }
  return 0;
}
