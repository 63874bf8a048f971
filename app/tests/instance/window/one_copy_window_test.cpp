// The real program started twice on one profile runs once: the second start raises the first
// copy's window and ends. On two profiles both run. Once on a session bus of the test's own,
// once with no bus at all, once with the second start on a session bus of its own (the lock in
// the data folder holds the profile in each). A start while the running copy ends waits for it
// and then runs; one that waited too long says so and ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orlix_testing/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

template <class F>
bool within(std::chrono::milliseconds limit, F f) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

// A process of the test's own, ended by its PID.
class Child {
 public:
  // `env`: NAME=value entries that replace the test's own; a bare NAME removes it.
  Child(std::vector<std::string> argv, const std::vector<std::string>& env, const fs::path& output,
        int* stdout_pipe = nullptr) {
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
      const std::string v = *e;
      bool replaced = false;
      for (const auto& x : env)
        replaced = replaced || v.starts_with(x.substr(0, x.find('=')) + "=");
      if (!replaced) vars.push_back(v);
    }
    for (const auto& x : env)
      if (x.find('=') != std::string::npos) vars.push_back(x);
    std::vector<char*> envp, args;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (stdout_pipe) {
      posix_spawn_file_actions_adddup2(&fa, stdout_pipe[1], 1);
      posix_spawn_file_actions_addclose(&fa, stdout_pipe[0]);
    } else {
      posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    }
    if (::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() { end(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status once it ended by itself within `limit`.
  std::optional<int> ended_within(std::chrono::milliseconds limit) {
    within(limit, [&] { return reap(false); });
    return status_;
  }
  bool running() { return !reap(false); }
  void end() {
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGTERM);
    if (!ended_within(10s)) {
      ::kill(pid_, SIGKILL);
      reap(true);
    }
  }

 private:
  bool reap(bool block) {
    if (status_) return true;
    if (pid_ <= 0) return true;
    int st = 0;
    if (::waitpid(pid_, &st, block ? 0 : WNOHANG) != pid_) return false;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
  }
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A private session bus, as a desktop session has one.
class SessionBus {
 public:
  explicit SessionBus(const fs::path& log) {
    int out[2];
    if (::pipe(out) != 0) return;
    daemon_.emplace(std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork",
                                             "--nopidfile", "--print-address=1"},
                    std::vector<std::string>{}, log, out);
    ::close(out[1]);
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos && ::read(out[0], &c, 1) == 1) line += c;
    ::close(out[0]);
    if (!line.empty()) address_ = line.substr(0, line.find('\n'));
  }
  const std::string& address() const { return address_; }

 private:
  std::optional<Child> daemon_;
  std::string address_;
};

// The X server as the test sees it: the mapped top-level windows of given processes, in
// stacking order from the bottom.
class Screen {
 public:
  Screen() : c_(xcb_connect(nullptr, nullptr), xcb_disconnect) {
    // Xvfb starts over once its last client has gone, and refuses connections meanwhile.
    for (int i = 0; i < 50 && xcb_connection_has_error(c_.get()) && std::getenv("DISPLAY"); ++i) {
      std::this_thread::sleep_for(100ms);
      c_.reset(xcb_connect(nullptr, nullptr));
    }
    if (xcb_connection_has_error(c_.get())) return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_.get())).data->root;
    pid_atom_ = atom("_NET_WM_PID");
  }
  bool open() const { return root_ != 0; }

  struct Shown {
    xcb_window_t window;
    pid_t pid;
  };
  std::vector<Shown> windows_of(const std::vector<pid_t>& pids) {
    std::vector<Shown> out;
    for (xcb_window_t w : stacking()) {
      std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&free)> a(
          xcb_get_window_attributes_reply(c_.get(), xcb_get_window_attributes(c_.get(), w),
                                          nullptr),
          free);
      if (!a || a->map_state != XCB_MAP_STATE_VIEWABLE) continue;
      std::unique_ptr<xcb_get_property_reply_t, decltype(&free)> p(
          xcb_get_property_reply(
              c_.get(), xcb_get_property(c_.get(), 0, w, pid_atom_, XCB_ATOM_CARDINAL, 0, 1),
              nullptr),
          free);
      if (!p || xcb_get_property_value_length(p.get()) != 4) continue;
      const auto pid =
          static_cast<pid_t>(*static_cast<const std::uint32_t*>(xcb_get_property_value(p.get())));
      if (std::find(pids.begin(), pids.end(), pid) != pids.end()) out.push_back({w, pid});
    }
    return out;
  }
  // A window of the test's own over everything, as another program's window would be.
  xcb_window_t cover() {
    const xcb_window_t w = xcb_generate_id(c_.get());
    const std::uint32_t values[] = {1};
    xcb_create_window(c_.get(), XCB_COPY_FROM_PARENT, w, root_, 0, 0, 1280, 800, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT,
                      values);
    xcb_map_window(c_.get(), w);
    xcb_flush(c_.get());
    return w;
  }
  // Asks the window to close as a window manager's Close does (WM_DELETE_WINDOW).
  void close(xcb_window_t w) {
    xcb_client_message_event_t e{};
    e.response_type = XCB_CLIENT_MESSAGE;
    e.format = 32;
    e.window = w;
    e.type = atom("WM_PROTOCOLS");
    e.data.data32[0] = atom("WM_DELETE_WINDOW");
    e.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c_.get(), 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&e));
    xcb_flush(c_.get());
  }
  // Whether `a` lies above `b`.
  bool above(xcb_window_t a, xcb_window_t b) {
    const auto order = stacking();
    const auto ia = std::find(order.begin(), order.end(), a);
    const auto ib = std::find(order.begin(), order.end(), b);
    return ia != order.end() && ib != order.end() && ia > ib;
  }

 private:
  std::vector<xcb_window_t> stacking() {
    std::unique_ptr<xcb_query_tree_reply_t, decltype(&free)> tree(
        xcb_query_tree_reply(c_.get(), xcb_query_tree(c_.get(), root_), nullptr), free);
    if (!tree) return {};
    const xcb_window_t* child = xcb_query_tree_children(tree.get());
    return {child, child + xcb_query_tree_children_length(tree.get())};
  }
  xcb_atom_t atom(const char* name) {
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&free)> r(
        xcb_intern_atom_reply(
            c_.get(),
            xcb_intern_atom(c_.get(), 0, static_cast<std::uint16_t>(std::string_view(name).size()),
                            name),
            nullptr),
        free);
    return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  }
  std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> c_;
  xcb_window_t root_ = 0;
  xcb_atom_t pid_atom_ = XCB_ATOM_NONE;
};

struct Case {
  const char* what;
  bool bus;
  bool second_bus = false;  // the second start of the profile has a session bus of its own
};
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.what;
}

class OneCopyPerProfile : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (!screen.open()) GTEST_SKIP() << "no display";
    std::vector<std::string> env{"XDG_DATA_HOME",
                                 "XDG_CONFIG_HOME",
                                 "XDG_CACHE_HOME",
                                 "GSETTINGS_BACKEND=memory",
                                 "GTK_USE_PORTAL=0",
                                 "ORLIX_MAIL_SECRET_STORE=file",
                                 "XDG_RUNTIME_DIR=" + runtime.path.string()};
    if (GetParam().bus) {
      bus.emplace(dir.path / "bus.log");
      ASSERT_FALSE(bus->address().empty()) << "dbus-daemon did not start";
      env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus->address());
    } else {
      env.push_back("DBUS_SESSION_BUS_ADDRESS");
    }
    common = env;
  }
  std::unique_ptr<Child> program(const fs::path& home, const std::string& bus_address = "") {
    std::vector<std::string> env = common;
    env.push_back("HOME=" + home.string());
    if (!bus_address.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address);
    return std::make_unique<Child>(std::vector<std::string>{ORLIX_MAIL_EXE}, env,
                                   dir.path / "program.log");
  }
  // The second start on profile A: on a session bus of its own where the case says so (none
  // when that bus did not start).
  std::unique_ptr<Child> second_start() {
    if (!GetParam().second_bus) return program(home_a.path);
    own_bus.emplace(dir.path / "own-bus.log");
    if (own_bus->address().empty()) {
      ADD_FAILURE() << "dbus-daemon did not start";
      return nullptr;
    }
    return program(home_a.path, own_bus->address());
  }
  // Profile A's lock, taken as a copy that is ending holds it; -1 when it could not be.
  int take_lock() {
    const fs::path profile = home_a.path / ".local" / "share" / "org.orlixoffice.mail";
    fs::create_directories(profile);
    const int fd = ::open((profile / "running.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    ::close(fd);
    return -1;
  }
  std::string log() {
    std::ifstream in(dir.path / "program.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  Screen screen;
  orlix_test::TempDir dir{"orlixmail-one-copy"};
  orlix_test::TempDir runtime{"orlixmail-runtime"};  // holds no bus
  orlix_test::TempDir home_a{"orlixmail-home-a"}, home_b{"orlixmail-home-b"};
  std::optional<SessionBus> bus;
  std::optional<SessionBus> own_bus;  // the second start's, in the cases that give it one
  std::vector<std::string> common;
};

TEST_P(OneCopyPerProfile, ASecondStartRaisesTheRunningCopyAndEnds) {
  auto first = program(home_a.path);
  ASSERT_TRUE(within(90s, [&] { return screen.windows_of({first->pid()}).size() == 1; })) << log();
  const xcb_window_t window = screen.windows_of({first->pid()})[0].window;
  const xcb_window_t cover = screen.cover();
  ASSERT_TRUE(within(5s, [&] { return screen.above(cover, window); }));

  auto second = second_start();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ended_within(60s), std::optional<int>(0)) << log();
  EXPECT_TRUE(first->running());
  EXPECT_EQ(screen.windows_of({first->pid(), second->pid()}).size(), 1u);
  EXPECT_TRUE(within(10s, [&] { return screen.above(window, cover); }))
      << "the running copy's window was not raised";

  auto other = program(home_b.path);
  EXPECT_TRUE(within(90s, [&] {
    return screen.windows_of({first->pid(), other->pid()}).size() == 2;
  })) << log();
  EXPECT_TRUE(first->running());
  EXPECT_TRUE(other->running());
}

// A copy that is ending holds the lock and has given up its name and its FIFO; the test stands
// in for one whose ending takes 5 s. The start meanwhile shows nothing, and its window comes
// once the lock is free.
TEST_P(OneCopyPerProfile, AStartWhileTheRunningCopyEndsWaitsThenRuns) {
  const int lock = take_lock();
  ASSERT_GE(lock, 0);
  auto second = second_start();
  ASSERT_TRUE(second);
  std::this_thread::sleep_for(5s);
  EXPECT_TRUE(second->running()) << log();
  EXPECT_EQ(screen.windows_of({second->pid()}).size(), 0u) << "a window while the lock was held";
  ::close(lock);
  EXPECT_TRUE(within(90s, [&] { return screen.windows_of({second->pid()}).size() == 1; })) << log();
  EXPECT_TRUE(second->running());
}

// A copy that never ends: past the wait, the start says so in its dialog and ends non-zero
// once the dialog is closed.
TEST_P(OneCopyPerProfile, AStartThatWaitedTooLongSaysSoAndEnds) {
  const int lock = take_lock();
  ASSERT_GE(lock, 0);
  auto second = second_start();
  ASSERT_TRUE(second);
  ASSERT_TRUE(within(60s, [&] { return screen.windows_of({second->pid()}).size() == 1; })) << log();
  EXPECT_NE(log().find("is still ending on this profile"), std::string::npos) << log();
  screen.close(screen.windows_of({second->pid()})[0].window);
  EXPECT_EQ(second->ended_within(20s), std::optional<int>(1)) << log();
  ::close(lock);
}

INSTANTIATE_TEST_SUITE_P(Ways, OneCopyPerProfile,
                         ::testing::Values(Case{"SessionBus", true}, Case{"Lock", false},
                                           Case{"TwoSessionBuses", true, true}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
