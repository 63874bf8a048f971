// The test OAuth provider (tests/peers/fake_oauth.py) as a child process, and a stand-in
// browser that follows its redirect to the loopback listener.
#pragma once

#include <curl/curl.h>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orlix_mail/result.hpp"
#include "orlix_testing/peer_process.hpp"

namespace orlix_mail::testing {

class FakeProvider {
 public:
  FakeProvider()
      : peer_({"/usr/bin/python3", std::string(ORLIX_SOURCE_DIR) + "/tests/peers/fake_oauth.py",
               "--port", "0"}) {}
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  bool ready() const { return peer_.ready(); }
  std::string base() const { return peer_.base(); }

  // Every access token it gave out stops working; refresh tokens still do.
  bool forget() const { return control("/control/forget", true); }
  // Access and refresh tokens alike stop working, as when the user revokes the grant.
  bool revoke() const { return control("/control/revoke", true); }
  // A refresh grant is answered this many seconds after it came, its token rotated at once; 0
  // answers at once again.
  bool slow(int seconds) const {
    return control("/control/slow", true, nullptr, "seconds=" + std::to_string(seconds));
  }
  // The grant types of the token requests so far, as a JSON array.
  std::string grants() const {
    std::string body;
    control("/control/log", false, &body);
    return body;
  }

 private:
  static std::size_t collect(char* d, std::size_t s, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(d, s * n);
    return s * n;
  }
  bool control(const std::string& path, bool post, std::string* body = nullptr,
               const std::string& form = "") const {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> c(curl_easy_init(), curl_easy_cleanup);
    std::string sink;
    const std::string url = base() + path;
    curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(c.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c.get(), CURLOPT_TIMEOUT, 20L);
    if (post) curl_easy_setopt(c.get(), CURLOPT_COPYPOSTFIELDS, form.c_str());
    curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, static_cast<void*>(body ? body : &sink));
    return curl_easy_perform(c.get()) == CURLE_OK;
  }

  orlix_test::PeerProcess peer_;
};

// Runs each opened address on a thread of its own, as a browser would: a GET of the provider's
// page, then (after `rewrite`, when set) a GET of the address it redirects to.
class Browser {
 public:
  using Rewrite = std::function<std::string(std::string)>;
  explicit Browser(Rewrite rewrite = {}) : rewrite_(std::move(rewrite)) {}
  ~Browser() {
    for (auto& t : threads_) t.join();
  }
  std::function<Status(const std::string&)> opener() {
    return [this](const std::string& address) -> Status {
      threads_.emplace_back([this, address] { visit(address); });
      return {};
    };
  }
  // The page the listener answered with (after the threads are joined).
  std::string page() {
    for (auto& t : threads_) t.join();
    threads_.clear();
    return page_;
  }
  std::string last_address() const { return address_; }

 private:
  static std::size_t collect(char* d, std::size_t s, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(d, s * n);
    return s * n;
  }
  static std::string get(const std::string& url, std::string* location) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> c(curl_easy_init(), curl_easy_cleanup);
    std::string body;
    curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(c.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c.get(), CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, static_cast<void*>(&body));
    if (curl_easy_perform(c.get()) == CURLE_OK && location) {
      char* loc = nullptr;
      curl_easy_getinfo(c.get(), CURLINFO_REDIRECT_URL, &loc);
      *location = loc ? loc : "";
    }
    return body;
  }
  void visit(const std::string& address) {
    address_ = address;
    std::string location;
    get(address, &location);
    if (location.empty()) return;
    if (rewrite_) location = rewrite_(location);
    page_ = get(location, nullptr);
  }

  Rewrite rewrite_;
  std::vector<std::thread> threads_;
  std::string page_;
  std::string address_;
};

}  // namespace orlix_mail::testing
