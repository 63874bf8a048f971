// Another IMAP client of the same mailbox, as a second program of the user's would be: plain
// text on loopback, one command at a time, each answered through its tagged line. What it does
// reaches the program under test only through the server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace orlix_test {

class OtherClient {
 public:
  OtherClient(std::uint16_t port, const std::string& user, const std::string& password) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    if (line().rfind("* OK", 0) != 0) return;
    signed_in_ = ok("LOGIN \"" + user + "\" \"" + password + "\"");
  }
  ~OtherClient() {
    if (signed_in_) (void)ok("LOGOUT");
    if (fd_ >= 0) ::close(fd_);
  }
  OtherClient(const OtherClient&) = delete;
  OtherClient& operator=(const OtherClient&) = delete;

  bool signed_in() const { return signed_in_; }

  // Sends one command; true when the server answered it OK.
  bool ok(const std::string& command) {
    const std::string tag = "o" + std::to_string(++count_);
    if (!send(tag + " " + command + "\r\n")) return false;
    for (;;) {
      const std::string l = line();
      if (l.empty()) return false;
      if (l.rfind(tag + " ", 0) == 0) return l.compare(tag.size() + 1, 2, "OK") == 0;
    }
  }

  // The folder deleted (when there) and made again under its name, with a new UIDVALIDITY;
  // a folder that could not be deleted makes the CREATE fail.
  bool remake(const std::string& folder) {
    (void)ok("DELETE \"" + folder + "\"");
    return ok("CREATE \"" + folder + "\"");
  }

 private:
  bool send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  // One line without its CRLF; empty when the connection ended.
  std::string line() {
    for (;;) {
      if (auto end = buf_.find("\r\n"); end != std::string::npos) {
        std::string out = buf_.substr(0, end);
        buf_.erase(0, end + 2);
        return out;
      }
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return {};
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  int fd_ = -1;
  bool signed_in_ = false;
  int count_ = 0;
  std::string buf_;
};

}  // namespace orlix_test
