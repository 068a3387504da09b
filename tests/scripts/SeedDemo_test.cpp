// scripts/seed-demo, which ./run calls on a start with the demo sensor, against a real table.
#include <gtest/gtest.h>

#include "support/Program.h"
#include "support/Service.h"
#include "support/TestDb.h"

namespace ambrel::testing {
namespace {

// Runs the script with a complete client command as its arguments. --no-defaults has to be the
// client's first option, and it keeps option files on the host from changing the connection. The
// password travels in the environment, so it does not appear in the argument list.
ProgramResult seed(const TestDb& db) {
  return runProgram(
      {sourceDir() + "/scripts/seed-demo", "mariadb", "--no-defaults", "--host=" + db.Server.Host,
       "--port=" + std::to_string(db.Server.Port), "--user=" + db.Server.User, db.Name},
      "", {{"MYSQL_PWD", db.Server.Password}});
}

TEST(SeedDemoTest, AnEmptyTableIsSeededOnceWithTheLastTwoDays) {
  TestDb db;
  // Read from the database's clock before the script runs, so it is a lower bound for the script's
  // own "now" when the oldest row is checked.
  const std::string before = db.value("SELECT NOW()").value();
  ProgramResult first = seed(db);
  ASSERT_EQ(first.Status, 0);
  const int count = std::stoi(db.value("SELECT COUNT(*) FROM snapshots").value_or("0"));
  EXPECT_TRUE(count == 5759 || count == 5760) << count;  // 5759 when now falls on a step
  EXPECT_EQ(first.Output,
            "Seeded " + std::to_string(count) + " demo readings of the last two days.\n");
  // Every 30 s of the two days before now, oldest id first, values of a plausible room.
  auto span = db.rows(
      "SELECT TIMESTAMPDIFF(SECOND, MIN(time), MAX(time)), MAX(time) < NOW(), MIN(time) > '" +
      before +
      "' - INTERVAL 2 DAY - INTERVAL 1 SECOND, MIN(co2) >= 400, MAX(co2) < 2500, "
      "MIN(temp) > 10, MAX(humidity) < 80 FROM snapshots");
  // n readings have n - 1 gaps: 5760 rows must span 5759 * 30 = 172770 seconds.
  EXPECT_EQ(span[0][0], std::to_string((count - 1) * 30));
  // The remaining columns are comparisons, which the server returns as 1 when true.
  for (std::size_t i = 1; i < span[0].size(); ++i)
    EXPECT_EQ(span[0][i], "1") << "column " << i;
  // Pairs each row with the next id and counts pairs whose time does not advance; zero means ids
  // and times rise together.
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM snapshots a JOIN snapshots b ON b.id = a.id + 1 "
                     "WHERE b.time <= a.time"),
            "0");

  ProgramResult second = seed(db);
  EXPECT_EQ(second.Status, 0);
  EXPECT_EQ(second.Output, "") << "a second start adds nothing";
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM snapshots"), std::to_string(count));
}

TEST(SeedDemoTest, ATableThatHoldsARowGetsNothing) {
  TestDb db;
  // One row far older than two days is enough: the script asks whether the table is empty, not
  // whether it has recent readings.
  db.exec(
      "INSERT INTO snapshots (time, temp, humidity, co2) VALUES "
      "('2021-03-01 12:00:00', 21.5, 40, 415)");
  ProgramResult result = seed(db);
  EXPECT_EQ(result.Status, 0);
  EXPECT_EQ(result.Output, "");
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM snapshots"), "1");
}

TEST(SeedDemoTest, AFailingDatabaseFailsTheScript) {
  TestDb db;
  // Without the table the script can neither count nor insert, and it must report that by its exit
  // status without printing the success line.
  db.exec("DROP TABLE snapshots");
  ProgramResult result = seed(db);
  EXPECT_NE(result.Status, 0);
  EXPECT_EQ(result.Output, "");
}

}  // namespace
}  // namespace ambrel::testing
