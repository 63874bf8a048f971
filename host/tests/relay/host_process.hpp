// The real orlix-mail-host, started with posix_spawn and pipes; the test plays Thunderbird on
// its stdin and stdout, and the program's connections on its socket.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orlix_base/fd.hpp"

extern char** environ;

namespace orlix_test {

using orlix_base::Fd;

// What a descriptor gives within `ms`: until `want` bytes, or with `once` the first read's.
inline std::string read_for(int fd, int ms, std::size_t want = SIZE_MAX, bool once = false) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buf[65536];
  while (out.size() < want) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd p {
      fd, POLLIN, 0
    };
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, want - out.size()));
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (once) break;
  }
  return out;
}

inline bool write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) {
      const ssize_t w = ::write(fd, s.data(), s.size());
      if (w <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(w));
      continue;
    }
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

class Host {
 public:
  // `env`: NAME=value entries added to (or, with a bare NAME, removed from) the test's own.
  // `as`: the user that runs it; `exe`: the program file, which that user must be able to reach.
  explicit Host(const std::vector<std::string>& env, std::optional<uid_t> as = std::nullopt,
                std::string exe = ORLIX_HOST_EXE) {
    int in[2], out[2], err[2];
    (void)::pipe2(in, O_CLOEXEC);
    (void)::pipe2(out, O_CLOEXEC);
    (void)::pipe2(err, O_CLOEXEC);
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      bool replaced = false;
      for (const auto& x : env) {
        const auto name = x.substr(0, x.find('='));
        if (v.starts_with(name + "=")) replaced = true;
      }
      if (!replaced) vars.push_back(v);
    }
    for (const auto& x : env)
      if (x.find('=') != std::string::npos) vars.push_back(x);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string manifest = "/m/org.orlixoffice.mail.json", addon = "mail@orlixoffice.org";
    char* argv[] = {exe.data(), manifest.data(), addon.data(), nullptr};
    if (as) {
      // Another user's host: a forked child drops to that uid before it becomes the host. What
      // stops it is said on its stderr; the sentences are made before the fork.
      const std::string user = "user " + std::to_string(*as);
      const std::string no_user = "the test could not become " + user + ": ";
      const std::string no_exec = user + " cannot run " + exe + ": ";
      pid_ = ::fork();
      if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        const auto say = [](const std::string& what) {
          const char* why = ::strerrordesc_np(errno);
          (void)!::write(2, what.data(), what.size());
          (void)!::write(2, why, std::strlen(why));
          (void)!::write(2, "\n", 1);
        };
        if (::setgroups(0, nullptr) != 0 || ::setgid(*as) != 0 || ::setuid(*as) != 0) {
          say(no_user);
          ::_exit(126);
        }
        ::execve(exe.c_str(), argv, envp.data());
        say(no_exec);
        ::_exit(127);
      }
    } else {
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_adddup2(&fa, in[0], 0);
      posix_spawn_file_actions_adddup2(&fa, out[1], 1);
      posix_spawn_file_actions_adddup2(&fa, err[1], 2);
      (void)::posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data());
      posix_spawn_file_actions_destroy(&fa);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = Fd(in[1]);
    stdout_ = Fd(out[0]);
    stderr_ = Fd(err[0]);
  }
  ~Host() {
    stdin_.reset();
    (void)wait();
  }

  // Thunderbird's side.
  void send(std::string_view message) {
    const auto len = static_cast<std::uint32_t>(message.size());
    std::string f(4, '\0');
    std::memcpy(f.data(), &len, 4);
    f.append(message);
    write_all(stdin_.get(), f);
  }
  void send_raw(std::string_view bytes) { write_all(stdin_.get(), bytes); }
  // The next message the host wrote, or nothing within `ms`.
  std::optional<std::string> receive(int ms = 5000) {
    std::string len = read_for(stdout_.get(), ms, 4);
    if (len.size() < 4) return std::nullopt;
    std::uint32_t n = 0;
    std::memcpy(&n, len.data(), 4);
    std::string body = read_for(stdout_.get(), 20000, n);
    if (body.size() < n) return std::nullopt;
    return body;
  }
  void close_stdin() { stdin_.reset(); }
  // The exit status; -1 when it did not end within 5 s.
  int wait() {
    if (pid_ <= 0) return status_;
    for (int i = 0; i < 500; ++i) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = 0;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
    return -1;
  }
  std::string errors() { return read_for(stderr_.get(), 1000); }
  pid_t pid() const { return pid_; }
  // The host's figures, which it writes to standard error on SIGUSR1: "name value" pairs.
  std::map<std::string, std::uint64_t> figures() {
    ::kill(pid_, SIGUSR1);
    std::map<std::string, std::uint64_t> out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
      err_ += read_for(stderr_.get(), 100, 65536, true);
      const auto at = err_.rfind("figures:");
      if (at == std::string::npos || err_.find('\n', at) == std::string::npos) continue;
      std::istringstream in(err_.substr(at + 8, err_.find('\n', at) - at - 8));
      std::string name;
      std::uint64_t value = 0;
      while (in >> name >> value) out[name] = value;
      err_.clear();
      return out;
    }
    return out;
  }

 private:
  pid_t pid_ = 0;
  int status_ = -1;
  Fd stdin_, stdout_, stderr_;
  std::string err_;
};

// One of the program's connections, waiting up to 5 s for the host to listen.
class Client {
 public:
  explicit Client(const std::string& path) {
    for (int i = 0; i < 500; ++i) {
      Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      struct sockaddr_un addr {};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
      if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        fd_ = std::move(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  bool connected() const { return fd_.valid(); }
  bool write(std::string_view s) { return write_all(fd_.get(), s); }
  // One line without its line feed; empty when none came within `ms` or the host closed.
  std::string line(int ms = 5000) {
    for (;;) {
      if (auto lf = in_.find('\n'); lf != std::string::npos) {
        std::string l = in_.substr(0, lf);
        in_.erase(0, lf + 1);
        return l;
      }
      std::string more = read_for(fd_.get(), ms, 65536, true);
      if (more.empty()) return {};
      in_ += more;
    }
  }
  // True when the host closed the connection (end of file) within `ms`, no bytes first.
  bool closed_silently(int ms = 5000) {
    struct pollfd p {
      fd_.get(), POLLIN, 0
    };
    if (::poll(&p, 1, ms) <= 0) return false;
    char c;
    return ::recv(fd_.get(), &c, 1, 0) == 0 && in_.empty();
  }
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
  std::string in_;
};

}  // namespace orlix_test
