// The route table, the front multiplexer's redirects, the chart page and the static file tree,
// seen from outside: the real binary in a working directory of its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "support/HttpClient.h"
#include "support/Service.h"

namespace ambrel::testing {
namespace {

namespace fs = std::filesystem;

// kModified and kModifiedText name the same second, and kBefore and kAfter lie one second to
// either side of it. HTTP dates carry whole seconds, so these are the nearest values that can tell
// "older", "same" and "newer" apart. Change all four together.
constexpr std::int64_t kModified = 1700000000;
const std::string kModifiedText = "Tue, 14 Nov 2023 22:13:20 GMT";
const std::string kBefore = "Tue, 14 Nov 2023 22:13:19 GMT";
const std::string kAfter = "Tue, 14 Nov 2023 22:13:21 GMT";

const std::string kCharts = "<!DOCTYPE html>\n<html><body>the chart page</body></html>\n";
// The Range tests count on these offsets: the digits sit at 0 to 9, "a" at 10, "u" at 30 and "z"
// at 35. Another length would break each expected "/36" as well.
const std::string kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";  // 36 bytes
// One test searches for this whole text and another for the literal "TOP-SECRET", so the marker
// has to stay in it or the second search could no longer find a leak.
const std::string kSecret = "TOP-SECRET, outside the static tree\n";
const std::string kRedirectBody = "<a href=\"/ambrel/\">See Other</a>.\n\n";
const std::string kNotFound = "404 page not found\n";

// The ASSERT needs a function that returns void, and on failure it leaves just this helper: the
// calling test or constructor goes on with the failure recorded.
void setModified(const std::string& path, std::int64_t seconds) {
  // The first entry is the access time and the second the modification time. Zero nanoseconds keep
  // the file time equal to the whole second that a Last-Modified header can express.
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A working directory with the chart page, a file outside the tree and a small static tree.
struct Site {
  // Each test declares its directory before its Service. Locals are destroyed in reverse order, so
  // the directory object outlives the service that works in it.
  TempDir Dir;

  // The times are set after the writes because writing a file moves its modification time.
  // style.css, sub/ and static/ itself keep whatever time they were created with, so a test that
  // compares their dates must stamp them first.
  Site() {
    writeFile(Dir.path("charts.html"), kCharts);
    writeFile(Dir.path("secret.txt"), kSecret);
    writeFile(Dir.path("static/digits.txt"), kDigits);
    writeFile(Dir.path("static/style.css"), "body { color: red }\n");
    writeFile(Dir.path("static/sub/file.txt"), "in sub\n");
    setModified(Dir.path("static/digits.txt"), kModified);
    setModified(Dir.path("charts.html"), kModified);
  }

  [[nodiscard]] std::string path(std::string_view relative) const { return Dir.path(relative); }
};

class RoutesTest : public ::testing::Test {};

// The header fields but Date; a HEAD reply may leave out "Content-Length: 0".
std::string headerList(const HttpReply& reply) {
  std::string text;
  for (const auto& [name, value] : reply.Headers) {
    // Date is dropped because two replies may fall in different seconds. The length is dropped
    // just when it is "0", so a HEAD reply that omits or changes "Content-Length: 36" still
    // differs from its GET.
    if (name != "Date" && !(name == "Content-Length" && value == "0"))
      text.append(name).append(": ").append(value).append("\n");
  }
  return text;
}

// A known path with a wrong method gives 405 and an unknown path gives 404 whatever the method.
// Matching is exact: "/data/" with a trailing slash, "/Data" in another case and "/staticx/..."
// with a longer first segment are all unknown.
TEST_F(RoutesTest, RouteTableAnswers405And404) {
  Site site;
  Service service = startService({.WorkDir = site.Dir.Path});
  static const struct {
    const char* Method;
    const char* Target;
    int Status;
  } kCases[] = {
      {"HEAD", "/", 405},
      {"PUT", "/", 405},
      {"DELETE", "/", 405},
      {"HEAD", "/?show-minutes=5", 405},
      {"POST", "/data", 405},
      {"HEAD", "/data", 405},
      {"DELETE", "/data/now", 405},
      {"POST", "/data/now", 405},
      {"get", "/", 405},  // methods compare byte for byte
      {"GET", "/nothing", 404},
      {"POST", "/nothing", 404},
      {"GET", "/data/", 404},
      {"GET", "/data/now/", 404},
      {"GET", "/Data", 404},
      {"GET", "/static", 404},
      {"GET", "/staticx/style.css", 404},
      {"HEAD", "/nothing", 404},
  };
  for (const auto& c : kCases) {
    std::string label = std::string(c.Method) + " " + c.Target;
    HttpReply reply = httpRequest(c.Method, c.Target);
    EXPECT_EQ(reply.Status, c.Status) << label;
    EXPECT_FALSE(reply.hasHeader("Allow")) << label;
    // The two errors have different shapes: 405 is bare, while 404 carries a plain text page. The
    // body and its headers are not checked for a HEAD 404, since a HEAD reply has no body.
    if (c.Status == 405) {
      EXPECT_EQ(reply.Body, "") << label;
      EXPECT_FALSE(reply.hasHeader("Content-Type")) << label;
    } else if (std::string_view(c.Method) != "HEAD") {
      EXPECT_EQ(reply.Body, kNotFound) << label;
      EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8") << label;
      EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff") << label;
    }
  }
  // Comparing the raw reply also pins the order of the headers and the absence of any others,
  // which the field checks above would not notice.
  EXPECT_EQ(httpRequest("PUT", "/").rawWithoutDate(),
            "HTTP/1.1 405 Method Not Allowed\r\n"
            "Date: <date>\r\n"
            "Content-Length: 0\r\n"
            "Connection: close\r\n"
            "\r\n");

  // The other routes reach their handlers; paths match after decoding.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/"}, {"GET", "/data"}, {"GET", "/data/now"}, {"GET", "/%64ata"}}) {
    // These requests are bare, so what the handler makes of them is not judged here. It is enough
    // that the status is neither of the routing errors, nor 0, which is no HTTP status. "/%64ata"
    // decodes to "/data".
    int status = httpRequest(method, target).Status;
    EXPECT_TRUE(status != 404 && status != 405 && status != 0) << method << " " << target;
  }
  HttpReply encoded = httpRequest("GET", "/%73tatic/sub/file%2Etxt");
  EXPECT_EQ(encoded.Status, 200);
  EXPECT_EQ(encoded.Body, "in sub\n");
}

// The path is decoded, cleaned and encoded again, and a changed result is answered with 301 before
// any route is looked up: "/x%20y//z" is redirected although no route has that name.
// "/data%2f..%2f" decodes to "/data/../" and so becomes "/". The "?" in "//%3F" must come back
// encoded, or it would start a query. The query itself is copied unchanged, but an empty one loses
// its "?".
TEST_F(RoutesTest, ChangedPathsAreRedirectedWithTheirQuery) {
  Site site;
  Service service = startService({.WorkDir = site.Dir.Path});
  static const struct {
    const char* Target;
    const char* Location;
  } kCases[] = {
      {"//data", "/data"},
      {"/data/../", "/"},
      {"/data/..", "/"},
      {"//data?since=2024-01-01T00:00:00Z&x=1", "/data?since=2024-01-01T00:00:00Z&x=1"},
      {"/data/..?show-minutes=5", "/?show-minutes=5"},
      {"//data?", "/data"},
      {"/./static//sub/", "/static/sub/"},
      {"/a/b/../../data/./now", "/data/now"},
      {"/x%20y//z", "/x%20y/z"},
      {"//%3F", "/%3F"},
      {"/%2e%2e/data", "/data"},
      {"/data%2f..%2f", "/"},
      {"http://localhost:8001//data?a=1", "/data?a=1"},
      {"//q?a=<b>&c='d'\"", "/q?a=<b>&c='d'\""},
  };
  for (const auto& c : kCases) {
    HttpReply reply = httpRequest("GET", c.Target);
    EXPECT_EQ(reply.Status, 301) << c.Target;
    EXPECT_EQ(reply.header("Location"), c.Location) << c.Target;
    EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8") << c.Target;
    std::string href = c.Location;
    // The ampersand has to come first. Done later, it would escape the output of the other pairs
    // too, turning "&lt;" into "&amp;lt;".
    for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"&", "&amp;"}, {"<", "&lt;"}, {">", "&gt;"}, {"\"", "&#34;"}, {"'", "&#39;"}}) {
      // The search resumes behind the replacement. "&amp;" itself contains "&", so resuming at the
      // same place would find it again without end.
      for (std::size_t at = 0; (at = href.find(from, at)) != std::string::npos; at += to.size())
        href.replace(at, from.size(), to);
    }
    EXPECT_EQ(reply.Body, "<a href=\"" + href + "\">Moved Permanently</a>.\n\n") << c.Target;
  }
  // The length of 44 is that of the link line: 9 bytes up to the opening quote, 9 for "/data?x=1",
  // 2 for the closing quote and bracket, 17 for the text, 4 for the end tag, then a dot and two
  // newlines.
  EXPECT_EQ(httpRequest("GET", "//data?x=1").rawWithoutDate(),
            "HTTP/1.1 301 Moved Permanently\r\n"
            "Location: /data?x=1\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "Date: <date>\r\n"
            "Content-Length: 44\r\n"
            "Connection: close\r\n"
            "\r\n"
            "<a href=\"/data?x=1\">Moved Permanently</a>.\n\n");
  // For HEAD the redirect keeps the Content-Type of the page but has neither the page nor a
  // Content-Length.
  EXPECT_EQ(httpRequest("HEAD", "//data?x=1").rawWithoutDate(),
            "HTTP/1.1 301 Moved Permanently\r\n"
            "Location: /data?x=1\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "Date: <date>\r\n"
            "Connection: close\r\n"
            "\r\n");
  // For POST there is no page at all, so the Content-Type is gone and the length is an explicit 0.
  EXPECT_EQ(httpRequest("POST", "//data?x=1", "{}").rawWithoutDate(),
            "HTTP/1.1 301 Moved Permanently\r\n"
            "Location: /data?x=1\r\n"
            "Date: <date>\r\n"
            "Content-Length: 0\r\n"
            "Connection: close\r\n"
            "\r\n");
}

// The first show-minutes value that survives parsing decides. An absent or empty one, or a decimal
// number that fits a signed 64-bit integer, gives the page; anything else gives the redirect.
// "%2B5" decodes to "+5" and passes, while a bare "+5" decodes to " 5" and fails. A pair with a
// broken escape is dropped, so in "%zz&show-minutes=abc" the "abc" becomes the first value. A
// semicolon separates pairs as "&" does, and names are decoded too.
TEST_F(RoutesTest, ShowMinutesServesTheChartPageOrRedirects) {
  Site site;
  Service service = startService({.WorkDir = site.Dir.Path});
  static const struct {
    const char* Target;
    bool Served;
  } kCases[] = {
      {"/", true},
      {"/?", true},
      {"/?show-minutes=", true},
      {"/?show-minutes", true},
      {"/?show-minutes=60", true},
      {"/?show-minutes=-5", true},
      {"/?show-minutes=007", true},
      {"/?show-minutes=%2B5", true},
      {"/?show-minutes=%2D%35", true},
      {"/?show-minutes=9223372036854775807", true},
      {"/?show-minutes=-9223372036854775808", true},
      {"/?other=abc&show-minutes=5", true},
      {"/?show-minutes=5&show-minutes=abc", true},  // only the first counts
      {"/?show-minutes=%zz", true},                 // dropped: a broken escape
      {"/?show-minutes=abc%", true},
      {"/?show-minutes=abc", false},
      {"/?show-minutes=5.5", false},
      {"/?show-minutes=1_000", false},
      {"/?show-minutes=1e3", false},
      {"/?show-minutes=0x10", false},
      {"/?show-minutes=%205", false},
      {"/?show-minutes=5%20", false},
      {"/?show-minutes=+5", false},  // "+" is a blank
      {"/?show-minutes=5+", false},
      {"/?show-minutes=9223372036854775808", false},
      {"/?show-minutes=-9223372036854775809", false},
      {"/?show-minutes=abc&show-minutes=5", false},
      {"/?show-minutes=%zz&show-minutes=abc", false},
      {"/?x=1;show-minutes=abc", false},
      {"/?show%2Dminutes=abc", false},
  };
  for (const auto& c : kCases) {
    HttpReply reply = httpRequest("GET", c.Target);
    if (c.Served) {
      EXPECT_EQ(reply.Status, 200) << c.Target;
      EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8") << c.Target;
      EXPECT_EQ(reply.Body, kCharts) << c.Target;
      EXPECT_EQ(reply.header("Last-Modified"), kModifiedText) << c.Target;
    } else {
      EXPECT_EQ(reply.Status, 303) << c.Target;
      EXPECT_EQ(reply.header("Location"), "/ambrel/") << c.Target;
      EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8") << c.Target;
      EXPECT_EQ(reply.Body, kRedirectBody) << c.Target;
    }
  }
  // Unlike the multiplexer's 301, this redirect goes to a fixed page and drops the query, so the
  // bad value is not carried along to be refused again. The 35 bytes are the length of
  // kRedirectBody.
  EXPECT_EQ(httpRequest("GET", "/?show-minutes=abc").rawWithoutDate(),
            "HTTP/1.1 303 See Other\r\n"
            "Location: /ambrel/\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "Date: <date>\r\n"
            "Content-Length: 35\r\n"
            "Connection: close\r\n"
            "\r\n" +
                kRedirectBody);
  // The chart page has the same headers as a file from the static tree, Last-Modified and
  // Accept-Ranges included. Its length is taken from kCharts, so the page text can change freely.
  EXPECT_EQ(httpRequest("GET", "/").rawWithoutDate(),
            "HTTP/1.1 200 OK\r\n"
            "Last-Modified: " +
                kModifiedText +
                "\r\n"
                "Accept-Ranges: bytes\r\n"
                "Content-Type: text/html; charset=utf-8\r\n"
                "Date: <date>\r\n"
                "Content-Length: " +
                std::to_string(kCharts.size()) +
                "\r\n"
                "Connection: close\r\n"
                "\r\n" +
                kCharts);
}

// The redirect target is a page of its own: a bad value lands on the chart page, whose
// relative URLs answer there as at /.
TEST_F(RoutesTest, TheRedirectTargetServesTheChartPageAndWhatItLoads) {
  Site site;
  Service service = startService({.WorkDir = site.Dir.Path});
  HttpReply redirect = httpRequest("GET", "/data?since=yesterday");
  ASSERT_EQ(redirect.Status, 303);
  // The Location is used as it came, which proves that the address the service hands out is one it
  // answers.
  HttpReply landed = httpRequest("GET", redirect.header("Location"));
  EXPECT_EQ(landed.Status, 200);
  EXPECT_EQ(landed.Body, kCharts);
  // Apart from the date the two replies must be the same bytes, so a header added to one of the
  // two routes alone fails here.
  EXPECT_EQ(httpRequest("GET", "/ambrel/").rawWithoutDate(),
            httpRequest("GET", "/").rawWithoutDate());

  static const struct {
    const char* Method;
    const char* Target;
    int Status;
    const char* SameAs;  // a target at / whose reply has the same bytes; null: none
  } kCases[] = {
      {"GET", "/ambrel/?show-minutes=60", 200, "/?show-minutes=60"},
      {"GET", "/ambrel/?show-minutes=-5", 200, "/?show-minutes=-5"},
      {"GET", "/ambrel/?show-minutes=abc", 303, "/?show-minutes=abc"},
      {"GET", "/ambrel/?show-minutes=5.5", 303, "/?show-minutes=5.5"},
      {"GET", "/ambrel/static/style.css", 200, "/static/style.css"},
      {"GET", "/ambrel/static/sub/", 200, "/static/sub/"},
      {"GET", "/ambrel/static/sub", 301, "/static/sub"},
      {"POST", "/ambrel/static/digits.txt", 200, "/static/digits.txt"},
      {"GET", "/ambrel/data/latest", 200, "/data/latest"},
      {"GET", "/ambrel/data?since=yesterday", 303, "/data?since=yesterday"},
      {"GET", "/ambrel/data/summary?since=x", 400, "/data/summary?since=x"},
      {"HEAD", "/ambrel/", 405, "/"},
      {"POST", "/ambrel/", 405, nullptr},
      {"POST", "/ambrel/data", 405, nullptr},
      {"GET", "/ambrel", 404, "/nothing"},
      {"GET", "/ambrel/nothing", 404, "/nothing"},
      {"GET", "/ambrel/static/../../secret.txt", 301, nullptr},
      {"GET", "/ambrel/static/%2e%2e%2fsecret.txt", 301, nullptr},
  };
  // Each row is checked against a literal status first and then against its twin at the root, so a
  // fault common to both paths cannot pass unnoticed. "/ambrel/static/sub" can equal "/static/sub"
  // even in its Location, because that redirect is relative ("sub/").
  for (const auto& c : kCases) {
    const std::string label = std::string(c.Method) + " " + c.Target;
    HttpReply reply = httpRequest(c.Method, c.Target);
    EXPECT_EQ(reply.Status, c.Status) << label;
    EXPECT_EQ(reply.Body.find(kSecret), std::string::npos) << label;
    // Rows without a twin are checked by status and for the secret text alone. "POST /" and "GET
    // /data", for example, reach handlers at the root, so "POST /ambrel/" has no 405 there to be
    // compared with.
    if (c.SameAs) {
      EXPECT_EQ(reply.rawWithoutDate(), httpRequest(c.Method, c.SameAs).rawWithoutDate()) << label;
    }
  }
}

// The form value is appended after the query values, and the first value decides. "abc" in the
// body therefore redirects when the query has no show-minutes, but loses to a "5" in the query.
TEST_F(RoutesTest, ShowMinutesFromAMultipartBodyCountsAfterTheQuery) {
  Site site;
  Service service = startService({.WorkDir = site.Dir.Path});
  const std::string body =
      "--XX\r\nContent-Disposition: form-data; name=\"show-minutes\"\r\n\r\nabc\r\n--XX--\r\n";
  const std::string type = "Content-Type: multipart/form-data; boundary=XX\r\n";
  EXPECT_EQ(httpRequest("GET", "/", body, type).Status, 303);
  EXPECT_EQ(httpRequest("GET", "/?show-minutes=5", body, type).Status, 200);
  // The same bytes under another form type are not parsed as multipart, so no "abc" is found and
  // the page is served.
  EXPECT_EQ(
      httpRequest("GET", "/", body, "Content-Type: application/x-www-form-urlencoded\r\n").Status,
      200);
  // A body larger than the form bound (1 MiB) is not read as a form.
  std::string big =
      "--XX\r\nContent-Disposition: form-data; name=\"show-minutes\"\r\n\r\nabc\r\n"
      "--XX\r\nContent-Disposition: form-data; name=\"pad\"\r\n\r\n" +
      std::string((1 << 20) + 1000, 'p') + "\r\n--XX--\r\n";
  // The padding alone is 1,049,576 bytes, 1000 more than 1 MiB. The "abc" part stands in front of
  // it, well inside the bound, so a 200 shows that the whole form is ignored and not just the part
  // beyond the limit.
  EXPECT_EQ(httpRequest("GET", "/", big, type).Status, 200);
}

TEST_F(RoutesTest, MissingChartPageGives404AndLeavesTheOtherRoutesAlone) {
  Site site;
  // The page is removed before the service starts, so this also shows that startup does not depend
  // on it.
  fs::remove(site.path("charts.html"));
  Service service = startService({.WorkDir = site.Dir.Path});
  HttpReply reply = httpRequest("GET", "/");
  EXPECT_EQ(reply.Status, 404);
  EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(reply.Body, kNotFound);
  // The redirect needs no page: a bad value still gives 303 where a good one would give 404, so
  // the value is judged before the file is looked for.
  EXPECT_EQ(httpRequest("GET", "/?show-minutes=abc").Status, 303);
  EXPECT_EQ(httpRequest("GET", "/static/digits.txt").Body, kDigits);
  EXPECT_EQ(httpRequest("HEAD", "/").Status, 405);

  // The page is opened afresh for every request.
  writeFile(site.path("charts.html"), "new page");
  EXPECT_EQ(httpRequest("GET", "/").Body, "new page");
}

TEST_F(RoutesTest, StaticDirectoriesAndCanonicalNames) {
  // This test builds a tree of its own, because the listing below is compared byte for byte and
  // must contain exactly these entries. The odd names are there for the escaping rules.
  TempDir dir;
  writeFile(dir.path("static/index.html"), "<p>the index</p>\n");
  writeFile(dir.path("static/zeta.txt"), "z");
  writeFile(dir.path("static/a&b <c>.txt"), "amp");
  writeFile(dir.path("static/sp ace.txt"), "space");
  writeFile(dir.path("static/d ir/inner.txt"), "inner");
  writeFile(dir.path("static/q?mark/x"), "x");
  writeFile(dir.path("static/sub/file.txt"), "in sub\n");
  Service service = startService({.WorkDir = dir.Path});

  HttpReply index = httpRequest("GET", "/static/");
  EXPECT_EQ(index.Status, 200);
  EXPECT_EQ(index.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(index.Body, "<p>the index</p>\n");
  // A directory's index is served for POST as well, and the request body has no effect on it.
  EXPECT_EQ(httpRequest("POST", "/static/", "x").Body, "<p>the index</p>\n");

  // These locations are relative to the request. "sub/" seen from "/static/sub" is "/static/sub/",
  // and "../zeta.txt" seen from "/static/zeta.txt/" is "/static/zeta.txt". The rule for index.html
  // looks at the name alone, as "/static/nowhere/index.html" is redirected though no such
  // directory exists. A query is carried over unchanged.
  static const struct {
    const char* Method;
    const char* Target;
    const char* Location;
  } kRedirects[] = {
      {"GET", "/static/index.html", "./"},
      {"GET", "/static/index.html?a=1", "./?a=1"},
      {"GET", "/static/sub/index.html", "./"},
      {"GET", "/static/nowhere/index.html", "./"},
      {"POST", "/static/index.html", "./"},
      {"GET", "/static/sub", "sub/"},
      {"GET", "/static/sub?x=1&y", "sub/?x=1&y"},
      {"HEAD", "/static/sub", "sub/"},
      {"GET", "/static/d%20ir", "d%20ir/"},
      {"GET", "/static/q%3Fmark", "q%3Fmark/"},
      {"GET", "/static/zeta.txt/", "../zeta.txt"},
      {"GET", "/static/sub/file.txt/?v=2", "../file.txt?v=2"},
      {"DELETE", "/static/sp%20ace.txt/", "../sp%20ace.txt"},
  };
  for (const auto& c : kRedirects) {
    std::string label = std::string(c.Method) + " " + c.Target;
    HttpReply reply = httpRequest(c.Method, c.Target);
    EXPECT_EQ(reply.Status, 301) << label;
    EXPECT_EQ(reply.header("Location"), c.Location) << label;
    // Redirects from the file tree have no body and no type, unlike the multiplexer's 301, which
    // has a small HTML page for GET.
    EXPECT_EQ(reply.Body, "") << label;
    EXPECT_FALSE(reply.hasHeader("Content-Type")) << label;
  }

  // Every method gets the file.
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
    HttpReply reply = httpRequest(method, "/static/sp%20ace.txt", "ignored body");
    EXPECT_EQ(reply.Status, 200) << method;
    EXPECT_EQ(reply.Body, "space") << method;
  }

  // Without index.html the directory is listed.
  fs::remove(dir.path("static/index.html"));
  // Removing index.html changed the directory's own modification time, so the stamp has to come
  // after the removal. The listing takes its Last-Modified from the directory.
  setModified(dir.path("static"), kModified);
  // Entries are sorted by name and directories end in a slash. The link is percent-encoded and
  // then HTML-escaped, while the text is HTML-escaped only. In "a&b <c>.txt" the blank becomes
  // "%20" in the link and stays a blank in the text, and "&" becomes "&amp;" in both.
  const std::string listing =
      "<pre>\n"
      "<a href=\"a&amp;b%20%3Cc%3E.txt\">a&amp;b &lt;c&gt;.txt</a>\n"
      "<a href=\"d%20ir/\">d ir/</a>\n"
      "<a href=\"q%3Fmark/\">q?mark/</a>\n"
      "<a href=\"sp%20ace.txt\">sp ace.txt</a>\n"
      "<a href=\"sub/\">sub/</a>\n"
      "<a href=\"zeta.txt\">zeta.txt</a>\n"
      "</pre>\n";
  // A listing carries Last-Modified but no Accept-Ranges, which separates it from a real file.
  EXPECT_EQ(httpRequest("GET", "/static/").rawWithoutDate(),
            "HTTP/1.1 200 OK\r\n"
            "Last-Modified: " +
                kModifiedText +
                "\r\n"
                "Content-Type: text/html; charset=utf-8\r\n"
                "Date: <date>\r\n"
                "Content-Length: " +
                std::to_string(listing.size()) +
                "\r\n"
                "Connection: close\r\n"
                "\r\n" +
                listing);
  EXPECT_EQ(httpRequest("PUT", "/static/", "x").Body, listing);
  EXPECT_EQ(httpRequest("GET", "/static/sub/").Body,
            "<pre>\n<a href=\"file.txt\">file.txt</a>\n</pre>\n");

  HttpReply same =
      httpRequest("GET", "/static/", "", "If-Modified-Since: " + kModifiedText + "\r\n");
  EXPECT_EQ(same.Status, 304);
  EXPECT_EQ(same.Body, "");
  EXPECT_FALSE(same.hasHeader("Content-Type"));
  EXPECT_EQ(httpRequest("GET", "/static/", "", "If-Modified-Since: " + kAfter + "\r\n").Status,
            304);
  // One second before the directory's time is enough to get the whole listing again. The same
  // second and the one after it both gave 304.
  HttpReply older = httpRequest("GET", "/static/", "", "If-Modified-Since: " + kBefore + "\r\n");
  EXPECT_EQ(older.Status, 200);
  EXPECT_EQ(older.Body, listing);
  EXPECT_EQ(httpRequest("GET", "/static/nothing/").Status, 404);
}

// The rows fix which header wins. An If-Match that holds makes If-Unmodified-Since irrelevant, and
// If-None-Match silences If-Modified-Since. Range is looked at last: "bytes=99-" would be a 416,
// but with a matching If-Modified-Since the answer is 304. Replies carry no ETag, so a quoted tag
// such as "x" never matches while "*" does.
TEST_F(RoutesTest, ConditionalAndRangeRequests) {
  Site site;
  Service service = startService({.WorkDir = site.Dir.Path});
  const std::string text = "text/plain; charset=utf-8";
  const std::string noOverlap = "416 Requested Range Not Satisfiable: no range overlaps the file\n";
  const std::string malformed = "416 Requested Range Not Satisfiable: malformed Range header\n";
  // For the 36 bytes, "-3" means 33 to 35, "30-99" is cut at 35, and "-100" is the whole file yet
  // still a 206. "50-60,36-" starts past the end twice, so nothing overlaps, while "5-2" is
  // malformed. Two full ranges ask for 72 bytes, more than the file, and get a plain 200.
  const struct {
    std::string Method;
    std::string Headers;
    int Status;
    std::string ContentRange;  // "" when absent
    std::string Body;
  } kCases[] = {
      {"GET", "", 200, "", kDigits},
      {"GET", "If-Modified-Since: " + kModifiedText, 304, "", ""},
      {"GET", "If-Modified-Since: " + kAfter, 304, "", ""},
      {"HEAD", "If-Modified-Since: " + kModifiedText, 304, "", ""},
      {"GET", "If-Modified-Since: " + kBefore, 200, "", kDigits},
      {"GET", "If-Modified-Since: yesterday", 200, "", kDigits},
      {"POST", "If-Modified-Since: " + kModifiedText, 200, "", kDigits},
      {"GET", "If-Unmodified-Since: " + kBefore, 412, "", ""},
      {"PUT", "If-Unmodified-Since: " + kBefore, 412, "", ""},
      {"GET", "If-Unmodified-Since: " + kModifiedText, 200, "", kDigits},
      {"GET", "If-Match: *", 200, "", kDigits},
      {"GET", "If-Match: \"x\"", 412, "", ""},
      {"GET", "If-Match: *\r\nIf-Unmodified-Since: " + kBefore, 200, "", kDigits},
      {"GET", "If-None-Match: *", 304, "", ""},
      {"POST", "If-None-Match: *", 412, "", ""},
      {"GET", "If-None-Match: \"x\"", 200, "", kDigits},
      {"GET", "If-None-Match: \"x\"\r\nIf-Modified-Since: " + kModifiedText, 200, "", kDigits},
      {"GET", "If-None-Match: \"x\"\r\nIf-None-Match: *", 304, "", ""},
      {"GET", "Range: bytes=0-4", 206, "bytes 0-4/36", "01234"},
      {"GET", "Range: bytes=35-35", 206, "bytes 35-35/36", "z"},
      {"GET", "Range: bytes=-3", 206, "bytes 33-35/36", "xyz"},
      {"GET", "Range: bytes=30-", 206, "bytes 30-35/36", "uvwxyz"},
      {"GET", "Range: bytes=30-99", 206, "bytes 30-35/36", "uvwxyz"},
      {"GET", "Range: bytes=-100", 206, "bytes 0-35/36", kDigits},
      {"GET", "Range: bytes=50-60,36-", 416, "bytes */36", noOverlap},
      {"GET", "Range: bytes=-0", 416, "bytes */36", noOverlap},
      {"GET", "Range: bytes=5-2", 416, "bytes */36", malformed},
      {"GET", "Range: bytes=x", 416, "bytes */36", malformed},
      {"GET", "Range: items=0-4", 200, "", kDigits},
      {"GET", "Range: bytes=0-,0-", 200, "", kDigits},  // more than the file
      {"GET", "Range: bytes=0-4\r\nIf-Range: " + kModifiedText, 206, "bytes 0-4/36", "01234"},
      {"GET", "Range: bytes=0-4\r\nIf-Range: " + kBefore, 200, "", kDigits},
      {"GET", "Range: bytes=0-4\r\nIf-Range: \"x\"", 200, "", kDigits},
      {"POST", "Range: bytes=0-4", 200, "", kDigits},
      {"GET", "Range: bytes=0-4\r\nIf-None-Match: *", 304, "", ""},
      {"GET", "Range: bytes=0-4\r\nIf-Match: \"x\"", 412, "", ""},
      {"GET", "Range: bytes=99-\r\nIf-Modified-Since: " + kModifiedText, 304, "", ""},
  };
  for (const auto& c : kCases) {
    std::string label = c.Method + " " + c.Headers;
    // The table leaves out the last line break, so it is added here. A row without headers must
    // stay empty, since a lone line break would end the header block early.
    HttpReply reply = httpRequest(c.Method, "/static/digits.txt", "",
                                  c.Headers.empty() ? "" : c.Headers + "\r\n");
    EXPECT_EQ(reply.Status, c.Status) << label;
    EXPECT_EQ(reply.Body, c.Body) << label;
    EXPECT_EQ(reply.header("Content-Range"), c.ContentRange) << label;
    EXPECT_FALSE(reply.hasHeader("ETag")) << label;
    // A 416 sends an error message in place of the file, so the checks below, which concern the
    // file's own headers, do not apply to it.
    if (c.Status == 416) {
      EXPECT_EQ(reply.header("Content-Type"), text) << label;
      continue;
    }
    // Even the bodiless 304 and 412 replies name the file's time; what they leave out is the
    // Content-Type.
    EXPECT_EQ(reply.header("Last-Modified"), kModifiedText) << label;
    if (c.Status == 200 || c.Status == 206) {
      EXPECT_EQ(reply.header("Content-Type"), text) << label;
      EXPECT_EQ(reply.header("Accept-Ranges"), "bytes") << label;
      EXPECT_EQ(reply.header("Content-Length"), std::to_string(c.Body.size())) << label;
    } else {
      EXPECT_FALSE(reply.hasHeader("Content-Type")) << label;
    }
  }

  // An empty file has no ranges; it is sent whole.
  writeFile(site.path("static/empty.txt"), "");
  // The range 0-10 overlaps nothing in an empty file, yet the answer is 200 and not the 416 that a
  // range past the end of digits.txt gets.
  HttpReply empty = httpRequest("GET", "/static/empty.txt", "", "Range: bytes=0-10\r\n");
  EXPECT_EQ(empty.Status, 200);
  EXPECT_EQ(empty.header("Content-Length"), "0");
}

TEST_F(RoutesTest, SeveralRangesGiveAMultipartBody) {
  Site site;
  Service service = startService({.WorkDir = site.Dir.Path});
  HttpReply reply = httpRequest("GET", "/static/digits.txt", "", "Range: bytes=0-1, 10-12,-2\r\n");
  ASSERT_EQ(reply.Status, 206);
  const std::string prefix = "multipart/byteranges; boundary=";
  std::string type = reply.header("Content-Type");
  // Searching backwards from position 0 can match at the start alone, so this is a test for the
  // prefix.
  ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
  // The boundary is chosen by the service, so it is read from the reply and the expected body is
  // built around it.
  std::string boundary = type.substr(prefix.size());
  ASSERT_FALSE(boundary.empty());
  // Each part repeats its range and the file's own type. The suffix range "-2" must appear
  // resolved, as 34-35.
  auto part = [&](const std::string& range, const std::string& bytes) {
    return "--" + boundary + "\r\nContent-Range: bytes " + range +
           "/36\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + bytes + "\r\n";
  };
  EXPECT_EQ(reply.Body, part("0-1", "01") + part("10-12", "abc") + part("34-35", "yz") + "--" +
                            boundary + "--\r\n");
  // The total covers the part headers and boundaries as well as the file bytes. The ranges are
  // named inside the parts, so the reply itself has no Content-Range.
  EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.Body.size()));
  EXPECT_FALSE(reply.hasHeader("Content-Range"));
  EXPECT_EQ(reply.header("Last-Modified"), kModifiedText);

  HttpReply head = httpRequest("HEAD", "/static/digits.txt", "", "Range: bytes=0-1, 10-12,-2\r\n");
  EXPECT_EQ(head.Status, 206);
  // The boundary text may differ between the two replies, but it counts towards the length in each
  // part and at the end, so equal lengths require boundaries of equal length.
  EXPECT_EQ(head.header("Content-Length"), reply.header("Content-Length"));
  EXPECT_EQ(head.Raw.substr(head.Raw.size() - 4), "\r\n\r\n");
}

TEST_F(RoutesTest, HeadGetsTheHeadersOfGetAndNoBody) {
  Site site;
  writeFile(site.path("static/empty.txt"), "");
  setModified(site.path("static/empty.txt"), kModified);
  setModified(site.path("static/sub"), kModified);
  Service service = startService({.WorkDir = site.Dir.Path});
  const struct {
    std::string Target;
    std::string Headers;
  } kCases[] = {
      {"/static/digits.txt", ""},
      {"/static/digits.txt", "Range: bytes=2-5\r\n"},
      {"/static/digits.txt", "Range: bytes=99-\r\n"},
      {"/static/digits.txt", "If-Modified-Since: " + kModifiedText + "\r\n"},
      {"/static/empty.txt", ""},
      {"/static/sub/", ""},
      {"/static/sub", ""},
      {"/static/missing", ""},
  };
  for (const auto& c : kCases) {
    std::string label = c.Target + " " + c.Headers;
    HttpConnection connection;
    std::string request = " " + c.Target + " HTTP/1.1\r\nHost: x\r\n" + c.Headers + "\r\n";
    // Both requests leave in one write on one connection, so the service has to answer them in
    // order and must keep the connection open after the first reply.
    ASSERT_TRUE(connection.send("GET" + request + "HEAD" + request));
    HttpReply get = connection.readReply();
    // A HEAD reply for digits.txt announces 36 bytes that do not follow, so this read passes true
    // where the GET read above does not.
    HttpReply head = connection.readReply(true);
    EXPECT_EQ(head.Status, get.Status) << label;
    EXPECT_EQ(headerList(head), headerList(get)) << label;
    EXPECT_EQ(head.Raw.substr(head.Raw.size() - 4), "\r\n\r\n") << label;
    // Nothing follows the HEAD reply: the next request's reply comes next.
    ASSERT_TRUE(connection.send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(connection.readReply().Status, 404) << label;
  }
  // headerList hides a length of "0", so the loop cannot tell whether HEAD sends it for an empty
  // file. This request checks that it does.
  HttpReply empty = httpRequest("HEAD", "/static/empty.txt");
  EXPECT_EQ(empty.header("Content-Length"), "0");
}

TEST_F(RoutesTest, NothingOutsideTheStaticTreeIsServed) {
  Site site;
  writeFile(site.path("static/sub/up.txt"), "");
  fs::remove(site.path("static/sub/up.txt"));
  // A relative link is resolved from the directory that holds it. "../digits.txt" in static/sub
  // stays inside the tree, while "../secret.txt" placed directly in static leaves it.
  fs::create_symlink("../digits.txt", site.path("static/sub/up.txt"));
  fs::create_symlink("sub/file.txt", site.path("static/inside"));
  fs::create_symlink("../secret.txt", site.path("static/escape-file"));
  fs::create_symlink("..", site.path("static/escape-dir"));
  fs::create_symlink(site.path("secret.txt"), site.path("static/absolute"));
  fs::create_symlink(site.Dir.Path, site.path("static/absolute-dir"));
  // With this directory present, a single decoding of "%252e%252e" finds a real but empty
  // directory and ends in 404. A second decoding would turn the name into "..".
  fs::create_directory(site.path("static/%2e%2e"));
  Service service = startService({.WorkDir = site.Dir.Path});

  // The 301 rows are paths that leave static once decoded and cleaned, with slashes written as "/"
  // or "%2f". A backslash is an ordinary character in a name, so those rows are simply missing
  // files. The 403 rows pass the path cleaning and are stopped at the link that leads out of the
  // tree, even where its target exists.
  static const struct {
    const char* Target;
    int Status;
  } kCases[] = {
      {"/static/../secret.txt", 301},
      {"/static/%2e%2e/secret.txt", 301},
      {"/static/%2E%2E/secret.txt", 301},
      {"/static/.%2e/secret.txt", 301},
      {"/static/..%2fsecret.txt", 301},
      {"/static/..%2Fsecret.txt", 301},
      {"/static/%2e%2e%2fsecret.txt", 301},
      {"/static/sub/..%2f..%2fsecret.txt", 301},
      {"/static/sub%2f..%2f..%2fsecret.txt", 301},
      {"/static//..//secret.txt", 301},
      {"/static/%2f..%2fsecret.txt", 301},
      {"http://localhost/static/../secret.txt", 301},
      {"/static/..\\secret.txt", 404},
      {"/static/%5c..%5csecret.txt", 404},
      {"/static/%252e%252e/secret.txt", 404},  // a directory literally named "%2e%2e"
      // No file can have a NUL in its name: it is never opened, and the failure is neither
      // a missing file nor a refused one.
      {"/static/secret.txt%00", 500},
      {"/static/digits.txt%00.css", 500},
      {"/static/escape-file", 403},
      {"/static/escape-dir/", 403},
      {"/static/escape-dir/secret.txt", 403},
      {"/static/absolute", 403},
      {"/static/absolute-dir/secret.txt", 403},
  };
  for (const auto& c : kCases) {
    HttpReply reply = httpRequest("GET", c.Target);
    EXPECT_EQ(reply.Status, c.Status) << c.Target;
    EXPECT_EQ(reply.Raw.find("TOP-SECRET"), std::string::npos) << c.Target;
    // A redirect is followed one step, because it would be no protection if its target gave out
    // the file. "/static/../secret.txt" leads to "/secret.txt", which is no route and gives 404.
    if (reply.Status == 301) {
      std::string location = reply.header("Location");
      EXPECT_FALSE(location.starts_with("/static/")) << c.Target << " -> " << location;
      HttpReply followed = httpRequest("GET", location);
      EXPECT_EQ(followed.Status, 404) << c.Target << " -> " << location;
      EXPECT_EQ(followed.Raw.find("TOP-SECRET"), std::string::npos) << c.Target;
    } else if (reply.Status == 403) {
      EXPECT_EQ(reply.Body, "403 Forbidden\n") << c.Target;
    }
  }
  // Links that stay inside the tree are followed.
  EXPECT_EQ(httpRequest("GET", "/static/inside").Body, "in sub\n");
  EXPECT_EQ(httpRequest("GET", "/static/sub/up.txt").Body, kDigits);
  // A ".." that stays within the tree is not served directly either; it is redirected to the plain
  // name.
  EXPECT_EQ(httpRequest("GET", "/static/sub/%2e%2e/digits.txt").header("Location"),
            "/static/digits.txt");
}

TEST_F(RoutesTest, ContentTypesByExtensionAndBySniffing) {
  Site site;
  writeFile(site.path("static/page.html"), "plain words, typed by the extension");
  // The length is given because the data contains zero bytes, at which a plain C string would end.
  // The name has no extension, so the type can come from the content alone.
  writeFile(site.path("static/logo"), std::string("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16));
  // The content contradicts the extension here and in page.html, and the expected types follow the
  // extension. The capitals show that its case does not matter.
  writeFile(site.path("static/picture.PNG"), "not really a PNG");
  writeFile(site.path("static/notes"), "just some words\n");
  // The extension is unknown, so the content decides, and the leading blanks must not hide the
  // tag.
  writeFile(site.path("static/markup.zzq"), "  <html><body>sniffed</body></html>");
  writeFile(site.path("static/blob"), std::string("\x01\x02\x03\0", 4));
  std::string large;
  // The running numbers make the text differ from place to place, so a block that is lost,
  // repeated or swapped on the way shows up. It grows to at least 3 MiB.
  for (int i = 0; large.size() < (3 << 20); ++i)
    large += std::to_string(i) + ",";
  writeFile(site.path("static/large.csvz"), large);
  Service service = startService({.WorkDir = site.Dir.Path});
  static const struct {
    const char* Target;
    const char* Type;
  } kCases[] = {
      {"/static/style.css", "text/css; charset=utf-8"},
      {"/static/page.html", "text/html; charset=utf-8"},
      {"/static/picture.PNG", "image/png"},
      {"/static/logo", "image/png"},
      {"/static/notes", "text/plain; charset=utf-8"},
      {"/static/markup.zzq", "text/html; charset=utf-8"},
      {"/static/blob", "application/octet-stream"},
  };
  for (const auto& c : kCases) {
    HttpReply reply = httpRequest("GET", c.Target);
    EXPECT_EQ(reply.Status, 200) << c.Target;
    EXPECT_EQ(reply.header("Content-Type"), c.Type) << c.Target;
    // The nosniff header belongs to the error pages; files are sent without it, whether their type
    // came from the extension or from the content.
    EXPECT_FALSE(reply.hasHeader("X-Content-Type-Options")) << c.Target;
  }
  HttpReply big = httpRequest("GET", "/static/large.csvz");
  EXPECT_EQ(big.Status, 200);
  EXPECT_EQ(big.header("Content-Length"), std::to_string(large.size()));
  // EXPECT_EQ would print both strings on a failure, more than 3 MiB each, so the comparison is
  // reduced to a truth value.
  EXPECT_TRUE(big.Body == large) << "the large file arrived changed";
  HttpReply tail = httpRequest("GET", "/static/large.csvz", "", "Range: bytes=-10\r\n");
  EXPECT_EQ(tail.Body, large.substr(large.size() - 10));
}

TEST_F(RoutesTest, FilesThatCannotBeOpenedGetPlainErrors) {
  // Root may open files whatever their mode, so the 403 replies expected below would not occur.
  if (::geteuid() == 0)
    GTEST_SKIP() << "permission bits do not stop root";
  Site site;
  writeFile(site.path("static/locked.txt"), "locked", 0000);
  fs::create_directory(site.path("static/closed"));
  ::chmod(site.path("static/closed").c_str(), 0000);
  ::chmod(site.path("charts.html").c_str(), 0000);
  Service service = startService({.WorkDir = site.Dir.Path});
  // The three targets are a file, a directory and the chart page, all present with mode 0000. A
  // refused open must give 403, distinct from the 404 of a missing file, and the same plain page
  // on both routes.
  for (const char* target : {"/static/locked.txt", "/static/closed/", "/"}) {
    HttpReply reply = httpRequest("GET", target);
    EXPECT_EQ(reply.Status, 403) << target;
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8") << target;
    EXPECT_EQ(reply.Body, "403 Forbidden\n") << target;
  }
}

}  // namespace
}  // namespace ambrel::testing
