// A real Dovecot for the tests: started by tests/peers/imap-server.sh on free loopback ports
// with a private configuration in a temporary folder (under $TMPDIR), stopped by its own PID.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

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

  explicit Dovecot(const Config& cfg = {}) {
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
    std::string extra_file;
    if (!cfg.extra.empty()) {
      extra_file = dir_ + "/extra.conf";
      std::ofstream(extra_file) << cfg.extra << "\n";
    }
    port_ = free_port();
    tls_port_ = free_port();
    const std::string script = std::string(ORLIX_SOURCE_DIR) + "/tests/peers/imap-server.sh";
    const std::string out = run_output("bash " + script + " " + dir_ + " " + std::to_string(port_) +
                                       " " + std::to_string(tls_port_) + " '" + cfg.oauth_url +
                                       "' '" + extra_file + "' 2>&1");
    pid_ = std::atoi(out.c_str());
    // Until both ports answer, or the server has stopped.
    for (int i = 0;
         pid_ > 0 && ::kill(pid_, 0) == 0 && i < 200 && !(port_open(port_) && port_open(tls_port_));
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ready_ = pid_ > 0 && port_open(port_) && port_open(tls_port_);
    if (!ready_) ADD_FAILURE() << "Dovecot did not start: " << out << why_not_started();
  }

  ~Dovecot() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      for (int i = 0; i < 100 && ::kill(pid_, 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  bool ready() const { return ready_; }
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

  std::string doveadm(const std::string& args) const {
    return run_output("doveadm -c " + conf() + " " + args + " 2>&1");
  }

  orlix_mail::Server plain() const { return {"127.0.0.1", port_, "starttls"}; }
  orlix_mail::Server tls() const { return {"localhost", tls_port_, "tls"}; }

  orlix_mail::remote::Options options() const {
    orlix_mail::remote::Options o;
    o.extra_ca_file = ca();
    return o;
  }

  orlix_mail::Result<orlix_mail::remote::Remote> connect(const std::string& user = "alice",
                                                         const std::string& pw = "alicepw") const {
    return orlix_mail::remote::Remote::connect(tls(), user, orlix_mail::remote::Login::password(pw),
                                               options());
  }

 private:
  TempDir dir_store_{"orlix-dovecot"};
  const std::string dir_ = dir_store_.path.string();
  std::uint16_t port_ = 0;
  std::uint16_t tls_port_ = 0;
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
