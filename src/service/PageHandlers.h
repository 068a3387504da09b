#pragma once

#include "http/Message.h"

// The handlers of the files of the deployment: the chart page and the static directory.
namespace ambrel {

// GET / and GET /ambrel/: the chart page "charts.html", unless "show-minutes" holds something
// other than a 64-bit integer, which is redirected with 303.
void showCharts(http::Response& response, http::Request& request);

// Any method under /static/: the file tree of "static/".
void serveStatic(http::Response& response, http::Request& request);

// Any method under /ambrel/static/: the same tree, for the chart page that a bad query value
// is redirected to at /ambrel/.
void serveStaticBelowRedirectTarget(http::Response& response, http::Request& request);

}  // namespace ambrel
