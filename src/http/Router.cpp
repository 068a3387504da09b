#include "http/Router.h"

#include <memory>

#include "http/Path.h"
#include "http/Redirect.h"
#include "http/Reply.h"
#include "http/Url.h"

namespace ambrel::http {
namespace {

bool pathMatches(const Route& route, std::string_view path) {
  if (route.Match == RouteMatch::Exact)
    return path == route.Path;
  return path.starts_with(route.Path);
}

bool methodMatches(const Route& route, std::string_view method) {
  if (route.Methods.empty())
    return true;
  for (const std::string& allowed : route.Methods) {
    if (allowed == method)
      return true;
  }
  return false;
}

// The index of the route that handled the request, or -1 when the router answered it.
int route(const RouteTable& routes, Response& response, Request& request) {
  bool pathKnown = false;
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const Route& candidate = routes[i];
    if (!pathMatches(candidate, request.Path))
      continue;
    if (methodMatches(candidate, request.Method)) {
      candidate.Handle(response, request);
      return static_cast<int>(i);
    }
    pathKnown = true;
  }
  if (pathKnown) {
    response.Status = 405;
    return -1;
  }
  replyNotFound(response);
  return -1;
}

// Answers the requests that the front multiplexer refuses or redirects; false for the others.
bool answeredAtFront(Response& response, Request& request) {
  if (request.Target == "*") {
    if (request.VersionMajor > 1 || request.VersionMinor >= 1)
      setHeader(response.Header, "Connection", "close");
    response.Status = 400;
    return true;
  }
  // An authority-form CONNECT target names no path, so there is none to clean: such a
  // request goes to the router as it is.
  if (request.Method == "CONNECT" && request.Path.empty())
    return false;
  std::string cleaned = cleanRequestPath(request.Path);
  if (cleaned != request.Path) {
    std::string target = escapePath(cleaned);
    if (!request.RawQuery.empty())
      target.append("?").append(request.RawQuery);
    replyRedirect(response, request, target, 301);
    return true;
  }
  return false;
}

}  // namespace

Handler makeRouter(RouteTable routes) {
  auto table = std::make_shared<const RouteTable>(std::move(routes));
  return [table](Response& response, Request& request) { (void)route(*table, response, request); };
}

Handler makeFrontMultiplexer(Handler root) {
  return [root = std::move(root)](Response& response, Request& request) {
    if (!answeredAtFront(response, request))
      root(response, request);
  };
}

Handler makeObservedRouter(RouteTable routes, RouteObserver observe) {
  auto table = std::make_shared<const RouteTable>(std::move(routes));
  return [table, observe = std::move(observe)](Response& response, Request& request) {
    const auto started = std::chrono::steady_clock::now();
    const int handled = answeredAtFront(response, request) ? -1 : route(*table, response, request);
    observe(handled, response, std::chrono::steady_clock::now() - started);
  };
}

}  // namespace ambrel::http
