// The test account site (tests/peers/account_site.py) as a child process, told what to answer
// and asked what it saw through its /control/ paths.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orlix_testing/peer_process.hpp"

namespace orlix_signin::testing {

// Owns the child process for its lifetime. Tests set answers first, let the code under test call
// base(), then read log().
class AccountSite {
 public:
  AccountSite()
      : peer_({"/usr/bin/python3", std::string(ORLIX_SOURCE_DIR) + "/tests/peers/account_site.py",
               "--port", "0"}) {}
  // The child process has a single owner, so copies are ruled out.
  AccountSite(const AccountSite&) = delete;
  AccountSite& operator=(const AccountSite&) = delete;

  bool ready() const { return peer_.ready(); }
  int port() const { return peer_.port(); }
  std::string base() const { return peer_.base(); }

  void expect_token(const std::string& token) { post("/control/token", token); }
  void answer_json(const std::string& path, int status, const nlohmann::json& body) {
    post("/control/answer",
         nlohmann::json{{"path", path}, {"status", status}, {"json", body}}.dump());
  }
  void answer_text(const std::string& path, int status, const std::string& text) {
    post("/control/answer",
         nlohmann::json{{"path", path}, {"status", status}, {"text", text}}.dump());
  }
  // Status 0 goes with the silent flag, in place of a body.
  void silent(const std::string& path) {
    post("/control/answer", nlohmann::json{{"path", path}, {"status", 0}, {"silent", true}}.dump());
  }
  void reset() { post("/control/reset", ""); }
  // Every request the site saw, oldest first.
  nlohmann::json log() {
    std::string body;
    call("/control/log", nullptr, &body);
    // Exceptions are off, so an unreadable or empty reply gives a discarded value, which callers
    // see as an empty list.
    auto v = nlohmann::json::parse(body, nullptr, false);
    return v.is_discarded() ? nlohmann::json::array() : v;
  }

 private:
  // libcurl takes any count other than the one it passed in as a write error and aborts the
  // transfer. Static, because the C interface wants a plain function pointer.
  static std::size_t collect(char* d, std::size_t s, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(d, s * n);
    return s * n;
  }
  void post(const std::string& path, const std::string& body) { call(path, &body, nullptr); }
  void call(const std::string& path, const std::string* body, std::string* out) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> c(curl_easy_init(), curl_easy_cleanup);
    // collect needs a string to write to, so replies nobody asked for land here.
    std::string sink;
    const std::string url = base() + path;
    curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
    // The star turns proxies off for every host, so proxy settings in the environment cannot
    // divert these loopback calls.
    curl_easy_setopt(c.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c.get(), CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, static_cast<void*>(out ? out : &sink));
    if (body) {
      // The size must be set before the copy, or libcurl measures the body with strlen and stops
      // at a zero byte. Without a body the call stays a GET.
      curl_easy_setopt(c.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
      curl_easy_setopt(c.get(), CURLOPT_COPYPOSTFIELDS, body->c_str());
    }
    curl_easy_perform(c.get());
  }

  orlix_test::PeerProcess peer_;
};

}  // namespace orlix_signin::testing
