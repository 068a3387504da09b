// The RFC 3339 reader on arbitrary text: what it accepts has the fixed layout, the instant
// shows exactly the date and clock time that the text names in the zone it names, and the
// zero instant's offset carries no meaning beyond it.
#include "Fuzz.h"
#include "base/Rfc3339.h"

namespace {

using ambrel::fuzz::check;
using namespace ambrel;

// Reads a fixed-width decimal number, so "07" gives 7. The caller must make sure that at + count
// stays within the text.
int digitsAt(std::string_view text, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = 0; i < count; ++i)
    value = value * 10 + (text[at + i] - '0');
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parseRfc3339(text);
  // Refusal is always acceptable here; only accepted texts are read a second time below,
  // independently of the parser, to compare the results.
  if (!parsed)
    return 0;
  // YYYY-MM-DDTH[H]:MM:SS[.F{1,9}](Z|±HH:MM)
  check(text.size() >= 19 && text[4] == '-' && text[7] == '-' && text[10] == 'T', "the layout",
        text);
  // A colon at index 12 means a one-digit hour, as in "T9:30:00". `at` then points to the colon
  // after the hour, index 12 or 13.
  const std::size_t hourDigits = text[12] == ':' ? 1 : 2;
  std::size_t at = 11 + hourDigits;
  check(text[at] == ':' && text[at + 3] == ':', "the clock separators", text);
  CivilTime expected{
      .Year = digitsAt(text, 0, 4),
      .Month = digitsAt(text, 5, 2),
      .Day = digitsAt(text, 8, 2),
      .Hour = digitsAt(text, 11, hourDigits),
      .Minute = digitsAt(text, at + 1, 2),
      .Second = digitsAt(text, at + 4, 2),
  };
  // Skips ":MM:SS" to land on the fraction or the zone; with a two-digit hour that is 13 + 6 = 19.
  at += 6;
  if (text[at] == '.') {
    std::size_t digits = 0;
    std::int32_t nanos = 0;
    for (++at; text[at] >= '0' && text[at] <= '9'; ++at, ++digits)
      nanos = nanos * 10 + (text[at] - '0');
    check(digits >= 1 && digits <= 9, "one to nine fraction digits", text);
    // Scales the fraction to nanoseconds: ".5" reads as 5 with one digit, and eight
    // multiplications make it 500000000.
    for (; digits < 9; ++digits)
      nanos *= 10;
    expected.Nanosecond = nanos;
  }
  std::int32_t offset = 0;
  if (text[at] == 'Z') {
    check(at + 1 == text.size(), "nothing after Z", text);
  } else {
    check((text[at] == '+' || text[at] == '-') && at + 6 == text.size() && text[at + 3] == ':',
          "a numeric offset ends the text", text);
    // The sign covers hours and minutes together: "-05:30" gives -(18000 + 1800) = -19800 seconds.
    offset = (text[at] == '-' ? -1 : 1) *
             (digitsAt(text, at + 1, 2) * 3600 + digitsAt(text, at + 4, 2) * 60);
  }
  check(parsed->OffsetSeconds == offset, "the instant carries the offset the text names", text);
  check(parsed->Nanoseconds >= 0 && parsed->Nanoseconds <= 999'999'999, "nanoseconds in range",
        text);
  CivilTime shown = civilTimeOf(*parsed);
  check(shown.Year == expected.Year && shown.Month == expected.Month && shown.Day == expected.Day &&
            shown.Hour == expected.Hour && shown.Minute == expected.Minute &&
            shown.Second == expected.Second && shown.Nanosecond == expected.Nanosecond,
        "the instant shows the date and time the text names", text);
  // Converting back with the same offset must restore both the seconds and the nanoseconds.
  Instant again = instantFromCivil(shown, parsed->OffsetSeconds);
  check(again.UnixSeconds == parsed->UnixSeconds && again.Nanoseconds == parsed->Nanoseconds,
        "civil time and instant convert both ways", text);
  return 0;
}
