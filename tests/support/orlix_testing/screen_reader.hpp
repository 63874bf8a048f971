// A screen reader's view of a window under test: a desktop of the test's own (an X server, a
// runtime folder and a session bus, so the accessibility bus that hangs off the bus is this
// test's alone), the window's accessibility tree read over AT-SPI by
// tests/support/atspi/screen_reader.py (Debian's python3 with python3-pyatspi), and real keys
// sent with xdotool. Both helpers keep the GLib main loop turning while they wait, so the
// program under test, when it runs in the test's own process, still answers.
//
//   static orlix_test::OwnDesktop desktop;          // before GTK starts: once per program
//   ... start the program; then, on its main loop:
//   std::string json = orlix_test::read_screen(getpid(), {"--wait-rows", "2"});
//   orlix_test::press_keys({"Tab", "j"});           // xdotool key names
//   orlix_test::ReaderEvents heard(getpid());       // ... act ...; heard.stop(): what was told
#pragma once

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "orlix_testing/own_screen.hpp"
#include "orlix_testing/scoped_env.hpp"
#include "orlix_testing/temp_dir.hpp"

extern char** environ;

namespace orlix_test {

// The reader script in the source tree.
inline std::filesystem::path screen_reader_script() {
#ifdef ORLIX_SOURCE_DIR
  return std::filesystem::path(ORLIX_SOURCE_DIR) / "tests" / "support" / "atspi" /
         "screen_reader.py";
#else
  return "tests/support/atspi/screen_reader.py";
#endif
}

class OwnDesktop {
 public:
  // `size` as "1280x800". ready() is false when the display or the bus did not start.
  explicit OwnDesktop(const std::string& size = "1280x800")
      : screen_(size), runtime_("orlix-runtime") {
    if (screen_.display().empty() || runtime_.path.empty()) return;
    ::chmod(runtime_.path.c_str(), 0700);
    env_.set("DISPLAY", screen_.display())
        .set("XDG_RUNTIME_DIR", runtime_.path.string())
        .set("NO_AT_BRIDGE", std::nullopt)
        .set("WAYLAND_DISPLAY", std::nullopt)
        .set("AT_SPI_BUS_ADDRESS", std::nullopt);
    int fds[2];
    if (::pipe(fds) != 0) return;
    const std::string fd = "--print-address=" + std::to_string(fds[1]);
    const char* argv[] = {"dbus-daemon", "--session", "--nofork",
                          "--nopidfile", fd.c_str(),  nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    if (posix_spawnp(&bus_, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ) !=
        0)
      bus_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string address;
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    while (bus_ > 0 && ::poll(&p, 1, 20000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n')
      address += c;
    ::close(fds[0]);
    if (address.empty()) return;
    env_.set("DBUS_SESSION_BUS_ADDRESS", address);
    ready_ = true;
  }
  // The bus goes first: the accessibility bus it started ends with it.
  ~OwnDesktop() {
    if (bus_ > 0) {
      ::kill(bus_, SIGTERM);
      ::waitpid(bus_, nullptr, 0);
    }
  }
  OwnDesktop(const OwnDesktop&) = delete;
  OwnDesktop& operator=(const OwnDesktop&) = delete;
  bool ready() const { return ready_; }
  const std::string& display() const { return screen_.display(); }

 private:
  OwnScreen screen_;
  TempDir runtime_;
  ScopedEnv env_;
  pid_t bus_ = -1;
  bool ready_ = false;
};

// Runs argv (argv[0] looked up on PATH), turning the main loop until it ends or `limit` passes
// (then it is stopped); its standard output, and its exit status in `status` (-1: killed).
inline std::string run_pumping(std::vector<std::string> argv, int& status,
                               std::chrono::seconds limit = std::chrono::seconds(60)) {
  status = -1;
  int out[2];
  if (::pipe(out) != 0) return {};
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  const auto end = std::chrono::steady_clock::now() + limit;
  bool ended = pid <= 0;
  int raw = 0;
  while (!ended) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    if (::waitpid(pid, &raw, WNOHANG) == pid) {
      ended = true;
      status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      break;
    }
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  return text;
}

// The window of the program with this process id as a screen reader reads it, as the JSON
// object screen_reader.py prints (see its help); `more` adds its options, e.g.
// {"--wait-rows", "2"} or {"--tree"}. Debian's own python3 runs it, which has the bindings.
inline std::string read_screen(pid_t pid, std::vector<std::string> more = {}) {
  std::vector<std::string> argv = {"/usr/bin/python3", screen_reader_script().string(), "--pid",
                                   std::to_string(pid)};
  argv.insert(argv.end(), more.begin(), more.end());
  int status = 0;
  return run_pumping(std::move(argv), status);
}

// What a screen reader is told while it runs: screen_reader.py --events beside the test, from
// the moment its listeners hold (the constructor waits for its "ready" line, turning the main
// loop) until stop(), which answers its event lines (JSON objects, see the script's help).
class ReaderEvents {
 public:
  explicit ReaderEvents(pid_t pid, int limit_s = 120) {
    int out[2];
    if (::pipe(out) != 0) return;
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     screen_reader_script().string(),
                                     "--pid",
                                     std::to_string(pid),
                                     "--events",
                                     "--timeout",
                                     std::to_string(limit_s)};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    fd_ = out[0];
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pid_ > 0 && !ready_ && std::chrono::steady_clock::now() < end) {
      drain();
      ready_ = text_.find("ready\n") != std::string::npos;
      if (!ready_ && !g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
    }
  }
  ~ReaderEvents() { stop(); }
  ReaderEvents(const ReaderEvents&) = delete;
  ReaderEvents& operator=(const ReaderEvents&) = delete;

  bool ready() const { return ready_; }

  // Turns the main loop for `ms`, so that the program's events reach the listener meanwhile.
  void wait(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      drain();
      if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
    }
  }

  // The event lines so far, the listener still running.
  std::vector<std::string> lines() {
    drain();
    return split();
  }

  // Ends the listener (its events up to now kept) and answers its event lines.
  std::vector<std::string> stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      while (::waitpid(pid_, nullptr, WNOHANG) != pid_) {
        drain();
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
      }
      pid_ = -1;
    }
    drain();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return split();
  }

 private:
  void drain() {
    char buf[4096];
    ssize_t n;
    while (fd_ >= 0 && (n = ::read(fd_, buf, sizeof buf)) > 0)
      text_.append(buf, static_cast<size_t>(n));
  }
  std::vector<std::string> split() const {
    std::vector<std::string> out;
    size_t at = text_.find("ready\n");
    at = at == std::string::npos ? 0 : at + 6;
    while (at < text_.size()) {
      size_t nl = text_.find('\n', at);
      if (nl == std::string::npos) break;
      if (nl > at) out.push_back(text_.substr(at, nl - at));
      at = nl + 1;
    }
    return out;
  }
  pid_t pid_ = -1;
  int fd_ = -1;
  bool ready_ = false;
  std::string text_;
};

// Real keys (xdotool's names: "Tab", "shift+Tab", "j", "Return") to the window that has the
// focus, which `focus_window` gives first when set (its X id, or the first visible window
// of the process with this pid), `delay_ms` apart; true when xdotool ran them all.
inline bool press_keys(const std::vector<std::string>& keys, pid_t focus_window_of = 0,
                       int delay_ms = 30) {
  int status = 0;
  if (focus_window_of > 0) {
    run_pumping({"xdotool", "search", "--sync", "--onlyvisible", "--pid",
                 std::to_string(focus_window_of), ".", "windowfocus", "--sync"},
                status, std::chrono::seconds(20));
    if (status != 0) return false;
  }
  std::vector<std::string> argv = {"xdotool", "key", "--clearmodifiers", "--delay",
                                   std::to_string(delay_ms)};
  argv.insert(argv.end(), keys.begin(), keys.end());
  run_pumping(std::move(argv), status, std::chrono::seconds(20));
  return status == 0;
}

}  // namespace orlix_test
