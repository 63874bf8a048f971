// A real SMTP server for the tests (tests/peers/smtp_sink.py, aiosmtpd) on a free loopback
// port, stopped by its own PID.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "orlix_testing/temp_dir.hpp"

namespace orlix_test {

class SmtpSink {
 public:
  explicit SmtpSink(std::vector<std::string> args = {}) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      std::vector<std::string> full{
          "/usr/bin/python3", std::string(ORLIX_SOURCE_DIR) + "/tests/peers/smtp_sink.py",
          "--port",           "0",
          "--maildir",        (dir_ / "mail").string()};
      full.insert(full.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : full) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = ::fdopen(out[0], "r");
    char line[256];
    while (out_ && std::fgets(line, sizeof line, out_)) {
      if (std::string_view(line).starts_with("READY ")) {
        port_ = static_cast<std::uint16_t>(std::atoi(line + 6));
        break;
      }
    }
  }
  ~SmtpSink() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_) std::fclose(out_);
  }
  SmtpSink(const SmtpSink&) = delete;
  SmtpSink& operator=(const SmtpSink&) = delete;

  std::uint16_t port() const { return port_; }

  // Every message received, with the sink's X-Sink-* lines in front.
  std::vector<std::string> messages() const { return in("mail"); }

  // Every message refused after its final dot (--refuse-data), as the client sent it.
  std::vector<std::string> refused() const { return in("mail-refused"); }

 private:
  std::vector<std::string> in(const std::string& box) const {
    std::vector<std::string> got;
    const auto fresh = dir_ / box / "new";
    std::error_code ec;
    if (!std::filesystem::exists(fresh, ec)) return got;
    for (const auto& e : std::filesystem::directory_iterator(fresh)) {
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      got.push_back(ss.str());
    }
    return got;
  }

  TempDir dir_store_{"orlix-outgoing-sink"};
  const std::filesystem::path& dir_ = dir_store_.path;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  FILE* out_ = nullptr;
};

// The value of one of the sink's own lines ("X-Sink-To").
inline std::string sink_line(const std::string& got, const std::string& name) {
  const auto at = got.find(name + ": ");
  if (at == std::string::npos) return "";
  const auto start = at + name.size() + 2;
  return got.substr(start, got.find("\r\n", start) - start);
}

}  // namespace orlix_test
