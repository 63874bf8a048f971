// The running application's shared core; internal to the framework.
#pragma once

#include <glib.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <typeindex>
#include <vector>

#include "webshell/app.hpp"
#include "webshell/pool.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace webshell::detail {

// Owned by Core::windows while the window exists, and by Window handles. Main thread only.
struct WindowState {
  std::string label;
  GtkWindow* window = nullptr;  // a toplevel: GTK owns it; cleared when it is destroyed
  WebKitWebView* view = nullptr;
  std::weak_ptr<Core> core;
  std::map<std::string, std::set<std::int64_t>, std::less<>> listening;  // event -> listener ids
  int last_width = -1;
  int last_height = -1;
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

  BlockingPool pool;
};

void create_window(const std::shared_ptr<Core>& core, const WindowConfig& wc);
void deliver(WindowState& w, std::string_view event, const std::string& payload);
void add_window_commands(Core& core);

}  // namespace webshell::detail
