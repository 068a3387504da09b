// The sampler's backlog in the real binary against a real MariaDB: readings kept while the
// database is away and stored with their own times once it answers, none twice, also when the
// database dies while they are being stored; the file across a kill -9; the bound.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/HttpClient.h"
#include "support/Service.h"
#include "support/TestDb.h"

namespace ambrel::testing {
namespace {

using namespace std::chrono_literals;

const std::string kKeeping = "; keeping readings until the database answers\n";

// A sensor script that stamps each reading with the time it runs and notes "TIME|N", the time
// and the run's number (its co2), in a file of runs.
struct Fixture {
  TempDir Bin;
  TempDir Work;

  Fixture() {
    // The run's number as co2 tells runs of the same second apart.
    const std::string runs = Work.path("runs");
    writeFile(Bin.path("tavrik.py"),
              "#!/bin/sh\nPATH=/usr/bin:/bin\nnow=$(date '+%F %T')\nn=$(($(cat " + runs +
                  " 2>/dev/null | wc -l) + 1))\necho \"$now|$n\" >> " + runs +
                  "\nprintf '%s\\n20.5\\n40\\n%s' \"$now\" $n\n",
              0755);
  }
  [[nodiscard]] std::vector<std::string> runs() const {
    std::vector<std::string> times;
    std::string text;
    try {
      text = readFile(Work.path("runs"));
    } catch (const std::exception&) {
      return times;
    }
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
      times.push_back(line);
    return times;
  }
  [[nodiscard]] ServiceOptions options(std::map<std::string, std::string> env) const {
    env["PATH"] = Bin.Path;
    env["AMBREL_SAMPLE_SECONDS"] =
        env.contains("AMBREL_SAMPLE_SECONDS") ? env["AMBREL_SAMPLE_SECONDS"] : std::string("1");
    return ServiceOptions{.WorkDir = Work.Path, .Env = std::move(env)};
  }
};

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size())
    ++count;
  return count;
}

// The value of the sample `key`, or -1 when it is missing.
double sample(const std::string& text, const std::string& key) {
  const std::string wanted = "\n" + key + " ";
  const std::string lines = "\n" + text;
  const auto at = lines.find(wanted);
  if (at == std::string::npos)
    return -1;
  return std::stod(lines.substr(at + wanted.size(), lines.find('\n', at + 1) - at - wanted.size()));
}

// Whether every run in `times` ("TIME|N") is stored, and none twice.
::testing::AssertionResult storedOnceEach(SqlSession& db, const std::vector<std::string>& times) {
  std::set<std::string> stored;
  for (const SqlRow& row : db.rows("SELECT CONCAT(time, '|', co2) FROM snapshots ORDER BY id")) {
    if (!stored.insert(*row[0]).second)
      return ::testing::AssertionFailure() << *row[0] << " is stored twice";
  }
  for (const std::string& time : times) {
    if (!stored.contains(time))
      return ::testing::AssertionFailure() << time << " is not stored";
  }
  return ::testing::AssertionSuccess();
}

TEST(BacklogServiceTest, ReadingsOfThreeCyclesWithoutTheDatabaseAreStoredWithTheirTimesOnce) {
  PrivateMariaDb server;
  TestDb db(server.server(), {});
  Fixture fixture;
  Service service = startService(fixture.options([&] {
    auto env = db.serviceEnv();
    env["AMBREL_SAMPLE_SECONDS"] = "2";
    return env;
  }()));
  ASSERT_TRUE(eventually([&] { return db.value("SELECT COUNT(*) FROM snapshots") == "1"; }, 20s));
  server.stop();
  const std::size_t before = fixture.runs().size();
  ASSERT_TRUE(eventually([&] { return fixture.runs().size() >= before + 3; }, 20s));
  EXPECT_TRUE(eventually(
      [&] { return sample(httpRequest("GET", "/metrics").Body, "ambrel_backlog_readings") >= 3; },
      5s));
  server.start();
  ASSERT_TRUE(eventually(
      [&] { return service.stderrText().find(" kept readings\n") != std::string::npos; }, 20s))
      << service.stderrText();
  const std::vector<std::string> times = fixture.runs();
  SqlSession again(server.server(), db.Name);  // the test's own session died with the server
  EXPECT_TRUE(eventually([&] { return bool(storedOnceEach(again, times)); }, 10s));
  EXPECT_TRUE(storedOnceEach(again, times));
  const std::string err = service.stderrText();
  EXPECT_EQ(occurrences(err, kKeeping), 1u) << err;
  EXPECT_EQ(occurrences(err, "sampler: stored "), 1u) << err;
  // At least the three cycles waited for; one more may fall in while the server starts again.
  const auto stored = err.find("sampler: stored ");
  ASSERT_NE(stored, std::string::npos) << err;
  EXPECT_GE(std::stoi(err.substr(stored + std::string("sampler: stored ").size())), 3) << err;
  EXPECT_EQ(sample(httpRequest("GET", "/metrics").Body, "ambrel_backlog_readings"), 0);
}

TEST(BacklogServiceTest, TheFileKeepsTheNewestReadingsAcrossAKillAndTheBound) {
  TestDb db;
  Fixture fixture;
  const std::string file = fixture.Work.path("state/backlog");
  std::filesystem::create_directory(fixture.Work.path("state"));
  auto away = db.serviceEnv();
  away["AMBREL_DB_PORT"] = std::to_string(freeTcpPort());  // nothing answers there
  away["AMBREL_BACKLOG_FILE"] = file;
  away["AMBREL_BACKLOG"] = "3";
  std::vector<std::string> kept;
  {
    Service service = startService(fixture.options(away));
    ASSERT_TRUE(eventually([&] { return fixture.runs().size() >= 5; }, 20s));
    std::string metrics;
    EXPECT_TRUE(eventually(
        [&] {
          metrics = httpRequest("GET", "/metrics").Body;
          return sample(metrics, "ambrel_backlog_dropped_total") >= 2;
        },
        5s))
        << metrics;
    EXPECT_EQ(sample(metrics, "ambrel_backlog_readings"), 3) << metrics;
    stopService(service);  // SIGKILL
    const std::string err = service.stderrText();
    EXPECT_EQ(occurrences(err, kKeeping), 1u) << err;
    EXPECT_EQ(occurrences(err,
                          "sampler: 3 readings kept, as many as AMBREL_BACKLOG allows; "
                          "dropping the oldest from now on\n"),
              1u)
        << err;
    // The file holds the newest three that were kept: the last run may have been killed
    // before its reading was kept.
    const std::vector<std::string> runs = fixture.runs();
    auto line = [](const std::string& run) {
      return "+\t=" + run.substr(0, run.find('|')) +
             "\t=20.5\t=40\t=" + run.substr(run.find('|') + 1) + "\n";
    };
    const std::string journal = readFile(file);
    ASSERT_GE(runs.size(), 5u);
    const std::size_t newest =
        journal.find(line(runs.back())) != std::string::npos ? runs.size() : runs.size() - 1;
    kept.assign(runs.begin() + static_cast<std::ptrdiff_t>(newest - 3),
                runs.begin() + static_cast<std::ptrdiff_t>(newest));
    for (const std::string& run : kept)
      EXPECT_EQ(occurrences(journal, line(run)), 1u) << run << " in " << journal;
    // Older ones stand in the journal each with a line that removed it.
    EXPECT_EQ(occurrences(journal, "+"), 3 + occurrences(journal, "-\n")) << journal;
  }
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM snapshots"), "0");

  auto back = db.serviceEnv();
  back["AMBREL_BACKLOG_FILE"] = file;
  back["AMBREL_SAMPLE_SECONDS"] = "3600";  // the reading at start, then none
  Service service = startService(fixture.options(back));
  ASSERT_TRUE(eventually(
      [&] {
        return service.stderrText().find("sampler: stored 3 kept readings\n") != std::string::npos;
      },
      20s))
      << service.stderrText();
  kept.push_back(fixture.runs().back());
  EXPECT_TRUE(storedOnceEach(*db.Session, kept));
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM snapshots"), "4");
  EXPECT_EQ(readFile(file), "");
  // Kept readings are stored first, oldest first, before the reading that found the database.
  EXPECT_EQ(
      db.value("SELECT GROUP_CONCAT(time, '|', co2 ORDER BY id SEPARATOR ',') FROM snapshots"),
      kept[0] + "," + kept[1] + "," + kept[2] + "," + kept[3]);
}

}  // namespace
}  // namespace ambrel::testing
