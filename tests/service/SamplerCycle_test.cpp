#include "service/Sampler.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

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
