#include "page_driver.hpp"

#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>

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
  bool ran = false;
};

}  // namespace

void run_script(Window window, std::string body, std::function<void(Result<std::string>)> done) {
  std::string wrapped = "return (async () => {\n" + body + "\n})().then((v) => JSON.stringify(v));";
  webkit_web_view_call_async_javascript_function(window.web_view(), wrapped.c_str(), -1, nullptr,
                                                 nullptr, nullptr, nullptr, on_finished,
                                                 new ScriptCall{std::move(done)});
}

void after_load(AppHandle app, const std::string& label, std::string body, ScriptDone done) {
  Window w = app.window(label);
  auto* wait = new LoadWait{app, w, std::move(body), std::move(done)};
  g_signal_connect_data(
      w.web_view(), "load-changed",
      G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* wait = static_cast<LoadWait*>(data);
        if (event != WEBKIT_LOAD_FINISHED || wait->ran) return;
        wait->ran = true;
        // The call may end after the web view is gone (an exit while it still runs cancels
        // it), and this wait with the view's signal: the answer holds its own copies.
        run_script(wait->window, wait->body,
                   [app = wait->app, window = wait->window,
                    done = wait->done](Result<std::string> r) { done(std::move(r), app, window); });
      }),
      wait, [](gpointer data, GClosure*) { delete static_cast<LoadWait*>(data); },
      GConnectFlags(0));
  auto* guard = new AppHandle(app);
  g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, 120,
      [](gpointer data) -> gboolean {
        static_cast<AppHandle*>(data)->exit(99);
        return G_SOURCE_REMOVE;
      },
      guard, [](gpointer data) { delete static_cast<AppHandle*>(data); });
}

}  // namespace webshell::testing
