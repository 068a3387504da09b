/*
 * Runs tables of rule lists through parseAlertRules, which turns one text into a list of rules or
 * a single error message. One test compares the parsed fields of good lists, the other the exact
 * message for bad ones. Together they pin the grammar: a measure, ">" or "<", a number, then
 * optionally "for" with a duration and "clear" with a number, in that order, while "silent" takes
 * just a duration. Rules are separated by semicolons, and a rule's normalised name is what tells
 * it from the others.
 */
#include "alerts/Rule.h"

#include <gtest/gtest.h>

namespace ambrel {
namespace {

TEST(AlertRuleTest, GoodListsGiveTheirRulesWithNamesInSingleBlanks) {
  struct Expected {
    // The rule's text with single blanks between its parts, otherwise spelled as written: "0s" and
    // "+1.25" stay as they are.
    const char* Name;
    AlertMeasure Measure;
    bool Above;
    double Threshold;
    // Equals the threshold when the rule has no "clear" part.
    double Clear;
    // The duration in seconds, 0 without a "for" part; for a silence rule it is the length of the
    // silence.
    std::int64_t Seconds;
  };
  // Blank entries between semicolons give no rule, and blanks around ">" are optional. For a "<"
  // rule the clear value lies at or above the threshold, as with -2.5 and +1.25. 8784h is 366 days
  // of 24 hours, the longest duration taken. The last list holds two rules on co2 > 800, which are
  // allowed together because their names differ.
  static const struct {
    const char* Text;
    std::vector<Expected> Rules;
  } kCases[] = {
      {"", {}},
      {"  ;  ; ", {}},
      {"co2 > 1000 for 10m clear 900; co2 > 1400 for 5m; temp < 16 for 30m; humidity > 70 for "
       "1h; silent 5m",
       {{"co2 > 1000 for 10m clear 900", AlertMeasure::Co2, true, 1000, 900, 600},
        {"co2 > 1400 for 5m", AlertMeasure::Co2, true, 1400, 1400, 300},
        {"temp < 16 for 30m", AlertMeasure::Temp, false, 16, 16, 1800},
        {"humidity > 70 for 1h", AlertMeasure::Humidity, true, 70, 70, 3600},
        {"silent 5m", AlertMeasure::Silent, true, 0, 0, 300}}},
      {"co2>1000", {{"co2 > 1000", AlertMeasure::Co2, true, 1000, 1000, 0}}},
      {"\t co2   >\t1000   clear  1000 ;",
       {{"co2 > 1000 clear 1000", AlertMeasure::Co2, true, 1000, 1000, 0}}},
      {"temp < -2.5 for 0s clear +1.25",
       {{"temp < -2.5 for 0s clear +1.25", AlertMeasure::Temp, false, -2.5, 1.25, 0}}},
      {"humidity < 30 for 90s",
       {{"humidity < 30 for 90s", AlertMeasure::Humidity, false, 30, 30, 90}}},
      {"silent 8784h", {{"silent 8784h", AlertMeasure::Silent, true, 0, 0, 366 * 86400}}},
      {"co2 > 800 clear 700; co2 > 800",
       {{"co2 > 800 clear 700", AlertMeasure::Co2, true, 800, 700, 0},
        {"co2 > 800", AlertMeasure::Co2, true, 800, 800, 0}}},
  };
  for (const auto& c : kCases) {
    auto rules = parseAlertRules(c.Text);
    ASSERT_TRUE(rules) << c.Text << ": " << rules.error().Message;
    // Fatal, because the loop below indexes both lists by the expected size.
    ASSERT_EQ(rules->size(), c.Rules.size()) << c.Text;
    for (std::size_t i = 0; i < c.Rules.size(); ++i) {
      const AlertRule& got = (*rules)[i];
      const Expected& want = c.Rules[i];
      EXPECT_EQ(got.Name, want.Name) << c.Text;
      EXPECT_EQ(got.Measure, want.Measure) << c.Text;
      EXPECT_EQ(got.Seconds, want.Seconds) << c.Text;
      // A silence rule has no comparison, so its Above, Threshold and Clear in the table are mere
      // fillers.
      if (want.Measure == AlertMeasure::Silent)
        continue;
      EXPECT_EQ(got.Above, want.Above) << c.Text;
      EXPECT_EQ(got.Threshold, want.Threshold) << c.Text;
      EXPECT_EQ(got.Clear, want.Clear) << c.Text;
    }
  }
}

// The whole message is compared, as it is what tells the user which entry of the list to mend.
TEST(AlertRuleTest, BadListsNameTheRuleItsPositionAndTheFault) {
  // Positions count blank entries too: in "; ;temp < 16 for 30" the faulty rule is number 3.
  // Numbers need digits on both sides of a point and take no exponent, and measures are
  // case-sensitive. "for" after "clear" is refused, so the order is fixed. The overlong rule has
  // 207 characters, 7 plus 200 zeros. The last list repeats "silent 5m" with two blanks: the
  // duplicate is found by its normalised name, but quoted as it was written.
  static const struct {
    // A std::string, not a pointer, because the overlong case is put together at run time.
    std::string Text;
    std::string Message;
  } kCases[] = {
      {"co2 > 1000; co2 >> 5", "rule 2 \"co2 >> 5\": expected a number after \">\""},
      {"co2", "rule 1 \"co2\": expected \">\" or \"<\" after \"co2\""},
      {"co2 = 5", "rule 1 \"co2 = 5\": expected \">\" or \"<\" after \"co2\""},
      {"co2 >", "rule 1 \"co2 >\": expected a number after \">\""},
      {"co2 > 1e3", "rule 1 \"co2 > 1e3\": expected a number after \">\""},
      {"co2 > 1.", "rule 1 \"co2 > 1.\": expected a number after \">\""},
      {"co2 > .5", "rule 1 \"co2 > .5\": expected a number after \">\""},
      {"co2 > 1000x", "rule 1 \"co2 > 1000x\": expected a number after \">\""},
      {"pressure > 5",
       "rule 1 \"pressure > 5\": unknown measure \"pressure\" (co2, temp, "
       "humidity or silent)"},
      {"CO2 > 5", "rule 1 \"CO2 > 5\": unknown measure \"CO2\" (co2, temp, humidity or silent)"},
      {"; ;temp < 16 for 30",
       "rule 3 \"temp < 16 for 30\": expected a duration after \"for\" "
       "(a whole number with s, m or h, at most 366 days)"},
      {"temp < 16 for 5d",
       "rule 1 \"temp < 16 for 5d\": expected a duration after \"for\" (a "
       "whole number with s, m or h, at most 366 days)"},
      {"temp < 16 for -5m",
       "rule 1 \"temp < 16 for -5m\": expected a duration after \"for\" (a "
       "whole number with s, m or h, at most 366 days)"},
      {"temp < 16 for 8785h",
       "rule 1 \"temp < 16 for 8785h\": expected a duration after "
       "\"for\" (a whole number with s, m or h, at most 366 days)"},
      {"temp < 16 for 1m for 2m", "rule 1 \"temp < 16 for 1m for 2m\": unexpected \"for\""},
      {"temp < 16 clear 17 for 2m", "rule 1 \"temp < 16 clear 17 for 2m\": unexpected \"for\""},
      {"temp < 16 clear", "rule 1 \"temp < 16 clear\": expected a number after \"clear\""},
      {"temp < 16 soon", "rule 1 \"temp < 16 soon\": unexpected \"soon\""},
      {"co2 > 1000 clear 1100",
       "rule 1 \"co2 > 1000 clear 1100\": the clear value must not be above the threshold"},
      {"temp < 16 clear 15.9",
       "rule 1 \"temp < 16 clear 15.9\": the clear value must not be below the threshold"},
      {"silent",
       "rule 1 \"silent\": expected a duration after \"silent\" (a whole number of at "
       "least 1 with s, m or h, at most 366 days)"},
      {"silent 0m",
       "rule 1 \"silent 0m\": expected a duration after \"silent\" (a whole number "
       "of at least 1 with s, m or h, at most 366 days)"},
      {"silent 5m clear 3", "rule 1 \"silent 5m clear 3\": unexpected \"clear\""},
      {"co2 > 1" + std::string(200, '0'),
       "rule 1 \"co2 > 1" + std::string(200, '0') + "\": longer than 200 characters"},
      {"silent 5m; co2 > 1;  silent  5m ",
       "rule 3 \"silent  5m\": the list holds this rule "
       "already"},
  };
  for (const auto& c : kCases) {
    auto rules = parseAlertRules(c.Text);
    // Fatal, since a list that parsed has no error to read below.
    ASSERT_FALSE(rules) << c.Text;
    EXPECT_EQ(rules.error().Message, c.Message) << c.Text;
  }
}

}  // namespace
}  // namespace ambrel
