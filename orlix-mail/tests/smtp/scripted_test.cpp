// SMTP faults no real server gives on request, through a scripted loopback peer that answers
// the client's lines and then goes at a chosen point.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "orlix_mail/smtp.hpp"
#include "orlix_testing/loopback.hpp"

namespace orlix_mail::smtp {
namespace {

// Takes one connection and answers it; it closes on the command that begins with `close_at`
// ("." for the message's final dot), or answers the final dot with `dot_reply`.
class ScriptedSmtp {
 public:
  ScriptedSmtp(std::string close_at, std::string dot_reply)
      : close_at_(std::move(close_at)), dot_reply_(std::move(dot_reply)) {
    const auto l = orlix_test::listen_loopback(4);
    fd_ = l.fd;
    port_ = l.port;
    thread_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      serve(c);
      ::close(c);
    });
  }
  ~ScriptedSmtp() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // The commands the client sent (the message's lines left out), once the peer is done.
  std::vector<std::string> commands() {
    if (thread_.joinable()) thread_.join();
    return commands_;
  }
  // Whether the client came back on a second connection.
  bool reconnected() {
    if (thread_.joinable()) thread_.join();
    timeval wait{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return false;
    ::close(c);
    return true;
  }

 private:
  static void say(int c, const std::string& s) {
    (void)!::send(c, s.data(), s.size(), MSG_NOSIGNAL);
  }
  void serve(int c) {
    say(c, "220 scripted ESMTP\r\n");
    std::string buf;
    bool in_data = false;
    for (;;) {
      const auto lf = buf.find("\r\n");
      if (lf == std::string::npos) {
        char tmp[4096];
        const ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) return;
        buf.append(tmp, static_cast<std::size_t>(n));
        continue;
      }
      const std::string line = buf.substr(0, lf);
      buf.erase(0, lf + 2);
      if (in_data && line != ".") continue;
      if (!in_data) commands_.push_back(line);
      if (line.starts_with(close_at_)) return;
      if (in_data) {
        in_data = false;
        say(c, dot_reply_ + "\r\n");
      } else if (line.starts_with("EHLO")) {
        say(c, "250-scripted\r\n250 AUTH PLAIN\r\n");
      } else if (line.starts_with("AUTH")) {
        say(c, "235 ok\r\n");
      } else if (line == "DATA") {
        say(c, "354 go on\r\n");
        in_data = true;
      } else if (line == "QUIT") {
        say(c, "221 bye\r\n");
        return;
      } else {
        say(c, "250 ok\r\n");
      }
    }
  }

  std::string close_at_;
  std::string dot_reply_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::string> commands_;
};

// Only a loss after the final dot leaves the message's fate open; a loss before it, or a
// refusal of the message, says it did not go. Nothing is sent a second time.
TEST(ScriptedSmtp, ALossAfterTheFinalDotSaysTheMessageMayHaveLeft) {
  struct Row {
    const char* close_at;
    const char* dot_reply;
    const char* sentence;
    int data;  // DATA commands the peer saw
  };
  const Row rows[] = {
      {".", "",
       "The connection to 127.0.0.1 was lost after the message was handed over; it may have been "
       "sent. Ask a recipient whether it arrived before sending it again.",
       1},
      {"MAIL", "", "Could not send through 127.0.0.1: the server closed the connection", 0},
      {"never", "451 try later", "Could not send through 127.0.0.1: try later", 1},
  };
  for (const auto& row : rows) {
    ScriptedSmtp peer(row.close_at, row.dot_reply);
    AccountConfig a;
    a.email = "ann@example.org";
    a.smtp = {"127.0.0.1", peer.port(), "none"};
    Built m;
    m.bytes = "Subject: s\r\n\r\nbody\r\n";
    m.envelope = {"ann@example.org", {"bob@example.org"}};
    auto sent = send(a, Login::password("pw"), m);
    ASSERT_FALSE(sent) << row.close_at;
    EXPECT_EQ(sent.error(), row.sentence) << row.close_at;
    const auto commands = peer.commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "DATA"), row.data) << row.close_at;
    EXPECT_FALSE(peer.reconnected()) << row.close_at;
  }
}

}  // namespace
}  // namespace orlix_mail::smtp
