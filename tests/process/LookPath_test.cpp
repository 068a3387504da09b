/*
 * Tests the purely textual cleaning of paths and the search for an executable along a
 * colon-separated list, given by the caller or taken from PATH. The fixture builds one directory
 * per kind of candidate, each with an entry of the same name, so a test chooses what the search
 * meets, and in which order, by joining directory names. Several tests change the working
 * directory or the environment of the whole process and put it back, so they must not run in
 * parallel threads of one process.
 */
#include "process/LookPath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace ambrel::process {
namespace {

using testing::TempDir;
using testing::writeFile;

// One message serves for an unset path, an empty one and a list in which no candidate qualifies.
const std::string kNotFound = "exec: \"tavrik.py\": executable file not found in $PATH";

// Runs the test body in `directory` and goes back afterwards.
struct WorkingDirectory {
  // Initialised before the constructor's body runs, so it holds the directory from before the
  // change.
  std::filesystem::path Previous = std::filesystem::current_path();
  explicit WorkingDirectory(const std::string& directory) {
    std::filesystem::current_path(directory);
  }
  // Being a destructor, this also runs when a failed ASSERT leaves the test early. The fixture's
  // temporary directory outlives the test body, so the process has left it before it is removed.
  ~WorkingDirectory() { std::filesystem::current_path(Previous); }
};

// The paths need not exist, since only their text counts. In "a/b/../../../c" two of the ".."
// cancel b and a and the third stays, giving "../c"; in "/../x" there is nothing above the root,
// so it is dropped.
TEST(CleanPathTest, ResolvesLexically) {
  static const struct {
    const char* Path;
    const char* Clean;
  } kCases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a//b", "a/b"},
      {"a/./b/", "a/b"},
      {"./tavrik.py", "tavrik.py"},
      {"/usr/../bin/tavrik.py", "/bin/tavrik.py"},
      {"/../x", "/x"},
      {"/a/b/../../..", "/"},
      {"../a", "../a"},
      {"a/../..", ".."},
      {"a/b/../../../c", "../c"},
      {"../../a/./../b", "../../b"},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(cleanPath(c.Path), c.Clean) << "path: \"" << c.Path << "\"";
}

class LookPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A regular file without any execute bit, which the search has to pass over.
    writeFile(dir.path("noexec/tavrik.py"), "#!/bin/sh\n", 0644);
    // Directories usually carry execute bits, so this one can only be ruled out by its file type.
    std::filesystem::create_directories(dir.path("isdir/tavrik.py"));
    writeFile(dir.path("good/tavrik.py"), "#!/bin/sh\n", 0755);
    writeFile(dir.path("owner/tavrik.py"), "#!/bin/sh\n", 0700);
    // Only the group may execute this file, and only others the next one. The owner running the
    // test has no execute permission on either, yet both are expected to be found: one execute bit
    // of any class is enough.
    writeFile(dir.path("group/tavrik.py"), "#!/bin/sh\n", 0610);
    writeFile(dir.path("others/tavrik.py"), "#!/bin/sh\n", 0601);
    std::filesystem::create_directories(dir.path("link"));
    // A relative target is resolved from the directory that holds the link, so this leads to
    // good/tavrik.py whatever the working directory is.
    std::filesystem::create_symlink("../good/tavrik.py", dir.path("link/tavrik.py"));
    std::filesystem::create_directories(dir.path("dangling"));
    std::filesystem::create_symlink("../none/tavrik.py", dir.path("dangling/tavrik.py"));
    std::filesystem::create_directories(dir.path("linkdir"));
    // The link resolves, but to a directory, so it has to be judged by its target.
    std::filesystem::create_symlink("../isdir/tavrik.py", dir.path("linkdir/tavrik.py"));
  }

  TempDir dir;
};

TEST_F(LookPathTest, TakesTheFirstCandidateThatQualifies) {
  const std::string& d = dir.Path;
  // Not static, because the entries contain the temporary directory, which belongs to this one
  // fixture object.
  const struct {
    std::string SearchPath;
    std::string Found;  // empty: not found
  } kCases[] = {
      {d + "/good", d + "/good/tavrik.py"},
      {d + "/noexec:" + d + "/good", d + "/good/tavrik.py"},
      {d + "/isdir:" + d + "/owner", d + "/owner/tavrik.py"},
      {d + "/group", d + "/group/tavrik.py"},
      {d + "/others", d + "/others/tavrik.py"},
      {d + "/missing:" + d + "/dangling:" + d + "/linkdir:" + d + "/link", d + "/link/tavrik.py"},
      {d + "/good:" + d + "/owner", d + "/good/tavrik.py"},
      {d + "//good/", d + "/good/tavrik.py"},
      {d + "/./good", d + "/good/tavrik.py"},
      // ".." goes against the element before it, even one that does not exist.
      {d + "/nowhere/../good", d + "/good/tavrik.py"},
      {d + "/noexec", ""},
      {d + "/noexec:" + d + "/isdir:" + d + "/dangling:" + d + "/linkdir", ""},
  };
  for (const auto& c : kCases) {
    auto found = lookPath("tavrik.py", c.SearchPath);
    if (c.Found.empty()) {
      // The streamed operands are evaluated only when the assertion fails, so *found is read only
      // if there is a value.
      ASSERT_FALSE(found) << c.SearchPath << " found " << *found;
      EXPECT_EQ(found.error().Message, kNotFound) << c.SearchPath;
    } else {
      ASSERT_TRUE(found) << c.SearchPath << ": " << found.error().Message;
      EXPECT_EQ(*found, c.Found) << c.SearchPath;
    }
  }
}

TEST_F(LookPathTest, UnsetOrEmptySearchesNothingNotEvenTheWorkingDirectory) {
  // An executable tavrik.py lies right here, so a search that took an empty path for the working
  // directory would find it and fail the test.
  WorkingDirectory inside(dir.path("good"));
  for (const std::optional<std::string>& searchPath :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto found = lookPath("tavrik.py", searchPath);
    ASSERT_FALSE(found) << *found;
    EXPECT_EQ(found.error().Message, kNotFound);
  }
}

TEST_F(LookPathTest, AnEmptyElementIsTheWorkingDirectoryAsABareName) {
  WorkingDirectory inside(dir.path("good"));
  // The empty element stands first, in the middle and last, and "." is treated alike. The result
  // is the bare name, without a leading "./".
  for (std::string searchPath : {":" + dir.path("noexec"), dir.path("noexec") + "::/x",
                                 dir.path("noexec") + ":", std::string(".")}) {
    auto found = lookPath("tavrik.py", searchPath);
    ASSERT_TRUE(found) << searchPath << ": " << found.error().Message;
    EXPECT_EQ(*found, "tavrik.py") << searchPath;
  }
}

TEST_F(LookPathTest, RelativeElementsStayRelative) {
  WorkingDirectory inside(dir.Path);
  // The first element is skipped for its missing execute bit; the second is cleaned from "./good"
  // but not made absolute.
  auto found = lookPath("tavrik.py", "noexec:./good");
  ASSERT_TRUE(found) << found.error().Message;
  EXPECT_EQ(*found, "good/tavrik.py");
}

TEST_F(LookPathTest, SearchesAnewEveryTime) {
  const std::string searchPath = dir.path("later");
  // A remembered miss would break the check after the file is written, and a remembered hit the
  // one after its execute bits are removed.
  ASSERT_FALSE(lookPath("tavrik.py", searchPath));
  writeFile(dir.path("later/tavrik.py"), "#!/bin/sh\n", 0755);
  EXPECT_TRUE(lookPath("tavrik.py", searchPath));
  ::chmod(dir.path("later/tavrik.py").c_str(), 0644);
  EXPECT_FALSE(lookPath("tavrik.py", searchPath));
}

TEST_F(LookPathTest, ReadsPathFromTheEnvironment) {
  const char* saved = std::getenv("PATH");
  // Copied into a string because the pointer from getenv may no longer be valid once setenv
  // changes the variable.
  std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("PATH", (dir.path("noexec") + ":" + dir.path("good")).c_str(), 1);
  auto found = lookPath("tavrik.py");
  ::unsetenv("PATH");
  auto unset = lookPath("tavrik.py");
  // Restored before the assertions, since a failing ASSERT returns at once and would leave the
  // rest of the process without PATH.
  if (previous)
    ::setenv("PATH", previous->c_str(), 1);
  ASSERT_TRUE(found) << found.error().Message;
  EXPECT_EQ(*found, dir.path("good/tavrik.py"));
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().Message, kNotFound);
}

}  // namespace
}  // namespace ambrel::process
