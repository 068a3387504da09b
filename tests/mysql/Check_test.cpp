// The readiness check against real MariaDB servers: one that answers, one that is not there,
// and one that hangs (its process stopped), whose check must end at its limit and leave no
// thread or connection behind.
#include "mysql/Check.h"

#include <dirent.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/Service.h"
#include "support/TestDb.h"

namespace ambrel::mysql {
namespace {

using ambrel::testing::DbServer;
using ambrel::testing::eventually;
using ambrel::testing::PrivateMariaDb;
using namespace std::chrono_literals;

PoolPtr poolFor(const DbServer& server) {
  auto pool = createPool(Settings{server.User, server.Password, server.Host,
                                  static_cast<std::uint16_t>(server.Port), ""});
  if (!pool)
    throw std::runtime_error(pool.error().Message);
  return std::move(*pool);
}

int threadCount() {
  DIR* dir = ::opendir("/proc/self/task");
  int count = 0;
  while (const dirent* entry = ::readdir(dir))
    count += entry->d_name[0] != '.';
  ::closedir(dir);
  return count;
}

// The threads of this process once a first thread has come and gone: ThreadSanitizer starts a
// thread of its own with the first one.
int settledThreadCount() {
  std::thread([] {}).join();
  return threadCount();
}

TEST(CheckTest, AnswersWhenTheDatabaseDoes) {
  const int before = settledThreadCount();
  auto pool = poolFor(ambrel::testing::sharedDbServer());
  for (int i = 0; i < 3; ++i) {
    Status checked = checkAlive(*pool, 2s);
    EXPECT_TRUE(checked) << checked.error().Message;
  }
  EXPECT_EQ(poolCounts(*pool).Open, 1u) << "the check's connection is reused";
  EXPECT_TRUE(eventually([&] { return threadCount() == before; }, 5s));
}

TEST(CheckTest, NamesTheConnectionError) {
  DbServer nowhere = ambrel::testing::sharedDbServer();
  PrivateMariaDb db;
  nowhere.Port = db.Port;
  db.stop();
  auto pool = poolFor(nowhere);
  Status checked = checkAlive(*pool, 2s);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().Message,
            "dial tcp 127.0.0.1:" + std::to_string(db.Port) + ": connect: connection refused");
}

TEST(CheckTest, AHungDatabaseIsCutOffAtTheLimitAndLeavesNothingBehind) {
  const int before = settledThreadCount();
  PrivateMariaDb db;
  auto pool = poolFor(db.server());
  ASSERT_TRUE(checkAlive(*pool, 2s));  // leaves an idle connection
  ASSERT_TRUE(eventually([&] { return threadCount() == before; }, 5s));
  db.freeze();
  // Several callers at once share one check, and so one thread.
  std::vector<std::thread> callers;
  std::vector<std::string> outcomes(4);
  std::atomic<int> mostThreads{0};
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    callers.emplace_back([&, i] {
      Status checked = checkAlive(*pool, 500ms);
      outcomes[i] = checked ? "ready" : checked.error().Message;
    });
  }
  for (int i = 0; i < 20; ++i) {
    mostThreads = std::max(mostThreads.load(), threadCount());
    std::this_thread::sleep_for(10ms);
  }
  for (auto& caller : callers)
    caller.join();
  for (const std::string& outcome : outcomes)
    EXPECT_EQ(outcome, "no answer within 500ms");
  EXPECT_LE(mostThreads.load(), before + 4 + 1) << "one check thread beside the callers";
  // The check's connection was shut down, so its thread ends although the server still hangs.
  EXPECT_TRUE(eventually([&] { return threadCount() == before; }, 5s)) << threadCount();
  EXPECT_TRUE(eventually([&] { return poolCounts(*pool).Open == 0; }, 5s))
      << "the cut connection is closed, not kept";
  db.thaw();
  Status again = checkAlive(*pool, 5s);
  EXPECT_TRUE(again) << again.error().Message;
}

}  // namespace
}  // namespace ambrel::mysql
