/*
 * Sends one POST through a libcurl easy handle made for that call and reports just the status
 * code. The URL check is separate and sends nothing: it tests scheme, bytes and host by hand, then
 * lets libcurl's own parser have the last word. sendPost does not repeat that check, though it
 * limits the transfer to http and https. Handles and header lists sit in owning pointers, so early
 * returns free them.
 */
#include "httpclient/HttpPost.h"

#include <curl/curl.h>

#include <memory>

namespace ambrel::httpclient {
namespace {

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Returning the full byte count tells libcurl the data was taken; a smaller one would abort the
// transfer. Without a callback libcurl would write the reply body to standard output.
std::size_t discardBody(char*, std::size_t size, std::size_t count, void*) {
  return size * count;
}

// Only `text` is lowered, so `prefix` must be given in lower case.
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size())
    return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i])
      return false;
  }
  return true;
}

}  // namespace

void initHttpClient() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

Status checkPostUrl(std::string_view url) {
  std::string_view rest;
  if (startsWithIgnoringCase(url, "http://"))
    rest = url.substr(7);
  else if (startsWithIgnoringCase(url, "https://"))
    rest = url.substr(8);
  else
    return std::unexpected(makeError("not an http:// or https:// URL"));
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7F)
      return std::unexpected(makeError("a URL holds no blank, control or non-ASCII byte"));
  }
  if (rest.empty() || rest.front() == '/' || rest.front() == ':' || rest.front() == '?' ||
      rest.front() == '#')
    return std::unexpected(makeError("no host"));
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed)
    return std::unexpected(makeError("out of memory"));
  // libcurl wants a terminated string, which a string_view does not promise.
  const std::string text(url);
  if (CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0);
      code != CURLUE_OK)
    return std::unexpected(makeError(curl_url_strerror(code)));
  return {};
}

Result<long> sendPost(const HttpPost& post) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy)
    return std::unexpected(makeError("POST " + post.Url + ": libcurl could not be set up"));
  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto addHeader = [&headers](const std::string& line) {
    // Append returns the head of the list, usually the same pointer as before, or null with the
    // old list untouched. Ownership is therefore released only on success, and before reset, which
    // would otherwise free the list just extended.
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown != nullptr) {
      (void)headers.release();  // now owned by `grown`
      headers.reset(grown);
    }
  };
  addHeader("Content-Type: " + post.ContentType);
  // No "Expect: 100-continue" wait before a small body.
  addHeader("Expect:");
  for (const auto& [name, value] : post.Headers)
    addHeader(name + ": " + value);
  if (!post.BearerToken.empty())
    addHeader("Authorization: Bearer " + post.BearerToken);
  char failure[CURL_ERROR_SIZE] = {};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, post.Url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  // libcurl keeps this pointer without copying, so the body must stay unchanged until the transfer
  // ends. The explicit size lets it contain zero bytes.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, post.Body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post.Body.size()));
  // libcurl takes 0 as no time limit.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(post.Timeout.count()));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discardBody);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, failure);
  curl_easy_setopt(e, CURLOPT_USERAGENT, "ambrel");
  if (!post.CaFile.empty()) {
    // CAINFO alone would replace the system's bundle; the system's hashed folder as CAPATH
    // keeps its CAs trusted beside the added one.
    char* systemFolder = nullptr;
    curl_easy_getinfo(e, CURLINFO_CAPATH, &systemFolder);
    const std::string folder = systemFolder != nullptr ? systemFolder : "/etc/ssl/certs";
    curl_easy_setopt(e, CURLOPT_CAINFO, post.CaFile.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, folder.c_str());
  }
  CURLcode code = curl_easy_perform(e);
  if (code != CURLE_OK) {
    // The buffer holds the more detailed message but can stay empty, in which case the general
    // text for the code is used.
    std::string reason = failure[0] != '\0' ? failure : curl_easy_strerror(code);
    return std::unexpected(makeError("POST " + post.Url + ": " + reason));
  }
  // A reply such as 404 or 500 also arrives here as a success, so the caller has to judge the
  // status.
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace ambrel::httpclient
