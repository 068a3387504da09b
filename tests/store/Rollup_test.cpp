// The rollup and the summary query against a real MariaDB: the same buckets whatever part of
// the rows the rollup holds (or without the table), rows written by others caught up, and no
// row counted twice, also with two keepers at once.
#include "store/Rollup.h"

#include <atomic>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "store/Store.h"
#include "store/SummaryQuery.h"
#include "support/Service.h"
#include "support/TestDb.h"

namespace ambrel {
namespace {

using testing::TestDb;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

ClockSeconds clock(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  return clockSecondsOf(instantFromCivil(CivilTime{year, month, day, hour, minute, second, 0}, 0));
}

SummaryWindow windowOf(ClockSeconds since, ClockSeconds until, std::int64_t points) {
  return SummaryWindow{since, until, summaryStep(since, until, points)};
}

std::vector<SummaryBucket> summaryOf(Store& store, const SummaryWindow& window) {
  std::vector<SummaryBucket> buckets;
  Status listed = visitSummaryBucketsFromDb(
      store, window, [&](SummaryBucket&& bucket) { buckets.push_back(std::move(bucket)); });
  EXPECT_TRUE(listed) << listed.error().Message;
  return buckets;
}

// The same buckets from the database's own grouping of the rows.
std::vector<SummaryBucket> referenceOf(TestDb& db, const SummaryWindow& window) {
  const std::string step = std::to_string(window.Step);
  std::string sql = "SELECT TO_SECONDS(time) DIV " + step + ", COUNT(*)";
  for (const char* m : {"temp", "humidity", "co2"})
    sql += std::string(", MIN(") + m + " + 0), AVG(" + m + " + 0), MAX(" + m + " + 0)";
  sql += " FROM snapshots WHERE time >= '" + clockText(window.Since) + "' AND time < '" +
         clockText(window.Until) + "' GROUP BY 1 ORDER BY 1";
  std::vector<SummaryBucket> buckets;
  for (const auto& row : db.rows(sql)) {
    SummaryBucket bucket;
    bucket.Start = std::max<ClockSeconds>(std::stoll(*row[0]) * window.Step, window.Since);
    bucket.Count = std::stoll(*row[1]);
    SummaryStats* measures[] = {&bucket.Temp, &bucket.Humidity, &bucket.Co2};
    for (int i = 0; i < 3; ++i) {
      measures[i]->Min = static_cast<float>(std::stod(*row[2 + 3 * i]));
      measures[i]->Mean = static_cast<float>(std::stod(*row[3 + 3 * i]));
      measures[i]->Max = static_cast<float>(std::stod(*row[4 + 3 * i]));
    }
    buckets.push_back(bucket);
  }
  return buckets;
}

void expectSameBuckets(const std::vector<SummaryBucket>& actual,
                       const std::vector<SummaryBucket>& expected, const std::string& label) {
  ASSERT_EQ(actual.size(), expected.size()) << label;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    const SummaryBucket& a = actual[i];
    const SummaryBucket& e = expected[i];
    const std::string where = label + ", bucket " + clockText(e.Start);
    EXPECT_EQ(clockText(a.Start), clockText(e.Start)) << where;
    EXPECT_EQ(a.Count, e.Count) << where;
    const SummaryStats* as[] = {&a.Temp, &a.Humidity, &a.Co2};
    const SummaryStats* es[] = {&e.Temp, &e.Humidity, &e.Co2};
    for (int m = 0; m < 3; ++m) {
      EXPECT_EQ(as[m]->Min, es[m]->Min) << where << ", measure " << m;
      EXPECT_EQ(as[m]->Max, es[m]->Max) << where << ", measure " << m;
      EXPECT_NEAR(as[m]->Mean, es[m]->Mean, std::abs(es[m]->Mean) * 1e-6) << where;
    }
  }
}

// `count` rows from `first` on over three days from 2025-06-01, in an order of time that
// has nothing to do with the order of ids; some on 5-minute and hourly edges.
std::string seedRows(int first, int count) {
  return "INSERT INTO snapshots (time, temp, humidity, co2) SELECT '2025-06-01 00:00:00' + "
         "INTERVAL (seq * 97 % 259200) SECOND, 20 + seq % 37 / 10, 40 + seq % 11, "
         "400 + seq * 13 % 900 FROM seq_" +
         std::to_string(first) + "_to_" + std::to_string(first + count - 1);
}

class RollupTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(InitDb(store, db.settings())); }
  void TearDown() override { CloseDb(store); }

  // Windows with whole and cut buckets of every kind, one in the future.
  std::vector<std::pair<std::string, SummaryWindow>> windows() const {
    return {
        {"three days by 5 minutes", windowOf(clock(2025, 6, 1), clock(2025, 6, 4), 1000)},
        {"three days by 8 hours", windowOf(clock(2025, 6, 1), clock(2025, 6, 4), 10)},
        {"cut ends by hours",
         windowOf(clock(2025, 6, 1, 1, 2, 3), clock(2025, 6, 3, 7, 8, 9), 100)},
        {"cut ends by 10 minutes",
         windowOf(clock(2025, 6, 1, 23, 57, 1), clock(2025, 6, 2, 23, 0, 59), 200)},
        {"by 30 seconds", windowOf(clock(2025, 6, 2), clock(2025, 6, 2, 6), 1000)},
        {"within one bucket", windowOf(clock(2025, 6, 2, 0, 1), clock(2025, 6, 2, 0, 4), 10)},
        {"in the future", windowOf(clock(2030, 1, 1), clock(2031, 1, 1), 1000)},
        {"empty", windowOf(clock(2025, 6, 2), clock(2025, 6, 2), 1000)},
    };
  }

  void expectSummariesMatchTheRows(const std::string& state) {
    for (const auto& [name, window] : windows())
      expectSameBuckets(summaryOf(store, window), referenceOf(db, window), state + ", " + name);
  }

  std::int64_t maxId() { return std::stoll(*db.value("SELECT MAX(id) FROM snapshots")); }

  // The rollup's rows in full, to see that a refused change changed nothing.
  std::vector<testing::SqlRow> rollupRows() {
    return db.rows("SELECT * FROM snapshot_rollup ORDER BY step, start");
  }

  // Every bucket of the rollup equals the database's grouping of the rows up to the watermark.
  void expectRollupExact(const std::string& label) {
    for (const char* step : {"300", "3600"}) {
      const std::string rows =
          "SELECT TO_SECONDS(time) DIV " + std::string(step) + " * " + step +
          " AS start, COUNT(*) AS n, MIN(co2 + 0) AS lo, SUM(co2 + 0) AS total, MAX(co2 + 0) "
          "AS hi FROM snapshots WHERE id <= (SELECT count FROM snapshot_rollup WHERE step = 0) "
          "GROUP BY 1";
      const std::string differing =
          "SELECT COUNT(*) FROM (" + rows +
          ") AS r LEFT JOIN snapshot_rollup k ON k.step = " + step +
          " AND k.start = r.start WHERE k.count IS NULL OR k.count <> r.n OR k.co2_min <> r.lo "
          "OR k.co2_max <> r.hi OR ABS(k.co2_sum - r.total) > 1e-6";
      EXPECT_EQ(db.value(differing), "0") << label << ", step " << step;
      const std::string counted =
          "SELECT COALESCE(SUM(count), 0) FROM snapshot_rollup WHERE step = " + std::string(step);
      EXPECT_EQ(db.value(counted),
                db.value("SELECT COUNT(*) FROM snapshots WHERE id <= (SELECT count FROM "
                         "snapshot_rollup WHERE step = 0)"))
          << label << ", step " << step;
    }
  }

  TestDb db;
  Store store;
};

TEST_F(RollupTest, TheSameBucketsWhateverTheRollupHolds) {
  db.exec(seedRows(1, 4000));
  // A reading of 1,500 ppm exactly on an hour's edge, and one on the window's last second.
  db.exec(
      "INSERT INTO snapshots (time, temp, humidity, co2) VALUES ('2025-06-02 13:00:00', 21, 45, "
      "1500), ('2025-06-03 23:59:59', 19.5, 60, 410)");
  expectSummariesMatchTheRows("nothing in the rollup");
  ASSERT_TRUE(foldSnapshotsIntoRollup(store, 0, maxId() / 2));
  expectSummariesMatchTheRows("half in the rollup");
  ASSERT_TRUE(foldSnapshotsIntoRollup(store, maxId() / 2, maxId()));
  expectRollupExact("all folded");
  expectSummariesMatchTheRows("all in the rollup");
  db.exec("DROP TABLE snapshot_rollup");
  expectSummariesMatchTheRows("without the rollup table");
}

TEST_F(RollupTest, EdgesOfBucketsAndWindows) {
  db.exec(
      "INSERT INTO snapshots (time, temp, humidity, co2) VALUES "
      "('2025-06-01 09:59:59', 1, 1, 401), ('2025-06-01 10:00:00', 2, 2, 402), "
      "('2025-06-01 10:04:59', 3, 3, 403), ('2025-06-01 10:05:00', 4, 4, 404), "
      "('2025-06-01 10:20:00', 5, 5, 405), ('2025-06-01 10:21:00', 6, 6, 406), "
      "('0000-00-00 00:00:00', 7, 7, 407)");
  ASSERT_TRUE(foldSnapshotsIntoRollup(store, 0, maxId()));
  auto summary = [&](ClockSeconds since, ClockSeconds until) {
    std::vector<std::pair<std::string, std::int64_t>> starts;
    for (const SummaryBucket& b : summaryOf(store, SummaryWindow{since, until, 300}))
      starts.emplace_back(clockText(b.Start), b.Count);
    return starts;
  };
  using Starts = std::vector<std::pair<std::string, std::int64_t>>;
  // A reading on an edge opens its bucket; the 5-minute buckets 10:10 and 10:15 hold none and
  // are left out; the window's end is not in it.
  EXPECT_EQ(
      summary(clock(2025, 6, 1, 10), clock(2025, 6, 1, 10, 21)),
      (Starts{{"2025-06-01 10:00:00", 2}, {"2025-06-01 10:05:00", 1}, {"2025-06-01 10:20:00", 1}}));
  // Cut buckets start at the window's start.
  EXPECT_EQ(summary(clock(2025, 6, 1, 9, 59, 59), clock(2025, 6, 1, 10, 4, 59)),
            (Starts{{"2025-06-01 09:59:59", 1}, {"2025-06-01 10:00:00", 1}}));
  EXPECT_EQ(
      summary(clock(2025, 6, 1, 10, 3), clock(2025, 6, 1, 10, 30)),
      (Starts{{"2025-06-01 10:03:00", 1}, {"2025-06-01 10:05:00", 1}, {"2025-06-01 10:20:00", 2}}));
  // The zero date lies in no bucket, not even in a window from the year 1.
  EXPECT_EQ(summary(kFirstClockSecond, clock(2025, 6, 1, 10)),
            (Starts{{"2025-06-01 09:55:00", 1}}));
  const std::vector<SummaryBucket> one =
      summaryOf(store, SummaryWindow{clock(2025, 6, 1, 10), clock(2025, 6, 1, 10, 5), 300});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].Co2.Min, 402);
  EXPECT_EQ(one[0].Co2.Mean, 402.5);
  EXPECT_EQ(one[0].Co2.Max, 403);
  EXPECT_EQ(one[0].Temp.Mean, 2.5);
}

TEST_F(RollupTest, RowsWrittenByOthersAreCaughtUpOnceTheyHaveSettled) {
  RollupKeeper keeper;
  keeper.Timing.Settle = 60s;
  const Clock::time_point start = Clock::now();
  db.exec(seedRows(1, 1000));
  ASSERT_TRUE(keepRollupOnce(store, keeper, start));
  EXPECT_EQ(*getRollupWatermarkFromDb(store), 0) << "nothing has settled yet";
  expectSummariesMatchTheRows("before the first fold");

  const std::int64_t seen = maxId();
  // Written meanwhile: newer rows, and one that takes an id in a gap below them, as an insert
  // on another node or a slow transaction does, with an old time stamp.
  db.exec(seedRows(1001, 500));
  db.exec("DELETE FROM snapshots WHERE id = " + std::to_string(seen - 3));
  ASSERT_TRUE(keepRollupOnce(store, keeper, start + 30s));
  EXPECT_EQ(*getRollupWatermarkFromDb(store), 0);
  db.exec("INSERT INTO snapshots (id, time, temp, humidity, co2) VALUES (" +
          std::to_string(seen - 3) + ", '2025-06-01 00:00:01', 30, 70, 1900)");
  ASSERT_TRUE(keepRollupOnce(store, keeper, start + 61s));
  EXPECT_EQ(*getRollupWatermarkFromDb(store), seen) << "up to the id seen a minute before";
  expectRollupExact("after the first fold");
  expectSummariesMatchTheRows("after the first fold");
  ASSERT_TRUE(keepRollupOnce(store, keeper, start + 91s));
  EXPECT_EQ(*getRollupWatermarkFromDb(store), maxId());
  expectRollupExact("after the second fold");
  expectSummariesMatchTheRows("after the second fold");
}

TEST_F(RollupTest, ARefusedFoldChangesNothing) {
  db.exec(seedRows(1, 300));
  ASSERT_TRUE(foldSnapshotsIntoRollup(store, 0, 100));
  const auto before = rollupRows();
  // From a watermark that has moved on (a second keeper that lost the race), and again.
  auto again = foldSnapshotsIntoRollup(store, 0, 100);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message,
            "couldn't fold snapshots into the rollup: Error 1048: Column 'count' cannot be null");
  EXPECT_EQ(errorCode(again.error(), ErrorSystem::MySql), 1048);
  EXPECT_FALSE(foldSnapshotsIntoRollup(store, 50, 200));
  EXPECT_EQ(rollupRows(), before);
  auto rebuilt = rebuildRollupChunk(store, clock(2025, 6, 1), clock(2025, 6, 2), 50);
  ASSERT_FALSE(rebuilt);
  EXPECT_EQ(rebuilt.error().Message,
            "couldn't rebuild the rollup: Error 1048: Column 'count' cannot be null");
  EXPECT_EQ(rollupRows(), before);
  ASSERT_TRUE(foldSnapshotsIntoRollup(store, 100, 300));
  expectRollupExact("folded in two steps");
}

TEST_F(RollupTest, TwoKeepersAtOnceNeverCountARowTwice) {
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    testing::SqlSession session(db.Server, db.Name);
    for (int batch = 0; batch < 200; ++batch)
      session.exec(seedRows(batch * 25 + 1, 25));
    writing = false;
  });
  // No checks: they would mend what a double count spoiled and hide it.
  auto noChecks = [](RollupKeeper& keeper, Clock::time_point now) {
    keeper.Timing.Settle = 0s;
    keeper.CheckStarted = now;
    keeper.Timing.CheckEvery = 24h;
  };
  auto keep = [&] {
    RollupKeeper keeper;
    Clock::time_point now = Clock::now();
    noChecks(keeper, now);
    while (writing) {
      // A round that lost a race to the other keeper fails; the next one goes on.
      (void)keepRollupOnce(store, keeper, now);
      now += 1s;
    }
  };
  std::thread first(keep), second(keep);
  writer.join();
  first.join();
  second.join();
  RollupKeeper last;
  noChecks(last, Clock::now());
  ASSERT_TRUE(keepRollupOnce(store, last, Clock::now()));
  EXPECT_EQ(*getRollupWatermarkFromDb(store), maxId());
  expectRollupExact("after two keepers");
  expectSummariesMatchTheRows("after two keepers");
}

TEST_F(RollupTest, TheCheckFindsRowsBelowTheWatermarkAndRebuildsTheirWeek) {
  db.exec(seedRows(1, 2000));
  db.exec(
      "INSERT INTO snapshots (time, temp, humidity, co2) VALUES "
      "('2025-06-03 10:01:00', 1, 2, 3), ('2025-06-03 10:02:00', 1, 2, 3)");
  const std::int64_t folded = maxId();
  ASSERT_TRUE(foldSnapshotsIntoRollup(store, 0, folded));
  // Later than the watermark's settling allowed for: a row that comes back with an id below
  // the watermark and another time, and the two rows of a 5-minute bucket taken away by a
  // tool.
  db.exec("DELETE FROM snapshots WHERE id IN (17, 18)");
  db.exec(
      "INSERT INTO snapshots (id, time, temp, humidity, co2) VALUES "
      "(17, '2025-06-02 12:00:00', 25, 50, 1500)");
  db.exec(
      "DELETE FROM snapshots WHERE time >= '2025-06-03 10:00:00' AND "
      "time < '2025-06-03 10:05:00'");
  auto check = checkRollupChunk(store, clock(2025, 5, 29), clock(2025, 6, 5));
  ASSERT_TRUE(check) << check.error().Message;
  EXPECT_EQ(check->Watermark, folded);
  // 17 and 18 shared a bucket; 17 went to another; the emptied bucket.
  EXPECT_EQ(check->Mismatches, 3);

  RollupKeeper keeper;
  ASSERT_TRUE(keepRollupOnce(store, keeper, Clock::now()));
  expectRollupExact("after the check");
  expectSummariesMatchTheRows("after the check");
  EXPECT_EQ(db.value("SELECT count FROM snapshot_rollup WHERE step = 300 AND start = " +
                     std::to_string(clock(2025, 6, 3, 10))),
            "0");
  auto clean = checkRollupChunk(store, clock(2025, 5, 29), clock(2025, 6, 5));
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->Mismatches, 0);
}

TEST_F(RollupTest, AnEmptiedTableEmptiesTheRollupSoThatReusedIdsCount) {
  db.exec(seedRows(1, 2000));
  ASSERT_TRUE(foldSnapshotsIntoRollup(store, 0, maxId()));
  db.exec("TRUNCATE TABLE snapshots");
  db.exec(seedRows(5000, 300));
  RollupKeeper keeper;
  keeper.Timing.Settle = 60s;
  const Clock::time_point start = Clock::now();
  ASSERT_TRUE(keepRollupOnce(store, keeper, start));
  EXPECT_EQ(*getRollupWatermarkFromDb(store), 0);
  EXPECT_EQ(db.value("SELECT SUM(count) FROM snapshot_rollup"), "0");
  expectSummariesMatchTheRows("emptied");
  ASSERT_TRUE(keepRollupOnce(store, keeper, start + 61s));
  EXPECT_EQ(*getRollupWatermarkFromDb(store), maxId());
  expectRollupExact("filled again");
  expectSummariesMatchTheRows("filled again");
}

TEST_F(RollupTest, AnExistingDatabaseIsUpgradedByTheSchemaAndCaughtUp) {
  TestDb old(
      {"CREATE TABLE snapshots (id BIGINT NOT NULL AUTO_INCREMENT, time DATETIME NOT "
       "NULL, temp FLOAT NOT NULL, humidity FLOAT NOT NULL, co2 FLOAT NOT NULL, "
       "PRIMARY KEY (id), KEY snapshots_time (time)) ENGINE=InnoDB",
       seedRows(1, 3000)});
  CloseDb(store);
  ASSERT_TRUE(InitDb(store, old.settings()));
  const SummaryWindow window = windowOf(clock(2025, 6, 1), clock(2025, 6, 4), 1000);
  const std::vector<SummaryBucket> before = summaryOf(store, window);
  expectSameBuckets(before, referenceOf(old, window), "before the upgrade");

  const std::string schema = testing::readFile(testing::sourceDir() + "/db/schema.sql");
  old.exec(schema);
  EXPECT_EQ(old.value("SELECT count FROM snapshot_rollup WHERE step = 0"), "0");
  expectSameBuckets(summaryOf(store, window), before, "upgraded, nothing folded");
  RollupKeeper keeper;
  keeper.Timing.Settle = 0s;
  ASSERT_TRUE(keepRollupOnce(store, keeper, Clock::now()));
  EXPECT_EQ(old.value("SELECT count FROM snapshot_rollup WHERE step = 0"), "3000");
  expectSameBuckets(summaryOf(store, window), before, "upgraded and caught up");
  // Applying the schema again keeps what the rollup holds.
  old.exec(schema);
  EXPECT_EQ(old.value("SELECT count FROM snapshot_rollup WHERE step = 0"), "3000");
  EXPECT_EQ(old.value("SELECT SUM(count) FROM snapshot_rollup WHERE step = 300"), "3000");
}

}  // namespace
}  // namespace ambrel
