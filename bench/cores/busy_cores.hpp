// Half the machine's cores kept busy while a benchmark runs, when it is asked for: users run a
// browser and a build beside the mail program, and a figure counts only if it holds both idle
// and busy. One child process per loaded core spins until the benchmark ends it.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace bench {

// ORLIX_BENCH_BUSY=1 asks for the busy run beside the idle one. The smoke runs leave it unset,
// so no busy loop slows the suites that run beside them.
inline bool busy_asked() {
  const char* v = std::getenv("ORLIX_BENCH_BUSY");
  return v && std::strcmp(v, "1") == 0;
}

class BusyCores {
 public:
  // How many cores a BusyCores loads: half of those online, at least one.
  static int half() {
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    return cores > 1 ? static_cast<int>(cores / 2) : 1;
  }
  BusyCores() {
    for (int i = 0; i < half(); ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) children_.push_back(pid);
    }
  }
  BusyCores(const BusyCores&) = delete;
  BusyCores& operator=(const BusyCores&) = delete;
  ~BusyCores() {
    for (pid_t pid : children_) kill(pid, SIGKILL);
    for (pid_t pid : children_) waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> children_;
};

// For a benchmark that measures in one run of itself: when the busy run is asked for, runs the
// benchmark again as a child, idle, then again with half the cores busy, each under a heading,
// and answers the exit status (the first failure); otherwise answers -1 and the benchmark goes
// on in this process.
inline int idle_then_busy(char** argv) {
  if (!busy_asked()) return -1;
  const auto once = [argv](bool loaded) {
    std::printf("%s\n", loaded ? "busy, with half the cores kept busy:" : "idle:");
    std::fflush(stdout);
    std::vector<char*> args(argv, argv + 1);
    for (char** a = argv + 1; *a; ++a) args.push_back(*a);
    args.push_back(nullptr);
    BusyCores* spin = loaded ? new BusyCores() : nullptr;
    const pid_t pid = fork();
    if (pid == 0) {
      unsetenv("ORLIX_BENCH_BUSY");
      execv("/proc/self/exe", args.data());
      _exit(127);
    }
    int status = 1;
    if (pid > 0) waitpid(pid, &status, 0);
    delete spin;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  };
  const int idle = once(false);
  const int busy = once(true);
  return idle != 0 ? idle : busy;
}

}  // namespace bench
