/*
 * Answers page requests from files on disk: the chart page, once its query value has passed a
 * check, and one static tree under two URL prefixes.
 */
#include "service/PageHandlers.h"

#include <string>

#include "base/Text.h"
#include "http/Form.h"
#include "http/Redirect.h"
#include "http/files/FileServer.h"
#include "service/Replies.h"

namespace ambrel {

void showCharts(http::Response& response, http::Request& request) {
  std::string minutes = http::formValue(request, "show-minutes");
  // Only whether the value parses matters: none or "60" gets the page, "abc" the redirect.
  if (!minutes.empty() && !parseInt64(minutes)) {
    http::replyRedirect(response, request, kRedirectTarget, 303);
    return;
  }
  http::serveFile(response, request, "charts.html");
}

void serveStatic(http::Response& response, http::Request& request) {
  http::serveFileTree(response, request, "static/", "/static/");
}

void serveStaticBelowRedirectTarget(http::Response& response, http::Request& request) {
  http::serveFileTree(response, request, "static/", "/ambrel/static/");
}

}  // namespace ambrel
