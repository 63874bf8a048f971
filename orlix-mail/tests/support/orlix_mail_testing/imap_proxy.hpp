// A plain-text IMAP proxy on loopback in front of a real server, for answers a server cannot be
// made to lose: once armed, it lets the server store an APPEND, swallows the server's tagged OK
// for it and closes both sides, so the client never learns the outcome. After the cut it
// either lets new connections through or refuses them. It can also hold the client's next
// command after the tagged answer of a given one, while the test changes the server, and hold
// a whole APPEND back from the server while the client is cut off, to land it later, as a
// server may still store an APPEND whose client has gone.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orlix_testing/loopback.hpp"

namespace orlix_test {

class ImapProxy {
 public:
  explicit ImapProxy(std::uint16_t server_port) : server_port_(server_port) {
    const orlix_test::LoopbackListener l = orlix_test::listen_loopback(16);
    listener_ = l.fd;
    port_ = l.port;
    accepter_ = std::thread([this] { accept_loop(); });
  }
  ~ImapProxy() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (accepter_.joinable()) accepter_.join();
    std::vector<std::thread> relays;
    {
      std::lock_guard l(mu_);
      relays.swap(relays_);
    }
    for (auto& t : relays) t.join();
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }
  // The next APPEND's answer is swallowed and its connection closed; afterwards new
  // connections are refused when `refuse_after` is set.
  void arm(bool refuse_after) {
    refuse_after_ = refuse_after;
    armed_ = true;
  }
  bool cut() const { return cut_; }
  // New connections go through again after a cut that refused them.
  void let_through() { refuse_after_ = false; }
  // Once the server's tagged answer to the next command named `command` ("UID MOVE") has
  // reached the client, the client's next command waits until `meanwhile` has run (on the
  // proxy's thread). Set before the connection is used.
  void hold_after(std::string command, std::function<void()> meanwhile) {
    std::lock_guard l(mu_);
    hold_command_ = upper(std::move(command)) + " ";
    meanwhile_ = std::move(meanwhile);
  }
  bool held() const { return held_; }
  // The next APPEND, with its message, is kept from the server and its client cut off at once;
  // `once_held` runs then (on the proxy's thread). It reaches the server on release_append(),
  // and landed() is true once the server answered it.
  void hold_append(std::function<void()> once_held) {
    std::lock_guard l(mu_);
    once_held_ = std::move(once_held);
    hold_append_ = true;
  }
  void release_append() { release_ = true; }
  bool landed() const { return landed_; }
  int connections() const { return connections_; }

 private:
  // Reads IMAP lines out of one direction's bytes, skipping the literals they announce.
  struct Lines {
    std::string buf;
    std::size_t literal = 0;
    // Appends bytes; answers the complete pieces in order (a line with its CRLF, or a literal).
    std::vector<std::pair<bool, std::string>> feed(const char* p, std::size_t n) {
      buf.append(p, n);
      std::vector<std::pair<bool, std::string>> out;  // (is a line, bytes)
      for (;;) {
        if (literal > 0) {
          const std::size_t take = std::min(literal, buf.size());
          if (take == 0) break;
          out.emplace_back(false, buf.substr(0, take));
          buf.erase(0, take);
          literal -= take;
          continue;
        }
        const auto end = buf.find("\r\n");
        if (end == std::string::npos) break;
        std::string line = buf.substr(0, end + 2);
        buf.erase(0, end + 2);
        literal = announced(line);
        out.emplace_back(true, std::move(line));
      }
      return out;
    }
    static std::size_t announced(const std::string& line) {
      if (line.size() < 5 || line[line.size() - 3] != '}') return 0;
      const auto open = line.rfind('{');
      if (open == std::string::npos) return 0;
      return static_cast<std::size_t>(std::strtoull(line.c_str() + open + 1, nullptr, 10));
    }
  };

  static bool send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  static std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }

  void accept_loop() {
    while (!stop_) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      if (stop_ || (cut_ && refuse_after_)) {
        ::close(client);
        continue;
      }
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(server_port_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(server);
        ::close(client);
        continue;
      }
      ++connections_;
      std::lock_guard l(mu_);
      relays_.emplace_back([this, client, server] { relay(client, server); });
    }
  }

  // Sends the held APPEND once released, and waits for the server's tagged answer to it.
  void land(int server, const std::string& bytes, const std::string& tag) {
    while (!release_ && !stop_) ::poll(nullptr, 0, 10);
    if (stop_ || !send_all(server, bytes)) return;
    Lines down;
    char buf[4096];
    for (;;) {
      pollfd fd{server, POLLIN, 0};
      if (::poll(&fd, 1, 10'000) <= 0) return;
      const ssize_t n = ::recv(server, buf, sizeof buf, 0);
      if (n <= 0) return;
      for (auto& [line, piece] : down.feed(buf, static_cast<std::size_t>(n)))
        if (line && piece.rfind(tag + " ", 0) == 0) {
          landed_ = true;
          return;
        }
    }
  }

  void relay(int client, int server) {
    Lines up, down;
    std::string append_tag;
    std::string late;      // the APPEND kept from the server, while it is held
    std::string late_tag;  // its tag; empty when none is held
    std::string hold_tag;  // of the command whose answer is awaited
    bool holding = false;  // its answer came: the next command waits
    char buf[65536];
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    bool open = true;
    while (open && !stop_) {
      if (::poll(fds, 2, 100) < 0) break;
      for (int side = 0; side < 2 && open; ++side) {
        if (!(fds[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::recv(fds[side].fd, buf, sizeof buf, 0);
        if (n <= 0) {
          open = false;
          break;
        }
        const int to = side == 0 ? server : client;
        for (auto& [line, bytes] : (side == 0 ? up : down).feed(buf, static_cast<std::size_t>(n))) {
          if (line && side == 0 && holding) {
            holding = false;
            std::function<void()> meanwhile;
            {
              std::lock_guard l(mu_);
              meanwhile = std::exchange(meanwhile_, nullptr);
            }
            if (meanwhile) meanwhile();
            held_ = true;
          }
          if (side == 0 && !late_tag.empty()) {
            late += bytes;
            if (!line || Lines::announced(bytes) > 0) continue;
            // The whole APPEND is held: its client goes, as a killed program's would.
            std::function<void()> once;
            {
              std::lock_guard l(mu_);
              once = std::exchange(once_held_, nullptr);
            }
            ::shutdown(client, SHUT_RDWR);
            if (once) once();
            land(server, late, late_tag);
            open = false;
            break;
          }
          if (line && side == 0) {
            const auto space = bytes.find(' ');
            if (space != std::string::npos && upper(bytes.substr(space + 1, 7)) == "APPEND ") {
              append_tag = bytes.substr(0, space);
              if (hold_append_.exchange(false)) {
                late_tag = append_tag;
                late = bytes;
                continue;
              }
            }
            std::lock_guard l(mu_);
            if (space != std::string::npos && meanwhile_ && !hold_command_.empty() &&
                upper(bytes.substr(space + 1, hold_command_.size())) == hold_command_)
              hold_tag = bytes.substr(0, space);
          }
          if (line && side == 1 && !hold_tag.empty() && bytes.rfind(hold_tag + " ", 0) == 0) {
            hold_tag.clear();
            holding = true;
          }
          if (line && side == 1 && armed_ && !append_tag.empty() &&
              bytes.rfind(append_tag + " OK", 0) == 0) {
            armed_ = false;
            cut_ = true;
            open = false;
            break;
          }
          if (!send_all(to, bytes)) {
            open = false;
            break;
          }
        }
      }
    }
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
    ::close(client);
    ::close(server);
  }

  std::uint16_t server_port_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> armed_{false};
  std::atomic<bool> refuse_after_{false};
  std::atomic<bool> cut_{false};
  std::atomic<bool> held_{false};
  std::atomic<bool> hold_append_{false};
  std::atomic<bool> release_{false};
  std::atomic<bool> landed_{false};
  std::function<void()> once_held_;
  std::string hold_command_;
  std::function<void()> meanwhile_;
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<std::thread> relays_;
  std::thread accepter_;
};

}  // namespace orlix_test
