// Alerts end to end: the real binary judging readings posted to it, and a real receiver on a
// loopback port getting each change exactly once, also with two instances on one database and
// across a kill -9 between a change and its delivery.
#include <ctime>

#include <gtest/gtest.h>

#include "support/HttpClient.h"
#include "support/Pattern.h"
#include "support/Receiver.h"
#include "support/Service.h"
#include "support/TestDb.h"

namespace ambrel::testing {
namespace {

using namespace std::chrono_literals;

// Local time in the form the service stores, with no offset. secondsAgo moves it into the past,
// for readings that arrive late.
std::string localNow(int secondsAgo = 0) {
  std::time_t now = std::time(nullptr) - secondsAgo;
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// to_string writes six decimals, so 1234 is posted as 1234.000000; the expectations below see it
// come back as 1234. Temp and Humidity are fixed, so only Co2 can cross a line.
std::string reading(double co2, int secondsAgo = 0) {
  return R"({"Timestamp":")" + localNow(secondsAgo) + R"(","Temp":21,"Humidity":45,"Co2":)" +
         std::to_string(co2) + "}";
}

// Declare it before the Service in a test: locals are destroyed in reverse order, so the receiver
// and the PATH directory then outlive the process that uses them.
struct AlertFixture {
  TempDir Bin;  // no sensor script: only posted readings count
  Receiver Hook;

  ServiceOptions options(const TestDb& db, const std::string& rules) const {
    ServiceOptions options{.Env = db.serviceEnv()};
    options.Env["PATH"] = Bin.Path;
    options.Env["AMBREL_ALERTS"] = rules;
    options.Env["AMBREL_NAME"] = "bedroom";
    options.Env["AMBREL_NOTIFY_URL"] = "http://127.0.0.1:" + std::to_string(Hook.Port) + "/hook";
    // Proxy settings of the host are removed, since they could send the loopback notification
    // somewhere other than to Hook.
    options.Unset = {"http_proxy",  "https_proxy", "HTTP_PROXY",
                     "HTTPS_PROXY", "all_proxy",   "ALL_PROXY"};
    return options;
  }
};

// Returns the raw JSON of the first member with this name, quotes included: "bedroom" comes back
// with its quotes, 1234 without. The key includes the closing quote and colon, so asking for
// "rule" does not match "rules". A text value ends at the next quote, so it must not contain an
// escaped one.
std::string field(const std::string& body, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  std::size_t at = body.find(key);
  if (at == std::string::npos)
    return "<none>";
  at += key.size();
  std::size_t end = body[at] == '"' ? body.find('"', at + 1) + 1 : body.find_first_of(",}", at);
  return body.substr(at, end - at);
}

// The quotes are part of the pattern, because it is matched against raw JSON as field() returns
// it. The offset must be numeric; a Z would not match.
const char kTime[] = R"("\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d")";

TEST(AlertsTest, ACourseOverTheLineAndBackIsNotifiedOnceEachWay) {
  TestDb db;
  AlertFixture fixture;
  // The humidity rule is there to stay quiet: readings carry 45, so its entry must show
  // "firing":false beside the co2 rule that fires.
  Service service = startService(fixture.options(db, "co2 > 1000; humidity > 90"));
  ASSERT_FALSE(service.ExitStatus) << service.stderrText();
  EXPECT_EQ(httpRequest("POST", "/", reading(800)).Status, 200);
  EXPECT_EQ(httpRequest("POST", "/", reading(1234)).Status, 200);
  // Posting only stores the reading and the notice follows later, so waiting for delivery also
  // ensures that the listing and the metrics already show the change.
  ASSERT_TRUE(fixture.Hook.waitForDelivered(1, 20s)) << service.stderrText();
  HttpReply active = httpRequest("GET", "/data/alerts");
  EXPECT_EQ(active.Status, 200);
  EXPECT_EQ(active.header("Content-Type"), "application/json");
  // Matches the whole body, so an extra or missing member fails. The event id is left open because
  // the database assigns it.
  EXPECT_TRUE(matchWhole(
      active.Body, R"(\{"active":\[\{"rule":"co2 \\u003e 1000","since":)" + std::string(kTime) +
                       R"(,"value":1234\}\],"events":\[\{"id":\d+,"rule":"co2 )"
                       R"(\\u003e 1000","state":"firing","time":)" +
                       kTime +
                       R"(,"value":1234\}\],"rules":\[\{"rule":"co2 )"
                       R"(\\u003e 1000","measure":"co2","threshold":1000,)"
                       R"("firing":true\},\{"rule":"humidity \\u003e 90",)"
                       R"("measure":"humidity","threshold":90,"firing":false\}\]\})"))
      << active.Body;
  HttpReply firingMetrics = httpRequest("GET", "/metrics");
  EXPECT_NE(firingMetrics.Body.find("\nambrel_alert_firing{rule=\"co2 > 1000\"} 1\n"),
            std::string::npos)
      << firingMetrics.Body;
  EXPECT_NE(firingMetrics.Body.find("\nambrel_alert_firing{rule=\"humidity > 90\"} 0\n"),
            std::string::npos);
  // 1300 is still over the line and must not notify again. 990 resolves the alert, since a rule
  // without a clear level ends at its own threshold.
  EXPECT_EQ(httpRequest("POST", "/", reading(1300)).Status, 200);
  EXPECT_EQ(httpRequest("POST", "/", reading(990)).Status, 200);
  ASSERT_TRUE(fixture.Hook.waitForDelivered(2, 20s)) << service.stderrText();

  auto delivered = fixture.Hook.delivered();
  ASSERT_EQ(delivered.size(), 2u);
  const std::string& firing = delivered[0].Body;
  const std::string& resolved = delivered[1].Body;
  EXPECT_EQ(delivered[0].header("Content-Type"), "application/json");
  EXPECT_EQ(field(firing, "name"), "\"bedroom\"");
  EXPECT_EQ(field(firing, "rule"), "\"co2 \\u003e 1000\"");
  EXPECT_EQ(field(firing, "state"), "\"firing\"");
  EXPECT_EQ(field(firing, "measure"), "\"co2\"");
  EXPECT_EQ(field(firing, "value"), "1234");
  EXPECT_EQ(field(firing, "threshold"), "1000");
  EXPECT_TRUE(matchWhole(field(firing, "since"), kTime)) << firing;
  EXPECT_TRUE(matchWhole(field(firing, "time"), kTime)) << firing;
  EXPECT_EQ(field(resolved, "state"), "\"resolved\"");
  EXPECT_EQ(field(resolved, "value"), "990");
  // since marks the start of the alert, so the resolved notice repeats the value from the firing
  // one, while the state and the reading differ.
  EXPECT_EQ(field(resolved, "since"), field(firing, "since"));
  EXPECT_LT(std::stoll(field(firing, "id")), std::stoll(field(resolved, "id")));
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM alert_events"), "2");

  // A find result of 0 anchors the text at the start of the body: nothing is active any more, and
  // the newest event, the resolved one, is listed first.
  HttpReply listed = httpRequest("GET", "/data/alerts");
  EXPECT_EQ(listed.Body.find(R"({"active":[],"events":[{"id":)" + field(resolved, "id") +
                             R"(,"rule":"co2 \u003e 1000","state":"resolved","time":)"),
            0u)
      << listed.Body;
  EXPECT_NE(listed.Body.find(R"(,{"id":)" + field(firing, "id") + ","), std::string::npos);
  // A since in the far future filters out the events, while the rules are still listed.
  HttpReply later = httpRequest("GET", "/data/alerts?since=2999-01-01T00:00:00Z");
  EXPECT_EQ(later.Body.rfind(R"({"active":[],"events":[],"rules":[{"rule":)", 0), 0u) << later.Body;
  // A since that can't be read as a time is answered with a redirect, not with an unfiltered list.
  EXPECT_EQ(httpRequest("GET", "/data/alerts?since=yesterday").Status, 303);
  HttpReply metrics = httpRequest("GET", "/metrics");
  EXPECT_NE(metrics.Body.find("\nambrel_alert_firing{rule=\"co2 > 1000\"} 0\n"), std::string::npos);
  EXPECT_NE(metrics.Body.find("\nambrel_notifications_total{result=\"sent\"} 2\n"),
            std::string::npos)
      << metrics.Body;
  // The counter is present at 0, so a reader of the metrics can tell "none given up" from "not
  // measured".
  EXPECT_NE(metrics.Body.find("\nambrel_notifications_total{result=\"given_up\"} 0\n"),
            std::string::npos);
}

TEST(AlertsTest, WithoutRulesTheListingIsEmptyAndTheMetricsUnchanged) {
  TestDb db;
  AlertFixture fixture;
  // The notify URL is still set; with an empty rule list that alone must not bring the alert
  // metrics into being.
  ServiceOptions options = fixture.options(db, "");
  Service service = startService(options);
  EXPECT_EQ(httpRequest("POST", "/", reading(5000)).Status, 200);
  HttpReply listed = httpRequest("GET", "/data/alerts");
  EXPECT_EQ(listed.Status, 200);
  EXPECT_EQ(listed.Body, R"({"active":[],"events":[],"rules":[]})");
  // Searching for the bare prefix covers samples as well as any help or type lines.
  EXPECT_EQ(httpRequest("GET", "/metrics").Body.find("ambrel_alert"), std::string::npos);
  EXPECT_EQ(httpRequest("GET", "/metrics").Body.find("ambrel_notifications"), std::string::npos);
}

TEST(AlertsTest, TheNtfyFormatCarriesTitlePriorityAndTheBearerToken) {
  TestDb db;
  AlertFixture fixture;
  ServiceOptions options = fixture.options(db, "co2 > 1000");
  options.Env["AMBREL_NOTIFY_FORMAT"] = "ntfy";
  options.Env["AMBREL_NOTIFY_TOKEN"] = "n0tify-s3cret";
  Service service = startService(options);
  ASSERT_FALSE(service.ExitStatus) << service.stderrText();
  EXPECT_EQ(httpRequest("POST", "/", reading(1500)).Status, 200);
  ASSERT_TRUE(fixture.Hook.waitForDelivered(1, 20s)) << service.stderrText();
  const ReceivedRequest push = fixture.Hook.delivered()[0];
  EXPECT_EQ(push.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(push.header("Title"), "bedroom: co2 > 1000");
  EXPECT_EQ(push.header("Priority"), "high");
  EXPECT_EQ(push.header("Tags"), "warning");
  EXPECT_EQ(push.header("Authorization"), "Bearer n0tify-s3cret");
  // Only the start is compared, because the time after "since" differs on each run.
  EXPECT_EQ(push.Body.rfind("Firing: co2 > 1000, now 1500 (since ", 0), 0u) << push.Body;
  // Both output streams are searched, since the token must not reach the logs even though it was
  // sent.
  const std::string output = service.stdoutText() + service.stderrText();
  EXPECT_EQ(output.find("n0tify-s3cret"), std::string::npos) << output;
}

TEST(AlertsTest, BackFilledReadingsChangeNoRule) {
  TestDb db;
  AlertFixture fixture;
  Service service = startService(fixture.options(db, "co2 > 1000"));
  // Both values are far over 1000, but the readings are 3600 and 400 seconds old, so they say
  // nothing about the present state.
  EXPECT_EQ(httpRequest("POST", "/", reading(5000, 3600)).Status, 200);
  EXPECT_EQ(httpRequest("POST", "/", reading(5000, 400)).Status, 200);
  // The keeper judges every 5 s.
  EXPECT_FALSE(fixture.Hook.waitForDelivered(1, 8s));
  // The missing notice could also be a slow delivery; the empty table shows that no change was
  // recorded in the first place.
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM alert_events"), "0");
}

TEST(AlertsTest, TwoInstancesOnOneDatabaseNotifyEachChangeOnceBetweenThem) {
  TestDb db;
  AlertFixture fixture;
  // The readings walk through both rules. 2500 fires both, giving two notices. 950 is below 2000
  // and resolves the second, but it is still above the clear level 900, so the first stays active.
  // 850 then resolves the first, which makes four in all.
  const std::string rules = "co2 > 1000 clear 900; co2 > 2000";
  Service one = startService(fixture.options(db, rules));
  Service two = startService(fixture.options(db, rules));
  ASSERT_FALSE(one.ExitStatus) << one.stderrText();
  ASSERT_FALSE(two.ExitStatus) << two.stderrText();
  // Readings go to the two instances in turn, so the state of a rule has to come from the shared
  // database and not from the memory of whichever instance took the post.
  EXPECT_EQ(httpRequest(one, "POST", "/", reading(2500)).Status, 200);
  ASSERT_TRUE(fixture.Hook.waitForDelivered(2, 20s));
  EXPECT_EQ(httpRequest(two, "POST", "/", reading(950)).Status, 200);
  ASSERT_TRUE(fixture.Hook.waitForDelivered(3, 20s));
  EXPECT_EQ(httpRequest(one, "POST", "/", reading(850)).Status, 200);
  ASSERT_TRUE(fixture.Hook.waitForDelivered(4, 20s));
  // Both keepers judge every 5 s: a second notice of any change would come within this.
  EXPECT_FALSE(fixture.Hook.waitForDelivered(5, 12s));
  std::vector<std::string> seen;
  for (const auto& request : fixture.Hook.delivered())
    seen.push_back(field(request.Body, "rule") + " " + field(request.Body, "state"));
  // Either instance may deliver first, so the two firing notices can arrive in any order; sorting
  // makes the comparison independent of that.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"\"co2 \\u003e 1000 clear 900\" \"firing\"",
                                            "\"co2 \\u003e 1000 clear 900\" \"resolved\"",
                                            "\"co2 \\u003e 2000\" \"firing\"",
                                            "\"co2 \\u003e 2000\" \"resolved\""}));
}

TEST(AlertsTest, AChangeNotDeliveredBeforeAKillIsDeliveredAfterTheRestart) {
  TestDb db;
  AlertFixture fixture;
  ServiceOptions options = fixture.options(db, "co2 > 1000");
  // The port is picked once and kept in options, so both starts listen on the same address.
  options.Env["AMBREL_LISTEN"] = "127.0.0.1:" + std::to_string(freeTcpPort());
  // A 503 makes the receiver refuse the notice, which leaves the change recorded but undelivered.
  fixture.Hook.Status = 503;
  {
    Service first = startService(options);
    ASSERT_FALSE(first.ExitStatus) << first.stderrText();
    EXPECT_EQ(httpRequest(first, "POST", "/", reading(1500)).Status, 200);
    // Waits for an attempt, not a delivery: a refused request shows that the change was noticed
    // before the process is killed.
    ASSERT_TRUE(eventually([&] { return !fixture.Hook.requests().empty(); }, 20s));
    stopService(first);  // SIGKILL
  }
  // Set before the second start, so that its first attempt can already succeed.
  fixture.Hook.Status = 200;
  Service again = startService(options);
  ASSERT_FALSE(again.ExitStatus) << again.stderrText();
  ASSERT_TRUE(fixture.Hook.waitForDelivered(1, 20s)) << again.stderrText();
  EXPECT_EQ(field(fixture.Hook.delivered()[0].Body, "state"), "\"firing\"");
  // 7 s is longer than one 5 s round of the keeper, so a second notice of the same change would
  // show up here.
  EXPECT_FALSE(fixture.Hook.waitForDelivered(2, 7s));
}

TEST(AlertsTest, ASensorThatStopsIsNotifiedAsSilent) {
  TestDb db;
  AlertFixture fixture;
  Service service = startService(fixture.options(db, "silent 3s"));
  // This reading starts the count; nothing more is posted until the notice arrives.
  EXPECT_EQ(httpRequest("POST", "/", reading(500)).Status, 200);
  ASSERT_TRUE(fixture.Hook.waitForDelivered(1, 20s)) << service.stderrText();
  const std::string body = fixture.Hook.delivered()[0].Body;
  EXPECT_EQ(field(body, "measure"), "\"silent\"");
  EXPECT_EQ(field(body, "state"), "\"firing\"");
  EXPECT_EQ(field(body, "threshold"), "3");
  // For this rule the value is the length of the silence in seconds, so it must have passed the
  // threshold: at least 4 for a limit of 3.
  EXPECT_GE(std::stoll(field(body, "value")), 4);
  // A single fresh reading ends the silence.
  EXPECT_EQ(httpRequest("POST", "/", reading(500)).Status, 200);
  ASSERT_TRUE(fixture.Hook.waitForDelivered(2, 20s)) << service.stderrText();
  EXPECT_EQ(field(fixture.Hook.delivered()[1].Body, "state"), "\"resolved\"");
}

TEST(AlertsTest, ADatabaseThatRefusesEveryInsertIsNotifiedAsSilent) {
  TestDb db;
  AlertFixture fixture;
  Service service = startService(fixture.options(db, "silent 3s"));
  // The first reading is stored normally, so the silence is measured from a known row once the
  // trigger starts refusing inserts.
  EXPECT_EQ(httpRequest("POST", "/", reading(500)).Status, 200);
  // Reads and the alerts' own tables still work; no reading can be stored.
  db.exec(
      "CREATE TRIGGER refuse_all BEFORE INSERT ON snapshots FOR EACH ROW SIGNAL SQLSTATE "
      "'45000' SET MESSAGE_TEXT = 'disk full'");
  // The client is told of the failure, and the refused post must not count as a sign of life: the
  // rule goes by what was stored, not by what was received.
  EXPECT_EQ(httpRequest("POST", "/", reading(500)).Status, 500);
  ASSERT_TRUE(fixture.Hook.waitForDelivered(1, 20s)) << service.stderrText();
  EXPECT_EQ(field(fixture.Hook.delivered()[0].Body, "state"), "\"firing\"");
  // With the trigger gone the next post is stored again, and the alert resolves without a restart.
  db.exec("DROP TRIGGER refuse_all");
  EXPECT_EQ(httpRequest("POST", "/", reading(500)).Status, 200);
  ASSERT_TRUE(fixture.Hook.waitForDelivered(2, 20s)) << service.stderrText();
  EXPECT_EQ(field(fixture.Hook.delivered()[1].Body, "state"), "\"resolved\"");
}

}  // namespace
}  // namespace ambrel::testing
