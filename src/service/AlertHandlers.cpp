/*
 * Answers the alerts route by reading an optional start time, handing it to the alerts' callback
 * and sending the JSON that comes back.
 */
#include "service/AlertHandlers.h"

#include "base/Rfc3339.h"
#include "http/Form.h"
#include "http/Redirect.h"
#include "service/Replies.h"

namespace ambrel {

void sendAlerts(const ServerParts& parts, http::Response& response, http::Request& request) {
  std::optional<ClockSeconds> since;
  std::string sinceQuery = http::formValue(request, "since");
  if (!sinceQuery.empty()) {
    auto parsed = parseRfc3339(sinceQuery);
    if (!parsed) {
      http::replyRedirect(response, request, kRedirectTarget, 303);
      return;
    }
    since = clockSecondsOf(*parsed);
  }
  // Without the callback the reply keeps its shape, with three empty lists; the time is checked
  // first, so a bad one redirects here too.
  if (!parts.AlertsJson) {
    sendJson(response, "{\"active\":[],\"events\":[],\"rules\":[]}");
    return;
  }
  auto body = parts.AlertsJson(since);
  if (!body) {
    internalErrorOnErr(wrapError(std::move(body.error()), "couldn't read the alerts"), response,
                       request);
    return;
  }
  sendJson(response, std::move(*body));
}

}  // namespace ambrel
