// A delay line on loopback: a TCP proxy in front of a local server that holds every chunk it
// reads for the same time in each direction before passing it on. Each chunk's time runs from
// its own arrival, so chunks that follow one another are not held up behind each other: the
// link has latency and no bandwidth limit. The delay can be changed between connections.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orlix_testing/loopback.hpp"

namespace bench_link {

class DelayLine {
 public:
  explicit DelayLine(std::uint16_t server_port) : server_port_(server_port) {
    const orlix_test::LoopbackListener l = orlix_test::listen_loopback(16);
    listener_ = l.fd;
    port_ = l.port;
    accepter_ = std::thread([this] { accept_loop(); });
  }
  ~DelayLine() {
    ::shutdown(listener_, SHUT_RDWR);
    if (accepter_.joinable()) accepter_.join();
    ::close(listener_);
    for (auto& link : links_) link->end();
  }
  DelayLine(const DelayLine&) = delete;
  DelayLine& operator=(const DelayLine&) = delete;

  std::uint16_t port() const { return port_; }
  // Each direction's hold for the connections made from now on.
  void set_delay(std::chrono::milliseconds one_way) { delay_ = one_way; }

 private:
  struct Held {
    std::chrono::steady_clock::time_point due;
    std::string bytes;  // empty: the sender closed its side
  };

  // One direction: a reader that takes chunks as they come, a writer that passes each on when
  // its time is up.
  struct Pipe {
    int from = -1, to = -1;
    std::chrono::milliseconds delay{0};
    std::mutex m;
    std::condition_variable cv;
    std::deque<Held> queue;
    std::thread reader, writer;

    void start() {
      reader = std::thread([this] { read_loop(); });
      writer = std::thread([this] { write_loop(); });
    }
    void read_loop() {
      std::string buf(1 << 16, '\0');
      for (;;) {
        const ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
        Held h{std::chrono::steady_clock::now() + delay, {}};
        if (n > 0) h.bytes.assign(buf.data(), static_cast<std::size_t>(n));
        {
          std::lock_guard l(m);
          queue.push_back(std::move(h));
        }
        cv.notify_one();
        if (n <= 0) return;
      }
    }
    void write_loop() {
      for (;;) {
        Held h;
        {
          std::unique_lock l(m);
          cv.wait(l, [&] { return !queue.empty(); });
          h = std::move(queue.front());
          queue.pop_front();
        }
        if (h.bytes.empty()) break;
        std::this_thread::sleep_until(h.due);
        std::size_t sent = 0;
        while (sent < h.bytes.size()) {
          const ssize_t n = ::send(to, h.bytes.data() + sent, h.bytes.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
        if (sent < h.bytes.size()) break;
      }
      ::shutdown(to, SHUT_WR);
    }
    void join() {
      if (reader.joinable()) reader.join();
      if (writer.joinable()) writer.join();
    }
  };

  struct Link {
    int client = -1, server = -1;
    Pipe up, down;
    void end() {
      ::shutdown(client, SHUT_RDWR);
      ::shutdown(server, SHUT_RDWR);
      up.join();
      down.join();
      ::close(client);
      ::close(server);
    }
  };

  void accept_loop() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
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
      const int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto link = std::make_unique<Link>();
      link->client = client;
      link->server = server;
      link->up.from = client;
      link->up.to = server;
      link->down.from = server;
      link->down.to = client;
      link->up.delay = link->down.delay = delay_.load();
      link->up.start();
      link->down.start();
      links_.push_back(std::move(link));
    }
  }

  std::uint16_t server_port_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<std::chrono::milliseconds> delay_{std::chrono::milliseconds(0)};
  std::vector<std::unique_ptr<Link>> links_;  // the accepting thread's until it has ended
  std::thread accepter_;
};

}  // namespace bench_link
