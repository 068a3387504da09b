#pragma once

#include "http/Message.h"

// The handlers of the files of the deployment: the chart page and the static directory.
namespace ambrel {

// GET /: the chart page "charts.html", unless "show-minutes" holds something other than a
// 64-bit integer, which is redirected with 303.
void showCharts(http::Response& response, http::Request& request);

// Any method under /static/: the file tree of "static/".
void serveStatic(http::Response& response, http::Request& request);

}  // namespace ambrel
