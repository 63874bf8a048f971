// A GET as the browser makes it, for tests that play the browser of a sign-in.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

namespace app_test {

// False when the port refused the connection or nothing answered within 10 s.
inline bool browse(const std::string& url) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> c(curl_easy_init(), curl_easy_cleanup);
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(
      c.get(), CURLOPT_WRITEFUNCTION,
      +[](char*, size_t s, size_t n, void*) -> size_t { return s * n; });
  return curl_easy_perform(c.get()) == CURLE_OK;
}

}  // namespace app_test
