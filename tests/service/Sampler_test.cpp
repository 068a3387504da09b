// The interval sampler in the real binary: readings without any client, silence on failure,
// and a script that sees none of the service's descriptors.
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/HttpClient.h"
#include "support/Service.h"
#include "support/TestDb.h"

namespace ambrel::testing {
namespace {

using namespace std::chrono_literals;

class SamplerServiceTest : public ::testing::Test {
 protected:
  void writeScript(const std::string& body, unsigned mode = 0755) {
    writeFile(bin.path("tavrik.py"), "#!/bin/sh\nPATH=/usr/bin:/bin\n" + body, mode);
  }

  TempDir work;
  TempDir bin;
};

TEST_F(SamplerServiceTest, FirstReadingRunsAtOnceAndSeesNoDescriptorOfTheService) {
  // The script waits until the service holds a socket (its listener), then records its own
  // descriptors; its standard error passes through the service. The service's descriptors
  // come and go meanwhile (the test's probes of the port), which ls must not report.
  std::string body = R"sh(echo run >> WORK/runs
i=0
while [ $i -lt 200 ] && ! ls -l /proc/$PPID/fd 2>/dev/null | grep -q 'socket:'; do
  sleep 0.05; i=$((i + 1))
done
n=0
while [ $n -lt 1024 ]; do
  if [ -h /proc/$$/fd/$n ]; then echo "$n $(readlink /proc/$$/fd/$n)" >> WORK/fds.tmp; fi
  n=$((n + 1))
done
mv WORK/fds.tmp WORK/fds
echo 'sensor warming up' >&2
printf '2024-05-01 12:00:00\n21.5\n40.2\n612'
)sh";
  for (std::size_t at; (at = body.find("WORK")) != std::string::npos;)
    body.replace(at, 4, work.Path);
  writeScript(body);
  Service service = startService({.WorkDir = work.Path, .Env = {{"PATH", bin.Path}}});
  ASSERT_FALSE(service.ExitStatus) << service.stderrText();

  // The first pause is 30 s, so a reading within 20 s is the one taken at start.
  ASSERT_TRUE(eventually([&] { return service.stderrText() == "sensor warming up\n"; }, 20s))
      << service.stderrText();
  std::map<int, std::string> open;
  std::istringstream lines(readFile(work.path("fds")));
  for (std::string line; std::getline(lines, line);) {
    std::size_t space = line.find(' ');
    open[std::stoi(line.substr(0, space))] = line.substr(space + 1);
  }
  EXPECT_EQ(open[0], "/dev/null");
  EXPECT_EQ(open[1].rfind("pipe:", 0), 0u) << open[1];
  for (const auto& [fd, target] : open) {
    if (fd > 2) {
      EXPECT_EQ(target, bin.path("tavrik.py")) << "descriptor " << fd << " reached the script";
    }
  }

  // A reading is followed by the pause, not by another reading.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(readFile(work.path("runs")), "run\n");
  EXPECT_EQ(service.stdoutText(), service.listeningLine());
  EXPECT_EQ(service.stderrText(), "sensor warming up\n");
}

TEST_F(SamplerServiceTest, AFailingScriptLeavesOnlyItsOwnStandardError) {
  writeScript("echo 'no sensor on /dev/ttyUSB0' >&2\nprintf 'a\\nb\\nc\\nd'\nexit 3\n");
  Service service = startService({.WorkDir = work.Path, .Env = {{"PATH", bin.Path}}});
  ASSERT_FALSE(service.ExitStatus) << service.stderrText();
  ASSERT_TRUE(
      eventually([&] { return service.stderrText() == "no sensor on /dev/ttyUSB0\n"; }, 20s))
      << service.stderrText();
  EXPECT_EQ(httpRequest("GET", "/nothing").Status, 404);
  EXPECT_EQ(service.stdoutText(), service.listeningLine());
  EXPECT_EQ(service.stderrText(), "no sensor on /dev/ttyUSB0\n");
}

TEST_F(SamplerServiceTest, AMissingScriptIsSilent) {
  // Not executable, so passed over: it must never run.
  writeScript("echo ran > " + work.path("ran") + "\n", 0644);
  TempDir empty;
  Service service =
      startService({.WorkDir = work.Path, .Env = {{"PATH", bin.Path + ":" + empty.Path}}});
  ASSERT_FALSE(service.ExitStatus) << service.stderrText();
  EXPECT_EQ(httpRequest("GET", "/nothing").Status, 404);
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(std::filesystem::exists(work.path("ran")));
  EXPECT_EQ(service.stdoutText(), service.listeningLine());
  EXPECT_EQ(service.stderrText(), "");
}

TEST_F(SamplerServiceTest, TheFirstReadingIsStoredWithoutAnyClient) {
  TestDb db;
  writeScript("printf '2024-05-01 12:00:00\\n21.5\\n40.2\\n612'\n");
  ServiceOptions options{.WorkDir = work.Path, .Env = db.serviceEnv()};
  options.Env["PATH"] = bin.Path;
  Service service = startService(options);
  // The first pause is 30 s: a row within 20 s is the reading taken at start.
  ASSERT_TRUE(eventually([&] { return db.value("SELECT COUNT(*) FROM snapshots") == "1"; }, 20s));
  auto rows = db.rows("SELECT time, temp, humidity, co2 FROM snapshots");
  EXPECT_EQ(rows[0], (SqlRow{"2024-05-01 12:00:00", "21.5", "40.2", "612"}));
  EXPECT_EQ(service.stdoutText(), service.listeningLine());
  EXPECT_EQ(service.stderrText(), "");
}

TEST_F(SamplerServiceTest, WithTheScriptMissingNothingIsStored) {
  TestDb db;
  ServiceOptions options{.WorkDir = work.Path, .Env = db.serviceEnv()};
  options.Env["PATH"] = bin.Path;
  Service service = startService(options);
  EXPECT_EQ(httpRequest("GET", "/nothing").Status, 404);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM snapshots"), "0");
  EXPECT_EQ(service.stdoutText(), service.listeningLine());
  EXPECT_EQ(service.stderrText(), "");
}

}  // namespace
}  // namespace ambrel::testing
