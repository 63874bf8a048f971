// webshell: a small webview application framework on GTK 3 and WebKitGTK 4.1.
//
// An application is built from a Config (windows, page files, content security policy, access
// rules), plug-ins, shared state, a setup step and one command handler, then run on the GTK main
// loop. Each window shows its page under app://localhost/; the page reaches the program through
// the injected global object `webshell` (invoke, event.listen, window controls) and hears events
// pushed with AppHandle::emit.
//
// Threads: Builder::run, windows and web views belong to the main thread. AppHandle, Reply and
// emit may be used from any thread; what must reach GTK is handed to the main loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "orlix_base/json.hpp"
#include "orlix_base/result.hpp"
#include "webshell/acl.hpp"
#include "webshell/assets.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace webshell {

using orlix_base::Result;
using orlix_base::Status;
namespace json = orlix_base::json;

// The page's origin. Pages are served only from here.
inline constexpr std::string_view kOrigin = "app://localhost/";

// A picture of width x height pixels, four bytes each (red, green, blue, alpha, not
// premultiplied), rows from the top.
struct Rgba {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> pixels;
};

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // relative to kOrigin
  std::string title;
  // The first inner size; on a smaller work area the work area, but never below the minimum.
  int width = 800;
  int height = 600;
  int min_width = 0;  // 0: no minimum
  int min_height = 0;
  bool resizable = true;
  bool decorated = true;
  bool visible = true;
  bool focus = true;
  bool maximized = false;
  Rgba icon;  // the window's icon; none when it has no pixels
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;  // names the per-user data and configuration folders
  std::vector<WindowConfig> windows;
  std::string csp;  // sent as Content-Security-Policy with every page file
  AssetTable assets;
  std::vector<Grant> grants;                    // access rules for the framework's own commands
  json::Value plugins = json::Value::object();  // each plug-in's settings under its name
  // The longest an ending (a window's Close, the program's exit or restart, a signal) waits for
  // its page, from the first question to the page's word; past it the ending goes ahead. A
  // session manager gives a program about this long before it kills it.
  unsigned ending_ms = 20000;
};

namespace detail {
struct Core;
struct WindowState;
struct ReplySlot;
}  // namespace detail

// A handle on one window; empty once the window is gone. Main thread only.
class Window {
 public:
  Window() = default;
  explicit Window(std::shared_ptr<detail::WindowState> s) : s_(std::move(s)) {}
  const std::string& label() const;
  bool alive() const;
  GtkWindow* gtk_window() const;  // nullptr once closed
  // The native window, or "The window is closed." once it is gone (or for an empty handle).
  Result<GtkWindow*> native() const;
  WebKitWebView* web_view() const;  // nullptr once closed
  detail::WindowState* internal() const { return s_.get(); }

 private:
  std::shared_ptr<detail::WindowState> s_;
};

// The one answer of one call. Answer once with ok() or error(), from any thread; a Reply that
// goes without an answer answers "The command ended without an answer." so the page's promise
// always settles.
class Reply {
 public:
  using Sink = std::function<void(bool ok, std::string text)>;
  Reply() = default;
  explicit Reply(Sink sink);
  Reply(Reply&& other) noexcept : sink_(std::move(other.sink_)) { other.sink_ = nullptr; }
  Reply& operator=(Reply&&) noexcept;
  ~Reply();

  void ok(std::string json_text);
  void error(std::string text);
  // Success or error from a result whose value is JSON text.
  void answer(Result<std::string> r);
  bool pending() const { return static_cast<bool>(sink_); }

 private:
  Sink sink_;
};

// The cloneable handle on the running application.
class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<detail::Core> c) : core_(std::move(c)) {}

  // A handle with no window and no main loop of its own, for running commands outside a window
  // (tests, tools): state, the pool and the folders work; events reach no page.
  static AppHandle detached(Config config);

  // Sends the event to every window whose page listens to it. Any thread; events are delivered
  // in the order of the calls. A payload that is not JSON text is dropped.
  void emit(std::string_view event, std::string payload_json) const;
  void emit_to(std::string_view label, std::string_view event, std::string payload_json) const;

  template <class T>
  void manage(std::shared_ptr<T> value) const {
    put(typeid(T), std::move(value));
  }
  // The managed T; asking before it is managed is a programming error that stops the program.
  // Once the run has ended, what was managed is let go and both answer null.
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(get(typeid(T), true));
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(get(typeid(T), false));
  }

  const Config& config() const;

  // Runs job on the blocking pool.
  void spawn_blocking(std::function<void()> job) const;

  // Per-user folders (XDG); the data and configuration folders end in the identifier.
  // Error "unknown path" when they cannot be determined.
  Result<std::filesystem::path> data_dir() const;
  Result<std::filesystem::path> config_dir() const;
  Result<std::filesystem::path> download_dir() const;

  // Ends the main loop; Builder::run then answers code. Any thread.
  void exit(int code) const;

  // Main thread only.
  Window window(std::string_view label) const;

 private:
  void put(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> get(std::type_index type, bool required) const;
  std::shared_ptr<detail::Core> core_;
};

// One call of the page.
struct Invocation {
  std::string name;
  json::Value args;  // always an object
  Window window;
  AppHandle app;
  Reply reply;
};

// Answers true when a command took the invocation (it then owns the reply), false when no
// command has that name; the framework then answers "Command {name} not found".
using CommandHandler = std::function<bool(Invocation&)>;
using FrameworkCommand = std::function<void(Invocation&)>;

// A plug-in adds framework commands under "plugin:{name}|{command}" and a script that extends
// the page's global object.
struct Plugin {
  std::string name;
  std::vector<std::pair<std::string, FrameworkCommand>> commands;
  std::string script;
};

class Builder {
 public:
  Builder();
  Builder& plugin(Plugin p);
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    state_.emplace_back(typeid(T), std::move(value));
    return *this;
  }
  Builder& setup(std::function<Status(AppHandle)> fn);
  Builder& invoke_handler(CommandHandler fn);

  // Runs once on the main thread as soon as the program's end is settled: a signal's ending has
  // begun (it ends the program whatever the page answers), or the main loop has ended; before
  // the managed state is let go. It is given the ending's bound: Config::ending_ms from the
  // signal, or from the first question of the window whose Close went ahead (from now when
  // none was asked), so what the program finishes after its window has gone fits in it too.
  Builder& on_ending(std::function<void(std::chrono::steady_clock::time_point bound)> fn);
  // Starts GTK, creates the configured windows, runs the setup step, then the main loop until
  // the last window closes or exit() is called; answers the exit code. Fails when GTK cannot
  // start ("cannot open the display") or the setup step fails ("Failed to setup app: {e}").
  Result<int> run(Config config);

 private:
  std::vector<Plugin> plugins_;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> state_;
  std::function<Status(AppHandle)> setup_;
  std::function<void(std::chrono::steady_clock::time_point)> on_ending_;
  CommandHandler handler_;
};

// The folder resolution rules, apart from the environment (for tests): XDG_DATA_HOME when it is
// an absolute path, else $HOME/.local/share; then the identifier.
Result<std::filesystem::path> data_dir_from(const char* xdg_data_home, const char* home,
                                            std::string_view identifier);
Result<std::filesystem::path> config_dir_from(const char* xdg_config_home, const char* home,
                                              std::string_view identifier);

}  // namespace webshell
