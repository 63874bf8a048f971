// Windows, their web views, the call channel from the page and the navigation rules.
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "core.hpp"
#include "host_script.hpp"
#include "logout_inhibitor.hpp"
#include "orlix_base/diag.hpp"
#include "orlix_base/json.hpp"
#include "webshell/args.hpp"
#include "webshell/main_loop.hpp"

namespace webshell::detail {

namespace {

// The web view's reply handle, kept until the answer; let go on the main thread only.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

Reply make_reply(WebKitScriptMessageReply* reply, JSCContext* context) {
  auto* p =
      new PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context))};
  std::shared_ptr<PendingReply> held(p, [](PendingReply* r) {
    on_main([r] {
      webkit_script_message_reply_unref(r->reply);
      g_object_unref(r->context);
      delete r;
    });
  });
  return Reply([held](bool ok, std::string text) {
    on_main([held, ok, text = std::move(text)] {
      if (ok) {
        JSCValue* v = jsc_value_new_string(held->context, text.c_str());
        webkit_script_message_reply_return_value(held->reply, v);
        g_object_unref(v);
      } else {
        webkit_script_message_reply_return_error_message(held->reply, text.c_str());
      }
    });
  });
}

std::string string_member(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::string out;
  if (v && jsc_value_is_string(v)) {
    char* s = jsc_value_to_string(v);
    out = s ? s : "";
    g_free(s);
  }
  if (v) g_object_unref(v);
  return out;
}

std::shared_ptr<WindowState> shared_of(Core& core, WindowState* w) {
  for (const auto& s : core.windows)
    if (s.get() == w) return s;
  return nullptr;
}

bool on_our_page(WindowState& w) {
  const char* uri = w.view ? webkit_web_view_get_uri(w.view) : nullptr;
  return uri && g_str_has_prefix(uri, kOrigin.data());
}

void dispatch(const std::shared_ptr<Core>& core, const std::shared_ptr<WindowState>& w,
              std::string name, const std::string& args_text, bool trusted, Reply reply) {
  // A call without the top frame's token comes from a sub-frame (mail content among them):
  // nothing of the program is theirs to call.
  if (!trusted) return reply.error(refused_text(name));
  auto args = json::parse(args_text);
  if (!args || !args->is_object())
    return reply.error(
        fmt::format("invalid args for command `{}`: the arguments are not a JSON object", name));

  Invocation inv{std::move(name), std::move(*args), Window(w), AppHandle(core), std::move(reply)};
  if (inv.name.starts_with("plugin:")) {
    if (!allowed(core->config.grants, inv.name, w->label))
      return inv.reply.error(refused_text(inv.name));
    auto it = core->framework.find(inv.name);
    if (it == core->framework.end())
      return inv.reply.error(fmt::format("Command {} not found", inv.name));
    return it->second(inv);
  }
  if (!core->handler || !core->handler(inv))
    inv.reply.error(fmt::format("Command {} not found", inv.name));
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  auto core = w->core.lock();
  if (!core || !jsc_value_is_object(message)) {
    webkit_script_message_reply_return_error_message(reply, "The call could not be read.");
    return TRUE;
  }
  auto self = shared_of(*core, w);
  if (!self) {
    webkit_script_message_reply_return_error_message(reply, "The window is closed.");
    return TRUE;
  }
  std::string token = string_member(message, "token");
  std::string name = string_member(message, "name");
  std::string args = string_member(message, "args");
  if (args.empty()) args = "{}";
  bool trusted = !token.empty() && token == core->token && on_our_page(*w);
  dispatch(core, self, std::move(name), args, trusted,
           make_reply(reply, jsc_value_get_context(message)));
  return TRUE;
}

// Nothing leaves the scheme. Sub-frames may hold inline documents (the message frame), which
// the page's own script gives them. WebKitGTK tells neither which frame a navigation is for nor,
// by its type, the window's own load from a framed document's refresh: the page, a frame's first
// blank document, a srcdoc and a refresh all come as "other". So the program's origin is
// reached only by the window's own marked load of its page (the page never navigates itself),
// about:blank never (a new frame keeps its empty first document without it), and about:srcdoc
// by anything but a link or a form, since a framed document's link (an HTML or MathML href,
// target=_top) would otherwise replace the message frame's document or the page.
bool allowed_navigation(WebKitNavigationAction* action, WindowState& w) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (!uri) return false;
  const std::string_view u(uri);
  if (u.starts_with(kOrigin)) {
    if (w.own_load.empty() || u != w.own_load) return false;
    w.own_load.clear();
    return true;
  }
  if (u != "about:srcdoc") return false;
  switch (webkit_navigation_action_get_navigation_type(action)) {
    case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED:
    case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED:
    case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED:
      return false;
    default:
      return true;
  }
}

// Loads the window's page, marked so that the navigation policy admits this one load.
void load_own_page(WebKitWebView* view, WindowState& w) {
  w.own_load = w.url;
  webkit_web_view_load_uri(view, w.url.c_str());
}

// A load that failed uses its mark up; only a new load of the window's page sets it again.
gboolean on_own_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
  static_cast<WindowState*>(data)->own_load.clear();
  return FALSE;
}

gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                   gpointer data) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      if (allowed_navigation(action, *static_cast<WindowState*>(data)))
        webkit_policy_decision_use(decision);
      else
        webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* resp = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (webkit_response_policy_decision_is_main_frame_main_resource(resp)) {
        const char* uri =
            webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(resp));
        if (!uri || !g_str_has_prefix(uri, kOrigin.data())) {
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

// ---- Closing: the page's word first ----

// The held request, taken out: the question it answered is over.
std::optional<Ending> settle(WindowState& w) {
  if (!w.ending) return std::nullopt;
  std::optional<Ending> e = std::move(w.ending);
  w.ending.reset();
  w.waiting = false;
  ++w.asked;
  if (w.bound) g_source_remove(w.bound);
  w.bound = 0;
  return e;
}

struct Asked {
  std::weak_ptr<WindowState> w;
  std::uint64_t n;
};

// The held request, if this is the answer to the question now out.
WindowState* asked_now(const Asked& a) {
  auto w = a.w.lock();
  if (!w || !w->ending || w->asked != a.n) return nullptr;
  return w.get();
}

void on_close_answer(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Asked> a(static_cast<Asked*>(data));
  GError* error = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                      result, &error);
  bool wait = false;
  if (v) {
    if (jsc_value_is_string(v)) {
      char* text = jsc_value_to_string(v);
      wait = text && std::string_view(text) == "wait";
      g_free(text);
    }
    g_object_unref(v);
  }
  if (error) g_error_free(error);
  WindowState* w = asked_now(*a);
  if (!w) return;
  if (wait)
    w->waiting = true;
  else
    go_ahead(*w);  // "close", or a page that could not answer: as without a page
}

gboolean on_no_answer(gpointer data) {
  if (WindowState* w = asked_now(*static_cast<Asked*>(data)); w && !w->waiting) go_ahead(*w);
  return G_SOURCE_REMOVE;
}

std::shared_ptr<WindowState> shared_state(WindowState* w) {
  auto core = w ? w->core.lock() : nullptr;
  return core ? shared_of(*core, w) : nullptr;
}

// Destroys the window soon, outside whatever signal of its view is running now.
std::function<void()> destroy_later(const std::shared_ptr<WindowState>& w) {
  return [weak = std::weak_ptr<WindowState>(w)] {
    on_main([weak] {
      if (auto s = weak.lock(); s && s->window) gtk_widget_destroy(GTK_WIDGET(s->window));
    });
  };
}

// The window's Close: the caption's, the window manager's and Alt+F4 all arrive here.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto self = shared_state(static_cast<WindowState*>(data));
  if (!self) return FALSE;
  ask_to_close(self.get(), destroy_later(self), nullptr);
  return TRUE;
}

// A page whose web process has ended answers nothing: what it held goes ahead. A crash (a fault
// in the engine, or its memory limit) would leave the window blank for good, so the page is
// loaded again in a new web process; at most kCrashReloads times a minute, so that a page that
// always crashes does not spin. An end the program asked for, or one while closing, stays.
void on_web_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                         gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  w->web_process_gone = true;
  const bool closing = w->ending.has_value();
  go_ahead(*w);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || closing) return;
  const char* why =
      reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "went over its memory limit" : "crashed";
  const std::int64_t now = g_get_monotonic_time();
  std::erase_if(w->crashes, [now](std::int64_t t) { return now - t > 60 * G_USEC_PER_SEC; });
  if (w->crashes.size() >= kCrashReloads) {
    orlix_base::diag(
        fmt::format("the page of window \"{}\" {} again; it is not loaded again", w->label, why));
    return;
  }
  w->crashes.push_back(now);
  orlix_base::diag(fmt::format("the page of window \"{}\" {}; loading it again", w->label, why));
  load_own_page(view, *w);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* w = static_cast<WindowState*>(data);
  w->own_load.clear();
  // A new document has no listeners until its script asks again, and the one that was asked
  // whether it may close is gone.
  w->listening.clear();
  w->web_process_gone = false;
  go_ahead(*w);
}

void on_size(GtkWidget*, GdkRectangle* area, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  if (area->width == w->last_width && area->height == w->last_height) return;
  w->last_width = area->width;
  w->last_height = area->height;
  deliver(*w, "webshell://resize",
          fmt::format("{{\"width\":{},\"height\":{}}}", area->width, area->height));
}

void on_active(GObject*, GParamSpec*, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  if (!w->window) return;
  deliver(*w, "webshell://focus", gtk_window_is_active(w->window) ? "true" : "false");
}

// What a menu of the page may offer: copying, selecting and, in editable fields, cutting,
// pasting and spelling. The rest would fetch or open what a message links to inside the
// program (links leave only through the system browser), or navigate the program's page.
bool offered(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
      return true;
    default:
      return false;
  }
}

// Keeps the offered items, with a separator only between two groups of them; no menu at all
// when nothing is left.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  bool separator_due = false, any = false;
  for (GList* l = items; l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    if (webkit_context_menu_item_is_separator(item)) {
      separator_due = any;
      webkit_context_menu_remove(menu, item);
    } else if (!offered(webkit_context_menu_item_get_stock_action(item))) {
      webkit_context_menu_remove(menu, item);
    } else if (separator_due) {
      webkit_context_menu_insert(menu, webkit_context_menu_item_new_separator(),
                                 g_list_index(webkit_context_menu_get_items(menu), item));
      separator_due = false;
    } else {
      any = true;
    }
  }
  g_list_free(items);
  return webkit_context_menu_get_n_items(menu) == 0;
}

// The work area of the monitor a new window goes to: the primary one, where a window system
// places a new window unless told otherwise.
std::optional<GdkRectangle> work_area(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return area;
}

// How many of the window's pixels a page pixel takes: WebKit zooms the page by the screen's
// resolution over 96 (GDK_DPI_SCALE, the desktop's text scale).
double text_scale(GtkWindow* window) {
  const double dpi = gdk_screen_get_resolution(gtk_widget_get_screen(GTK_WIDGET(window)));
  return dpi > 0 ? dpi / 96.0 : 1.0;
}

// The minimum in the window's pixels: the configured page pixels times the text scale, but
// never past the work area, where a window could not be placed whole.
std::pair<int, int> minimum(GtkWindow* window, int width, int height) {
  const double scale = text_scale(window);
  int w = static_cast<int>(std::ceil(width * scale - 1e-6));
  int h = static_cast<int>(std::ceil(height * scale - 1e-6));
  if (const auto area = work_area(window)) {
    w = std::min(w, std::max(area->width, width));
    h = std::min(h, std::max(area->height, height));
  }
  return {w, h};
}

// The first inner size: the configured one where the work area holds it, else the work area,
// but never below the minimum.
std::pair<int, int> first_size(GtkWindow* window, const WindowConfig& wc) {
  const auto [min_w, min_h] = minimum(window, wc.min_width, wc.min_height);
  const auto area = work_area(window);
  if (!area) return {std::max(wc.width, min_w), std::max(wc.height, min_h)};
  return {std::max(std::min(wc.width, area->width), min_w),
          std::max(std::min(wc.height, area->height), min_h)};
}

// Sets the window's minimum from its page pixels at today's text scale; again at each change
// of the scale.
void apply_minimum(WindowState& w) {
  if (!w.window || (w.min_width <= 0 && w.min_height <= 0)) return;
  GdkGeometry g{};
  std::tie(g.min_width, g.min_height) = minimum(w.window, w.min_width, w.min_height);
  gtk_window_set_geometry_hints(w.window, nullptr, &g, GDK_HINT_MIN_SIZE);
}

void on_resolution(GObject*, GParamSpec*, gpointer data) {
  apply_minimum(*static_cast<WindowState*>(data));
}

void set_icon(GtkWindow* window, const Rgba& icon) {
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.pixels.size() != static_cast<std::size_t>(icon.width) * icon.height * 4)
    return;
  GBytes* bytes = g_bytes_new(icon.pixels.data(), icon.pixels.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                icon.height, icon.width * 4);
  g_bytes_unref(bytes);
  gtk_window_set_icon(window, pixbuf);
  g_object_unref(pixbuf);
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  if (w->on_resolution)
    g_signal_handler_disconnect(gtk_widget_get_screen(GTK_WIDGET(w->window)), w->on_resolution);
  w->on_resolution = 0;
  w->window = nullptr;
  w->view = nullptr;
  w->notices.fill(nullptr);
  auto core = w->core.lock();
  if (!core) return;
  std::erase_if(core->windows, [w](const auto& s) { return s.get() == w; });
  if (core->windows.empty() && core->loop) g_main_loop_quit(core->loop);
}

}  // namespace

void go_ahead(WindowState& w) {
  if (w.ending) {
    if (auto core = w.core.lock())
      core->ending_since = std::min(core->ending_since.value_or(w.asked_since), w.asked_since);
  }
  if (auto e = settle(w); e && e->proceed) e->proceed();
}

void ask_to_close(WindowState* raw, std::function<void()> proceed,
                  std::function<void(std::string)> refuse) {
  auto w = shared_state(raw);
  if (!w) {
    if (proceed) proceed();
    return;
  }
  if (!w->bound) {
    auto core = w->core.lock();
    w->asked_since = std::chrono::steady_clock::now();
    w->bound = g_timeout_add_full(
        G_PRIORITY_DEFAULT, core->config.ending_ms,
        [](gpointer data) -> gboolean {
          auto s = static_cast<std::weak_ptr<WindowState>*>(data)->lock();
          if (s) {
            s->bound = 0;  // this source ends as it returns
            go_ahead(*s);
          }
          return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<WindowState>(w),
        [](gpointer p) { delete static_cast<std::weak_ptr<WindowState>*>(p); });
  }
  w->ending = Ending{std::move(proceed), std::move(refuse)};
  w->waiting = false;
  const std::uint64_t n = ++w->asked;
  if (!w->view || w->web_process_gone) return go_ahead(*w);
  webkit_web_view_call_async_javascript_function(
      w->view,
      "return typeof window.__webshellCloseRequested === 'function' ? "
      "window.__webshellCloseRequested() : 'close';",
      -1, nullptr, nullptr, nullptr, nullptr, on_close_answer, new Asked{w, n});
  g_timeout_add_full(G_PRIORITY_DEFAULT, kCloseAnswerMs, on_no_answer, new Asked{w, n},
                     [](gpointer p) { delete static_cast<Asked*>(p); });
}

void deliver(WindowState& w, std::string_view event, const std::string& payload) {
  if (!w.view) return;
  auto it = w.listening.find(event);
  if (it == w.listening.end() || it->second.empty()) return;
  GVariantDict d;
  g_variant_dict_init(&d, nullptr);
  g_variant_dict_insert(&d, "event", "s", std::string(event).c_str());
  g_variant_dict_insert(&d, "payload", "s", payload.c_str());
  // Name and payload are arguments of the call, never pasted into the script text.
  webkit_web_view_call_async_javascript_function(
      w.view, "window.__webshellDeliver(event, payload);", -1, g_variant_dict_end(&d), nullptr,
      nullptr, nullptr, nullptr, nullptr);
}

void create_window(const std::shared_ptr<Core>& core, const WindowConfig& wc) {
  auto w = std::make_shared<WindowState>();
  w->label = wc.label;
  w->core = core;
  core->windows.push_back(w);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string script = host_script(core->token, wc.label, core->plugins);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  g_signal_connect(content, "script-message-with-reply-received::webshell", G_CALLBACK(on_message),
                   w.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "webshell",
                                                                         nullptr);

  WebKitSettings* settings = webkit_settings_new();
#ifdef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The page draws the same without composited layers, and they cost about 60 MB more in
  // the web process; its fixed panels and shadows scroll smoothly enough drawn in software.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core->context,
                                   "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  w->view = view;
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_policy), w.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), w.get());
  g_signal_connect(view, "load-failed", G_CALLBACK(on_own_load_failed), w.get());
  g_signal_connect(view, "size-allocate", G_CALLBACK(on_size), w.get());
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_gone), w.get());

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->window = GTK_WINDOW(window);
  gtk_window_set_title(w->window, wc.title.c_str());
  const auto [width, height] = first_size(w->window, wc);
  gtk_window_set_default_size(w->window, width, height);
  set_icon(w->window, wc.icon);
  w->min_width = wc.min_width;
  w->min_height = wc.min_height;
  apply_minimum(*w);
  w->on_resolution = g_signal_connect(gtk_widget_get_screen(window), "notify::resolution",
                                      G_CALLBACK(on_resolution), w.get());
  gtk_window_set_resizable(w->window, wc.resizable);
  gtk_window_set_decorated(w->window, wc.decorated);
  gtk_window_set_accept_focus(w->window, wc.focus);
  if (wc.maximized) gtk_window_maximize(w->window);
  // Over the view, a label that screen readers hear as a notification each time it is shown
  // (what the page puts in a live region, WebKitGTK tells no reader of): never seen, never in
  // the pointer's way, and out of show_all so it is not in the tree empty.
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
  for (auto& slot : w->notices) {
    GtkWidget* notice = gtk_label_new("");
    gtk_widget_set_opacity(notice, 0);
    gtk_widget_set_size_request(notice, 1, 1);
    gtk_widget_set_halign(notice, GTK_ALIGN_START);
    gtk_widget_set_valign(notice, GTK_ALIGN_START);
    gtk_widget_set_no_show_all(notice, TRUE);
    atk_object_set_role(gtk_widget_get_accessible(notice), ATK_ROLE_NOTIFICATION);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), notice);
    gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), notice, TRUE);
    slot = GTK_LABEL(notice);
  }
  gtk_widget_show(GTK_WIDGET(view));
  gtk_widget_show(overlay);
  gtk_container_add(GTK_CONTAINER(window), overlay);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), w.get());
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), w.get());
  g_signal_connect(window, "notify::is-active", G_CALLBACK(on_active), w.get());

  w->url = std::string(kOrigin) + wc.url;
  load_own_page(view, *w);
  if (wc.visible) gtk_widget_show_all(window);
}

// ---- The framework's window and event commands ---------------------------------------------

namespace {

void null_answer(Invocation& inv) {
  inv.reply.ok("null");
}

GtkWindow* target(Invocation& inv) {
  GtkWindow* win = inv.window.gtk_window();
  if (!win) inv.reply.error("The window is closed.");
  return win;
}

void begin_drag(Invocation& inv, std::optional<GdkWindowEdge> edge) {
  GtkWindow* win = target(inv);
  if (!win) return;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(win));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  gint x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  if (edge)
    gtk_window_begin_resize_drag(win, *edge, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
  else
    gtk_window_begin_move_drag(win, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
  null_answer(inv);
}

std::optional<GdkWindowEdge> edge_named(std::string_view s) {
  static constexpr std::pair<std::string_view, GdkWindowEdge> kEdges[] = {
      {"North", GDK_WINDOW_EDGE_NORTH},
      {"South", GDK_WINDOW_EDGE_SOUTH},
      {"East", GDK_WINDOW_EDGE_EAST},
      {"West", GDK_WINDOW_EDGE_WEST},
      {"NorthEast", GDK_WINDOW_EDGE_NORTH_EAST},
      {"NorthWest", GDK_WINDOW_EDGE_NORTH_WEST},
      {"SouthEast", GDK_WINDOW_EDGE_SOUTH_EAST},
      {"SouthWest", GDK_WINDOW_EDGE_SOUTH_WEST}};
  for (auto [name, edge] : kEdges)
    if (name == s) return edge;
  return std::nullopt;
}

void minimize(Invocation& inv) {
  if (GtkWindow* w = target(inv)) gtk_window_iconify(w), null_answer(inv);
}

void toggle_maximize(Invocation& inv) {
  GtkWindow* w = target(inv);
  if (!w) return;
  if (gtk_window_is_maximized(w))
    gtk_window_unmaximize(w);
  else
    gtk_window_maximize(w);
  null_answer(inv);
}

void is_maximized(Invocation& inv) {
  if (GtkWindow* w = target(inv)) inv.reply.ok(gtk_window_is_maximized(w) ? "true" : "false");
}

// As the window manager's Close: the page is asked first.
void close_window(Invocation& inv) {
  GtkWindow* w = target(inv);
  if (!w) return;
  null_answer(inv);
  gtk_window_close(w);
}

// The page's word after it answered "wait": what was asked goes ahead without asking again
// (with nothing held, the window closes).
void finish_close(Invocation& inv) {
  WindowState* w = inv.window.internal();
  if (!w || !w->window) return inv.reply.error("The window is closed.");
  null_answer(inv);
  if (w->ending)
    go_ahead(*w);
  else if (auto self = shared_state(w))
    destroy_later(self)();
}

// The page keeps its window: the held request is dropped, and an exit or restart that waited
// for it fails with the page's reason.
void cancel_close(Invocation& inv) {
  auto reason = args::optional_text(inv.args, inv.name, "reason");
  if (!reason) return inv.reply.error(std::move(reason).error());
  WindowState* w = inv.window.internal();
  if (!w || !w->window) return inv.reply.error("The window is closed.");
  null_answer(inv);
  auto e = settle(*w);
  if (e && e->refuse) e->refuse(reason->value_or("The window was kept open."));
}

// The page says whether something of its could be lost (with the reason the desktop shows) or
// no longer (no reason): the desktop's logout is held meanwhile where a portal answers.
void hold_logout(Invocation& inv) {
  auto reason = args::optional_text(inv.args, inv.name, "reason");
  if (!reason) return inv.reply.error(std::move(reason).error());
  WindowState* w = inv.window.internal();
  auto core = w ? w->core.lock() : nullptr;
  if (!core || !core->inhibitor || !w->window) return inv.reply.error("The window is closed.");
  if (reason->has_value() && !(*reason)->empty())
    core->inhibitor->hold(**reason, w->window);
  else
    core->inhibitor->release();
  null_answer(inv);
}

// Said to a screen reader: the next label in turn given the text and shown, the ones before it
// hidden with their sentences kept for a reader still coming to them, so each sentence is heard
// once and the same one twice twice. An empty text (the notice has gone) only hides them: a
// reader that comes to the last event after the notice went still reads its sentence.
void announce(Invocation& inv) {
  auto text = args::text(inv.args, inv.name, "text");
  if (!text) return inv.reply.error(std::move(text).error());
  WindowState* w = inv.window.internal();
  if (!w || !w->window || !w->notices[0]) return inv.reply.error("The window is closed.");
  for (GtkLabel* l : w->notices) gtk_widget_hide(GTK_WIDGET(l));
  if (!text->empty()) {
    GtkLabel* label = w->notices[w->next_notice];
    w->next_notice = (w->next_notice + 1) % w->notices.size();
    gtk_label_set_text(label, text->c_str());
    atk_object_set_name(gtk_widget_get_accessible(GTK_WIDGET(label)), text->c_str());
    gtk_widget_show(GTK_WIDGET(label));
  }
  null_answer(inv);
}

void start_dragging(Invocation& inv) {
  begin_drag(inv, std::nullopt);
}

void start_resize_dragging(Invocation& inv) {
  auto v = args::text(inv.args, inv.name, "value");
  if (!v) return inv.reply.error(std::move(v).error());
  auto edge = edge_named(*v);
  if (!edge)
    return inv.reply.error(args::wrong_type(inv.name, "value",
                                            *args::any(inv.args, inv.name, "value"),
                                            "a direction such as North or SouthEast"));
  begin_drag(inv, edge);
}

// [red, green, blue] or [red, green, blue, alpha], each a whole number from 0 to 255, as a
// colour; none for anything else.
std::optional<GdkRGBA> color_of(const json::Value& rgba) {
  double parts[4] = {0, 0, 0, 255};
  if (!rgba.is_array() || (rgba.items().size() != 3 && rgba.items().size() != 4))
    return std::nullopt;
  for (std::size_t i = 0; i < rgba.items().size(); ++i) {
    const auto& p = rgba.items()[i];
    if (p.kind() == json::Value::Kind::Int && p.as_int() >= 0 && p.as_int() <= 255)
      parts[i] = static_cast<double>(p.as_int());
    else if (p.kind() == json::Value::Kind::Uint && p.as_uint() <= 255)
      parts[i] = static_cast<double>(p.as_uint());
    else
      return std::nullopt;
  }
  return GdkRGBA{parts[0] / 255, parts[1] / 255, parts[2] / 255, parts[3] / 255};
}

void set_background_color(Invocation& inv) {
  auto v = args::required(inv.args, inv.name, "value");
  if (!v) return inv.reply.error(std::move(v).error());
  const json::Value& rgba = **v;
  auto color = color_of(rgba);
  if (!color)
    return inv.reply.error(
        args::wrong_type(inv.name, "value", rgba, "[red, green, blue, alpha] from 0 to 255"));
  if (!inv.window.web_view()) return inv.reply.error("The window is closed.");
  webkit_web_view_set_background_color(inv.window.web_view(), &*color);
  null_answer(inv);
}

void set_title(Invocation& inv) {
  auto v = args::text(inv.args, inv.name, "value");
  if (!v) return inv.reply.error(std::move(v).error());
  if (GtkWindow* w = target(inv)) gtk_window_set_title(w, v->c_str()), null_answer(inv);
}

void listening(Invocation& inv, bool add) {
  auto event = args::text(inv.args, inv.name, "event");
  if (!event) return inv.reply.error(std::move(event).error());
  auto id = args::integer(inv.args, inv.name, "id", 0, INT64_MAX);
  if (!id) return inv.reply.error(std::move(id).error());
  WindowState* w = inv.window.internal();
  if (!w || !w->window) return inv.reply.error("The window is closed.");
  if (add) {
    w->listening[*event].insert(*id);
  } else if (auto it = w->listening.find(*event); it != w->listening.end()) {
    it->second.erase(*id);
    if (it->second.empty()) w->listening.erase(it);
  }
  null_answer(inv);
}

void emit(Invocation& inv, bool to_one) {
  std::string target_label;
  if (to_one) {
    auto t = args::text(inv.args, inv.name, "target");
    if (!t) return inv.reply.error(std::move(t).error());
    target_label = std::move(*t);
  }
  auto event = args::text(inv.args, inv.name, "event");
  if (!event) return inv.reply.error(std::move(event).error());
  const json::Value* payload = inv.args.find("payload");
  std::string text = payload ? payload->dump() : "null";
  if (to_one)
    inv.app.emit_to(target_label, *event, std::move(text));
  else
    inv.app.emit(*event, std::move(text));
  null_answer(inv);
}

}  // namespace

void add_window_commands(Core& core) {
  static constexpr std::pair<std::string_view, void (*)(Invocation&)> kCommands[] = {
      {"plugin:window|minimize", minimize},
      {"plugin:window|toggle_maximize", toggle_maximize},
      {"plugin:window|internal_toggle_maximize", toggle_maximize},
      {"plugin:window|is_maximized", is_maximized},
      {"plugin:window|close", close_window},
      {"plugin:window|finish_close", finish_close},
      {"plugin:window|cancel_close", cancel_close},
      {"plugin:window|hold_logout", hold_logout},
      {"plugin:window|announce", announce},
      {"plugin:window|start_dragging", start_dragging},
      {"plugin:window|start_resize_dragging", start_resize_dragging},
      {"plugin:window|set_background_color", set_background_color},
      {"plugin:window|set_title", set_title},
      {"plugin:event|listen", [](Invocation& inv) { listening(inv, true); }},
      {"plugin:event|unlisten", [](Invocation& inv) { listening(inv, false); }},
      {"plugin:event|emit", [](Invocation& inv) { emit(inv, false); }},
      {"plugin:event|emit_to", [](Invocation& inv) { emit(inv, true); }},
  };
  for (const auto& [name, run] : kCommands) core.framework[std::string(name)] = run;
}

}  // namespace webshell::detail
