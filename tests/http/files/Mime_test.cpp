/*
 * Checks the mapping from file extensions to media types. The built-in table is compared in full,
 * then loadMimeTypes lays files in mime.types format over it in the order given. The last two
 * tests cover how an extension is cut from a name and how typeByExtension looks one up.
 */
#include "http/files/Mime.h"

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace ambrel::http {
namespace {

TEST(MimeTest, BuiltinTable) {
  static const struct {
    const char* Extension;
    const char* Type;
  } kCases[] = {
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
  MimeTable table = builtinMimeTypes();
  // Together with the loop this proves that the table holds nothing else. It comes first because
  // operator[] on a standard map inserts a missing key and would change the size.
  EXPECT_EQ(table.size(), std::size(kCases));
  for (const auto& c : kCases) {
    EXPECT_EQ(table[c.Extension], c.Type) << c.Extension;
  }
}

TEST(MimeTest, MimeTypesFilesExtendAndOverrideInOrder) {
  testing::TempDir dir;
  // Each line is a type followed by its extensions, separated by blanks or tabs. A # starts a
  // comment, so mdx stays unknown, and a line whose type has no slash or contains a semicolon adds
  // nothing.
  testing::writeFile(dir.path("first"),
                     "# comment line\n"
                     "application/x-first\tfst  one\n"
                     "text/markdown md markdown # trailing comment mdx\n"
                     "image/png png\n"          // same as built in
                     "text/html\thtml htm\r\n"  // charset added, CRLF tolerated
                     "application/javascript js\n"
                     "lonely/type\n"
                     "not-a-type abc\n"
                     "bad/ty;pe def\n"
                     "\n"
                     "   \n");
  // Redefines "one" from the first file, and checks that both the type and the extension are
  // lowercased.
  testing::writeFile(dir.path("second"), "application/x-second one\nImage/X-Upper UPP\n");
  // "missing" is never created. It must be skipped without stopping the load, or the rows from the
  // second file would fail.
  MimeTable table = loadMimeTypes({dir.path("first"), dir.path("missing"), dir.path("second")});
  static const struct {
    const char* Extension;
    const char* Type;  // "" when absent
  } kCases[] = {
      {".fst", "application/x-first"},
      {".one", "application/x-second"},  // the later file wins
      {".md", "text/markdown; charset=utf-8"},
      {".markdown", "text/markdown; charset=utf-8"},
      {".mdx", ""},
      {".html", "text/html; charset=utf-8"},
      {".js", "application/javascript"},
      {".css", "text/css; charset=utf-8"},  // built in, untouched
      {".upp", "image/x-upper"},
      {".abc", ""},
      {".def", ""},
  };
  for (const auto& c : kCases) {
    // Uses find so that an absent extension can be told apart without adding it to the table.
    auto found = table.find(c.Extension);
    EXPECT_EQ(found == table.end() ? "" : found->second, c.Type) << c.Extension;
  }
}

// The extension runs from the last dot of the last path element, dot included: "archive.tar.gz"
// gives ".gz", while the dot in "static/x.y/plain" lies before the final slash and gives nothing.
// Case is kept here, so ignoring it is left to typeByExtension.
TEST(MimeTest, FileExtension) {
  static const struct {
    const char* Name;
    const char* Extension;
  } kCases[] = {
      {"a.css", ".css"},          {"archive.tar.gz", ".gz"},
      {"static/x.y/plain", ""},   {"noext", ""},
      {".hidden", ".hidden"},     {"dot.", "."},
      {"dir.d/file.TXT", ".TXT"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(fileExtension(c.Name), c.Extension) << c.Name;
  }
}

TEST(MimeTest, TypeByExtensionIgnoresCase) {
  EXPECT_EQ(typeByExtension("static/logo.PNG"), "image/png");
  EXPECT_EQ(typeByExtension("page.Html"), "text/html; charset=utf-8");
  // A name without an extension and an unknown extension both give an empty string, so callers
  // cannot tell the two apart.
  EXPECT_EQ(typeByExtension("README"), "");
  EXPECT_EQ(typeByExtension("x.no-such-extension-here"), "");
}

}  // namespace
}  // namespace ambrel::http
