// A real Cyrus IMAP 3.6 for the tests that need its own answers (a bare "NO Over quota"):
// fetched, unpacked and started by tests/peers/cyrus-server.sh in a temporary folder (under
// $TMPDIR) on a free loopback port, stopped by its own PID. Where Cyrus cannot be had (no
// package mirror, a missing library, not root) it is not ready and `why()` says why, for the
// test to skip with.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "orlix_mail/model.hpp"
#include "orlix_mail_testing/dovecot.hpp"  // free_port, port_open, run_output
#include "orlix_testing/temp_dir.hpp"

namespace orlix_test {

class Cyrus {
 public:
  Cyrus() {
    if (const auto closed = closed_to_others(dir_store_.path.parent_path()); !closed.empty()) {
      why_ = "Cyrus runs as nobody, who cannot enter " + closed;
      return;
    }
    port_ = free_port();
    const std::string script = std::string(ORLIX_SOURCE_DIR) + "/tests/peers/cyrus-server.sh";
    const std::string out = run_output("bash " + script + " " + dir_ + " " + std::to_string(port_) +
                                       " 2>" + dir_ + "/start.err; echo " + "\" rc=$?\"");
    pid_ = std::atoi(out.c_str());
    if (out.find(" rc=77") != std::string::npos) {
      why_ = file(dir_ + "/start.err");
      return;
    }
    for (int i = 0; pid_ > 0 && ::kill(pid_, 0) == 0 && i < 1200 && !greets(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ready_ = pid_ > 0 && greets();
    if (!ready_)
      why_ = "Cyrus did not start: " + out + file(dir_ + "/start.err") +
             file(dir_ + "/log/master.log");
  }
  ~Cyrus() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  Cyrus(const Cyrus&) = delete;
  Cyrus& operator=(const Cyrus&) = delete;

  bool ready() const { return ready_; }
  // Why it is not ready.
  const std::string& why() const { return why_; }
  orlix_mail::Server server() const { return {"127.0.0.1", port_, "none"}; }

  // Runs IMAP commands as the admin ("cyrus"), one per line; answers every line the server
  // sent, so a test can look for a tagged NO.
  std::string admin(const std::vector<std::string>& commands) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string seen;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return "no connection";
    }
    std::string buf;
    auto until = [&](const std::string& tag) {
      for (;;) {
        const auto end = buf.find("\r\n");
        if (end != std::string::npos) {
          const std::string line = buf.substr(0, end);
          buf.erase(0, end + 2);
          seen += line + "\n";
          if (line.rfind(tag, 0) == 0) return;
          continue;
        }
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buf.append(chunk, static_cast<std::size_t>(n));
      }
    };
    until("* ");
    std::vector<std::string> all{"LOGIN cyrus admin"};
    all.insert(all.end(), commands.begin(), commands.end());
    all.push_back("LOGOUT");
    int n = 0;
    for (const auto& c : all) {
      const std::string tag = "t" + std::to_string(++n);
      const std::string line = tag + " " + c + "\r\n";
      (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
      until(tag + " ");
    }
    ::close(fd);
    return seen;
  }

 private:
  static std::string file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Ready once the port gives the server's greeting.
  bool greets() const {
    if (!port_open(port_)) return false;
    return admin({}).find("* OK") != std::string::npos;
  }

  TempDir dir_store_{"orlix-cyrus"};
  const std::string dir_ = dir_store_.path.string();
  std::uint16_t port_ = 0;
  int pid_ = -1;
  bool ready_ = false;
  std::string why_;
};

}  // namespace orlix_test
