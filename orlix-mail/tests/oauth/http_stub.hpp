// A one-request HTTP server on 127.0.0.1 that records the request and sends a canned answer:
// for answers a real provider will not give on demand (not JSON, a redirect, an error status).
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "orlix_testing/loopback.hpp"

namespace orlix_mail::testing {

class HttpStub {
 public:
  explicit HttpStub(std::string answer) : answer_(std::move(answer)) {
    const auto l = orlix_test::listen_loopback(4);
    fd_ = l.fd;
    port_ = l.port;
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpStub() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes accept when nobody came
    thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& path = "/token") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The request as it arrived (head and body); read after the client has its answer.
  const std::string& request() const { return request_; }
  std::string head() const { return request_.substr(0, request_.find("\r\n\r\n") + 2); }
  std::string body() const { return request_.substr(request_.find("\r\n\r\n") + 4); }

 private:
  void serve() {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[65536];
    std::size_t want = std::string::npos;
    while (want == std::string::npos || request_.size() < want) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request_.append(buf, static_cast<std::size_t>(n));
      const std::size_t end = request_.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos) {
        const std::size_t cl = request_.find("Content-Length: ");
        want = end + 4 + (cl < end ? std::strtoull(request_.c_str() + cl + 16, nullptr, 10) : 0);
      }
    }
    ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    ::shutdown(c, SHUT_WR);
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
    ::close(c);
  }

  std::string answer_;
  std::string request_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

inline std::string http_json(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace orlix_mail::testing
