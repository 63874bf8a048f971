// The caption hand-over from a page call in a real window: the window chrome gets that very
// window's native window, and the real chrome installs once however often the page asks.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "lib/commands.hpp"
#include "lib/context.hpp"
#include "lib/desktop.hpp"
#include "page_driver.hpp"

// Two tests run a webshell app with a placeholder page and let the page's script call
// titlebar_install. The first swaps the chrome for a recording lambda and compares the GtkWindow
// pointers it received with the page's own window. The second goes through the real dispatch and
// measures the process and the window before and after one more install: open sockets, shadow
// property, Motif hints. Results are gathered in locals by callbacks while run() turns the main
// loop, and are checked only after it returns.
extern const webshell::AssetTable orlixmail_placeholder_page;

namespace {

namespace wt = webshell::testing;

TEST(TitlebarInstall, HandsTheCallingWindowToTheChrome) {
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  std::vector<GtkWindow*> handed;
  GtkWindow* main_window = nullptr;
  std::string result, error;
  webshell::Builder b;
  b.invoke_handler([&](webshell::Invocation& inv) {
    if (inv.name != "titlebar_install") return false;
    orlixmail::titlebar_install_command(inv, [&](GtkWindow* w) { handed.push_back(w); });
    return true;
  });
  b.setup([&](webshell::AppHandle app) -> webshell::Status {
    // The second call passes an argument the command has no use for; both calls must still answer
    // null, which makes the JSON "[null,null]".
    wt::after_load(
        app, "main",
        "return [await webshell.invoke('titlebar_install', {}), "
        "await webshell.invoke('titlebar_install', {extra: 1})];",
        [&](orlix_base::Result<std::string> r, webshell::AppHandle a, webshell::Window w) {
          if (r)
            result = *r;
          else
            error = r.error();
          main_window = w.gtk_window();
          a.exit(0);
        });
    return {};
  });
  webshell::Config c = orlixmail::context();
  c.assets = orlixmail_placeholder_page;
  auto code = b.run(std::move(c));
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(error, "");
  EXPECT_EQ(result, "[null,null]");
  ASSERT_NE(main_window, nullptr);
  EXPECT_EQ(handed, (std::vector<GtkWindow*>{main_window, main_window}));
}

}  // namespace

namespace {

// The process's open sockets: a new X connection would be one more.
int open_sockets() {
  // Each entry is a symlink, and a socket's reads like "socket:[12345]". A descriptor that closes
  // between listing and reading sets ec and is skipped.
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

// A format-32 property of a window as GDK reads it, or empty.
std::vector<long> property(GtkWindow* w, const char* name) {
  GdkAtom type;
  gint format = 0, length = 0;
  guchar* data = nullptr;
  std::vector<long> out;
  if (gdk_property_get(gtk_widget_get_window(GTK_WIDGET(w)), gdk_atom_intern(name, FALSE), GDK_NONE,
                       0, 4096, FALSE, &type, &format, &length, &data) &&
      format == 32) {
    // GDK hands format-32 items over as C longs and gives the length in bytes: with 8-byte longs,
    // 96 bytes make 12 items.
    auto* v = reinterpret_cast<long*>(data);
    out.assign(v, v + length / sizeof(long));
  }
  g_free(data);
  return out;
}

// Runs `then` from the main loop once every pending idle has run, the shadow's own included.
void when_idle(std::function<void()> then) {
  // GLib dispatches lower-priority sources only when no higher one is ready, so default idles go
  // first. The function lives on the heap until the source is destroyed, after the call has
  // returned.
  g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(then)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Both handlers carry the same data pointer, so one disconnect by data removes them together. A
// single focus move may count more than once; callers may only compare the count for change.
void count_focus_changes(GtkWindow* w, int* changes) {
  g_signal_connect(w, "notify::is-active",
                   G_CALLBACK(+[](GObject*, GParamSpec*, gpointer n) { ++*static_cast<int*>(n); }),
                   changes);
  g_signal_connect(w, "window-state-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer n) {
                     ++*static_cast<int*>(n);
                     return FALSE;
                   }),
                   changes);
}

TEST(TitlebarInstall, TheRealChromeMakesTheWindowFramelessOnceAcrossReloads) {
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  int after_first = -1, after_second = -1;
  std::vector<long> hints, first_shadow, second_shadow;
  std::string error;
  // The focus moving (other windows on the display take it) renews the tiles of the one
  // shadow; a round that saw it cannot tell that from a second shadow and is run again.
  int focus_changes = 0, rounds = 0;
  // A named std::function, so that the lambda can call itself for another round.
  std::function<void(webshell::AppHandle, webshell::Window)> round = [&](webshell::AppHandle a,
                                                                         webshell::Window w) {
    // The app and window are copied because round's parameters are gone by the time the idle runs.
    when_idle([&, a, w]() mutable {
      gdk_display_sync(gdk_display_get_default());
      // Taken before the first measurement, so that a focus change anywhere between the two is
      // noticed.
      const int seen = focus_changes;
      after_first = open_sockets();
      first_shadow = property(w.gtk_window(), "_KDE_NET_WM_SHADOW");
      wt::run_script(w, "return await webshell.invoke('titlebar_install', {});",
                     [&, a, w, seen](orlix_mail::Result<std::string> again) mutable {
                       if (!again) error = again.error();
                       when_idle([&, a, w, seen]() mutable {
                         gdk_display_sync(gdk_display_get_default());
                         after_second = open_sockets();
                         second_shadow = property(w.gtk_window(), "_KDE_NET_WM_SHADOW");
                         hints = property(w.gtk_window(), "_MOTIF_WM_HINTS");
                         // rounds grows only when the focus moved: 19 disturbed rounds are each
                         // repeated, and the 20th measurement stands whatever happened.
                         if (focus_changes != seen && ++rounds < 20) return round(a, w);
                         // The handlers point at a local of the test, and closing the window must
                         // not count as a change.
                         g_signal_handlers_disconnect_by_data(w.gtk_window(), &focus_changes);
                         a.exit(0);
                       });
                     });
    });
  };
  webshell::Builder b;
  b.invoke_handler([](webshell::Invocation& inv) { return orlixmail::dispatch(inv); });
  b.setup([&](webshell::AppHandle app) -> webshell::Status {
    // The shadow is announced on the root, from this process's own X connection.
    GdkAtom atoms[] = {gdk_atom_intern("_KDE_NET_WM_SHADOW", FALSE)};
    gdk_property_change(gdk_get_default_root_window(), gdk_atom_intern("_NET_SUPPORTED", FALSE),
                        gdk_atom_intern("ATOM", FALSE), 32, GDK_PROP_MODE_REPLACE,
                        reinterpret_cast<const guchar*>(atoms), 1);
    gdk_display_sync(gdk_display_get_default());
    wt::after_load(
        app, "main", "return await webshell.invoke('titlebar_install', {});",
        [&](orlix_mail::Result<std::string> r, webshell::AppHandle a, webshell::Window w) {
          if (!r) error = r.error();
          count_focus_changes(w.gtk_window(), &focus_changes);
          round(a, w);
        });
    return {};
  });
  webshell::Config c = orlixmail::context();
  c.assets = orlixmail_placeholder_page;
  auto code = b.run(std::move(c));
  // Done before the assertions, so a failed run does not leave the announcement on the root.
  gdk_property_delete(gdk_get_default_root_window(), gdk_atom_intern("_NET_SUPPORTED", FALSE));
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(error, "");
  EXPECT_EQ(hints, (std::vector<long>{2, 0, 0, 0, 0}));
  // property() answers empty on failure, and two empty lists would pass the comparison below.
  EXPECT_EQ(first_shadow.size(), 12u);
  EXPECT_EQ(second_shadow, first_shadow) << "no second shadow";
  EXPECT_EQ(after_second, after_first) << "no second X connection";
}

}  // namespace
