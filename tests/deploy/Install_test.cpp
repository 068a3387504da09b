// `cmake --install` of this build tree into prefixes of the test's own: what the unit, its start
// script and the settings file name, and what the installed service does when started as the
// unit starts it.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "support/HttpClient.h"
#include "support/Program.h"
#include "support/Service.h"
#include "support/TestDb.h"

extern char** environ;

namespace ambrel::testing {
namespace {

using namespace std::chrono_literals;

// Installs the build tree to `prefix`, staged under `destDir` when it is not empty.
void install(const std::string& prefix, const std::string& destDir = "") {
  ProgramResult result =
      runProgram({AMBREL_CMAKE_COMMAND, "--install", AMBREL_BUILD_DIR, "--prefix", prefix}, "",
                 {{"DESTDIR", destDir}});
  ASSERT_EQ(result.Status, 0) << result.Output;
}

// The values of `key` in the [Service] section of a unit, in their order.
std::vector<std::string> unitValues(const std::string& unit, const std::string& key) {
  std::vector<std::string> values;
  std::istringstream lines(unit);
  bool inService = false;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.front() == '[')
      inService = line == "[Service]";
    else if (inService && line.starts_with(key + "="))
      values.push_back(line.substr(key.size() + 1));
  }
  return values;
}

std::string unitValue(const std::string& unit, const std::string& key) {
  auto values = unitValues(unit, key);
  return values.size() == 1 ? values[0] : "<" + std::to_string(values.size()) + " values>";
}

bool isExecutable(const std::string& path) {
  return ::access(path.c_str(), X_OK) == 0;
}

TEST(InstallTest, TheUnitAndItsFilesNameThePrefixOfTheInstall) {
  TempDir plain;
  TempDir staging;
  static const struct {
    bool Staged;
    std::string Prefix;  // relative to `plain` when not staged
  } kCases[] = {{false, "usr"}, {true, "/opt/ambrel-test"}};
  for (const auto& c : kCases) {
    const std::string prefix = c.Staged ? c.Prefix : plain.path(c.Prefix);
    const std::string destDir = c.Staged ? staging.Path : "";
    SCOPED_TRACE(prefix + (c.Staged ? " staged in DESTDIR" : ""));
    install(prefix, destDir);
    const std::string root = destDir + prefix;
    for (const char* program :
         {"/bin/ambrel", "/libexec/ambrel/ambrel-start", "/libexec/ambrel/sensors/demo/tavrik.py",
          "/libexec/ambrel/sensors/scd4x/tavrik.py", "/libexec/ambrel/sensors/mhz19/tavrik.py"})
      EXPECT_TRUE(isExecutable(root + program)) << program;
    EXPECT_EQ(readFile(root + "/share/ambrel/www/charts.html"),
              readFile(sourceDir() + "/www/charts.html"));
    EXPECT_EQ(readFile(root + "/share/ambrel/schema.sql"),
              readFile(sourceDir() + "/db/schema.sql"));

    const std::string unit = readFile(root + "/lib/systemd/system/ambrel.service");
    const std::string start = readFile(root + "/libexec/ambrel/ambrel-start");
    const std::string settings = readFile(root + "/share/ambrel/ambrel.env.example");
    EXPECT_EQ(unitValue(unit, "ExecStart"), prefix + "/libexec/ambrel/ambrel-start");
    EXPECT_EQ(unitValue(unit, "WorkingDirectory"), prefix + "/share/ambrel/www");
    EXPECT_NE(start.find("\nexec '" + prefix + "/bin/ambrel'\n"), std::string::npos) << start;
    EXPECT_NE(start.find("\nsensors='" + prefix + "/libexec/ambrel/sensors'\n"), std::string::npos)
        << start;
    EXPECT_NE(settings.find(prefix + "/libexec/ambrel/sensors/SENSOR/tavrik.py"), std::string::npos)
        << settings;
    // Nothing names the staging folder, the configured prefix or the build tree.
    for (const std::string& text : {unit, start, settings}) {
      EXPECT_FALSE(std::regex_search(text, std::regex("@[A-Z_]+@"))) << "a placeholder left:\n"
                                                                     << text;
      if (c.Staged) {
        EXPECT_EQ(text.find(staging.Path), std::string::npos) << text;
      }
      for (const char* elsewhere : {"/usr/local/share", "/usr/local/libexec", "/usr/local/bin/a"})
        EXPECT_EQ(text.find(elsewhere), std::string::npos) << elsewhere << " in\n" << text;
      EXPECT_EQ(text.find(AMBREL_BUILD_DIR), std::string::npos) << text;
    }
    // systemd's own check of the unit, which also finds its ExecStart.
    if (!c.Staged && runProgram({"sh", "-c", "command -v systemd-analyze"}, "").Status == 0) {
      ProgramResult verified = runProgram({"sh", "-c", "systemd-analyze verify \"$0\" 2>&1",
                                           root + "/lib/systemd/system/ambrel.service"},
                                          "");
      EXPECT_EQ(verified.Status, 0) << verified.Output;
      EXPECT_EQ(verified.Output, "");
    }
  }
}

// The unit's start, as systemd makes it: its Environment= lines, then the settings file,
// %d the folder of its credentials, %S the folder of state directories (with those of
// StateDirectory= made), in its working directory.
struct InstalledUnit {
  TempDir Prefix;
  TempDir Credentials;
  TempDir State;
  std::string Unit;

  InstalledUnit() {
    install(Prefix.Path);
    Unit = readFile(Prefix.path("lib/systemd/system/ambrel.service"));
  }

  Service start(const std::map<std::string, std::string>& settingsFile) {
    for (const std::string& directory : unitValues(Unit, "StateDirectory"))
      std::filesystem::create_directories(State.path(directory));
    std::map<std::string, std::string> env;
    for (const std::string& assignment : unitValues(Unit, "Environment")) {
      auto eq = assignment.find('=');
      std::string value = assignment.substr(eq + 1);
      if (value.starts_with("%d/"))
        value = Credentials.Path + value.substr(2);
      if (value.starts_with("%S/"))
        value = State.Path + value.substr(2);
      env[assignment.substr(0, eq)] = value;
    }
    for (const auto& [name, value] : settingsFile)
      env[name] = value;
    std::vector<std::string> unset;
    for (char** e = environ; *e; ++e) {
      std::string name(*e, std::strcspn(*e, "="));
      if (name.starts_with("AMBREL_") && !env.contains(name))
        unset.push_back(name);
    }
    return startService({.Program = unitValue(Unit, "ExecStart"),
                         .WorkDir = unitValue(Unit, "WorkingDirectory"),
                         .Env = env,
                         .Unset = unset,
                         .WaitUntilServing = false});
  }
};

// The example settings file as it is installed: every line a comment.
std::map<std::string, std::string> settingsOf(const std::string& file) {
  std::map<std::string, std::string> settings;
  std::istringstream lines(readFile(file));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.front() == '#')
      continue;
    auto eq = line.find('=');
    settings[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return settings;
}

TEST(InstallTest, WithoutAChosenSensorTheUnitDoesNotStartAndRecordsNothing) {
  InstalledUnit installed;
  TestDb db;
  writeFile(installed.Credentials.path("db-password"), db.Server.Password + "\n", 0600);
  auto unedited = settingsOf(installed.Prefix.path("share/ambrel/ambrel.env.example"));
  EXPECT_TRUE(unedited.empty()) << "the example sets " << unedited.begin()->first;
  // The operator filled in the database and left the sensor alone.
  auto settings = unedited;
  settings["AMBREL_DB_HOST"] = db.Server.Host;
  settings["AMBREL_DB_PORT"] = std::to_string(db.Server.Port);
  settings["AMBREL_DB_USER"] = db.Server.User;
  settings["AMBREL_DB_NAME"] = db.Name;
  settings["AMBREL_LISTEN"] = "127.0.0.1:" + std::to_string(freeTcpPort());

  static const struct {
    const char* Sensor;  // null: not set
    const char* Line;
  } kCases[] = {
      {nullptr,
       "ambrel: no sensor chosen: set AMBREL_SENSOR in /etc/ambrel/ambrel.env to scd4x, mhz19 "
       "or demo (simulated readings)\n"},
      {"",
       "ambrel: no sensor chosen: set AMBREL_SENSOR in /etc/ambrel/ambrel.env to scd4x, mhz19 "
       "or demo (simulated readings)\n"},
      {"scd41",
       "ambrel: AMBREL_SENSOR in /etc/ambrel/ambrel.env must be scd4x, mhz19 or demo, not "
       "'scd41'\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Sensor ? c.Sensor : "unset");
    auto env = settings;
    if (c.Sensor)
      env["AMBREL_SENSOR"] = c.Sensor;
    Service service = installed.start(env);
    auto status = waitForExit(service, 20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 2);
    EXPECT_EQ(service.stderrText(), c.Line);
    EXPECT_EQ(service.stdoutText(), "");
  }
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM snapshots"), "0");

  // Chosen, the demo records, and the page comes from the installed working directory.
  settings["AMBREL_SENSOR"] = "demo";
  Service service = installed.start(settings);
  EXPECT_TRUE(eventually(
      [&] {
        return waitForExit(service, 0ms) ||
               db.value("SELECT COUNT(*) FROM snapshots") != std::optional<std::string>("0");
      },
      20s));
  ASSERT_FALSE(service.ExitStatus) << service.stderrText();
  HttpReply page;
  EXPECT_TRUE(
      eventually([&] { return (page = httpRequest(service, "GET", "/")).Status != 0; }, 20s));
  EXPECT_EQ(page.Status, 200);
  EXPECT_EQ(page.Body, readFile(sourceDir() + "/www/charts.html"));
}

}  // namespace
}  // namespace ambrel::testing
