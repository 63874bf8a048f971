// A real Dovecot for the tests: started by tests/peers/imap-server.sh on free loopback ports
// with a private configuration in a temporary folder (under $TMPDIR), stopped by its own PID.
// It is ready once both ports answer with an IMAP greeting (60 s at most, for a loaded
// machine); a port taken between its choice and Dovecot's bind gets new ports once. A start
// that fails says the start script's output and every file of the log folder.
#pragma once

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orlix_mail/net.hpp"
#include "orlix_mail/remote.hpp"
#include "orlix_testing/loopback.hpp"
#include "orlix_testing/temp_dir.hpp"

namespace orlix_test {

inline std::uint16_t free_port() {
  return just_free_port();
}

inline bool port_open(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

inline std::string run_output(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

class Dovecot {
 public:
  struct Config {
    std::string oauth_url;  // introspection URL for XOAUTH2, or empty
    std::string extra;      // appended to dovecot.conf
    std::string cert_name;  // when set, a certificate for this DNS name only
  };

  explicit Dovecot(const Config& cfg = {}) : Dovecot(cfg, 0) {}
  // `first_port`: the IMAP port to try first (a test's own); 0 for a free one.
  Dovecot(const Config& cfg, std::uint16_t first_port) {
    // Its auth and mail processes run as Dovecot's users and as nobody, in this folder.
    if (const auto closed = closed_to_others(dir_store_.path.parent_path()); !closed.empty()) {
      ADD_FAILURE() << "Dovecot's users cannot enter " << closed << ", so they cannot reach "
                    << dir_ << ": every folder on the way to TMPDIR must be open to others";
      return;
    }
    if (!cfg.cert_name.empty()) {
      run_output("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + dir_ + "/key.pem -out " +
                 dir_ + "/cert.pem -days 2 -subj /CN=" + cfg.cert_name +
                 " -addext subjectAltName=DNS:" + cfg.cert_name + " 2>/dev/null");
    }
    if (!cfg.extra.empty()) {
      extra_file_ = dir_ + "/extra.conf";
      std::ofstream(extra_file_) << cfg.extra << "\n";
    }
    oauth_url_ = cfg.oauth_url;
    if (!cfg.cert_name.empty()) tls_name_ = cfg.cert_name;
    choose_ports(first_port);
    launch(true);
  }

  ~Dovecot() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      for (int i = 0; i < 100 && running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  bool ready() const { return ready_; }

  // Stops it as a service manager does: SIGTERM to the master, which ends every IMAP session
  // first (shutdown_clients defaults to yes). Now and then the master ends and leaves its
  // processes running, a session in IDLE among them; they get the same SIGTERM, as the service
  // manager's stop sends it to the whole group. True once the master and they are gone.
  bool stop() {
    ready_ = false;
    if (pid_ <= 0) return true;
    const std::vector<int> children = children_of(pid_);
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 500 && running(pid_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (running(pid_)) return false;
    pid_ = -1;
    for (int child : children)
      if (running(child)) ::kill(child, SIGTERM);
    for (int child : children)
      for (int i = 0; i < 250 && running(child); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::none_of(children.begin(), children.end(), [](int c) { return running(c); });
  }
  // Starts it again on the same ports, folder and mail.
  bool start_again() {
    if (pid_ <= 0) launch(false);
    return ready_;
  }
  // The master process; every IMAP session runs in a child of it.
  int pid() const { return pid_; }

  // The server's own error lines, when it ran and stopped.
  std::string why_not_started() const {
    std::string why;
    for (const char* log : {"/log/foreground.log", "/log/dovecot.log"}) {
      std::ifstream in(dir_ + log);
      for (std::string line; std::getline(in, line);) {
        if (line.find("Fatal") != std::string::npos || line.find("Error") != std::string::npos)
          why += "\n  " + line;
      }
    }
    return why;
  }
  // Every file of the log folder, whole.
  std::string logs() const {
    std::string out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_ + "/log", ec)) {
      std::ifstream in(e.path());
      std::stringstream text;
      text << in.rdbuf();
      out += "\n--- " + e.path().filename().string() + "\n" + text.str();
    }
    return out;
  }
  std::uint16_t port() const { return port_; }
  std::uint16_t tls_port() const { return tls_port_; }
  std::string ca() const { return dir_ + "/cert.pem"; }
  std::string conf() const { return dir_ + "/dovecot.conf"; }

  // Delivers a raw message into a folder of a user.
  void deliver(const std::string& folder, const std::string& raw,
               const std::string& user = "alice") const {
    const std::string cmd = "doveadm -c " + conf() + " save -u " + user + " -m '" + folder + "'";
    FILE* p = ::popen(cmd.c_str(), "w");
    ASSERT_NE(p, nullptr);
    std::fwrite(raw.data(), 1, raw.size(), p);
    ASSERT_EQ(::pclose(p), 0) << cmd;
  }

  // Delivers as a local delivery agent does, straight into the user's Maildir inbox (tmp/, then
  // new/, owned by the mail user): unlike doveadm save, which asks the server's auth process for
  // the user, this works while the server is down.
  void deliver_to_maildir(const std::string& raw, const std::string& user = "alice") const {
    const std::string box = dir_ + "/home/" + user + "/Maildir";
    static int count = 0;
    const std::string name = std::to_string(std::time(nullptr)) + ".orlix" +
                             std::to_string(::getpid()) + "_" + std::to_string(++count) + ".test";
    const std::string tmp = box + "/tmp/" + name;
    std::ofstream(tmp, std::ios::binary) << raw;
    const struct passwd* nobody = ::getpwnam("nobody");
    const struct group* nogroup = ::getgrnam("nogroup");
    ASSERT_TRUE(nobody && nogroup);
    ASSERT_EQ(::chown(tmp.c_str(), nobody->pw_uid, nogroup->gr_gid), 0) << tmp;
    ASSERT_EQ(::rename(tmp.c_str(), (box + "/new/" + name).c_str()), 0) << tmp;
  }

  std::string doveadm(const std::string& args) const {
    return run_output("doveadm -c " + conf() + " " + args + " 2>&1");
  }

  orlix_mail::Server plain() const { return {"127.0.0.1", port_, "starttls"}; }
  orlix_mail::Server tls() const { return {"localhost", tls_port_, "tls"}; }

  // Its CA trusted, with TLS settings shared by every connection made with these options, as
  // the program shares them.
  orlix_mail::remote::Options options() const {
    orlix_mail::remote::Options o;
    o.extra_ca_file = ca();
    o.tls_contexts = tls_contexts_;
    return o;
  }

  orlix_mail::Result<orlix_mail::remote::Remote> connect(const std::string& user = "alice",
                                                         const std::string& pw = "alicepw") const {
    return orlix_mail::remote::Remote::connect(tls(), user, orlix_mail::remote::Login::password(pw),
                                               options());
  }

 private:
  void choose_ports(std::uint16_t first) {
    port_ = first ? first : free_port();
    do {
      tls_port_ = free_port();
    } while (tls_port_ == port_);
  }
  // Whether a server answers on the port with an IMAP greeting, over TLS for the TLS port.
  bool greets(std::uint16_t port, bool tls) const {
    using namespace std::chrono_literals;
    auto s = orlix_mail::net::Stream::connect("127.0.0.1", port, 2s);
    if (!s) return false;
    if (tls) {
      if (!s->wrap_tls(tls_name_, {ca(), tls_contexts_}) || !s->handshake()) return false;
    }
    std::string got;
    char buf[512];
    while (got.find("\r\n") == std::string::npos && got.size() < 4096) {
      auto n = s->read_some(buf, sizeof buf, 2s);
      if (!n || *n == 0) return false;
      got.append(buf, *n);
    }
    s->close();
    return got.rfind("* OK", 0) == 0;
  }
  bool greets() const { return greets(port_, false) && greets(tls_port_, true); }
  bool bind_failed() const {
    const std::string all = logs() + start_output_;
    return all.find("Address already in use") != std::string::npos ||
           all.find("duplicate listener") != std::string::npos;
  }
  // Starts the server and waits for its greetings; with `may_move`, a failed bind chooses new
  // ports once (a restart keeps its ports, which its clients know).
  void launch(bool may_move) {
    using namespace std::chrono;
    const std::string script = std::string(ORLIX_SOURCE_DIR) + "/tests/peers/imap-server.sh";
    for (int attempt = 0;; ++attempt) {
      start_output_ = run_output("bash " + script + " " + dir_ + " " + std::to_string(port_) + " " +
                                 std::to_string(tls_port_) + " '" + oauth_url_ + "' '" +
                                 extra_file_ + "' 2>&1");
      pid_ = std::atoi(start_output_.c_str());
      const auto deadline = steady_clock::now() + seconds(60);
      while (pid_ > 0 && running() && steady_clock::now() < deadline && !greets())
        std::this_thread::sleep_for(milliseconds(50));
      ready_ = pid_ > 0 && running() && greets();
      if (ready_) return;
      if (!may_move || attempt > 0 || !bind_failed()) break;
      if (running()) stop();
      pid_ = -1;
      choose_ports(0);
    }
    ADD_FAILURE() << "Dovecot did not start on ports " << port_ << " and " << tls_port_
                  << "; the start script said: " << start_output_ << why_not_started() << logs();
  }
  // Whether a process still runs; one that ended and was not reaped yet counts as gone.
  static bool running(int pid) {
    if (pid <= 0 || ::kill(pid, 0) != 0) return false;
    const std::string stat = stat_of(pid);
    const auto close = stat.rfind(')');
    return close == std::string::npos || stat.size() < close + 3 || stat[close + 2] != 'Z';
  }
  bool running() const { return running(pid_); }
  static std::string stat_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    return line;
  }
  static std::vector<int> children_of(int parent) {
    std::vector<int> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = stat_of(std::stoi(name));
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      std::string state;
      int ppid = 0;
      if (rest >> state >> ppid && ppid == parent) out.push_back(std::stoi(name));
    }
    return out;
  }

  std::shared_ptr<orlix_mail::net::TlsContexts> tls_contexts_ =
      std::make_shared<orlix_mail::net::TlsContexts>();
  TempDir dir_store_{"orlix-dovecot"};
  const std::string dir_ = dir_store_.path.string();
  std::string extra_file_;
  std::string oauth_url_;
  std::uint16_t port_ = 0;
  std::uint16_t tls_port_ = 0;
  std::string start_output_;
  std::string tls_name_ = "localhost";  // the name its certificate is for
  int pid_ = -1;
  bool ready_ = false;
};

inline std::string message(const std::string& subject, const std::string& id,
                           const std::string& body = "Hello.\r\n") {
  return "From: Bob <bob@example.org>\r\nTo: Alice <alice@example.org>\r\nSubject: " + subject +
         "\r\nMessage-ID: " + id +
         "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\n" +
         body;
}

}  // namespace orlix_test
