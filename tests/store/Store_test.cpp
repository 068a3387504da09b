// The snapshot store against a real MariaDB: the insert's binding, both reads' column rules,
// the listing's bound, and failures of the server and of connections.
#include "store/Store.h"

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/Pattern.h"
#include "support/Service.h"
#include "support/TestDb.h"

namespace ambrel {
namespace {

using testing::CapturedStderr;
using testing::MySqlProxy;
using testing::PrivateMariaDb;
using testing::SqlSession;
using testing::TestDb;
using namespace std::chrono_literals;

LooseValue text(std::string value) {
  return LooseValue{std::move(value)};
}
LooseValue number(double value) {
  return LooseValue{value};
}

// Takes the values in the submission's own field order, time first, which is not the order in
// which the insert numbers its arguments: there the time comes last.
SnapshotSubmission reading(std::string time, double temp, double humidity, double co2) {
  return SnapshotSubmission{text(std::move(time)), number(temp), number(humidity), number(co2)};
}

// The clock fields are read at the given offset, east being positive, so at(2021, 3, 1, 10, 0, 0,
// 2 * 3600) is 08:00 UTC. The offset stays part of what the tests check, because the listing
// compares rows with the clock time and not with UTC.
Instant at(int year, int month, int day, int hour, int minute, int second, int offsetSeconds,
           std::int32_t nanoseconds = 0) {
  return instantFromCivil(CivilTime{year, month, day, hour, minute, second, nanoseconds},
                          offsetSeconds);
}

// Keeps the records' order, so comparing the result with a list of ids checks the sorting as well
// as the selection.
std::vector<std::int64_t> idsOf(const std::vector<SnapshotRecord>& records) {
  std::vector<std::int64_t> ids;
  for (const auto& record : records)
    ids.push_back(record.Id);
  return ids;
}

// Counts "[MySQL] YYYY/MM/DD HH:MM:SS place: message" lines; fails on any other line.
int mysqlLineCount(const std::string& err) {
  // The place may hold no colon, so the first ": " after the clock time ends it, and at least one
  // character of message must follow.
  const std::string kLine = R"(\[MySQL\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d [^:]+: .+)";
  int count = 0;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    // For a last line without a newline, end is npos. The count then is far larger than what is
    // left, and substr cuts it at the end of the string.
    std::string line = err.substr(start, end - start);
    EXPECT_TRUE(testing::matchWhole(line, kLine)) << line;
    ++count;
    start = end == std::string::npos ? err.size() : end + 1;
  }
  return count;
}

// Each test gets a fresh Store and opens it on its own database. Locals of the test body, such as
// its TestDb, are destroyed before TearDown runs, so the store is usually still open when they go.
// TearDown also runs after a test that closed the store itself, so CloseDb has to accept a closed
// store.
class StoreTest : public ::testing::Test {
 protected:
  // A failed assertion here returns from open only, not from the test that called it; the test is
  // still marked as failed.
  void open(const DbSettings& settings) { ASSERT_TRUE(InitDb(store, settings)); }
  void TearDown() override { CloseDb(store); }

  Store store;
};

TEST_F(StoreTest, InsertedSnapshotsReadBackInOrder) {
  TestDb db;
  open(db.settings());
  auto first = writeSnapshotToDb(store, reading("2021-03-01 12:00:00", 21.5, 40, 415));
  auto second = writeSnapshotToDb(store, reading("2021-03-01 12:00:30", 21.3, 45.7, 400.5));
  ASSERT_TRUE(first) << first.error().Message;
  ASSERT_TRUE(second) << second.error().Message;
  EXPECT_GT(*second, *first);

  auto last = getLastSnapshotRecordFromDb(store);
  ASSERT_TRUE(last) << last.error().Message;
  EXPECT_EQ(last->Id, *second);
  EXPECT_EQ(last->Submission.Timestamp, "2021-03-01 12:00:30");
  // The record holds 32-bit floats, so the expected values are float literals. 21.3 and 45.7 have
  // no exact binary form, and the double 21.3 would not compare equal to the float that was read.
  EXPECT_EQ(last->Submission.Temp, 21.3f);
  EXPECT_EQ(last->Submission.Humidity, 45.7f);
  EXPECT_EQ(last->Submission.Co2, 400.5f);

  auto byId = getSnapshotRecordByIdFromDb(store, *first);
  ASSERT_TRUE(byId) << byId.error().Message;
  EXPECT_EQ(byId->Submission.Timestamp, "2021-03-01 12:00:00");
  EXPECT_EQ(byId->Submission.Temp, 21.5f);
  // Only two rows exist, so an id 100 above the later one matches nothing. The message must carry
  // the id that was asked for.
  auto missing = getSnapshotRecordByIdFromDb(store, *second + 100);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message, "couldn't read snapshot " + std::to_string(*second + 100) +
                                         " from the database: sql: no rows in result set");

  // Midnight lies before both readings, so both are listed, and the newer one comes first.
  auto listed = getSnapshotRecordsFromDb(store, at(2021, 3, 1, 0, 0, 0, 0));
  ASSERT_TRUE(listed) << listed.error().Message;
  EXPECT_EQ(idsOf(*listed), (std::vector<std::int64_t>{*second, *first}));
  EXPECT_EQ((*listed)[1].Submission.Timestamp, "2021-03-01 12:00:00");
  EXPECT_EQ((*listed)[0].Submission.Co2, 400.5f);
}

// Character columns show the form in which each value reached the server: a bound number is turned
// into text there, while bound text is stored as it came. The time column is VARBINARY, so no
// character set conversion can alter its bytes.
TEST_F(StoreTest, EachLooseValueIsBoundAsItsKind) {
  TestDb db{
      {"CREATE TABLE snapshots (id BIGINT AUTO_INCREMENT PRIMARY KEY, temp VARCHAR(40), "
       "humidity VARCHAR(40), co2 VARCHAR(40), time VARBINARY(40))"}};
  open(db.settings());
  // The text mixes a valid two-byte UTF-8 character, C3 A9, with lone E9 bytes that are not valid
  // UTF-8. Both must arrive as they are, which the hexadecimal form of the column shows.
  auto id =
      writeSnapshotToDb(store, SnapshotSubmission{text("caf\xC3\xA9 \xE9t\xE9"), LooseValue{0.1},
                                                  LooseValue{true}, LooseValue{}});
  ASSERT_TRUE(id) << id.error().Message;
  auto row = db.rows("SELECT temp, humidity, co2, HEX(time) FROM snapshots WHERE id = " +
                     std::to_string(*id));
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0][0], "0.1") << "a DOUBLE, as the server writes it";
  EXPECT_EQ(row[0][1], "1") << "true as a TINY integer";
  EXPECT_EQ(row[0][2], std::nullopt);
  EXPECT_EQ(row[0][3], "636166C3A920E974E9") << "the text's bytes, unconverted";

  // The text "0.10" must keep its last zero; had it been turned into a number on the way, the
  // column would show 0.1. The absent time becomes NULL, and false becomes 0.
  auto falseAndText = writeSnapshotToDb(
      store, SnapshotSubmission{LooseValue{}, text("0.10"), LooseValue{false}, text("21.5")});
  ASSERT_TRUE(falseAndText) << falseAndText.error().Message;
  EXPECT_EQ(db.rows("SELECT temp, humidity, co2, time FROM snapshots WHERE id = " +
                    std::to_string(*falseAndText)),
            (std::vector<testing::SqlRow>{{"0.10", "0", "21.5", std::nullopt}}));
}

// The arguments are converted before the statement is executed, so a value with no column form
// fails on the client's side and the table stays empty.
TEST_F(StoreTest, AListOrMapFailsTheInsertBeforeAnythingIsStored) {
  TestDb db;
  open(db.settings());
  const json::ValueMap map = {{"a", number(1)}};
  const json::ValueList list = {number(1), number(2)};
  static const char* kPrefix = "couldn't execute query to write snapshot to db: ";
  struct Case {
    SnapshotSubmission Submission;
    std::string Message;
  };
  // The number in each message shows the insert's argument order: temp is $1, humidity $2, co2 $3
  // and time $4. The last case therefore puts the list in the submission's first field and expects
  // $4.
  const Case kCases[] = {
      {{text("2021-03-01 12:00:00"), LooseValue{list}, number(1), number(1)},
       "sql: converting argument $1 type: a list of loose values is not supported"},
      {{text("2021-03-01 12:00:00"), number(1), LooseValue{map}, number(1)},
       "sql: converting argument $2 type: a map of loose values is not supported"},
      {{text("2021-03-01 12:00:00"), number(1), number(1), LooseValue{map}},
       "sql: converting argument $3 type: a map of loose values is not supported"},
      {{LooseValue{list}, number(1), number(1), number(1)},
       "sql: converting argument $4 type: a list of loose values is not supported"},
  };
  for (const auto& c : kCases) {
    auto id = writeSnapshotToDb(store, c.Submission);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().Message, kPrefix + c.Message);
  }
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM snapshots"), "0");
}

TEST_F(StoreTest, AValueTheColumnRefusesFailsTheExecution) {
  TestDb db;
  open(db.settings());
  // An empty submission binds four NULLs, and the server names the first column that refuses one,
  // temp.
  auto absent = writeSnapshotToDb(store, SnapshotSubmission{});
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().Message,
            "couldn't execute query to write snapshot to db: Error 1048: Column 'temp' cannot "
            "be null");
  // Here the text is sent as it is and the server does the conversion. It answers with error 1366
  // only in strict SQL mode; otherwise it would store 0 with a warning. Only the start of the
  // message is compared, up to the column's name.
  auto notANumber = writeSnapshotToDb(
      store, SnapshotSubmission{text("2021-03-01 12:00:00"), text("warm"), number(1), number(1)});
  ASSERT_FALSE(notANumber);
  EXPECT_TRUE(notANumber.error().Message.starts_with(
      "couldn't execute query to write snapshot to db: Error 1366: Incorrect double value: "
      "'warm' for column "))
      << notANumber.error().Message;
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM snapshots"), "0");
}

// The same server error shows up at a different step of each operation: the insert meets it while
// preparing, the listing while executing its select. The three messages are fixed separately
// because their contexts differ.
TEST_F(StoreTest, MissingTableFailsEachOperationWithItsContext) {
  TestDb db{{"CREATE TABLE other (x INT)"}};
  open(db.settings());
  const std::string inner = "Error 1146: Table '" + db.Name + ".snapshots' doesn't exist";
  auto id = writeSnapshotToDb(store, reading("2021-03-01 12:00:00", 1, 1, 1));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Message, "couldn't prepare snapshot query: " + inner);
  auto last = getLastSnapshotRecordFromDb(store);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().Message, inner) << "the last-row read adds no context";
  auto listed = getSnapshotRecordsFromDb(store, at(2021, 1, 1, 0, 0, 0, 0));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().Message, "couldn't execute select query: " + inner);
}

// The two reads treat an empty table differently: the last-row read has no record to give and
// fails, while the listing succeeds with an empty list.
TEST_F(StoreTest, LastRowOfAnEmptyTableIsAnError) {
  TestDb db;
  open(db.settings());
  auto last = getLastSnapshotRecordFromDb(store);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().Message,
            "couldn't read last snapshot from the database: sql: no rows in result set");
  auto listed = getSnapshotRecordsFromDb(store, Instant{});
  ASSERT_TRUE(listed) << listed.error().Message;
  EXPECT_TRUE(listed->empty());
}

// One table whose single row is set up per case, read by both reads.
struct ReadCase {
  const char* Row;   // the VALUES of the one row: id, temp, humidity, co2, time
  std::string Last;  // the Timestamp that the last-row read gives, or its message ("sql: ...")
  std::string Listed = "";  // the same for the listing where it differs; kUnlisted: not listed
};

const std::string kUnlisted = "unlisted";

// Replaces the table's content with the case's single row, then checks both reads against it. An
// expected text starting with "sql: " stands for a failure, and each read puts its own context
// before it. A failed assertion returns from this helper only, so the caller's loop goes on to the
// next case; c.Row in the messages tells the cases apart.
void expectBothReads(Store& store, TestDb& db, const ReadCase& c) {
  db.exec("DELETE FROM snapshots");
  // The columns are named, so the VALUES order of the cases holds whatever order a test's table
  // declares them in.
  db.exec(std::string("INSERT INTO snapshots (id, temp, humidity, co2, time) VALUES ") + c.Row);
  auto last = getLastSnapshotRecordFromDb(store);
  if (c.Last.starts_with("sql: ")) {
    ASSERT_FALSE(last) << c.Row;
    EXPECT_EQ(last.error().Message, "couldn't read last snapshot from the database: " + c.Last)
        << c.Row;
  } else {
    ASSERT_TRUE(last) << c.Row << ": " << last.error().Message;
    EXPECT_EQ(last->Submission.Timestamp, c.Last) << c.Row;
  }
  // The bound lies before the 2021 rows and after a zero date, so the former are listed and the
  // latter is not.
  auto listed = getSnapshotRecordsFromDb(store, at(2000, 1, 1, 0, 0, 0, 0));
  // An empty Listed means that both reads are expected to give the same result.
  const std::string& expected = c.Listed.empty() ? c.Last : c.Listed;
  if (expected == kUnlisted) {
    ASSERT_TRUE(listed) << c.Row << ": " << listed.error().Message;
    EXPECT_TRUE(listed->empty()) << c.Row;
  } else if (expected.starts_with("sql: ")) {
    ASSERT_FALSE(listed) << c.Row;
    EXPECT_EQ(listed.error().Message, "couldn't read rows from the database: " + expected) << c.Row;
  } else {
    ASSERT_TRUE(listed) << c.Row << ": " << listed.error().Message;
    ASSERT_EQ(listed->size(), 1u) << c.Row;
    EXPECT_EQ((*listed)[0].Submission.Timestamp, expected) << c.Row;
  }
}

// The table is declared without NOT NULL so that the server accepts these rows. Each case puts
// NULL in one column, and the index in the message follows the order in which the reads select:
// id, temp, humidity, co2, time, counted from 0.
TEST_F(StoreTest, ANullInAnyColumnFailsEveryReadThatMeetsIt) {
  TestDb db{
      {"CREATE TABLE snapshots (id BIGINT, temp FLOAT, humidity FLOAT, co2 FLOAT, "
       "time DATETIME)"}};
  open(db.settings());
  const ReadCase kCases[] = {
      {"(NULL, 1, 2, 3, '2021-03-01 12:00:00')",
       "sql: Scan error on column index 0, name \"id\": converting NULL to a 64-bit signed "
       "integer is unsupported"},
      {"(1, NULL, 2, 3, '2021-03-01 12:00:00')",
       "sql: Scan error on column index 1, name \"temp\": converting NULL to a 32-bit float is "
       "unsupported"},
      {"(1, 1, NULL, 3, '2021-03-01 12:00:00')",
       "sql: Scan error on column index 2, name \"humidity\": converting NULL to a 32-bit "
       "float is unsupported"},
      {"(1, 1, 2, NULL, '2021-03-01 12:00:00')",
       "sql: Scan error on column index 3, name \"co2\": converting NULL to a 32-bit float is "
       "unsupported"},
      // A NULL time is never later than the bound, so only the last-row read meets it.
      {"(1, 1, 2, 3, NULL)",
       "sql: Scan error on column index 4, name \"time\": converting NULL to text is "
       "unsupported",
       kUnlisted},
  };
  for (const auto& c : kCases)
    expectBothReads(store, db, c);
}

// With every column a VARCHAR, the reads have to parse the numbers themselves. An exponent is
// accepted, as in '-4e1', while 1e39 fails because the largest 32-bit float is about 3.4e38. The
// time is passed on as text without being parsed, so even "2021-03-01T12:00:00 and more" comes
// back whole.
TEST_F(StoreTest, TextColumnsAreReadAsDecimalNumbers) {
  TestDb db{
      {"CREATE TABLE snapshots (id VARCHAR(30), temp VARCHAR(30), humidity VARCHAR(30), "
       "co2 VARCHAR(30), time VARCHAR(30))"}};
  open(db.settings());
  const ReadCase kCases[] = {
      {"('7', '21.5', '-4e1', '415', '2021-03-01 12:00:00')", "2021-03-01 12:00:00"},
      {"('7', 'warm', '1', '1', '2021-03-01 12:00:00')",
       "sql: Scan error on column index 1, name \"temp\": converting \"warm\" to a 32-bit "
       "float: not a number"},
      {"('7', '1', '1', '1e39', '2021-03-01 12:00:00')",
       "sql: Scan error on column index 3, name \"co2\": converting \"1e39\" to a 32-bit "
       "float: value out of range"},
      {"('seven', '1', '1', '1', '2021-03-01 12:00:00')",
       "sql: Scan error on column index 0, name \"id\": converting \"seven\" to a 64-bit "
       "signed integer: not an integer"},
      {"('7', '1', '1', '1', '2021-03-01T12:00:00 and more')", "2021-03-01T12:00:00 and more"},
  };
  for (const auto& c : kCases)
    expectBothReads(store, db, c);
  // The last case's row is still in the table, so this checks that the id text '7' was read as the
  // number 7.
  auto last = getLastSnapshotRecordFromDb(store);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Id, 7);
}

// The columns are wider than the record's fields, so the server stores values that the reads must
// refuse: DOUBLE against a 32-bit float, and BIGINT UNSIGNED against a signed 64-bit id.
TEST_F(StoreTest, NumbersBeyondTheirFieldsRangeFailTheReads) {
  TestDb db{
      {"CREATE TABLE snapshots (id BIGINT UNSIGNED, temp DOUBLE, humidity DOUBLE, "
       "co2 DOUBLE, time DATETIME)"}};
  open(db.settings());
  // The first case sits just inside the limits: the largest signed 64-bit id, and temperatures a
  // little within the largest float of either sign. Its 1e-50 is smaller than any float can hold,
  // and that must not count as out of range. The last case's id is one more than the first's and
  // fails.
  const ReadCase kCases[] = {
      {"(9223372036854775807, 3.4028234e38, -3.4028234e38, 1e-50, '2021-03-01 12:00:00')",
       "2021-03-01 12:00:00"},
      // The server prints the DOUBLE as 1e39; the listing shows it in its shortest form.
      {"(1, 1e39, 1, 1, '2021-03-01 12:00:00')",
       "sql: Scan error on column index 1, name \"temp\": converting \"1e39\" to a 32-bit "
       "float: value out of range",
       "sql: Scan error on column index 1, name \"temp\": converting \"1e+39\" to a 32-bit "
       "float: value out of range"},
      {"(1, 1, 1, -1e39, '2021-03-01 12:00:00')",
       "sql: Scan error on column index 3, name \"co2\": converting \"-1e39\" to a 32-bit "
       "float: value out of range",
       "sql: Scan error on column index 3, name \"co2\": converting \"-1e+39\" to a 32-bit "
       "float: value out of range"},
      {"(9223372036854775808, 1, 1, 1, '2021-03-01 12:00:00')",
       "sql: Scan error on column index 0, name \"id\": converting \"9223372036854775808\" "
       "to a 64-bit signed integer: value out of range"},
  };
  for (const auto& c : kCases)
    expectBothReads(store, db, c);
}

// The last-row read gives the server's own text, so DATETIME(3) shows three digits of fraction
// even when they are zero. The listing writes six digits, or none when the fraction is zero: .5 is
// read as .500 by one and .500000 by the other.
TEST_F(StoreTest, DateTimesReadAsTheServerPrintsThemAndListedWithSixDigitsOfFraction) {
  TestDb db{
      {"CREATE TABLE snapshots (id BIGINT, temp FLOAT, humidity FLOAT, co2 FLOAT, "
       "time DATETIME(3))"}};
  open(db.settings());
  const ReadCase kCases[] = {
      {"(1, 1, 1, 1, '2021-03-01 12:00:00.5')", "2021-03-01 12:00:00.500",
       "2021-03-01 12:00:00.500000"},
      {"(1, 1, 1, 1, '2021-03-01 12:00:00')", "2021-03-01 12:00:00.000", "2021-03-01 12:00:00"},
      {"(1, 1, 1, 1, '0000-00-00 00:00:00')", "0000-00-00 00:00:00.000", kUnlisted},
  };
  for (const auto& c : kCases)
    expectBothReads(store, db, c);

  // A plain DATETIME has no fraction, so the zero date is read without one. The same store is
  // opened again on this second database, and the read that follows goes there.
  TestDb plain{
      {"CREATE TABLE snapshots (id BIGINT, temp FLOAT, humidity FLOAT, co2 FLOAT, "
       "time DATETIME)",
       "INSERT INTO snapshots VALUES (1, 1, 1, 1, '0000-00-00 00:00:00')"}};
  open(plain.settings());
  auto last = getLastSnapshotRecordFromDb(store);
  ASSERT_TRUE(last) << last.error().Message;
  EXPECT_EQ(last->Submission.Timestamp, "0000-00-00 00:00:00");
}

// Ids and times are out of step on purpose. Row 7 lies exactly on the bound and is left out. Row 5
// has the latest time but comes after row 9, which shows that the order follows the id and not the
// time.
TEST_F(StoreTest, ListingIsStrictlyLaterNewestIdFirst) {
  TestDb db;
  open(db.settings());
  db.exec(
      "INSERT INTO snapshots (id, time, temp, humidity, co2) VALUES "
      "(1, '2021-02-28 23:59:59', 1, 1, 1), (3, '2021-03-01 12:00:01', 3, 3, 3), "
      "(5, '2021-03-02 00:00:00', 5, 5, 5), (7, '2021-03-01 12:00:00', 7, 7, 7), "
      "(9, '2021-03-01 12:30:00', 9, 9, 9)");
  auto listed = getSnapshotRecordsFromDb(store, at(2021, 3, 1, 12, 0, 0, 0));
  ASSERT_TRUE(listed) << listed.error().Message;
  EXPECT_EQ(idsOf(*listed), (std::vector<std::int64_t>{9, 5, 3}));
  EXPECT_EQ((*listed)[0].Submission.Temp, 9.0f);

  // This bound equals the time of the latest row, so nothing is strictly later.
  auto none = getSnapshotRecordsFromDb(store, at(2021, 3, 2, 0, 0, 0, 0));
  ASSERT_TRUE(none) << none.error().Message;
  EXPECT_TRUE(none->empty());
}

TEST_F(StoreTest, TheBoundIsTheInstantsClockTimeInItsOwnZoneToWholeSeconds) {
  // A text column shows exactly which text the rows are compared with.
  TestDb db{
      {"CREATE TABLE snapshots (id BIGINT, temp FLOAT, humidity FLOAT, co2 FLOAT, "
       "time VARCHAR(30))",
       "INSERT INTO snapshots VALUES (1, 1, 1, 1, '2021-03-01 12:00:00'), "
       "(2, 1, 1, 1, '2021-03-01 12:00:01'), (3, 1, 1, 1, '2021-03-01 10:00:00'), "
       "(4, 1, 1, 1, '2021-03-01 10:00:01'), (5, 1, 1, 1, '0000-00-00'), "
       "(6, 1, 1, 1, '0000-00-00 00:00:00'), (7, 1, 1, 1, '0001-01-01 00:00:00')"}};
  open(db.settings());
  // The first case yields row 2 alone: in UTC the bound would be 10:00:00 and let in rows 4 and 1.
  // In the third, 08:00 UTC would let in row 3. In the fourth the fraction is cut off, since
  // rounding up to 10:00:00 would lose row 3. The zero instant is compared as the bare text
  // "0000-00-00", so row 5 equals it and is left out, while row 6, longer by a clock time, is
  // later.
  static const struct {
    Instant Since;
    std::vector<std::int64_t> Ids;
    const char* Label;
  } kCases[] = {
      {at(2021, 3, 1, 12, 0, 0, 2 * 3600, 750'000'000), {2}, "12:00:00.75+02:00"},
      {at(2021, 3, 1, 10, 0, 0, 0), {4, 2, 1}, "10:00:00Z"},
      {at(2021, 3, 1, 10, 0, 0, 2 * 3600), {4, 2, 1}, "10:00:00+02:00 (08:00Z)"},
      {at(2021, 3, 1, 9, 59, 59, -3600, 999'999'999), {4, 3, 2, 1}, "09:59:59.999999999-01:00"},
      {Instant{}, {7, 6, 4, 3, 2, 1}, "the zero instant as 0000-00-00"},
  };
  for (const auto& c : kCases) {
    auto listed = getSnapshotRecordsFromDb(store, c.Since);
    ASSERT_TRUE(listed) << c.Label << ": " << listed.error().Message;
    EXPECT_EQ(idsOf(*listed), c.Ids) << c.Label;
  }
}

TEST_F(StoreTest, AFailureWhileFetchingRowsFailsTheListing) {
  // The view's temp raises an error at the row with id 2, after rows 5, 4 and 3 were sent.
  TestDb db{
      {"CREATE TABLE base (id BIGINT PRIMARY KEY, humidity FLOAT, co2 FLOAT, "
       "time DATETIME)",
       "INSERT INTO base VALUES (1, 1, 1, '2021-03-01'), (2, 1, 1, '2021-03-01'), "
       "(3, 1, 1, '2021-03-01'), (4, 1, 1, '2021-03-01'), (5, 1, 1, '2021-03-01')",
       "CREATE FUNCTION boom(x BIGINT) RETURNS FLOAT DETERMINISTIC BEGIN IF x = 2 THEN "
       "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'boom at 2'; END IF; RETURN x; END",
       "CREATE VIEW snapshots AS SELECT id, boom(id) AS temp, humidity, co2, time "
       "FROM base"}};
  open(db.settings());
  auto listed = getSnapshotRecordsFromDb(store, at(2000, 1, 1, 0, 0, 0, 0));
  // The message is built only when the assertion fails, that is when listed holds a value, so
  // size() is never called on an error.
  ASSERT_FALSE(listed) << "a list of " << listed->size() << " rows came back as complete";
  EXPECT_EQ(listed.error().Message, "couldn't read rows from the database: Error 1644: boom at 2");
  // The connection stays usable.
  auto last = getLastSnapshotRecordFromDb(store);
  ASSERT_TRUE(last) << last.error().Message;
  EXPECT_EQ(last->Id, 5);
}

TEST_F(StoreTest, AnIdleConnectionKilledByTheServerIsReplacedTransparently) {
  TestDb db;
  open(db.settings());
  ASSERT_TRUE(writeSnapshotToDb(store, reading("2021-03-01 12:00:00", 1, 1, 1)));
  // The query runs on the test's own session, and CONNECTION_ID() leaves that session out. What
  // remains are the store's connections to this database.
  const std::string victims = "SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '" +
                              db.Name + "' AND ID <> CONNECTION_ID()";
  auto pooled = db.rows(victims);
  ASSERT_EQ(pooled.size(), 1u);
  db.exec("KILL " + *pooled[0][0]);
  // KILL returns before the connection is gone. Without the wait the insert below might still find
  // it alive, and the test would not show a replacement.
  ASSERT_TRUE(testing::eventually([&] { return db.rows(victims).empty(); }, 10s));

  CapturedStderr err;
  auto id = writeSnapshotToDb(store, reading("2021-03-01 12:00:30", 2, 2, 2));
  const std::string lines = err.finish();
  ASSERT_TRUE(id) << id.error().Message;
  // The dead connection is reported once on stderr, and the insert still succeeds on a new one.
  // The count of 2 below shows that the row was stored once.
  EXPECT_EQ(mysqlLineCount(lines), 1) << lines;
  EXPECT_NE(lines.find("the server closed the connection"), std::string::npos) << lines;
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM snapshots"), "2");
}

TEST_F(StoreTest, AnInsertThatReachedTheServerIsNeverSentAgain) {
  TestDb db;
  MySqlProxy proxy(db.Server);
  open(testing::settingsFor(proxy.server(), db.Name));
  // The prepare passes, but the connection is cut after the execute command has gone on to the
  // server. The insert runs there while its answer is lost, so a retry by the client could store
  // the row twice.
  proxy.setRule([](unsigned char command) {
    return command == MySqlProxy::kExecute ? MySqlProxy::Action::CloseAfterForwarding
                                           : MySqlProxy::Action::Forward;
  });
  CapturedStderr err;
  auto id = writeSnapshotToDb(store, reading("2021-03-01 12:00:00", 1, 1, 1));
  const std::string lines = err.finish();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Message,
            "couldn't execute query to write snapshot to db: driver: bad connection");
  // The client cannot know the outcome, so the error has to say that the row may be stored. It
  // does not claim a failure that would invite the caller to insert again.
  EXPECT_EQ(insertFailureOf(id.error()), InsertFailure::MayHaveStored);
  EXPECT_EQ(mysqlLineCount(lines), 1) << lines;
  // The client gave up at once; the server may still be running the insert.
  EXPECT_TRUE(
      testing::eventually([&] { return db.value("SELECT COUNT(*) FROM snapshots") != "0"; }, 10s));
  // Checked after the wait for a first row, so a result of 1 means that the insert ran and was not
  // repeated.
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM snapshots"), "1");
}

TEST_F(StoreTest, AFailedInsertSaysWhetherItMayHaveStoredTheRow) {
  TestDb db;
  MySqlProxy proxy(db.Server);
  open(testing::settingsFor(proxy.server(), db.Name));
  CapturedStderr err;
  // Closed before the server saw it, but after the client had written it: the client cannot
  // tell this from a lost answer.
  proxy.setRule([](unsigned char command) {
    return command == MySqlProxy::kExecute ? MySqlProxy::Action::CloseBeforeForwarding
                                           : MySqlProxy::Action::Forward;
  });
  auto id = writeSnapshotToDb(store, reading("2021-03-01 12:00:00", 1, 1, 1));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Message,
            "couldn't execute query to write snapshot to db: driver: bad connection");
  EXPECT_EQ(insertFailureOf(id.error()), InsertFailure::MayHaveStored);
  // Refused by the server for its values.
  proxy.setRule([](unsigned char) { return MySqlProxy::Action::Forward; });
  // The connection works again and the server itself rejects the value, so it is certain that no
  // row was stored.
  id = writeSnapshotToDb(
      store, SnapshotSubmission{text("2021-03-01 12:00:00"), text("warm"), number(1), number(1)});
  ASSERT_FALSE(id);
  EXPECT_EQ(insertFailureOf(id.error()), InsertFailure::Refused) << id.error().Message;
  // A list is refused on the client's side, before execution, and is classed like a refusal by the
  // server: sending the same values again cannot succeed.
  id = writeSnapshotToDb(store, SnapshotSubmission{text("2021-03-01 12:00:00"), number(1),
                                                   number(1), json::Value{json::ValueList{}}});
  ASSERT_FALSE(id);
  EXPECT_EQ(insertFailureOf(id.error()), InsertFailure::Refused) << id.error().Message;
  // Nothing answers.
  proxy.setCloseOnAccept(true);
  proxy.cutAll();
  id = writeSnapshotToDb(store, reading("2021-03-01 12:00:00", 1, 1, 1));
  ASSERT_FALSE(id);
  EXPECT_EQ(insertFailureOf(id.error()), InsertFailure::NotStored) << id.error().Message;
  (void)err.finish();
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM snapshots"), "0");
}

// The lookup must compare values in the form the columns give them and not as they were written.
// Otherwise a sensor's text and the equal number would count as different readings.
TEST_F(StoreTest, AStoredReadingIsFoundByItsTimeAndValuesAsTheColumnsHoldThem) {
  TestDb db;
  open(db.settings());
  const SnapshotSubmission sensor{text("2021-03-01 12:00:00"), text("21.3"), text("45.7"),
                                  text("415.123456789")};
  // Before the insert the answer is a plain false; an absent reading is not an error.
  auto found = isSnapshotStoredInDb(store, sensor);
  ASSERT_TRUE(found) << found.error().Message;
  EXPECT_FALSE(*found);
  ASSERT_TRUE(writeSnapshotToDb(store, sensor));
  // The first three cases write the stored reading in different ways, as text, as numbers and with
  // a shortened date, and must be found. The other four each change a single field, so a lookup
  // that left out one of the columns would fail its case.
  static const struct {
    SnapshotSubmission Reading;
    bool Found;
  } kCases[] = {
      {sensor, true},
      {{text("2021-03-01 12:00:00"), number(21.3), number(45.7), text("415.123456789")}, true},
      {{text("2021-3-1 12:00"), text("21.3"), text("45.7"), text("415.123456789")}, true},
      {{text("2021-03-01 12:00:01"), text("21.3"), text("45.7"), text("415.123456789")}, false},
      {{text("2021-03-01 12:00:00"), text("21.4"), text("45.7"), text("415.123456789")}, false},
      {{text("2021-03-01 12:00:00"), text("21.3"), text("45.6"), text("415.123456789")}, false},
      {{text("2021-03-01 12:00:00"), text("21.3"), text("45.7"), text("415")}, false},
  };
  for (const auto& c : kCases) {
    auto result = isSnapshotStoredInDb(store, c.Reading);
    ASSERT_TRUE(result) << result.error().Message;
    // Every case has a text timestamp, which std::get relies on; another kind of value would make
    // it throw while the message is built.
    EXPECT_EQ(*result, c.Found) << std::get<std::string>(c.Reading.Timestamp.Data);
  }
}

// The test stops and restarts its server, so it uses a private one and leaves the server shared by
// the other tests alone.
TEST_F(StoreTest, WithTheServerStoppedOpeningWorksAndStatementsNameTheConnectionFailure) {
  PrivateMariaDb server;
  TestDb db(server.server(), {});
  const std::string refused =
      "dial tcp 127.0.0.1:" + std::to_string(server.Port) + ": connect: connection refused";

  open(db.settings());
  ASSERT_TRUE(writeSnapshotToDb(store, reading("2021-03-01 12:00:00", 1, 1, 1)));
  server.stop();
  {
    CapturedStderr err;
    auto id = writeSnapshotToDb(store, reading("2021-03-01 12:00:30", 1, 1, 1));
    const std::string lines = err.finish();
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().Message, "couldn't prepare snapshot query: " + refused);
    // The insert first finds its pooled connection dead, which is logged, and then fails to open a
    // new one, which is returned as the error.
    EXPECT_EQ(mysqlLineCount(lines), 1) << "the pooled connection, found closed: " << lines;
  }

  CloseDb(store);
  ASSERT_TRUE(InitDb(store, db.settings())) << "opening never contacts the server";
  auto id = writeSnapshotToDb(store, reading("2021-03-01 12:00:30", 1, 1, 1));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Message, "couldn't prepare snapshot query: " + refused);
  // Like the insert, the read meets the failure when it first needs a connection. It returns the
  // bare dial error, without context.
  auto last = getLastSnapshotRecordFromDb(store);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().Message, refused);

  server.start();
  // The store recovers without another InitDb: the next statement opens a new connection.
  auto again = writeSnapshotToDb(store, reading("2021-03-01 12:01:00", 1, 1, 1));
  ASSERT_TRUE(again) << again.error().Message;
}

TEST_F(StoreTest, StatementsAreKeptAcrossAKilledConnectionAndAServerRestartWithNoRowDoubled) {
  PrivateMariaDb server;
  TestDb db(server.server(), {});
  MySqlProxy proxy(server.server());
  std::atomic<int> prepares{0};
  proxy.setRule([&](unsigned char command) {
    if (command == MySqlProxy::kPrepare)
      ++prepares;
    return MySqlProxy::Action::Forward;
  });
  DbSettings settings = testing::settingsFor(proxy.server(), db.Name);
  // With a single connection the number of prepares equals the number of connections used so far,
  // since a prepared statement belongs to its connection. The counts below, 1, 2 and 3, depend on
  // this limit.
  settings.DbMaxConnections = 1;
  open(settings);
  std::set<std::int64_t> ids;
  // Three inserts in a row show that the statement is reused, and the set collects their ids to
  // reveal duplicates. A failed assertion leaves only the lambda, not the test.
  auto insertThree = [&](const std::string& when) {
    for (int i = 0; i < 3; ++i) {
      auto id = writeSnapshotToDb(store, reading("2021-03-01 12:00:00", i, 1, 1));
      ASSERT_TRUE(id) << when << ": " << id.error().Message;
      ids.insert(*id);
    }
  };
  insertThree("at first");
  EXPECT_EQ(prepares.load(), 1);

  SqlSession admin(server.server());
  // The list leaves out the admin session but still holds the TestDb's own session. The loop below
  // therefore skips that one, and the wait expects exactly one connection to remain.
  const std::string pooled = "SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '" +
                             db.Name + "' AND ID <> " + std::to_string(admin.connectionId());
  {
    CapturedStderr err;
    for (const testing::SqlRow& row : admin.rows(pooled)) {
      if (row[0] != std::to_string(db.Session->connectionId()))
        admin.exec("KILL " + *row[0]);
    }
    ASSERT_TRUE(testing::eventually([&] { return admin.rows(pooled).size() == 1; }, 10s));
    insertThree("after KILL");
    EXPECT_EQ(mysqlLineCount(err.finish()), 1) << "the killed connection, found closed";
  }
  EXPECT_EQ(prepares.load(), 2);

  // The restart ends the pooled connection and also the admin and TestDb sessions, so the final
  // count is taken through a new session.
  server.stop();
  server.start();
  {
    CapturedStderr err;
    insertThree("after the restart");
    EXPECT_EQ(mysqlLineCount(err.finish()), 1);
  }
  EXPECT_EQ(prepares.load(), 3);
  SqlSession check(server.server(), db.Name);
  // Three rounds of three inserts make nine rows. With nine distinct ids as well, no insert was
  // lost and none was repeated.
  EXPECT_EQ(check.value("SELECT COUNT(*) FROM snapshots"), "9");
  EXPECT_EQ(ids.size(), 9u);
}

TEST_F(StoreTest, ManyThreadsInsertAtOnce) {
  TestDb db;
  open(db.settings());
  constexpr int kThreads = 16;
  constexpr int kEach = 25;
  // Each thread writes only to its own element of the two vectors, so no lock is needed. They are
  // read after the joins.
  std::vector<std::vector<std::int64_t>> ids(kThreads);
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, because the loop changes t while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto id = writeSnapshotToDb(store, reading("2021-03-01 12:00:00", t, i, 400));
        if (!id) {
          failures[t] = id.error().Message;
          return;
        }
        ids[t].push_back(*id);
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  std::set<std::int64_t> unique;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], "") << "thread " << t;
    unique.insert(ids[t].begin(), ids[t].end());
  }
  // 16 threads with 25 inserts each must give 400 distinct ids, and the table must hold just as
  // many rows.
  EXPECT_EQ(unique.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM snapshots"), std::to_string(kThreads * kEach));
  auto listed = getSnapshotRecordsFromDb(store, Instant{});
  ASSERT_TRUE(listed) << listed.error().Message;
  EXPECT_EQ(listed->size(), unique.size());
  // No limit was set here, so the default one applies: threads beyond it have to share
  // connections.
  EXPECT_LE(mysql::poolCounts(*store.AmbrelDb).Open, mysql::kDefaultMaxConnections);
}

TEST_F(StoreTest, ClosingReleasesTheConnections) {
  TestDb db;
  open(db.settings());
  ASSERT_TRUE(writeSnapshotToDb(store, reading("2021-03-01 12:00:00", 1, 1, 1)));
  const std::string count = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" +
                            db.Name + "' AND ID <> CONNECTION_ID()";
  EXPECT_EQ(db.value(count), "1");
  CloseDb(store);
  // The server drops a closed connection from its process list a moment after the client has
  // closed it, so the count is polled.
  EXPECT_TRUE(testing::eventually([&] { return db.value(count) == "0"; }, 10s));
  // A closed store must answer with an error and must not open connections again.
  auto id = writeSnapshotToDb(store, reading("2021-03-01 12:00:00", 1, 1, 1));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Message, "couldn't prepare snapshot query: sql: database is closed");
  // Closes a second time on purpose; TearDown then does so once more.
  CloseDb(store);
}

}  // namespace
}  // namespace ambrel
