#include "webshell/app.hpp"

#include <cxxabi.h>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "core.hpp"
#include "desktop_theme.hpp"
#include "logout_inhibitor.hpp"
#include "orlix_base/diag.hpp"
#include "webshell/main_loop.hpp"

namespace webshell {

using orlix_base::fail;

// ---- Window -------------------------------------------------------------------------------

const std::string& Window::label() const {
  static const std::string none;
  return s_ ? s_->label : none;
}
bool Window::alive() const {
  return s_ && s_->window;
}
GtkWindow* Window::gtk_window() const {
  return s_ ? s_->window : nullptr;
}
Result<GtkWindow*> Window::native() const {
  if (!s_ || !s_->window) return fail("The window is closed.");
  return s_->window;
}
WebKitWebView* Window::web_view() const {
  return s_ ? s_->view : nullptr;
}

// ---- Reply --------------------------------------------------------------------------------

Reply::Reply(Sink sink) : sink_(std::move(sink)) {}

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    if (sink_) error("The command ended without an answer.");
    sink_ = std::move(other.sink_);
    other.sink_ = nullptr;
  }
  return *this;
}

Reply::~Reply() {
  if (sink_) error("The command ended without an answer.");
}

namespace {

// The first answer only: the sink is let go before it runs.
void answer_once(Reply::Sink& held, bool ok, std::string text) {
  if (!held) return;
  auto sink = std::move(held);
  held = nullptr;
  sink(ok, std::move(text));
}

}  // namespace

void Reply::ok(std::string json_text) {
  answer_once(sink_, true, std::move(json_text));
}

void Reply::error(std::string text) {
  answer_once(sink_, false, std::move(text));
}

void Reply::answer(Result<std::string> r) {
  if (r)
    ok(std::move(*r));
  else
    error(std::move(r).error());
}

// ---- AppHandle ----------------------------------------------------------------------------

void AppHandle::emit(std::string_view event, std::string payload_json) const {
  if (!core_ || !json::parse(payload_json)) return;
  on_main([core = core_, ev = std::string(event), payload = std::move(payload_json)] {
    for (const auto& w : core->windows) detail::deliver(*w, ev, payload);
  });
}

void AppHandle::emit_to(std::string_view label, std::string_view event,
                        std::string payload_json) const {
  if (!core_ || !json::parse(payload_json)) return;
  on_main([core = core_, to = std::string(label), ev = std::string(event),
           payload = std::move(payload_json)] {
    for (const auto& w : core->windows)
      if (w->label == to) detail::deliver(*w, ev, payload);
  });
}

void AppHandle::put(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(core_->state_m);
  core_->state[type] = std::move(value);
}

std::shared_ptr<void> AppHandle::get(std::type_index type, bool required) const {
  {
    std::lock_guard lock(core_->state_m);
    auto it = core_->state.find(type);
    if (it != core_->state.end()) return it->second;
    if (core_->released) return nullptr;
  }
  if (!required) return nullptr;
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string shown = status == 0 && name ? name : type.name();
  std::free(name);
  // Asking for state that was never managed is a fault of the program, not of its input.
  orlix_base::diag(fmt::format("state() called before manage() for {}", shown));
  std::abort();
}

namespace detail {
// A job on the pool may hold the last handle; the pool it runs on cannot be torn down from one
// of its own threads, so that last release happens on a thread of its own.
std::shared_ptr<Core> new_core() {
  return std::shared_ptr<Core>(new Core, [](Core* c) {
    if (BlockingPool::on_worker_thread())
      std::thread([c] { delete c; }).detach();
    else
      delete c;
  });
}
}  // namespace detail

AppHandle AppHandle::detached(Config config) {
  auto core = detail::new_core();
  core->config = std::move(config);
  return AppHandle(core);
}

const Config& AppHandle::config() const {
  return core_->config;
}

void AppHandle::spawn_blocking(std::function<void()> job) const {
  core_->pool.spawn(std::move(job));
}

namespace {

// The XDG folder when it is set and absolute, else its usual place under the home folder.
Result<std::filesystem::path> xdg_dir_from(const char* xdg, const char* home,
                                           const std::filesystem::path& under_home,
                                           std::string_view identifier) {
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute())
    return std::filesystem::path(xdg) / identifier;
  if (home && *home && std::filesystem::path(home).is_absolute())
    return std::filesystem::path(home) / under_home / identifier;
  return fail("unknown path");
}

}  // namespace

Result<std::filesystem::path> data_dir_from(const char* xdg, const char* home,
                                            std::string_view identifier) {
  return xdg_dir_from(xdg, home, std::filesystem::path(".local") / "share", identifier);
}

Result<std::filesystem::path> config_dir_from(const char* xdg, const char* home,
                                              std::string_view identifier) {
  return xdg_dir_from(xdg, home, ".config", identifier);
}

Result<std::filesystem::path> AppHandle::data_dir() const {
  return data_dir_from(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"), core_->config.identifier);
}

Result<std::filesystem::path> AppHandle::config_dir() const {
  return config_dir_from(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"),
                         core_->config.identifier);
}

Result<std::filesystem::path> AppHandle::download_dir() const {
  if (const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); d && *d)
    return std::filesystem::path(d);
  const char* home = std::getenv("HOME");
  if (home && *home && std::filesystem::path(home).is_absolute())
    return std::filesystem::path(home) / "Downloads";
  return fail("unknown path");
}

void AppHandle::exit(int code) const {
  on_main([core = core_, code] {
    core->exit_code = code;
    if (core->loop) g_main_loop_quit(core->loop);
  });
}

Window AppHandle::window(std::string_view label) const {
  for (const auto& w : core_->windows)
    if (w->label == label) return Window(w);
  return Window();
}

// ---- Builder ------------------------------------------------------------------------------

Builder::Builder() = default;

Builder& Builder::plugin(Plugin p) {
  plugins_.push_back(std::move(p));
  return *this;
}

Builder& Builder::setup(std::function<Status(AppHandle)> fn) {
  setup_ = std::move(fn);
  return *this;
}

Builder& Builder::on_ending(std::function<void(std::chrono::steady_clock::time_point)> fn) {
  on_ending_ = std::move(fn);
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler fn) {
  handler_ = std::move(fn);
  return *this;
}

namespace {

// From the kernel's generator: the start then sets up no OpenSSL (about 2 MB resident and its
// configuration read before the window), which this process needs only once it reaches a server.
std::string random_token() {
  unsigned char bytes[24];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Without a secret, sub-frames could pass for the page: better not to start.
    orlix_base::diag("no random bytes for the page's call token");
    std::abort();
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

void on_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* core = static_cast<detail::Core*>(data);
  auto refuse = [request](const char* why) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why);
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
  };
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri || !g_str_has_prefix(uri, kOrigin.data())) return refuse("Not found");
  const char* path = webkit_uri_scheme_request_get_path(request);
  const Asset* asset = serve_asset(core->config.assets, path ? path : "/");
  if (!asset) return refuse("Not found");
  auto body = decompress(*asset);
  if (!body) return refuse(body.error().c_str());

  auto* held = new std::string(std::move(*body));
  GBytes* bytes = g_bytes_new_with_free_func(
      held->data(), held->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, held);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, asset->media_type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!core->config.csp.empty())
    soup_message_headers_append(headers, "Content-Security-Policy", core->config.csp.c_str());
  soup_message_headers_append(headers, "Content-Type", asset->media_type);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The program never downloads through the page: a link's file would be saved into the user's
// folders with no question, over a file of the same name. Each download ends before its
// destination is chosen.
gboolean refuse_destination(WebKitDownload* download, gchar*, gpointer) {
  webkit_download_cancel(download);
  return TRUE;
}

void on_download(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(refuse_destination), nullptr);
  webkit_download_cancel(download);
}

gboolean start(gpointer data) {
  auto core = *static_cast<std::shared_ptr<detail::Core>*>(data);
  for (const auto& wc : core->config.windows) detail::create_window(core, wc);
  if (core->setup) {
    Status st = core->setup(AppHandle(core));
    if (!st) {
      core->setup_failed = true;
      core->setup_error = st.error();
      g_main_loop_quit(core->loop);
    }
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

Result<int> Builder::run(Config config) {
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  // The windows' class is the program's name as it stands (GTK's start capitalizes it), so that
  // one name, a desktop entry's StartupWMClass, matches both parts of WM_CLASS.
  if (const char* name = g_get_prgname()) gdk_set_program_class(name);

  auto core = detail::new_core();
  core->config = std::move(config);
  core->token = random_token();
  core->handler = handler_;
  core->setup = setup_;
  core->on_ending = on_ending_;
  core->plugins = plugins_;
  for (auto& [type, value] : state_) core->state[type] = value;
  detail::add_window_commands(*core);
  for (const auto& p : plugins_)
    for (const auto& [name, fn] : p.commands) core->framework["plugin:" + p.name + "|" + name] = fn;

  // An ephemeral context: the page keeps nothing of its own on disk.
  core->context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(core->context, "app", on_scheme, core.get(), nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(core->context), "app");
  g_signal_connect(core->context, "download-started", G_CALLBACK(on_download), nullptr);

  // Until the run ends, the pages follow the desktop's colour scheme where a portal gives it.
  detail::DesktopTheme desktop_theme;
  core->inhibitor = std::make_shared<detail::LogoutInhibitor>();
  core->loop = g_main_loop_new(nullptr, FALSE);
  auto* held = new std::shared_ptr<detail::Core>(core);
  g_idle_add_full(G_PRIORITY_DEFAULT, start, held,
                  [](gpointer p) { delete static_cast<std::shared_ptr<detail::Core>*>(p); });
  const std::vector<guint> signal_watches = detail::watch_ending_signals(core);
  g_main_loop_run(core->loop);
  // From here a signal does what it would without the program's handling: the ending is over.
  for (guint id : signal_watches) g_source_remove(id);
  if (auto ending = std::exchange(core->on_ending, nullptr))
    ending(core->ending_since.value_or(std::chrono::steady_clock::now()) +
           std::chrono::milliseconds(core->config.ending_ms));
  core->inhibitor.reset();

  // Close what is left; handlers queued for the loop see no windows afterwards.
  auto windows = core->windows;
  for (const auto& w : windows)
    if (w->window) gtk_widget_destroy(GTK_WIDGET(w->window));
  core->windows.clear();
  for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  // The program's state may hold handles to this core (a service's event sender), which would
  // keep both alive for ever: let it go, so that its own orderly end runs now.
  std::map<std::type_index, std::shared_ptr<void>> managed;
  {
    std::lock_guard lock(core->state_m);
    managed.swap(core->state);
    core->released = true;
  }
  managed.clear();
  g_main_loop_unref(core->loop);
  core->loop = nullptr;
  g_object_unref(core->context);
  core->context = nullptr;

  if (core->setup_failed) return fail("Failed to setup app: " + core->setup_error);
  return core->exit_code;
}

}  // namespace webshell
