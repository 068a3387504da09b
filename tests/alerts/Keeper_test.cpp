// The alert keeper against a real MariaDB: a course of readings judged by two instances at
// once gives each change exactly once, a change whose event was never written is recorded
// later, and the events are handed out for delivery in order, one instance at a time.
#include "alerts/Keeper.h"

#include <thread>

#include <gtest/gtest.h>

#include "alerts/AlertTable.h"
#include "support/TestDb.h"

namespace ambrel {
namespace {

using testing::TestDb;

// A list that does not parse fails the test with the parser's message but still returns an empty
// list, so the caller runs on with no rules instead of reading a missing value.
std::vector<AlertRule> rulesOf(const char* text) {
  auto rules = parseAlertRules(text);
  EXPECT_TRUE(rules) << rules.error().Message;
  return rules ? *rules : std::vector<AlertRule>{};
}

// Two stores on one database stand for two running instances. GoogleTest builds a new fixture for
// each test, so db, both connections and base belong to that test alone.
class AlertKeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InitDb(first, db.settings()));
    ASSERT_TRUE(InitDb(second, db.settings()));
  }
  void TearDown() override {
    CloseDb(first);
    CloseDb(second);
  }

  // Temperature and humidity stay at 20 and 50, so the co2 value alone decides what the co2 rules
  // see.
  void store(ClockSeconds at, double co2) {
    db.exec("INSERT INTO snapshots (time, temp, humidity, co2) VALUES ('" + clockText(at) +
            "', 20, 50, " + std::to_string(co2) + ")");
  }

  // "rule seq firing since value owner" per event, oldest first.
  std::vector<std::string> events() {
    // since is turned into seconds after base, which lets the expected lines hold plain numbers
    // although base follows the current time. An event without an owner gives a line that ends in
    // a blank.
    std::vector<std::string> lines;
    for (const auto& row :
         db.rows("SELECT rule, seq, firing, TO_SECONDS(since) - " + std::to_string(base) +
                 ", value, owner FROM alert_events ORDER BY id")) {
      lines.push_back(*row[0] + " " + *row[1] + " " + *row[2] + " " + *row[3] + " " + *row[4] +
                      " " + *row[5]);
    }
    return lines;
  }

  // Declared before the stores, so it is built before them and destroyed after them.
  TestDb db;
  Store first, second;
  // Two hours back, so that the longest course here, which ends at base + 1000, lies wholly in the
  // past.
  const ClockSeconds base = alertClockNow() - 7200;
};

// The expected list follows from the rounds: the first rule fires once 1200 has lasted 120 s,
// stays firing at 950 because that is above its clear value of 900, and ends at 800. The second
// has no wait and no clear value, so it fires at 1500 and ends at 950.
TEST_F(AlertKeeperTest, TwoInstancesJudgingOneCourseRecordEachChangeOnce) {
  const auto rules = rulesOf("co2 > 1000 for 2m clear 900; co2 > 1400; silent 5m");
  // The keepers share nothing but the rules and the database, so agreement between them can come
  // only from the tables.
  AlertKeeper one{.Rules = rules, .Owner = "one"}, two{.Rules = rules, .Owner = "two"};
  // 1200 for four minutes, 1500 once, 950 (still firing for the first rule), 800, then the
  // sensor stops for ten minutes and comes back.
  std::vector<std::pair<ClockSeconds, double>> course;
  for (int t = 0; t <= 240; t += 30)
    course.push_back({t, 1200});
  course.push_back({270, 1500});
  course.push_back({300, 950});
  course.push_back({330, 800});
  course.push_back({1000, 700});
  int made = 0;
  // Each thread has its own connection and keeper; b is read only after the join, and made is
  // changed by the calling thread alone. An ASSERT in here leaves the lambda, not the test.
  auto judgeBoth = [&](ClockSeconds now) {
    Result<int> a = 0, b = 0;
    std::thread other([&] { b = judgeAlertsOnce(second, two, now); });
    a = judgeAlertsOnce(first, one, now);
    other.join();
    ASSERT_TRUE(a) << a.error().Message;
    ASSERT_TRUE(b) << b.error().Message;
    made += *a + *b;
  };
  ClockSeconds judged = 0;
  for (const auto& [t, co2] : course) {
    // Fills gaps between readings with a round a minute, which is how the silence gets noticed.
    // After the reading at 330 the round at 630 finds exactly 300 s and does not fire; the one at
    // 690 finds 360, the value expected for "silent 5m".
    for (; judged + 60 < t; judged += 60)
      judgeBoth(base + judged + 60);
    store(base + t, co2);
    // Repeated rounds over the same reading must add nothing, whichever instance won the first
    // one.
    for (int round = 0; round < 3; ++round)
      judgeBoth(base + t + 1);
    judged = t;
  }

  // A resolved event keeps the since of its firing: both events of "silent 5m" say 330. Its second
  // value is 1 because the round at 1001 finds the reading of 1000.
  const std::vector<std::string> expected = {
      "co2 > 1000 for 2m clear 900 1 1 0 1200", "co2 > 1400 1 1 270 1500", "co2 > 1400 2 0 270 950",
      "co2 > 1000 for 2m clear 900 2 0 0 800",  "silent 5m 1 1 330 360",   "silent 5m 2 0 330 1",
  };
  std::vector<std::string> got = events();
  ASSERT_EQ(got.size(), expected.size());
  // Rule names contain blanks, so the owner is split off at the last blank instead of by counting
  // fields.
  for (std::size_t i = 0; i < got.size(); ++i) {
    // The owner is whichever instance won; the rest must match.
    EXPECT_EQ(got[i].substr(0, got[i].rfind(' ')), expected[i]) << i;
    const std::string owner = got[i].substr(got[i].rfind(' ') + 1);
    EXPECT_TRUE(owner == "one" || owner == "two") << got[i];
  }
  // The table alone would not show two instances both claiming a change; the sum of their returned
  // counts does.
  EXPECT_EQ(made, static_cast<int>(expected.size())) << "each change made by one instance only";
}

// Judging only the newest reading, 700, would miss the rise. The round has to go through the
// readings since the last one in order: 1500 fires and 700 resolves.
TEST_F(AlertKeeperTest, AShortRiseStoredBetweenTwoRoundsGivesBothChanges) {
  AlertKeeper one{.Rules = rulesOf("co2 > 1000"), .Owner = "one"};
  store(base, 800);
  ASSERT_TRUE(judgeAlertsOnce(first, one, base + 1));
  store(base + 2, 1500);
  store(base + 3, 700);
  auto made = judgeAlertsOnce(first, one, base + 5);
  ASSERT_TRUE(made) << made.error().Message;
  EXPECT_EQ(*made, 2);
  EXPECT_EQ(events(),
            (std::vector<std::string>{"co2 > 1000 1 1 2 1500 one", "co2 > 1000 2 0 2 700 one"}));
}

TEST_F(AlertKeeperTest, AChangeWhoseEventWasNeverWrittenIsRecordedAndHandedOut) {
  const auto rules = rulesOf("co2 > 1000");
  AlertKeeper one{.Rules = rules, .Owner = "one"};
  // With no reading stored this round makes no change, but it leaves the alert_state row that the
  // UPDATE below needs.
  ASSERT_TRUE(judgeAlertsOnce(first, one, base));
  // What an instance ended by kill -9 after its compare-and-set leaves behind.
  db.exec("UPDATE alert_state SET seq = 1, firing = 1, since = '" + clockText(base) +
          "', judged = '" + clockText(base) + "', value = 1234, time = '" + clockText(base) + "'");
  EXPECT_TRUE(events().empty());
  AlertKeeper two{.Rules = rules, .Owner = "two"};
  auto round = judgeAlertsOnce(second, two, base + 5);
  ASSERT_TRUE(round) << round.error().Message;
  // The count covers changes made by this round. Recording the event of an earlier change is not
  // one, hence 0 although a row appears.
  EXPECT_EQ(*round, 0);
  // The line ends in a blank because the event has no owner: who made the change is not known any
  // more.
  ASSERT_EQ(events(), std::vector<std::string>{"co2 > 1000 1 1 0 1234 "});
  const auto id = db.value("SELECT id FROM alert_events");
  for (int later = 0; later < 3; ++later)
    ASSERT_TRUE(judgeAlertsOnce(second, two, base + 10 + later));
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM alert_events"), "1");
  // A round that finds every event recorded takes no id: the next event's follows at once.
  store(base + 20, 800);
  ASSERT_TRUE(judgeAlertsOnce(second, two, base + 21));
  // An insert that is refused as a duplicate can still use up an AUTO_INCREMENT value, so attempts
  // in the idle rounds would show here as a gap greater than 1.
  EXPECT_EQ(db.value("SELECT MAX(id) - MIN(id) FROM alert_events"), "1") << *id;
  // The resolved event exists by now too, yet the recovered one comes first, and its empty owner
  // does not keep "two" from taking it.
  auto next = takeNextAlertEvent(second, "http://receiver/", "two", base + 5, 60);
  ASSERT_TRUE(next) << next.error().Message;
  // Two layers: the outer result says that the query worked, the inner optional that there was an
  // event to hand out.
  ASSERT_TRUE(*next);
  EXPECT_TRUE((*next)->Firing);
  EXPECT_EQ((*next)->Value, 1234);
}

TEST_F(AlertKeeperTest, EventsAreHandedOutInOrderToOneInstanceAtATime) {
  const auto rules = rulesOf("co2 > 1000");
  AlertKeeper one{.Rules = rules, .Owner = "one"};
  store(base, 1200);
  ASSERT_TRUE(judgeAlertsOnce(first, one, base + 1));
  store(base + 30, 800);
  ASSERT_TRUE(judgeAlertsOnce(first, one, base + 31));
  const std::string receiver = "http://receiver/";
  // Uses EXPECT because ASSERT cannot leave a lambda that returns a value. A failed query
  // therefore also comes back as "nothing to take".
  auto take = [&](Store& s, const char* owner) -> std::optional<AlertEvent> {
    auto next = takeNextAlertEvent(s, receiver, owner, base + 40, 60);
    EXPECT_TRUE(next) << next.error().Message;
    return next ? *next : std::nullopt;
  };
  auto held = take(first, "one");
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->Firing);
  EXPECT_FALSE(take(second, "two")) << "held by the instance that made the change";
  EXPECT_EQ(take(first, "one")->Id, held->Id) << "the first stays first until delivered";
  // Ends the holds by the database's clock instead of waiting for them to run out. Without a WHERE
  // it covers both events.
  db.exec("UPDATE alert_events SET owned_until = NOW() - INTERVAL 1 SECOND");
  auto takenOver = take(second, "two");
  ASSERT_TRUE(takenOver) << "an instance that stopped renewing its hold loses it";
  EXPECT_EQ(takenOver->Id, held->Id);
  EXPECT_FALSE(take(first, "one"));
  ASSERT_TRUE(recordAlertDelivery(second, held->Id, receiver, "sent"));
  ASSERT_TRUE(recordAlertDelivery(second, held->Id, receiver, "sent")) << "a repeat is dropped";
  db.exec("UPDATE alert_events SET owned_until = NOW() - INTERVAL 1 SECOND");
  auto after = take(second, "two");
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->Firing);
  EXPECT_GT(after->Id, held->Id);
  // Deliveries are kept by receiver, so the event already sent to the first one is still the
  // oldest open event for this one.
  auto otherReceiver = takeNextAlertEvent(second, "http://other/", "two", base + 40, 60);
  ASSERT_TRUE(otherReceiver && *otherReceiver);
  EXPECT_EQ((*otherReceiver)->Id, held->Id) << "each receiver in its own order";
  // The later event dates from base + 31 at the latest, which makes it at least 86409 s old at
  // this time, just over the 86400 of a day.
  auto dayLater = takeNextAlertEvent(second, "http://other/", "two", base + 86400 + 40, 60);
  ASSERT_TRUE(dayLater);
  EXPECT_FALSE(*dayLater) << "events older than a day are past their last try";
}

}  // namespace
}  // namespace ambrel
