/*
 * Checks the HTML that renderDirectoryListing builds and the entries that readDirectory collects
 * from an open directory descriptor. The first test renders hand-made entries to cover sorting and
 * escaping, the second sends a real temporary directory through both functions, and the last one
 * looks at the error text.
 */
#include "http/files/DirectoryListing.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/UniqueFd.h"
#include "support/TempDir.h"

namespace ambrel::http {
namespace {

// The input is out of order on purpose. The result is sorted by byte value, so "&lt;" (0x26) comes
// first and "B" (0x42) precedes "a" (0x61).
TEST(DirectoryListingTest, RendersSortedEscapedAnchors) {
  std::string html = renderDirectoryListing({
      {"zeta.txt", false},
      {"sub", true},
      {"a&b <c>.txt", false},
      {"it's \"q\"", false},
      {"what?#x", false},
      {"a:b", false},
      {"d:ir", true},
      {"caf\xC3\xA9", false},
      {"&lt;", false},
      {"B", false},
  });
  // A name is escaped differently in each place: "a&b <c>.txt" becomes a&amp;b%20%3Cc%3E.txt in
  // the href and a&amp;b &lt;c&gt;.txt in the text. Names with a colon get "./" in front, since a
  // browser would otherwise read "a:" as a URL scheme.
  EXPECT_EQ(html,
            "<pre>\n"
            "<a href=\"&amp;lt;\">&amp;lt;</a>\n"
            "<a href=\"B\">B</a>\n"
            "<a href=\"a&amp;b%20%3Cc%3E.txt\">a&amp;b &lt;c&gt;.txt</a>\n"
            "<a href=\"./a:b\">a:b</a>\n"
            "<a href=\"caf%C3%A9\">caf\xC3\xA9</a>\n"
            "<a href=\"./d:ir/\">d:ir/</a>\n"
            "<a href=\"it%27s%20%22q%22\">it&#39;s &#34;q&#34;</a>\n"
            "<a href=\"sub/\">sub/</a>\n"
            "<a href=\"what%3F%23x\">what?#x</a>\n"
            "<a href=\"zeta.txt\">zeta.txt</a>\n"
            "</pre>\n");
  EXPECT_EQ(renderDirectoryListing({}), "<pre>\n</pre>\n");
}

TEST(DirectoryListingTest, ReadsEntriesAndTellsDirectoriesFromLinks) {
  testing::TempDir dir;
  testing::writeFile(dir.path("file"), "x");
  std::filesystem::create_directory(dir.path("sub"));
  // Points at a directory but must be listed without a slash, so the entry's own type counts and
  // not its target's.
  std::filesystem::create_directory_symlink(dir.path("sub"), dir.path("link-to-sub"));
  UniqueFd fd(::open(dir.Path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  auto entries = readDirectory(fd.Fd, "dir");
  ASSERT_TRUE(entries) << entries.error().Message;
  EXPECT_EQ(renderDirectoryListing(*entries),
            "<pre>\n"
            "<a href=\"file\">file</a>\n"
            "<a href=\"link-to-sub\">link-to-sub</a>\n"
            "<a href=\"sub/\">sub/</a>\n"
            "</pre>\n");
  // The descriptor stays usable: a second read gives the same entries.
  auto again = readDirectory(fd.Fd, "dir");
  ASSERT_TRUE(again);
  // The two dot entries are left out, which leaves file, link-to-sub and sub. Reading moves a
  // directory descriptor's position, so a second read that did not start over would find nothing.
  EXPECT_EQ(again->size(), 3u);
}

TEST(DirectoryListingTest, ReadFailureNamesTheDirectory) {
  testing::TempDir dir;
  testing::writeFile(dir.path("file"), "x");
  // Opened without O_DIRECTORY, so the open succeeds and the failure comes from reading.
  UniqueFd fd(::open(dir.path("file").c_str(), O_RDONLY | O_CLOEXEC));
  auto entries = readDirectory(fd.Fd, "static/file");
  ASSERT_FALSE(entries);
  // The message carries the name passed as second argument, not the temporary path.
  EXPECT_EQ(entries.error().Message, "readdir static/file: not a directory");
}

}  // namespace
}  // namespace ambrel::http
