/*
 * Checks the reply that replyRedirect builds: status, Location, Content-Type and a small HTML
 * body. The target is resolved against the request path and cleaned first, and the result then
 * goes percent-encoded into Location and HTML-escaped into the link. Method and an already present
 * Content-Type decide whether a body is written.
 */
#include "http/Redirect.h"

#include <gtest/gtest.h>

namespace ambrel::http {
namespace {

TEST(RedirectTest, HtmlEscape) {
  EXPECT_EQ(htmlEscape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&#34;e&#39;f");
  EXPECT_EQ(htmlEscape("plain /path?x=1"), "plain /path?x=1");
}

TEST(RedirectTest, ReplyRedirect) {
  static const struct {
    const char* Method;
    const char* RequestPath;
    const char* Target;
    int Status;
    const char* Location;
    const char* ContentType;
    const char* Body;
  } kCases[] = {
      {"GET", "/", "/ambrel//", 303, "/ambrel/", "text/html; charset=utf-8",
       "<a href=\"/ambrel/\">See Other</a>.\n\n"},
      {"GET", "/data", "/ambrel//", 303, "/ambrel/", "text/html; charset=utf-8",
       "<a href=\"/ambrel/\">See Other</a>.\n\n"},
      {"HEAD", "/", "/ambrel//", 303, "/ambrel/", "text/html; charset=utf-8", ""},
      {"POST", "/", "/ambrel//", 303, "/ambrel/", "", ""},
      {"GET", "//a", "/a?x=<b>&y='c'", 301, "/a?x=<b>&y='c'", "text/html; charset=utf-8",
       "<a href=\"/a?x=&lt;b&gt;&amp;y=&#39;c&#39;\">Moved Permanently</a>.\n\n"},
      {"GET", "/x", "/a/./b/../c//?q=a//b", 302, "/a/c/?q=a//b", "text/html; charset=utf-8",
       "<a href=\"/a/c/?q=a//b\">Found</a>.\n\n"},
      {"GET", "/dir/page", "other", 303, "/dir/other", "text/html; charset=utf-8",
       "<a href=\"/dir/other\">See Other</a>.\n\n"},
      {"GET", "/dir/page", "../up/", 303, "/up/", "text/html; charset=utf-8",
       "<a href=\"/up/\">See Other</a>.\n\n"},
      {"GET", "/", "http://example.test//x", 302, "http://example.test//x",
       "text/html; charset=utf-8", "<a href=\"http://example.test//x\">Found</a>.\n\n"},
      {"GET", "/", "/caf\xC3\xA9\r\nX: y", 303, "/caf%C3%A9%0D%0AX: y", "text/html; charset=utf-8",
       "<a href=\"/caf\xC3\xA9\r\nX: y\">See Other</a>.\n\n"},
  };
  for (const auto& c : kCases) {
    Request request;
    request.Method = c.Method;
    request.Path = c.RequestPath;
    Response response;
    // Only the path part is cleaned: "/a/./b/../c//?q=a//b" becomes "/a/c/?q=a//b", its query
    // untouched. A target with a scheme stays as it is. CR and LF become %0D%0A in Location,
    // because raw ones would end the field and start a new one.
    replyRedirect(response, request, c.Target, c.Status);
    EXPECT_EQ(response.Status, c.Status) << c.Target;
    EXPECT_EQ(headerValue(response.Header, "Location"), c.Location) << c.Target;
    EXPECT_EQ(headerValue(response.Header, "Content-Type"), c.ContentType)
        << c.Method << " " << c.Target;
    // GET gets type and body, HEAD the type alone, POST neither.
    EXPECT_EQ(response.Body, c.Body) << c.Method << " " << c.Target;
  }
}

TEST(RedirectTest, ATypeSetBeforeKeepsTheBodyOut) {
  Request request;
  request.Method = "GET";
  request.Path = "/";
  Response response;
  // The type must be set before the call: replyRedirect then keeps it and writes no HTML, which
  // would contradict the declared JSON.
  setHeader(response.Header, "Content-Type", "application/json");
  replyRedirect(response, request, "/next", 303);
  EXPECT_EQ(headerValue(response.Header, "Content-Type"), "application/json");
  EXPECT_EQ(headerValue(response.Header, "Location"), "/next");
  EXPECT_EQ(response.Body, "");
}

}  // namespace
}  // namespace ambrel::http
