#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "http/Connection.h"

namespace ambrel::http {

enum class RouteMatch {
  Exact,   // the path itself, byte for byte
  Prefix,  // every path that begins with the route's path
};

struct Route {
  std::string Path;
  RouteMatch Match = RouteMatch::Exact;
  std::vector<std::string> Methods;  // compared byte for byte; empty accepts every method
  Handler Handle;
};

// Routes in the order they are tried.
using RouteTable = std::vector<Route>;

// A handler that gives each request to the first route whose path (the decoded request path)
// and method match. Without one it answers 405 with an empty body when some route matched the
// path but not the method, and the plain 404 otherwise.
[[nodiscard]] Handler makeRouter(RouteTable routes);

// A handler in front of `root`: answers the target "*" with 400 and a path that cleaning
// (cleanRequestPath) changes with a 301 redirect to the cleaned path; passes every other
// request to `root` unchanged, a CONNECT request for an authority (which has no path) too.
[[nodiscard]] Handler makeFrontMultiplexer(Handler root);

// What the front multiplexer and router tell about each request once its handler has returned:
// the index in the table of the route that handled it, or -1 when they answered it themselves
// (400, 301, 404, 405); the reply as built; and how long building it took.
using RouteObserver =
    std::function<void(int route, const Response& response, std::chrono::nanoseconds took)>;

// The front multiplexer in front of the router of `routes`, as the two above, telling `observe`
// about every request.
[[nodiscard]] Handler makeObservedRouter(RouteTable routes, RouteObserver observe);

}  // namespace ambrel::http
