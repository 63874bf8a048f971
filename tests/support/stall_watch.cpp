// A test case that never ends would hold its whole suite until ctest's timeout, which names
// neither the case nor where it waits. The watch ends such a case's program after a bound,
// printing every thread's stack (from gdb, where it is installed) and, last, one line with the
// case and its main thread's innermost frames for the run's summary.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "run_tests.hpp"

namespace orlix_test {
namespace {

using Clock = std::chrono::steady_clock;

// Every thread's stack from gdb attached to this process; empty when gdb could not.
std::string stacks() {
  // Lets the child attach under Yama's "restricted" ptrace scope.
  prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  const std::string command =
      "gdb -nx -batch -p " + std::to_string(getpid()) + " -ex 'thread apply all bt 30' 2>/dev/null";
  std::string out;
  if (FILE* gdb = popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, gdb)) > 0) out.append(buf, n);
    pclose(gdb);
  }
  return out;
}

// The function names of the main thread's innermost frames, "a < b < c".
std::string main_frames(const std::string& all) {
  const auto at = all.find("\nThread 1 ");
  if (at == std::string::npos) return "no stack";
  const std::regex frame(R"(^#\d+ +(?:0x[0-9a-f]+ in )?(?:(?:void|bool|int) )?([^ (]+))");
  std::string names;
  int taken = 0;
  std::size_t pos = all.find('\n', at + 1);
  while (pos != std::string::npos && taken < 12) {
    const std::size_t end = all.find('\n', pos + 1);
    const std::string line = all.substr(pos + 1, end == std::string::npos ? end : end - pos - 1);
    if (line.rfind("Thread ", 0) == 0) break;
    std::smatch m;
    if (std::regex_search(line, m, frame)) {
      names += (taken++ ? " < " : "") + m[1].str();
    }
    pos = end;
  }
  return names.empty() ? "no stack" : names;
}

// What the watching thread and the listener share. It lives until the process ends: gtest
// destroys its listeners at exit, while the thread may still wait on the condition.
struct Watched {
  int bound;
  std::mutex mutex;
  std::condition_variable wake;
  std::string name;
  Clock::time_point deadline{};
  bool running = false;
};

[[noreturn]] void watch(Watched* w) {
  std::unique_lock<std::mutex> lock(w->mutex);
  for (;;) {
    w->wake.wait(lock, [w] { return w->running; });
    const auto deadline = w->deadline;
    if (w->wake.wait_until(lock, deadline, [&] { return !w->running || w->deadline != deadline; }))
      continue;
    const std::string name = w->name;
    lock.unlock();
    const std::string all = stacks();
    std::fprintf(stderr, "%s\n[  STALLED ] %s after %d s; main thread: %s\n", all.c_str(),
                 name.c_str(), w->bound, main_frames(all).c_str());
    std::fflush(nullptr);
    _exit(1);
  }
}

class StallWatch : public ::testing::EmptyTestEventListener {
 public:
  explicit StallWatch(Watched* w) : w_(w) {}

  void OnTestStart(const ::testing::TestInfo& info) override {
    std::lock_guard<std::mutex> lock(w_->mutex);
    w_->name = std::string(info.test_suite_name()) + "." + info.name();
    w_->deadline = Clock::now() + std::chrono::seconds(w_->bound);
    w_->running = true;
    w_->wake.notify_all();
  }

  void OnTestEnd(const ::testing::TestInfo&) override {
    std::lock_guard<std::mutex> lock(w_->mutex);
    w_->running = false;
    w_->wake.notify_all();
  }

 private:
  Watched* w_;
};

}  // namespace

void watch_for_stalls() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  int seconds = kStallSeconds;
  if (const char* s = std::getenv("ORLIX_TEST_STALL_SECONDS")) seconds = std::atoi(s);
  if (seconds <= 0) return;
  auto* watched = new Watched{};
  watched->bound = seconds;
  std::thread(watch, watched).detach();
  ::testing::UnitTest::GetInstance()->listeners().Append(new StallWatch(watched));
}

}  // namespace orlix_test
