// A scripted add-on on the far end of the bridge socket: a thread that listens in a fresh 0700
// folder (ORLIX_MAIL_BRIDGE_SOCKET points there), takes one connection and answers each request
// line with the next reply of its script.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "orlix_base/fd.hpp"

namespace orlix_test {

// In a reply, "$ID" stands for the request's id, a leading "<sleep>" waits 200 ms before it and
// a final "<close>" closes the connection after the bytes before it; an empty reply says nothing.
class FakeAddon {
 public:
  FakeAddon() {
    char templ[] = "/tmp/orlix-bridge-XXXXXX";
    dir_ = ::mkdtemp(templ);
    path_ = dir_ + "/bridge.sock";
    ::setenv("ORLIX_MAIL_BRIDGE_SOCKET", path_.c_str(), 1);
    listener_ = orlix_base::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    (void)::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    (void)::listen(listener_.get(), 4);
  }
  ~FakeAddon() {
    join();
    ::unsetenv("ORLIX_MAIL_BRIDGE_SOCKET");
    std::filesystem::remove_all(dir_);
  }

  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_; }

  void serve(std::vector<std::string> replies) {
    thread_ = std::thread([this, replies = std::move(replies)] { run(replies); });
  }
  // Waits for the client to close; then the request lines it sent.
  const std::vector<std::string>& requests() {
    join();
    return requests_;
  }

 private:
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  static std::string id_of(const std::string& line) {
    auto at = line.find("\"id\":");
    if (at == std::string::npos) return "0";
    auto end = line.find_first_of(",}", at);
    return line.substr(at + 5, end - at - 5);
  }

  void run(const std::vector<std::string>& replies) {
    orlix_base::Fd conn(::accept(listener_.get(), nullptr, nullptr));
    std::string in;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
      for (auto lf = in.find('\n'); lf != std::string::npos; lf = in.find('\n')) {
        std::string line = in.substr(0, lf);
        in.erase(0, lf + 1);
        const std::size_t index = requests_.size();
        requests_.push_back(line);
        if (index >= replies.size()) continue;
        std::string reply = replies[index];
        for (auto at = reply.find("$ID"); at != std::string::npos; at = reply.find("$ID"))
          reply.replace(at, 3, id_of(line));
        if (reply.starts_with("<sleep>")) {
          reply.erase(0, 7);
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        const bool close = reply.ends_with("<close>");
        if (close) reply.resize(reply.size() - 7);
        (void)::send(conn.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
        if (close) return;
      }
    }
  }

  std::string dir_, path_;
  orlix_base::Fd listener_;
  std::thread thread_;
  std::vector<std::string> requests_;
};

}  // namespace orlix_test
