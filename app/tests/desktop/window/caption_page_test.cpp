// The real page's caption in the real program: the real window chrome installs it with the
// desktop's layout and icons, the window manager's maximise and restore change the middle
// button, and a screenshot is saved for a person to look at.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "lib/context.hpp"
#include "lib/startup.hpp"
#include "orlix_mail/json.hpp"
#include "orlix_testing/scoped_env.hpp"
#include "orlix_testing/temp_dir.hpp"
#include "page_driver.hpp"

// Starts the whole program on the test display and asks its page, by script, what caption it drew.
// The first test runs a window manager, waits for the integrated caption, clicks maximise and
// restore, and saves a screenshot; the second starts with a stored setting that keeps the system
// caption. In both, the ready callback queues a script for after the page loads, its result goes
// into a local string, and a callback ends the program so that start returns and the checks can
// run.
extern const webshell::AssetTable orlixmail_page;
// The spawned window manager gets this environment, and with it the display it should manage.
extern char** environ;

namespace {

namespace wt = webshell::testing;
namespace fs = std::filesystem;
using orlix_mail::json::Value;

// openbox on the test display, so that maximising means something; stopped by its own PID.
class WindowManager {
 public:
  WindowManager() {
    char* argv[] = {const_cast<char*>("openbox"), const_cast<char*>("--sm-disable"), nullptr};
    // posix_spawnp returns its error directly. A pid of 0 marks a manager that did not start,
    // which up and the destructor both test for.
    if (posix_spawnp(&pid_, "openbox", nullptr, nullptr, argv, environ) != 0) pid_ = 0;
  }
  // A copy would signal and wait for the same process a second time.
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;
  ~WindowManager() {
    // The check matters: kill with pid 0 would signal the test's whole process group.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Waits for the process to end, so no zombie stays behind.
    waitpid(pid_, nullptr, 0);
  }

  // Whether it names its check window on the root within a few seconds, and has had a moment
  // more to start managing windows.
  bool up() const {
    if (pid_ <= 0) return false;
    GdkAtom check = gdk_atom_intern("_NET_SUPPORTING_WM_CHECK", FALSE);
    // 250 tries, 20 ms apart, give the manager about five seconds.
    for (int i = 0; i < 250; ++i) {
      GdkAtom type;
      gint format = 0, length = 0;
      guchar* data = nullptr;
      // Asks for a single item, since being there at all is what counts. GDK allocates data on
      // success, and g_free accepts the null of a failed try.
      bool named = gdk_property_get(gdk_get_default_root_window(), check, GDK_NONE, 0, 1, FALSE,
                                    &type, &format, &length, &data);
      g_free(data);
      if (named && length > 0) {
        g_usleep(500 * 1000);
        return true;
      }
      g_usleep(20 * 1000);
    }
    return false;
  }

 private:
  pid_t pid_ = 0;
};

// Strings come back bare and other values as JSON, so the number 3 reads "3" and a list reads
// ["Close"]. A missing key gives a visible marker instead of a null access.
std::string text(const Value* v) {
  if (!v) return "<absent>";
  return v->is_string() ? v->as_string() : v->dump();
}

// Waits for the install, then maximises and restores through the page's own middle button.
constexpr char kScript[] = R"js(
  const root = document.documentElement;
  const until = async (test) => {
    for (let i = 0; i < 400 && !test(); i++) await new Promise((r) => setTimeout(r, 25));
    return test();
  };
  await until(() => root.dataset.titlebar === "integrated" && root.dataset.windowMaximized === "false");
  // The install's answer, or a failure that would put the system caption back.
  await new Promise((r) => setTimeout(r, 300));
  const names = (g) => (g ? [...g.querySelectorAll(".orx-caption-btn")].map((b) => b.getAttribute("aria-label")) : null);
  const row = document.querySelector("[data-orx-caption-host]");
  const max = () => row.querySelector(".orx-caption-max");
  const facts = {
    mode: root.dataset.titlebar,
    style: root.dataset.captionStyle,
    radius: root.style.getPropertyValue("--orx-window-radius"),
    leading: names(row.querySelector(".orx-caption-leading")),
    trailing: names(row.querySelector(".orx-caption-buttons:not(.orx-caption-leading)")),
    themeIcons: row.querySelectorAll(".orx-caption-theme-icon").length,
    edges: document.querySelectorAll(".orx-resize-edge").length,
  };
  max().click();
  facts.maximised = await until(() => root.dataset.windowMaximized === "true");
  facts.whileMaximised = max().getAttribute("aria-label");
  facts.edgesShown = [...document.querySelectorAll(".orx-resize-edge")].filter((e) => getComputedStyle(e).display !== "none").length;
  max().click();
  facts.restored = await until(() => root.dataset.windowMaximized === "false");
  facts.afterRestore = max().getAttribute("aria-label");
  return facts;
)js";

// The program's home, data and settings folders under `home`, its secrets in a file there.
void use_home(orlix_test::ScopedEnv& env, const fs::path& home) {
  env.set("HOME", home.string())
      .set("XDG_DATA_HOME", (home / "data").string())
      .set("XDG_CONFIG_HOME", (home / "config").string())
      .set("ORLIX_MAIL_SECRET_STORE", "file");
}

// Handed to the snapshot callback as a plain pointer, so it must outlive the request; it lives in
// the test's frame, which stays until start returns.
struct Shot {
  fs::path path;
  std::string error;
  webshell::AppHandle app;
};

void save_snapshot(GObject* view, GAsyncResult* result, gpointer data) {
  auto* shot = static_cast<Shot*>(data);
  GError* error = nullptr;
  // The finished surface belongs to this function, which has to destroy it after writing.
  cairo_surface_t* surface =
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (!surface) {
    shot->error = error ? error->message : "no snapshot";
    g_clear_error(&error);
  } else {
    if (cairo_surface_write_to_png(surface, shot->path.c_str()) != CAIRO_STATUS_SUCCESS)
      shot->error = "could not write " + shot->path.string();
    cairo_surface_destroy(surface);
  }
  // Runs after success and failure alike; otherwise the program would keep running and start would
  // not return.
  shot->app.exit(0);
}

TEST(CaptionPage, TheRealInstallDrawsTheDesktopsButtonsAndFollowsMaximise) {
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  if (orlixmail_page.count == 0) GTEST_SKIP() << "no page";
  // GTK must be up before the window manager check, which reads the default root window through
  // GDK.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  WindowManager wm;
  ASSERT_TRUE(wm.up()) << "openbox did not start";

  const orlix_test::TempDir home("orlixmail-caption");
  ASSERT_FALSE(home.path.empty());
  orlix_test::ScopedEnv env;
  use_home(env, home.path);
  // The desktop named here goes with the "adwaita" style and the 12px radius expected below.
  env.set("XDG_CURRENT_DESKTOP", "GNOME");

  std::string result;
  // The picture goes to the working directory, not the temporary home, so that it is still there
  // after the test.
  Shot shot{fs::current_path() / "caption-integrated.png", "", {}};
  orlixmail::StartOptions options;
  // Set before start, which calls it with the running app. It captures locals by reference, valid
  // because start is still on the stack.
  options.ready = [&](webshell::AppHandle app) {
    // What a desktop with the close button on the left would say.
    g_object_set(gtk_settings_get_default(), "gtk-decoration-layout", "close:minimize,maximize",
                 nullptr);
    // The script allows each state change 400 tries of 25 ms, about ten seconds, and returns what
    // it saw even if one never came, so the checks below name the part that failed.
    wt::after_load(
        app, "main", kScript,
        [&](orlix_mail::Result<std::string> r, webshell::AppHandle a, webshell::Window w) {
          // A script error becomes the result text; it is not JSON, so the parse below fails and
          // prints it.
          result = r ? *r : "script failed: " + r.error();
          shot.app = a;
          if (!w.web_view()) return a.exit(0);
          // The snapshot is asynchronous, so leaving the program is up to save_snapshot. It is
          // taken after the script, with the window restored.
          webkit_web_view_get_snapshot(w.web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                       WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, save_snapshot, &shot);
        });
  };
  EXPECT_EQ(orlixmail::start(options), 0);

  auto v = orlix_mail::json::parse(result);
  ASSERT_TRUE(v) << result;
  EXPECT_EQ(text(v->find("mode")), "integrated");
  EXPECT_EQ(text(v->find("style")), "adwaita");
  EXPECT_EQ(text(v->find("radius")), "12px");
  // The layout "close:minimize,maximize" puts what stands before the colon on the leading side and
  // the rest on the trailing side.
  EXPECT_EQ(text(v->find("leading")), R"(["Close"])");
  EXPECT_EQ(text(v->find("trailing")), R"(["Minimise","Maximise"])");
  // One icon for each of the three buttons.
  EXPECT_EQ(text(v->find("themeIcons")), "3") << "the icon theme's own icons";
  EXPECT_EQ(text(v->find("edges")), "8");
  EXPECT_EQ(text(v->find("maximised")), "true");
  EXPECT_EQ(text(v->find("whileMaximised")), "Restore");
  // The eight resize edges are hidden while maximised, not removed: the script counts those whose
  // display is not "none".
  EXPECT_EQ(text(v->find("edgesShown")), "0");
  EXPECT_EQ(text(v->find("restored")), "true");
  EXPECT_EQ(text(v->find("afterRestore")), "Maximise");
  EXPECT_EQ(shot.error, "");
  EXPECT_TRUE(fs::exists(shot.path));
  std::printf("The integrated caption's screenshot: %s\n", shot.path.c_str());
}

// A stored "system" leaves the desktop's caption: no install, no drawn buttons.
TEST(CaptionPage, AStoredSystemCaptionDrawsNothing) {
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  if (orlixmail_page.count == 0) GTEST_SKIP() << "no page";
  const orlix_test::TempDir home("orlixmail-caption");
  ASSERT_FALSE(home.path.empty());
  orlix_test::ScopedEnv env;
  use_home(env, home.path);
  // The setting has to be on disk before start, inside the config folder that use_home named.
  fs::create_directories(home.path / "config" / "org.orlixoffice.mail");
  // The stream is a temporary, so the file is complete and closed when this statement ends.
  std::ofstream(home.path / "config" / "org.orlixoffice.mail" / "settings.json")
      << R"({"titlebar":"system"})";

  std::string result;
  orlixmail::StartOptions options;
  options.ready = [&](webshell::AppHandle app) {
    // Waits for the page to settle on a caption mode, then 200 ms more, so that buttons drawn late
    // would still be counted.
    wt::after_load(app, "main", R"js(
      const root = document.documentElement;
      for (let i = 0; i < 400 && !root.dataset.titlebar; i++) await new Promise((r) => setTimeout(r, 25));
      await new Promise((r) => setTimeout(r, 200));
      return { mode: root.dataset.titlebar, buttons: document.querySelectorAll(".orx-caption-btn").length,
               edges: document.querySelectorAll(".orx-resize-edge").length };
    )js",
                   [&](orlix_mail::Result<std::string> r, webshell::AppHandle a, webshell::Window) {
                     result = r ? *r : "script failed: " + r.error();
                     a.exit(0);
                   });
  };
  EXPECT_EQ(orlixmail::start(options), 0);
  // Compared as exact text, so the keys must stay in the order in which the script lists them.
  EXPECT_EQ(result, R"({"mode":"system","buttons":0,"edges":0})");
}

}  // namespace
