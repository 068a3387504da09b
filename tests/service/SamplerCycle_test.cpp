#include "service/Sampler.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/Store.h"
#include "support/Service.h"
#include "support/TempDir.h"
#include "support/TestDb.h"

namespace ambrel {
namespace {

std::string text(const LooseValue& value) {
  if (const auto* s = std::get_if<std::string>(&value.Data))
    return *s;
  return "<not a text>";
}

TEST(SamplerCycleTest, ReadsAtOnceStoresAndPausesAfterEveryCycle) {
  std::vector<std::string> events;
  int cycle = 0;
  SnapshotSubmission written;
  const SamplerParts parts{
      .Read = [&]() -> Result<SnapshotSubmission> {
        ++cycle;
        events.push_back("read");
        if (cycle == 2)
          return std::unexpected(makeError("exit status 1"));
        if (cycle == 4)
          throw std::runtime_error("reader threw");
        SnapshotSubmission s;
        s.Timestamp.Data = std::string("t") + std::to_string(cycle);
        return s;
      },
      .Write = [&](const SnapshotSubmission& s) -> Result<std::int64_t> {
        events.push_back("write " + text(s.Timestamp));
        if (cycle == 3)
          return std::unexpected(makeError("couldn't execute query to write snapshot to db"));
        if (cycle == 5)
          throw std::runtime_error("writer threw");
        return 42;
      },
      .Pause = [&](std::int64_t seconds) { events.push_back("pause " + std::to_string(seconds)); },
  };
  for (int i = 0; i < 6; ++i)
    runSamplerCycle(parts, 7);
  EXPECT_EQ(events, (std::vector<std::string>{
                        "read",
                        "write t1",
                        "pause 7",  // the first reading comes at once
                        "read",
                        "pause 7",  // a failed reading is not stored
                        "read",
                        "write t3",
                        "pause 7",  // a failed insert is dropped
                        "read",
                        "pause 7",  // nor does a throwing reader stop it
                        "read",
                        "write t5",
                        "pause 7",  // or a throwing writer
                        "read",
                        "write t6",
                        "pause 7",
                    }));
}

// A database for the sampler's parts: down, up, or up but losing the connection once the insert
// was sent (the row is stored, the client does not know).
struct FakeTable {
  enum class State { Up, Down, LostAfterSend, RefusesValues };
  State Now = State::Up;
  std::vector<std::string> Rows;  // the time stamps stored, in the order of their ids
  int Inserts = 0;                // sent to the server
  int Looks = 0;                  // IsStored calls

  static Error lost() { return makeCodedError(ErrorSystem::MySql, 2013, "driver: bad connection"); }

  Result<std::int64_t> write(const SnapshotSubmission& s) {
    switch (Now) {
      case State::Down:
        return std::unexpected(makeError("dial tcp 127.0.0.1:1: connect: connection refused"));
      case State::RefusesValues:
        ++Inserts;
        return std::unexpected(makeCodedError(ErrorSystem::MySql, 1292, "Error 1292: bad"));
      case State::LostAfterSend:
        ++Inserts;
        Rows.push_back(text(s.Timestamp));
        return std::unexpected(lost());
      case State::Up:
        ++Inserts;
        Rows.push_back(text(s.Timestamp));
        return static_cast<std::int64_t>(Rows.size());
    }
    return 0;
  }
  Result<bool> isStored(const SnapshotSubmission& s) {
    ++Looks;
    if (Now == State::Down)
      return std::unexpected(makeError("dial tcp 127.0.0.1:1: connect: connection refused"));
    return std::find(Rows.begin(), Rows.end(), text(s.Timestamp)) != Rows.end();
  }
};

InsertFailure fakeFailureOf(const Error& failure) {
  if (failure.Code == 2013)
    return InsertFailure::MayHaveStored;
  if (failure.Code == 1292)
    return InsertFailure::Refused;
  return InsertFailure::NotStored;
}

struct BacklogSampler {
  FakeTable Table;
  Backlog Kept;
  int Cycle = 0;
  SamplerParts Parts;

  explicit BacklogSampler(std::size_t limit) {
    Kept.Limit = limit;
    Parts = SamplerParts{
        .Read = [this]() -> Result<SnapshotSubmission> {
          SnapshotSubmission s;
          s.Timestamp.Data = "t" + std::to_string(++Cycle);
          return s;
        },
        .Write = [this](const SnapshotSubmission& s) { return Table.write(s); },
        .Pause = [](std::int64_t) {},
        .Runs = nullptr,
        .Kept = &Kept,
        .FailureOf = fakeFailureOf,
        .IsStored = [this](const SnapshotSubmission& s) { return Table.isStored(s); },
    };
  }
  void cycles(int count, FakeTable::State state) {
    Table.Now = state;
    for (int i = 0; i < count; ++i)
      runSamplerCycle(Parts, 1);
  }
};

// The lines without their time stamps.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at + 20, end - at - 20));
  return lines;
}

TEST(SamplerCycleTest, KeepsReadingsWhileTheDatabaseIsAwayAndStoresThemFirstOnce) {
  testing::CapturedStderr err;
  BacklogSampler sampler(100);
  sampler.cycles(1, FakeTable::State::Up);
  sampler.cycles(3, FakeTable::State::Down);
  EXPECT_EQ(sampler.Kept.Size.load(), 3u);
  sampler.cycles(2, FakeTable::State::Up);
  EXPECT_EQ(sampler.Table.Rows, (std::vector<std::string>{"t1", "t2", "t3", "t4", "t5", "t6"}));
  EXPECT_EQ(sampler.Kept.Size.load(), 0u);
  EXPECT_EQ(sampler.Table.Looks, 0) << "nothing was in doubt";
  sampler.cycles(2, FakeTable::State::Down);
  sampler.cycles(1, FakeTable::State::Up);
  EXPECT_EQ(linesOf(err.finish()),
            (std::vector<std::string>{
                "sampler: couldn't store a reading: dial tcp 127.0.0.1:1: connect: connection "
                "refused; keeping readings until the database answers",
                "sampler: stored 3 kept readings",
                "sampler: couldn't store a reading: dial tcp 127.0.0.1:1: connect: connection "
                "refused; keeping readings until the database answers",
                "sampler: stored 2 kept readings",
            }));
  EXPECT_EQ(sampler.Table.Rows.size(), 9u);
}

TEST(SamplerCycleTest, AReadingThatMayBeStoredIsNeverStoredTwice) {
  testing::CapturedStderr err;
  BacklogSampler sampler(100);
  // A new reading whose insert broke after it was sent is not kept: it may be stored.
  sampler.cycles(1, FakeTable::State::LostAfterSend);
  EXPECT_EQ(sampler.Kept.Size.load(), 0u);
  sampler.cycles(2, FakeTable::State::Down);  // t2, t3 kept
  // The first kept one is sent and its connection breaks: it is stored, and in doubt.
  sampler.cycles(1, FakeTable::State::LostAfterSend);  // t2 in doubt; t4 kept
  EXPECT_EQ(sampler.Kept.Size.load(), 3u);
  sampler.cycles(1, FakeTable::State::Down);  // the look fails: t5 kept
  sampler.cycles(1, FakeTable::State::Up);    // t2 found, t3 t4 t5 t6 stored
  EXPECT_EQ(sampler.Table.Rows, (std::vector<std::string>{"t1", "t2", "t3", "t4", "t5", "t6"}));
  EXPECT_EQ(sampler.Table.Looks, 2);
  // A kept reading whose look finds nothing is stored.
  sampler.cycles(1, FakeTable::State::Down);  // t7 kept
  sampler.Kept.Readings.front().MayBeStored = true;
  sampler.cycles(1, FakeTable::State::Up);
  EXPECT_EQ(sampler.Table.Rows.size(), 8u);
  EXPECT_EQ(sampler.Table.Rows[6], "t7");
  EXPECT_EQ(sampler.Table.Looks, 3);
  // A kept reading that the server refuses is dropped, not kept before the others for ever.
  sampler.cycles(1, FakeTable::State::Down);  // t9 kept
  sampler.cycles(1, FakeTable::State::RefusesValues);
  EXPECT_EQ(sampler.Kept.Size.load(), 0u);
  sampler.cycles(1, FakeTable::State::Up);
  EXPECT_EQ(sampler.Table.Rows.back(), "t11");
  (void)err.finish();
}

TEST(SamplerCycleTest, AFullBacklogDropsTheOldestWithOneLine) {
  testing::CapturedStderr err;
  BacklogSampler sampler(3);
  sampler.cycles(7, FakeTable::State::Down);
  EXPECT_EQ(sampler.Kept.Size.load(), 3u);
  EXPECT_EQ(valueOf(sampler.Kept.Dropped), 4u);
  sampler.cycles(1, FakeTable::State::Up);
  EXPECT_EQ(sampler.Table.Rows, (std::vector<std::string>{"t5", "t6", "t7", "t8"}));
  EXPECT_EQ(linesOf(err.finish()),
            (std::vector<std::string>{
                "sampler: couldn't store a reading: dial tcp 127.0.0.1:1: connect: connection "
                "refused; keeping readings until the database answers",
                "sampler: 3 readings kept, as many as AMBREL_BACKLOG allows; dropping the oldest "
                "from now on",
                "sampler: stored 3 kept readings",
            }));
  // None kept at all with a limit of 0.
  BacklogSampler none(0);
  testing::CapturedStderr again;
  none.cycles(2, FakeTable::State::Down);
  none.cycles(1, FakeTable::State::Up);
  EXPECT_EQ(none.Table.Rows, std::vector<std::string>{"t3"});
  EXPECT_EQ(valueOf(none.Kept.Dropped), 2u);
  (void)again.finish();
}

TEST(BacklogTest, LinesKeepEveryByteOfTheTexts) {
  SnapshotSubmission reading;
  reading.Timestamp.Data = std::string("2026-12-20 10:00:00");
  reading.Temp.Data = std::string("a\tb\\c\nd\\t");
  reading.Co2.Data = std::string("");
  const std::string line = backlogLine(reading);
  EXPECT_EQ(line, "+\t=2026-12-20 10:00:00\t=a\\tb\\\\c\\nd\\\\t\t~\t=\n");
  auto back = readBacklogLine(line.substr(0, line.size() - 1));
  ASSERT_TRUE(back) << back.error().Message;
  EXPECT_EQ(text(back->Timestamp), text(reading.Timestamp));
  EXPECT_EQ(text(back->Temp), text(reading.Temp));
  EXPECT_EQ(text(back->Humidity), text(reading.Humidity));
  EXPECT_EQ(text(back->Co2), text(reading.Co2));
  for (const char* bad : {"", "-", "+", "+\t=a\t=b\t=c", "+\t=a\t=b\t=c\t=d\t=e",
                          "+\t=a\t=b\t=c\tx", "+\t=a\\\t=b\t=c\t=d", "+\t=a\\q\t=b\t=c\t=d"})
    EXPECT_FALSE(readBacklogLine(bad)) << bad;
}

TEST(BacklogTest, TheFileKeepsWhatIsLeftAcrossAnOpening) {
  testing::TempDir dir;
  const std::string path = dir.path("backlog");
  auto reading = [](const std::string& time) {
    SnapshotSubmission s;
    s.Timestamp.Data = time;
    s.Temp.Data = std::string("1");
    return s;
  };
  {
    Backlog kept;
    ASSERT_TRUE(openBacklog(kept, path, 3));
    for (const char* time : {"a", "b", "c", "d"})
      keepReading(kept, reading(time));  // "a" dropped
    forgetOldestReading(kept);           // "b" stored
    EXPECT_EQ(kept.Readings.size(), 2u);
  }
  // A line cut short by a crash and a line that is no reading are left out.
  testing::writeFile(path, testing::readFile(path) + "garbage\n+\t=e\t=1\t~\t~");
  Backlog kept;
  testing::CapturedStderr err;
  ASSERT_TRUE(openBacklog(kept, path, 3));
  EXPECT_NE(err.finish().find("1 lines that are no reading left out"), std::string::npos);
  ASSERT_EQ(kept.Readings.size(), 2u);
  EXPECT_EQ(text(kept.Readings[0].Reading.Timestamp), "c");
  EXPECT_EQ(text(kept.Readings[1].Reading.Timestamp), "d");
  EXPECT_TRUE(kept.Readings[0].MayBeStored && kept.Readings[1].MayBeStored)
      << "the service may have stored them just before it ended";
  EXPECT_EQ(kept.Size.load(), 2u);
  // Written anew with them alone; emptied with the backlog.
  EXPECT_EQ(testing::readFile(path), backlogLine(reading("c")) + backlogLine(reading("d")));
  forgetOldestReading(kept);
  forgetOldestReading(kept);
  EXPECT_EQ(testing::readFile(path), "");
  // Fewer kept than the file holds: the oldest dropped and counted.
  keepReading(kept, reading("x"));
  keepReading(kept, reading("y"));
  Backlog smaller;
  ASSERT_TRUE(openBacklog(smaller, path, 1));
  ASSERT_EQ(smaller.Readings.size(), 1u);
  EXPECT_EQ(text(smaller.Readings[0].Reading.Timestamp), "y");
  EXPECT_EQ(valueOf(smaller.Dropped), 1u);
}

// The database dies while the kept readings are being stored: the one whose insert reached the
// server but whose answer was lost is looked for, found and not stored again.
TEST(SamplerTest, TheDatabaseDyingWhileKeptReadingsAreStoredDoublesNothing) {
  testing::TestDb db;
  testing::MySqlProxy proxy(db.Server);
  Store store;
  ASSERT_TRUE(InitDb(store, testing::settingsFor(proxy.server(), db.Name)));
  Sampling sampling;
  SamplerParts parts = samplerParts(store, sampling);
  int cycle = 0;
  parts.Read = [&cycle]() -> Result<SnapshotSubmission> {
    ++cycle;
    return SnapshotSubmission{LooseValue{"2021-03-01 12:00:0" + std::to_string(cycle)},
                              LooseValue{std::string("21.3")}, LooseValue{std::string("40")},
                              LooseValue{std::to_string(cycle)}};
  };
  parts.Pause = [](std::int64_t) {};
  testing::CapturedStderr err;
  proxy.setCloseOnAccept(true);
  proxy.cutAll();
  for (int i = 0; i < 3; ++i)
    runSamplerCycle(parts, 1);
  ASSERT_EQ(sampling.Kept.Readings.size(), 3u);
  // Back, and gone again right after the second insert reached the server.
  std::atomic<int> executions{0};
  proxy.setRule([&](unsigned char command) {
    if (command != testing::MySqlProxy::kExecute)
      return testing::MySqlProxy::Action::Forward;
    return ++executions == 2 ? testing::MySqlProxy::Action::CloseAfterForwarding
                             : testing::MySqlProxy::Action::Forward;
  });
  proxy.setCloseOnAccept(false);
  runSamplerCycle(parts, 1);
  EXPECT_EQ(executions.load(), 2);
  ASSERT_EQ(sampling.Kept.Readings.size(), 3u) << "the second in doubt, the third, the fourth";
  EXPECT_TRUE(sampling.Kept.Readings.front().MayBeStored);
  ASSERT_TRUE(testing::eventually([&] { return db.value("SELECT COUNT(*) FROM snapshots") == "2"; },
                                  std::chrono::seconds(10)));
  runSamplerCycle(parts, 1);
  EXPECT_EQ(sampling.Kept.Readings.size(), 0u);
  EXPECT_EQ(db.value("SELECT GROUP_CONCAT(co2 ORDER BY id) FROM snapshots"), "1,2,3,4,5");
  const std::string lines = err.finish();
  EXPECT_NE(lines.find("sampler: stored 4 kept readings\n"), std::string::npos) << lines;
  CloseDb(store);
}

// The real sampler against a real database: the first row at once, then one per pause. The
// sampler never returns, so it runs in a child process that the test kills: a thread of this
// process would still use the store while the exit destroys it.
TEST(SamplerTest, StoresReadingsWithoutAnyClientTheFirstAtOnce) {
  testing::TestDb db;
  testing::TempDir bin;
  testing::writeFile(
      bin.path("tavrik.py"),
      "#!/bin/sh\nPATH=/usr/bin:/bin\nprintf '%s\\n20\\n40\\n415' \"$(date '+%F %T')\"\n", 0755);
  ::setenv("PATH", bin.Path.c_str(), 1);
  Store store;
  ASSERT_TRUE(InitDb(store, db.settings()));
  Sampling sampling;
  pid_t sampler = ::fork();
  ASSERT_GE(sampler, 0);
  if (sampler == 0)
    saveSnapshotOnInterval(store, sampling, 1);
  struct Reaper {
    pid_t Pid;
    ~Reaper() {
      ::kill(Pid, SIGKILL);
      ::waitpid(Pid, nullptr, 0);
    }
  } reaper{sampler};
  ASSERT_TRUE(testing::eventually([&] { return db.value("SELECT COUNT(*) FROM snapshots") == "3"; },
                                  std::chrono::seconds(20)));
  // Each reading is stamped when it was taken: a whole pause (or more) apart.
  auto gaps = db.rows(
      "SELECT TIMESTAMPDIFF(SECOND, a.time, b.time) FROM snapshots a JOIN snapshots b "
      "ON b.id = (SELECT MIN(id) FROM snapshots WHERE id > a.id)");
  ASSERT_GE(gaps.size(), 2u);
  for (const auto& gap : gaps)
    EXPECT_GE(std::stoi(*gap[0]), 1);
}

}  // namespace
}  // namespace ambrel
