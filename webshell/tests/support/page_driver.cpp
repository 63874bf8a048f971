#include "page_driver.hpp"

#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>
#include <string>

#include "orlix_testing/temp_dir.hpp"

namespace webshell::testing {

void prepare_environment() {
  static bool done = false;
  if (done) return;
  done = true;
  // The whole test program runs in this environment; the home goes when the program ends.
  static const orlix_test::TempDir home("webshell-home");
  if (!home.path.empty()) {
    setenv("HOME", home.path.c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
  }
  setenv("GSETTINGS_BACKEND", "memory", 1);
  setenv("GTK_USE_PORTAL", "0", 1);
}

bool display_available() {
  prepare_environment();
  return gtk_init_check(nullptr, nullptr);
}

namespace {

struct ScriptCall {
  std::function<void(Result<std::string>)> done;
};

void on_finished(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ScriptCall> call(static_cast<ScriptCall*>(data));
  GError* error = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                      result, &error);
  if (!v) {
    std::string text = error ? error->message : "the script failed";
    if (error) g_error_free(error);
    return call->done(orlix_base::fail(text));
  }
  std::string out;
  if (jsc_value_is_string(v)) {
    char* s = jsc_value_to_string(v);
    out = s;
    g_free(s);
  } else {
    out = "undefined";
  }
  g_object_unref(v);
  call->done(std::move(out));
}

struct LoadWait {
  AppHandle app;
  Window window;
  std::string body;
  ScriptDone done;
  std::shared_ptr<bool> answered;
  bool ran = false;
};

// The bound on the script: past it the script's answer is an error of its own, not the
// cancellation WebKit reports for a call whose view is torn down.
struct Bound {
  AppHandle app;
  Window window;
  ScriptDone done;
  std::shared_ptr<bool> answered;
  int seconds = 0;
};

}  // namespace

void send_delete(const Window& window) {
  GtkWindow* win = window.gtk_window();
  GdkWindow* native = win ? gtk_widget_get_window(GTK_WIDGET(win)) : nullptr;
  if (!native) return;
  // What GDK makes of a window manager's WM_DELETE_WINDOW (or a compositor's close).
  GdkEvent* e = gdk_event_new(GDK_DELETE);
  e->any.window = GDK_WINDOW(g_object_ref(native));
  e->any.send_event = TRUE;
  gtk_main_do_event(e);
  gdk_event_free(e);
}

void run_script(Window window, std::string body, std::function<void(Result<std::string>)> done) {
  std::string wrapped = "return (async () => {\n" + body + "\n})().then((v) => JSON.stringify(v));";
  webkit_web_view_call_async_javascript_function(window.web_view(), wrapped.c_str(), -1, nullptr,
                                                 nullptr, nullptr, nullptr, on_finished,
                                                 new ScriptCall{std::move(done)});
}

void after_load(AppHandle app, const std::string& label, std::string body, ScriptDone done,
                int seconds) {
  Window w = app.window(label);
  auto answered = std::make_shared<bool>(false);
  auto* bound = new Bound{app, w, done, answered, seconds};
  auto* wait = new LoadWait{app, w, std::move(body), std::move(done), answered};
  g_signal_connect_data(
      w.web_view(), "load-changed",
      G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* wait = static_cast<LoadWait*>(data);
        if (event != WEBKIT_LOAD_FINISHED || wait->ran) return;
        wait->ran = true;
        // The call may end after the web view is gone (an exit while it still runs cancels
        // it), and this wait with the view's signal: the answer holds its own copies.
        run_script(wait->window, wait->body,
                   [app = wait->app, window = wait->window, done = wait->done,
                    answered = wait->answered](Result<std::string> r) {
                     if (*answered) return;
                     *answered = true;
                     done(std::move(r), app, window);
                   });
      }),
      wait, [](gpointer data, GClosure*) { delete static_cast<LoadWait*>(data); },
      GConnectFlags(0));
  g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(seconds),
      [](gpointer data) -> gboolean {
        auto* bound = static_cast<Bound*>(data);
        if (!*bound->answered) {
          *bound->answered = true;
          bound->done(orlix_base::fail("the script was still running after " +
                                       std::to_string(bound->seconds) + " s"),
                      bound->app, bound->window);
        }
        bound->app.exit(99);
        return G_SOURCE_REMOVE;
      },
      bound, [](gpointer data) { delete static_cast<Bound*>(data); });
}

// The window's WM_CLASS as the X server holds it: the instance and the class, each ended by NUL.
std::string wm_class(GtkWindow* window) {
  GdkAtom type = GDK_NONE;
  gint format = 0, length = 0;
  guchar* data = nullptr;
  std::string out;
  if (gdk_property_get(gtk_widget_get_window(GTK_WIDGET(window)),
                       gdk_atom_intern_static_string("WM_CLASS"),
                       gdk_atom_intern_static_string("STRING"), 0, G_MAXLONG, FALSE, &type, &format,
                       &length, &data) &&
      format == 8)
    out.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  g_free(data);
  return out;
}

}  // namespace webshell::testing
