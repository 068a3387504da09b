#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Error.h"

// Outgoing HTTP over libcurl: TLS verified against the system's CA store, proxies from the
// usual environment variables (https_proxy, http_proxy, no_proxy). Knows nothing of what it
// sends.
namespace ambrel::httpclient {

// Sets libcurl up; call once before any thread starts.
void initHttpClient();

// Whether `url` is an absolute http:// or https:// URL with a host and nothing libcurl would
// take for another scheme; fails with the reason.
[[nodiscard]] Status checkPostUrl(std::string_view url);

// One POST.
struct HttpPost {
  std::string Url;
  std::string ContentType;
  std::vector<std::pair<std::string, std::string>> Headers;  // further header lines
  std::string Body;
  std::string BearerToken;  // sent as "Authorization: Bearer ..." unless empty
  std::string CaFile;       // a CA trusted beside the system's; empty: the system's alone
  std::chrono::milliseconds Timeout{10000};  // for the whole exchange
};

// Sends `post` and returns the reply's status code; no redirect is followed. Fails with
// "POST URL: " and libcurl's reason when no reply came (no connection, a certificate not
// trusted, the time limit).
[[nodiscard]] Result<long> sendPost(const HttpPost& post);

}  // namespace ambrel::httpclient
