// The notifications: their two formats, and delivery to a real receiver on a loopback port
// (down, refusing, over https with a CA of its own) from the events in a real MariaDB.
#include "alerts/Notify.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "alerts/Keeper.h"
#include "support/Receiver.h"
#include "support/Service.h"
#include "support/TempDir.h"
#include "support/TestDb.h"

namespace ambrel {
namespace {

using namespace std::chrono_literals;
using testing::Receiver;
using testing::TestDb;

// Central European time, without needing the zone files.
struct BerlinZone {
  // The old value is copied into a string before setenv, since the pointer from getenv may no
  // longer be valid afterwards.
  BerlinZone() {
    const char* old = std::getenv("TZ");
    Old = old ? old : "";
    Had = old != nullptr;
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
  }
  // Puts the environment back for the tests that follow in the same process; tzset makes the C
  // library read the restored value.
  ~BerlinZone() {
    if (Had)
      ::setenv("TZ", Old.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  std::string Old;
  // Tells a TZ that was unset from one set to an empty text, which Old alone could not.
  bool Had = false;
};

// Gives clock time without a zone: 3:10 entered here is printed as 03:10 with the local offset
// added, not moved by an hour. The expected texts below depend on that.
ClockSeconds clock(int year, int month, int day, int hour, int minute, int second) {
  return clockSecondsOf(instantFromCivil(CivilTime{year, month, day, hour, minute, second, 0}, 0));
}

// The events carry a rule's text but no measure or threshold of their own, so "co2" and 1000 in
// the body have to be read back out of that text.
TEST(AlertNotifyTest, TheTwoFormatsCarryTheEvent) {
  // Must live to the end of the test, as the offsets in the bodies come from the process's zone:
  // +01:00 in December and +02:00 in July.
  BerlinZone zone;
  const AlertEvent firing{.Id = 17,
                          .Rule = "co2 > 1000 for 10m clear 900",
                          .Firing = true,
                          .Since = clock(2026, 12, 20, 3, 10, 0),
                          .Value = 1234,
                          .Time = clock(2026, 12, 20, 3, 20, 4)};
  // Format is left at its default, which the first expectations show to be JSON.
  NotifySettings settings{.Urls = {}, .Token = "t0k", .CaFile = "", .Name = "bedroom"};
  auto post = alertPost(firing, "http://127.0.0.1:9/hook", settings);
  EXPECT_EQ(post.Url, "http://127.0.0.1:9/hook");
  EXPECT_EQ(post.ContentType, "application/json");
  EXPECT_EQ(post.BearerToken, "t0k");
  // The service's JSON writer escapes < > & as every listing does; a JSON reader gets ">".
  EXPECT_EQ(
      post.Body,
      R"({"id":17,"name":"bedroom","rule":"co2 \u003e 1000 for 10m clear 900","state":"firing",)"
      R"("measure":"co2","value":1234,"threshold":1000,"since":"2026-12-20T03:10:00+01:00",)"
      R"("time":"2026-12-20T03:20:04+01:00"})");

  // For a silence rule the numbers are seconds: the threshold of 5m is written as 300, and the
  // value 3 is the age of the reading that ended the silence.
  const AlertEvent silent{.Id = 18,
                          .Rule = "silent 5m",
                          .Firing = false,
                          .Since = clock(2026, 7, 1, 12, 0, 0),
                          .Value = 3,
                          .Time = clock(2026, 7, 1, 12, 30, 3)};
  EXPECT_EQ(alertPost(silent, "http://h/", settings).Body,
            R"({"id":18,"name":"bedroom","rule":"silent 5m","state":"resolved","measure":"silent",)"
            R"("value":3,"threshold":300,"since":"2026-07-01T12:00:00+02:00",)"
            R"("time":"2026-07-01T12:30:03+02:00"})");

  // 15.3 has no exact float. Widened to double and printed in full it would read
  // 15.300000190734863, so this pins the short form.
  const AlertEvent cold{.Id = 19,
                        .Rule = "temp < 16.5",
                        .Firing = true,
                        .Since = clock(2026, 12, 20, 3, 10, 0),
                        .Value = 15.3f,
                        .Time = clock(2026, 12, 20, 3, 10, 1)};
  EXPECT_NE(alertPost(cold, "http://h/", settings).Body.find(R"("value":15.3,"threshold":16.5,)"),
            std::string::npos);

  // From here the same events and settings go through the plain text format, so differences come
  // from the format alone.
  settings.Format = NotifyFormat::Ntfy;
  auto push = alertPost(firing, "https://push.example/room", settings);
  EXPECT_EQ(push.ContentType, "text/plain; charset=utf-8");
  EXPECT_EQ(push.Body,
            "Firing: co2 > 1000 for 10m clear 900, now 1234 (since "
            "2026-12-20T03:10:00+01:00)");
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Compared as an ordered list, which is what lets the check on the resolved event below pick the
  // priority by its index.
  EXPECT_EQ(push.Headers, (Headers{{"Title", "bedroom: co2 > 1000 for 10m clear 900"},
                                   {"Priority", "high"},
                                   {"Tags", "warning"}}));
  auto calm = alertPost(silent, "https://push.example/room", settings);
  EXPECT_EQ(calm.Headers[1].second, "default");
  EXPECT_EQ(calm.Body,
            "Resolved: silent 5m, a reading after 3 s (since 2026-07-01T12:00:00+02:00)");
}

// Each pause doubles the one before until the cap: 256 would become 512 and is cut to 300. The
// eleventh value shows that it stays there.
TEST(AlertNotifyTest, PausesGrowFromOneSecondToFiveMinutes) {
  std::chrono::seconds pause{1};
  std::vector<long> seen;
  for (int i = 0; i < 11; ++i) {
    seen.push_back(pause.count());
    pause = nextDeliveryPause(pause);
  }
  EXPECT_EQ(seen, (std::vector<long>{1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300}));
}

// One connection is enough here, because the same owner both makes the changes and delivers them.
class AlertDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(InitDb(store, db.settings())); }
  void TearDown() override { CloseDb(store); }

  // Makes `changes` changes of one rule, alternately firing and resolved.
  void makeChanges(int changes) {
    // The rule has no wait and no clear value, so readings of 1200 and 800 in turn change its
    // state at every step.
    auto rules = parseAlertRules("co2 > 1000");
    ASSERT_TRUE(rules);
    // The owner has to match the one that deliver() passes: an event is at first held by the
    // instance that made the change, and another name would get nothing.
    AlertKeeper keeper{.Rules = *rules, .Owner = "me"};
    // Recent enough for the events to be still within their day of tries, and far enough back for
    // 60 changes ten seconds apart to stay in the past.
    const ClockSeconds base = alertClockNow() - 600;
    for (int i = 0; i < changes; ++i) {
      const ClockSeconds at = base + 10 * i;
      db.exec("INSERT INTO snapshots (time, temp, humidity, co2) VALUES ('" + clockText(at) +
              "', 20, 50, " + (i % 2 == 0 ? "1200" : "800") + ")");
      auto made = judgeAlertsOnce(store, keeper, at + 1);
      // A fatal failure leaves this helper only; the calling test goes on with fewer events than
      // it asked for.
      ASSERT_TRUE(made && *made == 1) << i;
    }
  }

  // Runs delivery steps until nothing is left to send, at most `steps`.
  std::vector<DeliveryStep> deliver(const std::string& url, const NotifySettings& settings,
                                    int steps) {
    // An empty list means that the first step found nothing to send. Idle itself is not put in the
    // list.
    std::vector<DeliveryStep> done;
    // Starts fresh with each call, so a pause that grows from a failed try is not carried into the
    // next call.
    DeliveryPause pause;
    for (int i = 0; i < steps; ++i) {
      auto step = deliverNextAlert(store, url, settings, "me", pause);
      EXPECT_TRUE(step) << step.error().Message;
      if (!step || *step == DeliveryStep::Idle)
        break;
      done.push_back(*step);
    }
    return done;
  }

  TestDb db;
  Store store;
};

TEST_F(AlertDeliveryTest, AReceiverThatIsDownGetsEveryChangeInOrderOnceItIsUp) {
  makeChanges(4);
  Receiver receiver;
  const std::string url = "http://127.0.0.1:" + std::to_string(receiver.Port) + "/hook";
  NotifySettings settings{.Urls = {url}, .Token = "secret", .CaFile = "", .Name = "room"};
  // The counters are compared as differences at the end, so deliveries counted by earlier tests in
  // the process do not matter.
  const auto sentBefore = metrics::valueOf(notifyMetrics().Sent);
  const auto failedBefore = metrics::valueOf(notifyMetrics().Failed);
  receiver.Status = 503;
  // Each call makes one try, and a failed try leaves the same event at the head of the queue.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(deliver(url, settings, 1), std::vector<DeliveryStep>{DeliveryStep::Failed});
  // A 4xx status, but one that asks the sender to come back later, so it counts as a failed try
  // and does not give the event up as 404 does.
  receiver.Status = 429;
  EXPECT_EQ(deliver(url, settings, 1), std::vector<DeliveryStep>{DeliveryStep::Failed});
  receiver.Status = 200;
  // Ten steps are allowed and four used: the fifth finds nothing left and ends the loop.
  EXPECT_EQ(deliver(url, settings, 10), std::vector<DeliveryStep>(4, DeliveryStep::Ended));
  EXPECT_TRUE(deliver(url, settings, 10).empty()) << "nothing is sent twice";

  auto requests = receiver.requests();
  // Five tries answered 503, one answered 429 and four answered 200.
  ASSERT_EQ(requests.size(), 10u);
  auto delivered = receiver.delivered();
  ASSERT_EQ(delivered.size(), 4u);
  std::vector<std::string> states;
  for (const auto& request : delivered) {
    EXPECT_EQ(request.Method, "POST");
    EXPECT_EQ(request.Target, "/hook");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Authorization"), "Bearer secret");
    // Cut so that the text starts at the state, which the prefix comparisons below rely on.
    states.push_back(request.Body.substr(request.Body.find("\"state\":")));
  }
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // The same first event while the receiver fails, then the others in order.
    const std::string id = requests[i].Body.substr(0, requests[i].Body.find(','));
    // The id is the first member of the body, so the text up to the first comma identifies the
    // event. Requests 0 to 5 are the failed tries and 6 is the delivery of that same event; 7 to 9
    // carry the other three.
    const std::string firstId = requests[0].Body.substr(0, requests[0].Body.find(','));
    if (i <= 6)
      EXPECT_EQ(id, firstId) << i;
    else
      EXPECT_NE(id, firstId) << i;
  }
  EXPECT_EQ(states[0].substr(0, 16), "\"state\":\"firing\"");
  EXPECT_EQ(states[1].substr(0, 18), "\"state\":\"resolved\"");
  EXPECT_EQ(states[2].substr(0, 16), "\"state\":\"firing\"");
  EXPECT_EQ(metrics::valueOf(notifyMetrics().Sent) - sentBefore, 4u);
  EXPECT_EQ(metrics::valueOf(notifyMetrics().Failed) - failedBefore, 6u);
}

// Ended means that the event is finished for this receiver, whether sent or given up, so the steps
// look the same as after a success. Only the result column tells them apart.
TEST_F(AlertDeliveryTest, AClientErrorGivesTheEventUpAtOnce) {
  makeChanges(2);
  Receiver receiver;
  const std::string url = "http://127.0.0.1:" + std::to_string(receiver.Port) + "/";
  NotifySettings settings{.Urls = {url}, .Token = "", .CaFile = "", .Name = "room"};
  receiver.Status = 404;
  EXPECT_EQ(deliver(url, settings, 10), std::vector<DeliveryStep>(2, DeliveryStep::Ended));
  EXPECT_EQ(receiver.requests().size(), 2u);
  // An empty token has to leave the header out, not send a "Bearer" with nothing behind it.
  EXPECT_EQ(receiver.requests()[0].header("Authorization"), "");
  EXPECT_EQ(db.value("SELECT GROUP_CONCAT(result) FROM alert_deliveries"), "given_up,given_up");
}

TEST_F(AlertDeliveryTest, NoAnswerAtAllIsAFailedTry) {
  makeChanges(1);
  // No receiver is started on this port, so the try ends without any HTTP status to judge by.
  const std::string url = "http://127.0.0.1:" + std::to_string(testing::freeTcpPort()) + "/";
  NotifySettings settings{.Urls = {url}, .Token = "", .CaFile = "", .Name = "room"};
  EXPECT_EQ(deliver(url, settings, 1), std::vector<DeliveryStep>{DeliveryStep::Failed});
}

TEST_F(AlertDeliveryTest, HttpsIsVerifiedAgainstTheAddedCa) {
  makeChanges(1);
  // Declared before the receiver, so the directory with its certificate and key is removed only
  // after the receiver is gone.
  testing::TempDir dir;
  testing::makeTestCertificates(dir.Path);
  Receiver receiver(dir.path("cert.pem"), dir.path("key.pem"));
  const std::string url = "https://127.0.0.1:" + std::to_string(receiver.Port) + "/secure";
  NotifySettings settings{.Urls = {url}, .Token = "", .CaFile = "", .Name = "room"};
  EXPECT_EQ(deliver(url, settings, 1), std::vector<DeliveryStep>{DeliveryStep::Failed})
      << "a certificate of an unknown CA is refused";
  // The certificate is checked in the handshake, before the request is written, so no part of the
  // event has reached the receiver.
  EXPECT_TRUE(receiver.requests().empty());
  settings.CaFile = dir.path("ca.pem");
  // The refused try left the event open, so the same one goes out now. The second allowed step
  // finds nothing more.
  EXPECT_EQ(deliver(url, settings, 2), std::vector<DeliveryStep>{DeliveryStep::Ended});
  ASSERT_EQ(receiver.delivered().size(), 1u);
  EXPECT_EQ(receiver.delivered()[0].Target, "/secure");
}

}  // namespace
}  // namespace ambrel
