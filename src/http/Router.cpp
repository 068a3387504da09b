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

void route(const RouteTable& routes, Response& response, Request& request) {
  bool pathKnown = false;
  for (const Route& candidate : routes) {
    if (!pathMatches(candidate, request.Path))
      continue;
    if (methodMatches(candidate, request.Method)) {
      candidate.Handle(response, request);
      return;
    }
    pathKnown = true;
  }
  if (pathKnown) {
    response.Status = 405;
    return;
  }
  replyNotFound(response);
}

void serveFront(const Handler& root, Response& response, Request& request) {
  if (request.Target == "*") {
    if (request.VersionMajor > 1 || request.VersionMinor >= 1)
      setHeader(response.Header, "Connection", "close");
    response.Status = 400;
    return;
  }
  // An authority-form CONNECT target names no path, so there is none to clean: such a
  // request goes to the router as it is.
  if (request.Method == "CONNECT" && request.Path.empty()) {
    root(response, request);
    return;
  }
  std::string cleaned = cleanRequestPath(request.Path);
  if (cleaned != request.Path) {
    std::string target = escapePath(cleaned);
    if (!request.RawQuery.empty())
      target.append("?").append(request.RawQuery);
    replyRedirect(response, request, target, 301);
    return;
  }
  root(response, request);
}

}  // namespace

Handler makeRouter(RouteTable routes) {
  auto table = std::make_shared<const RouteTable>(std::move(routes));
  return [table](Response& response, Request& request) { route(*table, response, request); };
}

Handler makeFrontMultiplexer(Handler root) {
  return [root = std::move(root)](Response& response, Request& request) {
    serveFront(root, response, request);
  };
}

}  // namespace ambrel::http
