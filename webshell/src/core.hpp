// The running application's shared core; internal to the framework.
#pragma once

#include <glib.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <typeindex>
#include <vector>

#include "webshell/app.hpp"
#include "webshell/pool.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace webshell::detail {

class LogoutInhibitor;

// A request to close the window, or to end or restart the program, that waits for the page's
// word: proceed carries it out, refuse (may be empty) answers whoever asked with the page's
// reason for keeping its window.
struct Ending {
  std::function<void()> proceed;
  std::function<void(std::string)> refuse;
};

// Owned by Core::windows while the window exists, and by Window handles. Main thread only.
struct WindowState {
  std::string label;
  GtkWindow* window = nullptr;  // a toplevel: GTK owns it; cleared when it is destroyed
  WebKitWebView* view = nullptr;
  // What screen readers are told (announce), in turn, inside the window: a reader takes a
  // notification's name when it comes to its event, so a label told anew before a reader came
  // to it would give the later sentence twice and the earlier never.
  std::array<GtkLabel*, 4> notices{};
  std::size_t next_notice = 0;
  std::weak_ptr<Core> core;
  std::map<std::string, std::set<std::int64_t>, std::less<>> listening;  // event -> listener ids
  int last_width = -1;
  int last_height = -1;
  std::optional<Ending> ending;  // asked and not yet settled
  std::uint64_t asked = 0;       // numbers the questions; an answer to an older one is dropped
  bool waiting = false;          // the page answered "wait" and will finish or cancel
  guint bound = 0;               // ends the held request at Config::ending_ms; 0 when none
  std::chrono::steady_clock::time_point asked_since{};  // the first question under `bound`
  bool web_process_gone = false;
  std::string url;                    // the page the window shows, loaded again after a crash
  std::string own_load;               // url while the window's own load of it is under way
  std::vector<std::int64_t> crashes;  // monotonic times of the last reloads after a crash
  int min_width = 0;                  // the minimum inner size in page pixels (0: none)
  int min_height = 0;
  gulong on_resolution = 0;  // the screen's resolution watch, let go with the window
};

struct Core {
  Config config;
  std::string token;
  std::vector<Plugin> plugins;
  std::map<std::string, FrameworkCommand, std::less<>> framework;
  CommandHandler handler;
  std::function<Status(AppHandle)> setup;

  std::mutex state_m;  // guards state and released
  std::map<std::type_index, std::shared_ptr<void>> state;
  bool released = false;  // the run has ended and let its state go

  // Main thread only.
  std::vector<std::shared_ptr<WindowState>> windows;
  WebKitWebContext* context = nullptr;
  GMainLoop* loop = nullptr;
  int exit_code = 0;
  std::string setup_error;
  bool setup_failed = false;
  int ending_signal = 0;  // the signal whose ending runs now, 0 when none
  // When the ending that went ahead began: its signal, or the first question of a window that
  // closed on its page's word or its bound.
  std::optional<std::chrono::steady_clock::time_point> ending_since;
  // Builder::on_ending's, until it has run.
  std::function<void(std::chrono::steady_clock::time_point)> on_ending;
  std::shared_ptr<LogoutInhibitor> inhibitor;

  BlockingPool pool;
};

void create_window(const std::shared_ptr<Core>& core, const WindowConfig& wc);
void deliver(WindowState& w, std::string_view event, const std::string& payload);
void add_window_commands(Core& core);

// How long the page has to answer whether its window may close.
inline constexpr unsigned kCloseAnswerMs = 5000;

// How many times a minute a page whose web process crashed is loaded again.
inline constexpr std::size_t kCrashReloads = 3;

// Asks the window's page whether it may close (its function registered with
// webshell.window.onCloseRequested), keeping the window open meanwhile. "close" runs proceed at
// once; "wait" holds the request until the page finishes (proceed) or cancels it (refuse with
// its reason). No answer within kCloseAnswerMs, an error, no web process, or no word within
// Config::ending_ms of the first question still held: proceed. A newer request takes the place
// of one still held, within the held one's bound. Main thread only.
void ask_to_close(WindowState* w, std::function<void()> proceed,
                  std::function<void(std::string)> refuse);

// Lets the held request go as its page's word would; the question it answered is over.
void go_ahead(WindowState& w);

// SIGTERM, SIGINT and SIGHUP start the program's ending on the main loop, as the window's Close
// does for its window; answers the watches to remove when the run ends.
std::vector<guint> watch_ending_signals(const std::shared_ptr<Core>& core);

}  // namespace webshell::detail
