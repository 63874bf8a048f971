// The program's ending on a signal: SIGTERM (the session ends, or `kill`), SIGINT (a terminal's
// Ctrl+C) and SIGHUP (its terminal went) ask each window's page as the window's Close does, and
// the program ends with status 0 once every page has given its word or its bound has passed. A
// signal is no question the user can answer, so a page that would keep its window does not.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "core.hpp"

namespace webshell::detail {

namespace {

struct Watch {
  std::weak_ptr<Core> core;
  int signal;
};

// The same signal again during its ending: the user wants out now, as without a handler.
[[noreturn]] void end_at_once(int sig) {
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  sigaction(sig, &plain, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(sig);
  _exit(128 + sig);
}

void quit(Core& core) {
  core.exit_code = 0;
  if (core.loop) g_main_loop_quit(core.loop);
}

gboolean on_signal(gpointer data) {
  const auto* watch = static_cast<Watch*>(data);
  auto core = watch->core.lock();
  if (!core) return G_SOURCE_CONTINUE;
  if (core->ending_signal == watch->signal) end_at_once(watch->signal);
  if (core->ending_signal) return G_SOURCE_CONTINUE;  // another kind: the ending runs already
  core->ending_signal = watch->signal;
  core->ending_since = std::chrono::steady_clock::now();
  if (auto ending = std::exchange(core->on_ending, nullptr))
    ending(*core->ending_since + std::chrono::milliseconds(core->config.ending_ms));
  auto windows = core->windows;
  if (windows.empty()) {
    quit(*core);
    return G_SOURCE_CONTINUE;
  }
  auto left = std::make_shared<std::size_t>(windows.size());
  auto one_done = [weak = std::weak_ptr<Core>(core), left] {
    if (--*left > 0) return;
    if (auto c = weak.lock()) quit(*c);
  };
  for (const auto& w : windows)
    ask_to_close(w.get(), one_done, [one_done](const std::string&) { one_done(); });
  return G_SOURCE_CONTINUE;
}

}  // namespace

std::vector<guint> watch_ending_signals(const std::shared_ptr<Core>& core) {
  std::vector<guint> ids;
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    ids.push_back(g_unix_signal_add_full(G_PRIORITY_HIGH, sig, on_signal, new Watch{core, sig},
                                         [](gpointer p) { delete static_cast<Watch*>(p); }));
  return ids;
}

}  // namespace webshell::detail
