// The framework in a real WebKitGTK window: page files, the policy, the call channel, events,
// access rules and navigation.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "desktop_bus.hpp"
#include "orlix_base/json.hpp"
#include "orlix_testing/loopback.hpp"
#include "orlix_testing/own_screen.hpp"
#include "orlix_testing/scoped_env.hpp"
#include "orlix_testing/temp_dir.hpp"
#include "page_driver.hpp"
#include "webshell/app.hpp"
#include "webshell/main_loop.hpp"
#include "webshell/plugins.hpp"

extern const webshell::AssetTable webshell_test_page;
extern char** environ;

namespace {

using orlix_base::json::Value;
namespace wt = webshell::testing;

// Styles may be inline while scripts may not, and fetches are held to the page's own origin. A
// test compares the served header with this text character for character, so a blank added or lost
// where the literals join changes the expected value.
constexpr char kPolicy[] =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: "
    "blob: https: http:; font-src 'self' data:; frame-src 'self' about: data:; connect-src 'self'";

// Returned by value, so a test may add grants, clear the policy or set other fields on its own
// copy without touching another test. A plug-in command a test needs beyond the keys listed here
// has to be granted by that test.
webshell::Config test_config() {
  webshell::Config c;
  c.product_name = "Test";
  c.version = "1.0.0";
  c.identifier = "org.example.webshell-test";
  webshell::WindowConfig w;
  w.label = "main";
  w.title = "Mail";
  w.width = 1440;
  w.height = 940;
  w.min_width = 900;
  w.min_height = 600;
  c.windows.push_back(w);
  c.csp = kPolicy;
  c.assets = webshell_test_page;
  // `plugin:menu|new` is granted although no command answers to it, which lets a test tell an
  // unknown command from a refused one.
  for (const char* key :
       {"plugin:event|listen", "plugin:event|unlisten", "plugin:window|is_maximized",
        "plugin:window|set_title", "plugin:window|announce", "plugin:menu|new"})
    c.grants.push_back({key, {"main"}});
  // Granted to a label that no window here has, so a call from `main` must be refused although the
  // key exists.
  c.grants.push_back({"plugin:window|minimize", {"other"}});
  return c;
}

// The fixture's name is part of the test names that recorded_on_screen passes as a filter, so
// renaming it means changing those strings too. Within it the framework's window type has to be
// written webshell::Window.
class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!wt::display_available()) GTEST_SKIP() << "no display";
  }

  // Runs the app until the script in the page has answered; the result's JSON.
  Value run(webshell::Builder& b, const std::string& body,
            std::function<void(webshell::AppHandle, webshell::Window)> checks = {},
            webshell::Config config = test_config()) {
    std::string result = "null", error;
    // The callbacks hold references to this frame's variables, which relies on b.run below not
    // returning before the app has ended.
    b.setup([&](webshell::AppHandle app) -> webshell::Status {
      wt::after_load(
          app, "main", body,
          [&](orlix_base::Result<std::string> r, webshell::AppHandle a, webshell::Window w) {
            if (r)
              result = *r;
            else
              error = r.error();
            // The checks run before exit is called, while the window still exists; whatever a test
            // wants to compare after the run has to be copied out there.
            if (checks) checks(a, w);
            a.exit(0);
          });
      return {};
    });
    auto code = b.run(std::move(config));
    EXPECT_TRUE(code) << (code ? "" : code.error());
    if (code) {
      EXPECT_EQ(*code, 0);
    }
    EXPECT_EQ(error, "");
    auto v = orlix_base::json::parse(result);
    EXPECT_TRUE(v) << result;
    return v ? *v : Value();
  }
};

// Strings come back bare and other values as their JSON, so a status of 200 compares as `200` and
// a boolean as `true`. A missing key gives `<absent>`, which makes a comparison fail with readable
// text.
std::string member(const Value& v, const char* key) {
  const Value* m = v.find(key);
  if (!m) return "<absent>";
  return m->is_string() ? m->as_string() : m->dump();
}

TEST_F(Window, ServesEveryFileByteForByteWithItsTypeAndThePolicy) {
  webshell::Builder b;
  // The page fetches each path and turns the bytes into base64, as arbitrary bytes would not
  // survive as text in the JSON result.
  Value v = run(b, R"js(
    const out = {};
    for (const p of ['/index.html', '/main.js', '/style.css', '/sub/pixel.png', '/sub/nested.json',
                     '/sub/empty.txt', '/no/such/file.js']) {
      const r = await fetch(p);
      const bytes = new Uint8Array(await r.arrayBuffer());
      let bin = '';
      for (const b of bytes) bin += String.fromCharCode(b);
      out[p] = { status: r.status, type: r.headers.get('content-type'),
                 csp: r.headers.get('content-security-policy'), b64: btoa(bin) };
    }
    return out;
  )js");
  const std::filesystem::path root = ORLIX_SOURCE_DIR "/webshell/tests/data/page";
  // Has to give what the page's btoa gives. For the single byte 97 (`a`), n is 97 << 16; its top
  // six bits are 24, `Y`, the next six 16, `Q`, and two padding signs follow: `YQ==`.
  auto b64 = [](const std::string& s) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string o;
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap round for a string shorter than two
    // bytes. An empty file enters none of the branches and gives an empty text.
    for (; i + 2 < s.size(); i += 3) {
      // The casts matter for bytes above 127: where char is signed they would turn negative,
      // spread ones over the upper bits and index outside the table.
      unsigned n =
          (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
      o += {t[n >> 18], t[(n >> 12) & 63], t[(n >> 6) & 63], t[n & 63]};
    }
    if (i + 1 == s.size()) {
      unsigned n = (unsigned char)s[i] << 16;
      o += {t[n >> 18], t[(n >> 12) & 63], '=', '='};
    } else if (i + 2 == s.size()) {
      unsigned n = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
      o += {t[n >> 18], t[(n >> 12) & 63], t[(n >> 6) & 63], '='};
    }
    return o;
  };
  auto file = [&](const char* rel) {
    std::ifstream in(root / rel, std::ios::binary);
    return b64(std::string(std::istreambuf_iterator<char>(in), {}));
  };
  struct Case {
    const char* key;
    const char* file;
    const char* type;
  } cases[] = {{"/index.html", "index.html", "text/html; charset=utf-8"},
               {"/main.js", "main.js", "text/javascript; charset=utf-8"},
               {"/style.css", "style.css", "text/css; charset=utf-8"},
               {"/sub/pixel.png", "sub/pixel.png", "image/png"},
               {"/sub/nested.json", "sub/nested.json", "application/json"},
               {"/sub/empty.txt", "sub/empty.txt", "text/plain; charset=utf-8"},
               {"/no/such/file.js", "index.html", "text/html; charset=utf-8"}};
  // The last row is a path with no file: it is answered with index.html and status 200, not with
  // 404.
  for (const auto& c : cases) {
    const Value* entry = v.find(c.key);
    ASSERT_NE(entry, nullptr) << c.key;
    EXPECT_EQ(member(*entry, "status"), "200") << c.key;
    EXPECT_EQ(member(*entry, "type"), c.type) << c.key;
    EXPECT_EQ(member(*entry, "csp"), kPolicy) << c.key;
    EXPECT_EQ(member(*entry, "b64"), file(c.file)) << c.key;
  }
}

TEST_F(Window, PolicyStopsInlineScriptAndWebFetchButNotInlineStyle) {
  webshell::Builder b;
  // The script tries an inline script and a fetch to another host, and reads the colour of a
  // styled element. The 200 ms pause gives the violation events time to arrive before they are
  // listed.
  Value v = run(b, R"js(
    const violations = [];
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));
    window.__inline = false;
    const s = document.createElement('script');
    s.textContent = 'window.__inline = true';
    document.head.appendChild(s);
    let fetched = 'resolved';
    try { await fetch('https://example.invalid/x'); } catch (e) { fetched = 'refused'; }
    await new Promise((r) => setTimeout(r, 200));
    return { inline: window.__inline, loaded: window.testPageLoaded === true,
             color: getComputedStyle(document.getElementById('styled')).color,
             fetched, violations: violations.sort().join(',') };
  )js");
  // `loaded` shows that the page's own script file did run, so the missing inline script is the
  // policy's doing and not that of a page where scripts are off altogether.
  EXPECT_EQ(member(v, "inline"), "false");
  EXPECT_EQ(member(v, "loaded"), "true");
  EXPECT_EQ(member(v, "color"), "rgb(1, 2, 3)");
  EXPECT_EQ(member(v, "fetched"), "refused");
  // Only a part of the list is looked for, since the engine may report a longer directive such as
  // script-src-elem for an inline script.
  EXPECT_NE(member(v, "violations").find("connect-src"), std::string::npos);
  EXPECT_NE(member(v, "violations").find("script-src"), std::string::npos);
}

// The configured first size where the screen's work area holds it, else the work area, never
// below the minimum; the size is recorded for the cases that run this one on other screens.
TEST_F(Window, WindowHasItsSizeMinimumTitleAndClass) {
  webshell::Builder b;
  int width = 0, height = 0, shrunk_w = 0, shrunk_h = 0;
  GdkRectangle area{};
  std::string title, window_class;
  Value v = run(b, "return document.title;", [&](webshell::AppHandle, webshell::Window w) {
    window_class = wt::wm_class(w.gtk_window());
    gtk_window_get_size(w.gtk_window(), &width, &height);
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.gtk_window()));
    gdk_monitor_get_workarea(gdk_display_get_monitor(display, 0), &area);
    title = gtk_window_get_title(w.gtk_window());
    // A resize below the minimum is clamped to it.
    gtk_window_resize(w.gtk_window(), 100, 100);
    while (gtk_events_pending()) gtk_main_iteration();
    gtk_window_get_size(w.gtk_window(), &shrunk_w, &shrunk_h);
  });
  EXPECT_EQ(v.as_string(), "Mail");
  EXPECT_EQ(title, "Mail");
  // Both parts are the program's name as it stands: GTK alone would capitalize the class.
  const std::string name = g_get_prgname();
  // WM_CLASS holds two strings, each ended by a zero byte. Adding the zeros as characters keeps
  // them in the std::string; text taken from a C string would be cut at the first one.
  EXPECT_EQ(window_class, name + '\0' + name + '\0');
  // The minimum is applied last and wins. With a work area 1024 wide the result is min(1440, 1024)
  // = 1024; with 800 it is min(1440, 800) = 800, raised to 900.
  EXPECT_EQ(width, std::max(std::min(1440, area.width), 900));
  EXPECT_EQ(height, std::max(std::min(940, area.height), 600));
  // Written into the JSON report, where recorded_on_screen finds it by this key in the parent
  // process.
  RecordProperty("first_size", std::to_string(width) + "x" + std::to_string(height));
  EXPECT_GE(shrunk_w, 900);
  EXPECT_GE(shrunk_h, 600);
}

// Runs one test of this program again on an X server of its own with the screen `screen`
// and the extra environment `env`; answers the property `name` it recorded ("" when none).
std::string recorded_on_screen(const std::string& screen, const std::string& test,
                               const std::string& name,
                               const std::vector<std::pair<std::string, std::string>>& env = {}) {
  // The X server belongs to this object, so it has to live until the child process has ended,
  // which the synchronous spawn below ensures.
  orlix_test::OwnScreen own(screen);
  EXPECT_FALSE(own.display().empty()) << "Xvfb did not start for " << screen;
  if (own.display().empty()) return "";
  const orlix_test::TempDir out("webshell-own-screen");
  EXPECT_FALSE(out.path.empty());
  const std::string report = (out.path / "report.json").string();
  // The link leads to the running program itself, so the child holds the same tests however the
  // parent was started.
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string filter = "--gtest_filter=" + test;
  const std::string output = "--gtest_output=json:" + report;
  const char* argv[] = {exe.c_str(), filter.c_str(), output.c_str(), nullptr};
  // The g_environ calls take over the array and may return another one, so their result has to be
  // kept each time; g_strfreev frees the last.
  gchar** child_env = g_environ_setenv(g_get_environ(), "DISPLAY", own.display().c_str(), TRUE);
  // GTK may prefer Wayland over X11, and with this variable left in place the child could open its
  // window on the user's own desktop instead of the new screen.
  child_env = g_environ_unsetenv(child_env, "WAYLAND_DISPLAY");
  for (const auto& [key, value] : env)
    child_env = g_environ_setenv(child_env, key.c_str(), value.c_str(), TRUE);
  gint status = -1;
  gchar* said = nullptr;
  // Waits for the child and collects its standard output; its standard error goes where the
  // parent's goes. The const_cast is there for the C signature.
  const bool ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), child_env, G_SPAWN_DEFAULT,
                                nullptr, nullptr, &said, nullptr, &status, nullptr);
  g_strfreev(child_env);
  const std::string child_out = said ? said : "";
  g_free(said);
  EXPECT_TRUE(ran);
  // The exit status is looked at only when the child was started. A test that fails in the child
  // fails here as well, with the child's output as the message.
  EXPECT_TRUE(ran && g_spawn_check_wait_status(status, nullptr)) << screen << "\n" << child_out;
  std::ifstream in(report);
  auto v = orlix_base::json::parse(std::string((std::istreambuf_iterator<char>(in)), {}));
  EXPECT_TRUE(v) << screen << "\n" << child_out;
  if (!v) return "";
  std::string found;
  // In the report a recorded property is a plain member of its test's object, which lies two
  // levels down: testsuites, then testsuite. If several tests carried the name the last one would
  // win; the filter names one test.
  for (const auto& suite : v->find("testsuites")->items())
    for (const auto& t : suite.find("testsuite")->items())
      if (const Value* f = t.find(name)) found = f->as_string();
  return found;
}

TEST_F(Window, FirstSizeOnSmallerAndLargerScreens) {
  // On 1024x700 both sides are cut to the work area, on 1920x1080 the configured 1440x940 fits,
  // and on 800x500 the minimum of 900x600 wins even though the window is then larger than the
  // screen.
  const std::pair<std::string, std::string> rows[] = {
      {"1024x700", "1024x700"}, {"1920x1080", "1440x940"}, {"800x500", "900x600"}};
  for (const auto& [screen, expected] : rows)
    EXPECT_EQ(
        recorded_on_screen(screen, "Window.WindowHasItsSizeMinimumTitleAndClass", "first_size"),
        expected)
        << screen;
}

// Runs the main loop until done() holds or twenty seconds have passed; answers done().
bool pump_until(const std::function<bool()>& done) {
  const gint64 end = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
  // The iteration does not block, so the deadline is seen even when no event comes; an idle round
  // sleeps 2 ms instead of spinning. Tests call this from their checks too, nested in the run's
  // own loop.
  while (!done() && g_get_monotonic_time() < end)
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  // done() is asked once more here, also after it has already held, so a condition has to be
  // repeatable and keep its answer.
  return done();
}

// The stock items a menu holds, by name; "-" for a separator, "other" for anything else.
std::string menu_items(WebKitContextMenu* menu) {
  static const std::pair<WebKitContextMenuAction, const char*> kNames[] = {
      {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, "Open Link"},
      {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW, "Open Link in New Window"},
      {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK, "Download Linked File"},
      {WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD, "Copy Link Location"},
      {WEBKIT_CONTEXT_MENU_ACTION_COPY, "Copy"},
      {WEBKIT_CONTEXT_MENU_ACTION_CUT, "Cut"},
      {WEBKIT_CONTEXT_MENU_ACTION_PASTE, "Paste"},
      {WEBKIT_CONTEXT_MENU_ACTION_DELETE, "Delete"},
      {WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, "Select All"},
      {WEBKIT_CONTEXT_MENU_ACTION_RELOAD, "Reload"},
      {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, "Back"},
      {WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT, "Inspect Element"},
  };
  std::string out;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    std::string name = "other";
    if (webkit_context_menu_item_is_separator(item)) name = "-";
    for (auto [action, n] : kNames)
      if (webkit_context_menu_item_get_stock_action(item) == action) name = n;
    out += (out.empty() ? "" : ", ") + name;
  }
  return out;
}

// A click of `button` at (x, y) of the view, as the pointer gives it.
void click(WebKitWebView* view, double x, double y, guint button) {
  // The widget has a GdkWindow only once it is realized, so this is for a view already on the
  // screen.
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(view));
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(view));
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* e = gdk_event_new(type);
    // gdk_event_free releases the event's window, so the event needs a reference of its own.
    e->button.window = GDK_WINDOW(g_object_ref(window));
    e->button.time = GDK_CURRENT_TIME;
    e->button.x = x;
    e->button.y = y;
    e->button.button = button;
    gdk_event_set_device(e, gdk_seat_get_pointer(gdk_display_get_default_seat(display)));
    // Hands the event straight to GTK without the X server. The web process handles it later, so
    // callers have to run the loop before they look at the effect.
    gtk_main_do_event(e);
    gdk_event_free(e);
  }
}

// A link in a framed message and a text field of the page: what the menu keeps of WebKit's.
// Shrunk far below its minimum, the window stops where its page still has 900x600 of its own
// pixels, whatever the text scale makes of a page pixel; records the window's size and the
// page's for the case below.
TEST_F(Window, ShrunkTheWindowStopsWhereThePageHasItsMinimum) {
  webshell::Builder b;
  int width = 0, height = 0;
  std::string inner;
  run(b, "return 1;", [&](webshell::AppHandle, webshell::Window w) {
    int before_width = 0, before_height = 0;
    gtk_window_get_size(w.gtk_window(), &before_width, &before_height);
    gtk_window_resize(w.gtk_window(), 400, 300);
    // The page has its new size once the window left its first size and the page reports the
    // window's inner size divided evenly (the first size already has the window's shape).
    pump_until([&] {
      while (gtk_events_pending()) gtk_main_iteration();
      gtk_window_get_size(w.gtk_window(), &width, &height);
      if (width == before_width && height == before_height) return false;
      std::optional<std::string> said;
      wt::run_script(w, "return innerWidth + 'x' + innerHeight;",
                     [&](orlix_base::Result<std::string> r) { said = r ? *r : r.error(); });
      if (!pump_until([&] { return said.has_value(); })) return false;
      inner = *said;
      int iw = 0, ih = 0;
      // The script's string arrives as JSON, hence the quotes in the pattern. An error text does
      // not fit it, and the size is then asked for again.
      if (std::sscanf(inner.c_str(), "\"%dx%d\"", &iw, &ih) != 2 || iw <= 0 || ih <= 0)
        return false;
      // Compares the two shapes by cross products, which avoids division. Window 1350x900 and page
      // 900x600 give 1350 * 600 - 900 * 900 = 0. The allowance is for rounding by a pixel: a page
      // height of 601 gives 1350, just inside. A page still at 1440x940 in a 900x600 window gives
      // 18000 in size and is asked again.
      return std::abs(width * ih - height * iw) <= std::max(width, height);
    });
  });
  int iw = 0, ih = 0;
  ASSERT_EQ(std::sscanf(inner.c_str(), "\"%dx%d\"", &iw, &ih), 2) << inner;
  EXPECT_GE(iw, 900) << inner;
  EXPECT_GE(ih, 600) << inner;
  // Window first, then page, for example `1350x900 900x600`; TheMinimumFollowsTheTextScale
  // compares this very format.
  RecordProperty("sizes", fmt::format("{}x{} {}x{}", width, height, iw, ih));
}

TEST_F(Window, TheMinimumFollowsTheTextScale) {
  // screen, GDK_DPI_SCALE, the window's size and the page's once shrunk to 400x300.
  const std::tuple<std::string, std::string, std::string> rows[] = {
      {"1920x1200", "1", "900x600 900x600"},
      {"1920x1200", "1.5", "1350x900 900x600"},
  };
  // At a scale of 1.5 the page's 900x600 need 900 * 1.5 = 1350 by 600 * 1.5 = 900 window pixels,
  // while the page still counts 900x600. The scale is given in the environment of a new process,
  // so this one keeps its own.
  for (const auto& [screen, scale, expected] : rows)
    EXPECT_EQ(recorded_on_screen(screen, "Window.ShrunkTheWindowStopsWhereThePageHasItsMinimum",
                                 "sizes", {{"GDK_DPI_SCALE", scale}}),
              expected)
        << screen << " at " << scale;
}

// The labels over the page that screen readers hear as notifications, in their order.
std::vector<GtkWidget*> notice_labels(GtkWindow* window) {
  // The window's child is expected to be an overlay; with another kind of child the list is empty,
  // which the caller's size check catches.
  GtkWidget* overlay = gtk_bin_get_child(GTK_BIN(window));
  std::vector<GtkWidget*> found;
  if (GTK_IS_OVERLAY(overlay))
    gtk_container_forall(
        GTK_CONTAINER(overlay),
        [](GtkWidget* child, gpointer out) {
          if (GTK_IS_LABEL(child)) static_cast<std::vector<GtkWidget*>*>(out)->push_back(child);
        },
        &found);
  return found;
}

std::string accessible_name(GtkWidget* w) {
  const char* name = atk_object_get_name(gtk_widget_get_accessible(w));
  return name ? name : "";
}

// Each sentence the page announces shows a notification anew, the next label in turn, with that
// sentence as its text and accessible name, the same one twice too; the labels shown before
// are hidden and keep their sentences, so a reader that comes to an earlier event late still
// reads its own sentence; an empty one hides them all and they keep their sentences too.
TEST_F(Window, AnnouncedSentencesAreShownAsANotificationEachTime) {
  webshell::Builder b;
  std::vector<std::string> shown, kept;
  // `visible` and `left` start with values that fail the later checks and are set anew only after
  // the last announcement, so a run that stops early cannot pass.
  bool visible = true, role = true;
  std::string left = "<unread>", refused;
  run(b, "return 1;", [&](webshell::AppHandle, webshell::Window w) {
    std::vector<GtkWidget*> labels = notice_labels(w.gtk_window());
    ASSERT_GE(labels.size(), 3u);
    for (std::size_t i = 0; i < labels.size(); ++i) {
      EXPECT_FALSE(gtk_widget_get_visible(labels[i])) << "shown before anything was said";
      role = role &&
             atk_object_get_role(gtk_widget_get_accessible(labels[i])) == ATK_ROLE_NOTIFICATION;
      // The index is stored on the label so the signal handler, which gets no more than the widget
      // and one pointer, can tell which one was shown.
      g_object_set_data(G_OBJECT(labels[i]), "at", GSIZE_TO_POINTER(i));
      // Text and accessible name are taken at the moment of showing, so the test also proves that
      // both were set before the label appeared.
      g_signal_connect(
          labels[i], "show", G_CALLBACK(+[](GtkWidget* l, gpointer out) {
            static_cast<std::vector<std::string>*>(out)->push_back(
                std::to_string(GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(l), "at"))) + " " +
                gtk_label_get_text(GTK_LABEL(l)) + "|" + accessible_name(l));
          }),
          &shown);
    }
    auto script = [&](const char* body) {
      std::optional<std::string> said;
      wt::run_script(w, body,
                     [&](orlix_base::Result<std::string> r) { said = r ? *r : r.error(); });
      EXPECT_TRUE(pump_until([&] { return said.has_value(); }));
      return said.value_or("");
    };
    // The first two sentences are equal on purpose: the second has to move on to the next label
    // and not just leave the first one up. The final call gives a number for the text, and its
    // error is returned.
    refused = script(R"js(
      for (const t of ['Archived', 'Archived', 'Sent your answer to Bob'])
        await webshell.window.announce(t);
      try { await webshell.invoke('plugin:window|announce', { text: 3 }); return 'taken'; }
      catch (e) { return String(e); }
    )js");
    for (GtkWidget* l : labels)
      kept.push_back((gtk_widget_get_visible(l) ? "shown " : "hidden ") + accessible_name(l));
    script("await webshell.window.announce(''); return 1;");
    visible = false;
    left.clear();
    for (GtkWidget* l : labels) {
      visible = visible || gtk_widget_get_visible(l);
      left += gtk_label_get_text(GTK_LABEL(l)) + accessible_name(l);
    }
  });
  EXPECT_TRUE(role);
  EXPECT_EQ(shown, (std::vector<std::string>{"0 Archived|Archived", "1 Archived|Archived",
                                             "2 Sent your answer to Bob|Sent your answer to Bob"}));
  ASSERT_GE(kept.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(kept.begin(), kept.begin() + 3),
            (std::vector<std::string>{"hidden Archived", "hidden Archived",
                                      "shown Sent your answer to Bob"}));
  EXPECT_FALSE(visible);
  EXPECT_EQ(left, "ArchivedArchivedArchivedArchivedSent your answer to BobSent your answer to Bob");
  EXPECT_NE(refused.find("text"), std::string::npos) << refused;
}

TEST_F(Window, TheMenuKeepsOnlyCopyingSelectingAndEditing) {
  webshell::Builder b;
  std::vector<std::string> menus;
  // The link covers x 0 to 200 and y 0 to 50 in the frame, the field y 300 to 350, so the points
  // (100, 25) and (100, 325) lie inside them. The field's words are selected because Cut and Copy
  // need a selection.
  Value v = run(b, R"js(
    const f = document.createElement('iframe');
    const loaded = new Promise((r) => (f.onload = r));
    f.style = 'position: fixed; left: 0; top: 0; width: 400px; height: 200px; border: 0';
    f.srcdoc = '<body style="margin: 0"><a href="https://example.org/file.txt" ' +
               'style="display: block; width: 200px; height: 50px">a file</a></body>';
    document.getElementById('frames').appendChild(f);
    await loaded;
    const field = document.createElement('textarea');
    field.style = 'position: fixed; left: 0; top: 300px; width: 200px; height: 50px';
    field.value = 'some words';
    document.body.appendChild(field);
    field.focus();
    field.select();
    return [[100, 25], [100, 325]];
  )js",
                [&](webshell::AppHandle, webshell::Window w) {
                  WebKitWebView* view = w.web_view();
                  // Handlers of a signal run in the order they were connected, so this one sees
                  // the menu as the earlier ones left it.
                  const gulong seen = g_signal_connect(
                      view, "context-menu",
                      G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                     WebKitHitTestResult*, gpointer data) -> gboolean {
                        static_cast<std::vector<std::string>*>(data)->push_back(menu_items(menu));
                        return TRUE;  // shown to the test, not on the screen
                      }),
                      &menus);
                  for (auto [x, y] : {std::pair{100.0, 25.0}, std::pair{100.0, 325.0}}) {
                    // The count is taken before the click, since the menu comes later through the
                    // loop and only a longer list shows that it has arrived.
                    const std::size_t before = menus.size();
                    click(view, x, y, GDK_BUTTON_SECONDARY);
                    pump_until([&] { return menus.size() > before; });
                  }
                  g_signal_handler_disconnect(view, seen);
                });
  EXPECT_EQ(v.dump(), "[[100,25],[100,325]]");
  EXPECT_EQ(menus,
            (std::vector<std::string>{"Copy Link Location", "Cut, Copy, Paste, -, Select All"}));
}

// A small HTTP server on 127.0.0.1 that answers every request with a file to save.
class AttachmentServer {
 public:
  // The socket already listens before the thread starts, so port() can be used at once and an
  // early request waits in the queue.
  AttachmentServer() {
    const auto l = orlix_test::listen_loopback(4);
    fd_ = l.fd;
    port_ = l.port;
    thread_ = std::thread([this] {
      // With a limit of 50 ms on this poll the thread sees stop_ soon after it is set, even when
      // nobody connects.
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) != 1) continue;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        char buf[4096];
        pollfd q{c, POLLIN, 0};
        // One read is enough, as the request's content does not matter. A client that sends
        // nothing holds the thread for at most five seconds and is not counted.
        if (poll(&q, 1, 5000) == 1 && ::read(c, buf, sizeof buf) > 0) ++requests_;
        // Content-Length has to fit the body: `from the sender` is 15 bytes. The attachment header
        // makes this a download and suggests the name of a file that already exists.
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
            "Content-Disposition: attachment; filename=\"victim.txt\"\r\n"
            "Content-Length: 15\r\nConnection: close\r\n\r\nfrom the sender";
        (void)!::write(c, answer.data(), answer.size());
        close(c);
      }
    });
  }
  // The order matters: the thread uses fd_ until it has been joined, and a descriptor closed
  // earlier could be given to another file meanwhile.
  ~AttachmentServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  int requests() const { return requests_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// Sorted because a directory's order is not defined and the lists are compared. With the error
// code a missing folder gives an empty list and no exception.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// However WebKit starts a download (a link's menu, a response it cannot show), nothing is
// written into the user's folders, and a file of the same name stays as it was.
TEST_F(Window, DownloadsEndBeforeAnythingIsSaved) {
  AttachmentServer server;
  ASSERT_NE(server.port(), 0);
  webshell::Builder b;
  std::filesystem::path home, downloads;
  std::vector<std::string> home_before, downloads_before;
  bool finished = false;
  std::string destination = "<none>";
  run(b, "return true;", [&](webshell::AppHandle app, webshell::Window w) {
    // This test writes victim.txt into HOME and the download folder and leaves it there, so HOME
    // has to be a folder where that does no harm.
    home = std::getenv("HOME");
    downloads = app.download_dir().value_or(home / "Downloads");
    std::filesystem::create_directories(downloads);
    for (const auto& dir : {home, downloads}) std::ofstream(dir / "victim.txt") << "the user's";
    home_before = names_in(home);
    downloads_before = names_in(downloads);
    WebKitDownload* d = webkit_web_view_download_uri(
        w.web_view(), fmt::format("http://127.0.0.1:{}/victim.txt", server.port()).c_str());
    // WebKit emits `finished` after a failed or cancelled download too, so the wait ends in either
    // case.
    g_signal_connect(d, "finished", G_CALLBACK(+[](WebKitDownload*, gpointer done) {
                       *static_cast<bool*>(done) = true;
                     }),
                     &finished);
    pump_until([&] { return finished; });
    if (const char* dest = webkit_download_get_destination(d)) destination = dest;
    // The download came with a reference for the caller, which is given back once its destination
    // has been read.
    g_object_unref(d);
  });
  EXPECT_TRUE(finished);
  EXPECT_EQ(destination, "<none>");
  EXPECT_EQ(names_in(home), home_before);
  EXPECT_EQ(names_in(downloads), downloads_before);
  EXPECT_EQ(read_text(home / "victim.txt"), "the user's");
  EXPECT_EQ(read_text(downloads / "victim.txt"), "the user's");
  // Printed and not checked: the download may be stopped before or after the server has seen the
  // request.
  std::cout << "the server saw " << server.requests() << " request(s)\n";
}

TEST_F(Window, CallsReachTheHandlerAndEachIsAnsweredOnce) {
  webshell::Builder b;
  std::atomic<int> pooled_on_main{0}, pooled_runs{0};
  std::vector<std::string> names;
  // True means the handler has taken the call and sees to its answer; false leaves it to the
  // framework, which answers that the command was not found.
  b.invoke_handler([&](webshell::Invocation& inv) {
    names.push_back(inv.name);
    if (inv.name == "echo") {
      // Sends the arguments back as they were parsed, so the page can see that key order and
      // non-ASCII letters survive the way in both directions.
      inv.reply.ok(inv.args.dump());
      return true;
    }
    if (inv.name == "fails") {
      inv.reply.error("The mail service stopped: test");
      return true;
    }
    if (inv.name == "pooled") {
      // The reply is moved into a shared pointer, which keeps the closure copyable and lets the
      // reply outlive this call. The counters are taken by reference and are atomic, as the pool's
      // threads change them.
      inv.app.spawn_blocking([&, reply = std::make_shared<webshell::Reply>(std::move(inv.reply))] {
        ++pooled_runs;
        if (webshell::on_main_thread()) ++pooled_on_main;
        reply->ok("\"pool\"");
        reply->ok("\"twice\"");  // a second answer is dropped
      });
      return true;
    }
    if (inv.name == "dropped") {
      // `gone` is destroyed at the end of this block without an answer, and the page has to get an
      // error for it, not wait for ever.
      webshell::Reply gone = std::move(inv.reply);
      return true;
    }
    return false;
  });
  // Eight pooled calls are open at once. The last call skips webshell.invoke and posts straight to
  // WebKit's channel with a wrong token; its name is `echo`, so the handler's list of names would
  // give it away.
  Value v = run(b, R"js(
    const out = {};
    const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
    out.echo = await webshell.invoke('echo', { z: 1, a: [true, null], m: 'é' });
    out.order = Object.keys(out.echo).join(',');
    out.unknown = await settle(webshell.invoke('nosuch', {}));
    out.fails = await settle(webshell.invoke('fails'));
    out.dropped = await settle(webshell.invoke('dropped'));
    out.pooled = await Promise.all([...Array(8)].map(() => webshell.invoke('pooled')));
    out.notObject = await settle(window.webkit.messageHandlers.webshell.postMessage({ token: 'x', name: 'echo', args: '[]' }));
    return out;
  )js");
  EXPECT_EQ(member(v, "echo"), R"({"z":1,"a":[true,null],"m":"é"})");
  EXPECT_EQ(member(v, "order"), "z,a,m");
  EXPECT_EQ(member(*v.find("unknown"), "err"), "Command nosuch not found");
  EXPECT_EQ(member(*v.find("fails"), "err"), "The mail service stopped: test");
  EXPECT_EQ(member(*v.find("dropped"), "err"), "The command ended without an answer.");
  EXPECT_EQ(member(v, "pooled"), R"(["pool","pool","pool","pool","pool","pool","pool","pool"])");
  EXPECT_EQ(pooled_runs, 8);
  EXPECT_EQ(pooled_on_main, 0);
  // A call without the script's token never reaches the handler.
  EXPECT_EQ(std::count(names.begin(), names.end(), "echo"), 1);
}

// The rules are checked before the command is looked up: a key that is not granted is `not
// allowed`, while a granted key without a command is `not found`. A missing argument is reported
// here for a command that is granted.
TEST_F(Window, AccessRulesAndSubFrames) {
  webshell::Builder b;
  bool handler_saw_child = false;
  // The frame's call is named `echo`, so this flag stays false only if the call is turned away
  // before the handler.
  b.invoke_handler([&](webshell::Invocation& inv) {
    if (inv.name == "echo") handler_saw_child = true;
    return false;
  });
  Value v = run(b, R"js(
    const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
    const out = {};
    out.hide = await settle(webshell.invoke('plugin:window|hide'));
    out.minimizeOtherLabel = await settle(webshell.window.minimize());
    out.isMaximized = await settle(webshell.window.isMaximized());
    out.grantedButUnknown = await settle(webshell.invoke('plugin:menu|new'));
    out.setTitleNoValue = await settle(webshell.invoke('plugin:window|set_title', {}));
    const child = new Promise((resolve) => window.addEventListener('message', (e) => {
      if (e.data && e.data.from === 'child') resolve(e.data.outcome);
    }));
    const f = document.createElement('iframe');
    f.srcdoc = '<script src="app://localhost/child.js"></scr' + 'ipt>';
    document.getElementById('frames').appendChild(f);
    out.child = await child;
    out.frameHasGlobal = typeof f.contentWindow.webshell;
    return out;
  )js");
  EXPECT_EQ(member(*v.find("hide"), "err"), "Command plugin:window|hide not allowed by ACL");
  EXPECT_EQ(member(*v.find("minimizeOtherLabel"), "err"),
            "Command plugin:window|minimize not allowed by ACL");
  EXPECT_EQ(member(*v.find("isMaximized"), "ok"), "false");
  EXPECT_EQ(member(*v.find("grantedButUnknown"), "err"), "Command plugin:menu|new not found");
  EXPECT_EQ(member(*v.find("setTitleNoValue"), "err"),
            "invalid args `value` for command `plugin:window|set_title`: command "
            "plugin:window|set_title missing required key value");
  // The page itself can call `echo` without a grant, as the test before shows, so this refusal is
  // about the call coming from a frame.
  EXPECT_EQ(member(v, "child"), "Command echo not allowed by ACL");
  EXPECT_EQ(member(v, "frameHasGlobal"), "undefined");
  EXPECT_FALSE(handler_saw_child);
}

TEST_F(Window, EventsFromSeveralThreadsArriveInOrderOnlyToListeners) {
  webshell::Builder b;
  // Constant expressions, so the inner lambda can use kEach without capturing it. The page's
  // script has the same numbers written out as [0, 1, 2, 3] and 50; both places have to change
  // together.
  constexpr int kThreads = 4, kEach = 50;
  b.invoke_handler([&](webshell::Invocation& inv) {
    if (inv.name != "burst") return false;
    auto app = inv.app;
    app.emit("test://unheard", "{}");
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([app, t] {
        for (int i = 0; i < kEach; ++i)
          app.emit("test://changed",
                   "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + "}");
      });
    // Destroying a jthread joins it, so the threads' 200 events have been sent before the two that
    // follow.
    threads.clear();
    // A payload that is not JSON must not reach the listener; if it did, the count would be 201.
    app.emit("test://changed", "not json");
    app.emit("test://changed", "{\"done\":true}");
    inv.reply.ok("null");
    return true;
  });
  // The listener is in place before `burst` is invoked. Order is checked for each thread by
  // itself, as the threads' events may interleave.
  Value v = run(b, R"js(
    const got = [];
    let finish;
    const done = new Promise((r) => (finish = r));
    const unlisten = await webshell.event.listen('test://changed', (e) => {
      if (e.payload.done) finish(); else got.push(e.payload);
    });
    await webshell.invoke('burst');
    await done;
    await unlisten();
    const ordered = [0, 1, 2, 3].every((t) => {
      const seq = got.filter((g) => g.t === t).map((g) => g.i);
      return seq.length === 50 && seq.every((x, k) => x === k);
    });
    return { count: got.length, ordered };
  )js");
  EXPECT_EQ(member(v, "count"), std::to_string(kThreads * kEach));
  EXPECT_EQ(member(v, "ordered"), "true");
}

TEST_F(Window, NavigationStaysOnTheSchemeAndOpensNoWindow) {
  webshell::Builder b;
  int toplevels = -1;
  // Nothing announces a refused navigation to the script, so each attempt is followed by 300 ms in
  // which it could take effect. An attempt that took the page away would end the script with it.
  Value v = run(b, R"js(
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
    const before = location.href;
    const a = document.createElement('a');
    a.href = 'https://example.invalid/';
    document.body.appendChild(a);
    a.click();
    await sleep(300);
    const blank = document.createElement('a');
    blank.href = 'https://example.invalid/blank';
    blank.target = '_blank';
    document.body.appendChild(blank);
    blank.click();
    await sleep(300);
    let opened = null;
    try { opened = window.open('app://localhost/index.html'); } catch (e) {}
    await sleep(300);
    try { location.href = 'file:///etc/hostname'; } catch (e) {}
    await sleep(300);
    // A framed document's links and forms aimed at the top frame.
    const f = document.createElement('iframe');
    const loaded = new Promise((r) => (f.onload = r));
    f.srcdoc = '<a id="blank" target="_top" href="about:blank">b</a>' +
               '<a id="srcdoc" target="_top" href="about:srcdoc">s</a>' +
               '<form id="form" target="_top" action="about:blank"></form>';
    document.getElementById('frames').appendChild(f);
    await loaded;
    const framed = {};
    for (const id of ['blank', 'srcdoc', 'form']) {
      const el = f.contentDocument.getElementById(id);
      if (id === 'form') el.submit(); else el.click();
      await sleep(300);
      framed[id] = location.href === before ? 'stayed' : location.href;
    }
    return { stayed: location.href === before, href: location.href, opened: opened === null,
             framed };
  )js",
                [&](webshell::AppHandle, webshell::Window) {
                  // GTK also lists windows that are not shown, so only visible ones count. The
                  // list is freed here; the windows in it are not the caller's.
                  GList* all = gtk_window_list_toplevels();
                  toplevels = 0;
                  for (GList* l = all; l; l = l->next)
                    if (gtk_widget_get_visible(GTK_WIDGET(l->data))) ++toplevels;
                  g_list_free(all);
                });
  EXPECT_EQ(member(v, "stayed"), "true") << member(v, "href");
  EXPECT_EQ(member(v, "opened"), "true");
  for (const char* id : {"blank", "srcdoc", "form"})
    EXPECT_EQ(member(*v.find("framed"), id), "stayed") << id;
  EXPECT_EQ(toplevels, 1);
}

// What a script gives in the view, as text; "" when it fails.
std::string evaluate(WebKitWebView* view, const char* script) {
  std::optional<std::string> out;
  webkit_web_view_evaluate_javascript(
      view, script, -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        JSCValue* v =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        auto* slot = static_cast<std::optional<std::string>*>(data);
        if (!v) {
          *slot = "";
          return;
        }
        // The text and the value both belong to the caller here, so each is released after the
        // copy.
        char* text = jsc_value_to_string(v);
        *slot = text;
        g_free(text);
        g_object_unref(v);
      },
      &out);
  pump_until([&] { return out.has_value(); });
  return out.value_or("");
}

// Links and forms never take a frame (or the page) to the program's own pages, by a DOM
// click() or by the pointer, nor does a navigation the framed document starts itself (a
// refresh to the page or to a blank page): only the page's script puts documents into its
// frames. WebKit follows an href on a MathML element as a link.
TEST_F(Window, LinksAndFormsNeverNavigateToTheProgramsPages) {
  webshell::Builder b;
  std::vector<std::string> pointer;
  // First come clicks and a form submission by script, each in a frame that is removed again; then
  // three refreshes at the same time; last, three frames left in place for the pointer. Those are
  // 80 pixels high and 100 apart, so a click cannot hit the wrong one.
  Value v =
      run(b, R"js(
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
    const own = 'app://localhost/index.html';
    const shapes = {
      link: '<a id="go" href="' + own + '" style="display: block; height: 40px">own</a>',
      math: '<math style="display: block"><mi id="go" href="' + own + '" style="font-size: 40px">m</mi></math>',
      form: '<form id="go" action="' + own + '"></form>',
      top: '<a id="go" target="_top" href="' + own + '?top" style="display: block; height: 40px">top</a>',
    };
    const frame = async (html, top) => {
      const f = document.createElement('iframe');
      const loaded = new Promise((r) => (f.onload = r));
      f.style = 'position: fixed; left: 0; top: ' + top + 'px; width: 300px; height: 80px; border: 0';
      f.srcdoc = '<body style="margin: 0">' + html + '</body>';
      document.getElementById('frames').appendChild(f);
      await loaded;
      return f;
    };
    const before = location.href;
    const clicked = {};
    // A framed link aimed at the top frame is pressed by the pointer alone: a DOM click that
    // got through would end this script with the page.
    for (const name of ['link', 'math', 'form']) {
      const f = await frame(shapes[name], 500);
      const go = f.contentDocument.getElementById('go');
      if (name === 'form') go.submit();
      else if (go.click) go.click();
      else go.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
      await sleep(400);
      clicked[name] = f.contentDocument ? f.contentDocument.URL : 'gone';
      f.remove();
    }
    const refreshes = { own: own + '#r', relative: 'index.html', blank: 'about:blank' };
    const refreshed = {};
    const framed = {};
    for (const [name, to] of Object.entries(refreshes))
      framed[name] = await frame('<meta http-equiv="refresh" content="0;url=' + to + '">' + name, 500);
    await sleep(1500);
    for (const [name, f] of Object.entries(framed)) {
      refreshed[name] = f.contentDocument ? f.contentDocument.URL : 'gone';
      f.remove();
    }
    // Frames left for the pointer, one above the other.
    const spots = [];
    let y = 0;
    for (const name of ['link', 'math', 'top']) {
      const f = await frame(shapes[name], y);
      f.id = 'pointer-' + name;
      const r = f.contentDocument.getElementById('go').getBoundingClientRect();
      spots.push([Math.round(r.left + Math.min(r.width / 2, 10)), Math.round(y + r.top + r.height / 2)]);
      y += 100;
    }
    window.pointerSpots = spots;
    return { clicked, refreshed, spots: spots.length, stayed: location.href === before };
  )js",
          [&](webshell::AppHandle, webshell::Window w) {
            WebKitWebView* view = w.web_view();
            // The checks do not get the script's result, so the page leaves the points in a global
            // that is read here.
            const auto spots =
                orlix_base::json::parse(evaluate(view, "JSON.stringify(window.pointerSpots)"));
            if (!spots || !spots->is_array()) return;
            for (const auto& spot : spots->items()) {
              click(view, static_cast<double>(spot.items().at(0).as_int()),
                    static_cast<double>(spot.items().at(1).as_int()), GDK_BUTTON_PRIMARY);
              // The condition is just a time limit: the loop runs for half a second after each
              // click, to give a navigation that was let through time to show.
              const gint64 end = g_get_monotonic_time() + G_USEC_PER_SEC / 2;
              pump_until([&] { return g_get_monotonic_time() > end; });
            }
            // The three frames' addresses and then the page's own. The `top` link aims at the
            // whole page with `?top` added, so the last address would give it away.
            pointer.push_back(
                evaluate(view,
                         "['link', 'math', 'top'].map((n) => { const f = document.getElementById("
                         "'pointer-' + n); return f && f.contentDocument ? f.contentDocument.URL : "
                         "'gone'; }).join(' ') + ' ' + location.href"));
          });
  // about:srcdoc is the address of a document given as text, so it shows that the frame still
  // holds what the page put there.
  for (const char* name : {"link", "math", "form"})
    EXPECT_EQ(member(*v.find("clicked"), name), "about:srcdoc") << name;
  for (const char* name : {"own", "relative", "blank"})
    EXPECT_EQ(member(*v.find("refreshed"), name), "about:srcdoc") << name;
  EXPECT_EQ(member(v, "stayed"), "true");
  EXPECT_EQ(member(v, "spots"), "3");
  EXPECT_EQ(pointer, std::vector<std::string>{
                         "about:srcdoc about:srcdoc about:srcdoc app://localhost/index.html"});
}

TEST_F(Window, AnInlineScriptInAFrameNeverReachesTheHandler) {
  // The frame is not sandboxed and shares the page's origin: the policy is its guard. Without
  // one, the same frame does reach the handler.
  for (const bool guarded : {true, false}) {
    webshell::Builder b;
    int reached = 0;
    b.invoke_handler([&](webshell::Invocation& inv) {
      if (inv.name == "probe") ++reached;
      if (inv.name != "probe" && inv.name != "settle") return false;
      inv.reply.ok("null");
      return true;
    });
    webshell::Config config = test_config();
    // The unguarded round shows that the probe works at all; without it a count of 0 could also
    // come from a broken script.
    if (!guarded) config.csp.clear();
    // A call the frame's script made reaches the handler before the page's own later one.
    Value v = run(b, std::string("const guarded = ") + (guarded ? "true" : "false") + ";" + R"js(
      const f = document.createElement('iframe');
      const loaded = new Promise((r) => (f.onload = r));
      f.srcdoc = '<script>parent.webshell.invoke("probe").then(() => (window.ran = true));</scr' +
                 'ipt>';
      document.getElementById('frames').appendChild(f);
      await loaded;
      await webshell.invoke('settle');
      for (let i = 0; i < 2000 && !guarded && f.contentWindow.ran !== true; i++)
        await new Promise((r) => setTimeout(r, 10));
      return { url: f.contentDocument.URL, ran: f.contentWindow.ran === true };
    )js",
                  {}, std::move(config));
    EXPECT_EQ(member(v, "url"), "about:srcdoc") << guarded;
    EXPECT_EQ(reached, guarded ? 0 : 1) << guarded;
    EXPECT_EQ(member(v, "ran"), guarded ? "false" : "true") << guarded;
  }
}

TEST_F(Window, ResizeEventsReachTheListeningPage) {
  webshell::Builder b;
  std::string result;
  b.setup([&](webshell::AppHandle app) -> webshell::Status {
    wt::after_load(app, "main", R"js(
      window.sizes = [];
      await webshell.window.onResized((e) => window.sizes.push(e.payload));
      return true;
    )js",
                   [&](orlix_base::Result<std::string>, webshell::AppHandle a, webshell::Window w) {
                     gtk_window_resize(w.gtk_window(), 1000, 700);
                     // Looks for the new width for up to 300 rounds of 10 ms, about 3 s, and gives
                     // the last size reported.
                     wt::run_script(w, R"js(
        for (let i = 0; i < 300 && !window.sizes.some((s) => s.width === 1000); i++)
          await new Promise((r) => setTimeout(r, 10));
        return window.sizes.at(-1);
      )js",
                                    [&, a](orlix_base::Result<std::string> r) {
                                      // The handle is captured by value because the outer
                                      // callback's parameter may be gone when this answer arrives;
                                      // `result` lives in the test's frame.
                                      result = r ? *r : r.error();
                                      a.exit(0);
                                    });
                   });
    return {};
  });
  auto code = b.run(test_config());
  ASSERT_TRUE(code);
  EXPECT_EQ(result, R"({"width":1000,"height":700})");
}

TEST_F(Window, SaveDialogAnswersTheChosenPathOrNull) {
  const orlix_test::TempDir dir("webshell-save");
  ASSERT_FALSE(dir.path.empty());
  const std::string folder = dir.path.string();
  struct Seen {
    std::string folder, name;
  };
  // Sets a timer that looks for the dialog every 50 ms. It has to be called before the save call,
  // whose script waits for the dialog's answer. The folder and name the dialog showed are written
  // through the pointer.
  auto answer_dialog = [](Seen* seen, bool accept) {
    // GTK_USE_PORTAL=0: the native dialog is an in-process GtkFileChooserDialog.
    g_timeout_add(
        50,
        +[](gpointer data) -> gboolean {
          // The pair belongs to the timer and is deleted on the one path that removes it; the two
          // earlier returns keep the timer and so have to keep the pair.
          auto* p = static_cast<std::pair<Seen*, bool>*>(data);
          GList* all = gtk_window_list_toplevels();
          GtkWidget* dialog = nullptr;
          for (GList* l = all; l; l = l->next)
            if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
              dialog = GTK_WIDGET(l->data);
          g_list_free(all);
          if (!dialog) return G_SOURCE_CONTINUE;
          char* f = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
          if (!f) return G_SOURCE_CONTINUE;  // the folder is still loading
          char* n = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(dialog));
          p->first->folder = f ? f : "";
          p->first->name = n ? n : "";
          g_free(f);
          g_free(n);
          // Pressed as a user would: the dialog checks the name before it answers.
          GtkWidget* button = gtk_dialog_get_widget_for_response(
              GTK_DIALOG(dialog), p->second ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
          // Without a button the dialog is cancelled anyway, since otherwise it would stay open
          // and the page's call would go on waiting.
          if (button)
            gtk_button_clicked(GTK_BUTTON(button));
          else
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
          delete p;
          return G_SOURCE_REMOVE;
        },
        new std::pair<Seen*, bool>(seen, accept));
  };
  Seen first, second;
  webshell::Builder b;
  b.plugin(webshell::dialog_plugin());
  std::string result;
  b.setup([&](webshell::AppHandle app) -> webshell::Status {
    answer_dialog(&first, true);
    wt::after_load(
        app, "main",
        "return await webshell.dialog.save({ defaultPath: " + std::string("'") + folder +
            "/report.pdf' });",
        [&](orlix_base::Result<std::string> r, webshell::AppHandle a, webshell::Window w) {
          result = r ? *r : r.error();
          answer_dialog(&second, false);
          wt::run_script(w, "return await webshell.dialog.save({});",
                         [&, a](orlix_base::Result<std::string> r2) {
                           result += " " + (r2 ? *r2 : r2.error());
                           a.exit(0);
                         });
        });
    return {};
  });
  auto config = test_config();
  config.grants.push_back({"plugin:dialog|save", {"main"}});
  auto code = b.run(config);
  ASSERT_TRUE(code);
  EXPECT_EQ(first.folder, folder);
  EXPECT_EQ(first.name, "report.pdf");
  EXPECT_EQ(result, "\"" + folder + "/report.pdf\" null");
}

// State that holds a handle to the app, as an event sender does, ends with the run; a late
// lookup then answers null instead of stopping the program.
TEST_F(Window, ManagedStateIsLetGoWhenTheRunEnds) {
  // Held keeps a handle to the app that is given Held to manage. The state thus has to be let go
  // by the run itself, and the flag set in the destructor shows that it was.
  struct Held {
    Held(webshell::AppHandle a, std::atomic<bool>* e) : app(std::move(a)), ended(e) {}
    ~Held() { ended->store(true); }
    webshell::AppHandle app;
    std::atomic<bool>* ended;
  };
  // Declared before the builder and the kept handle, so it is still there whenever the destructor
  // of Held writes to it.
  std::atomic<bool> ended{false};
  webshell::AppHandle kept;
  webshell::Builder b;
  b.setup([&](webshell::AppHandle app) -> webshell::Status {
    kept = app;
    app.manage(std::make_shared<Held>(app, &ended));
    app.exit(0);
    return {};
  });
  auto code = b.run(test_config());
  ASSERT_TRUE(code) << code.error();
  EXPECT_TRUE(ended.load());
  EXPECT_EQ(kept.try_state<Held>(), nullptr);
  EXPECT_EQ(kept.state<Held>(), nullptr);
}

// A script that never answers is ended by the driver's bound with an error that says so, once,
// and not with WebKit's text for the call it cancels when the window goes.
TEST_F(Window, AScriptPastItsBoundIsAnsweredOnceWithWhyItEnded) {
  std::vector<std::string> answers;
  webshell::Builder b;
  b.setup([&](webshell::AppHandle app) -> webshell::Status {
    // The promise is never settled, and the last argument sets the bound to one second. The
    // callback does not call exit, so ending the run is left to the driver.
    wt::after_load(
        app, "main", "await new Promise(() => {});",
        [&](orlix_base::Result<std::string> r, webshell::AppHandle, webshell::Window) {
          answers.push_back(r ? "value " + *r : r.error());
        },
        1);
    return {};
  });
  auto code = b.run(test_config());
  ASSERT_TRUE(code) << code.error();
  // The status the driver ends the run with when a script goes past its bound.
  EXPECT_EQ(*code, 99);
  EXPECT_EQ(answers, std::vector<std::string>{"the script was still running after 1 s"});
}

// The window's Close, the page's own close and the process plug-in's exit ask the page first:
// what it answers decides, and an unanswered question or a page without a web process is not
// allowed to keep the window. "record" notes what the page reports, with whether the window was
// still open then; "end" ends the run with status 7 while the window stays.
TEST_F(Window, ClosingAsksThePageWhichMayFinishItsWorkOrKeepTheWindow) {
  enum class Ask { Delete, PageClose, Exit };
  struct Case {
    const char* name;
    const char* handler;  // the page's answer function, or empty for none
    Ask ask;
    bool terminate;  // end the web process once the page has been asked
    int status;      // what the run answers: 0 when the window closed, 3 from the exit, 7 kept
    std::vector<std::string> records;
  };
  // The work the waiting page does before its word.
  const std::string finish =
      "() => { setTimeout(async () => { await webshell.invoke('record', { work: 'saved' }); "
      "await webshell.window.finishClose(); }, 300); return 'wait'; }";
  // The word to keep the window comes first, then the record, and `end` last, so the record is
  // already noted when the run ends with 7.
  const std::string cancel =
      "() => { setTimeout(async () => { await webshell.window.cancelClose('not saved'); "
      "await webshell.invoke('record', { kept: true }); await webshell.invoke('end', {}); }, "
      "300); return 'wait'; }";
  // The rows point into `finish` and `cancel`, which have to outlive the table. With `wait then
  // finish` the page is asked once, saves after 300 ms and closes the window, giving two records
  // and status 0. For an exit the status is 3 when the page lets it go and 7 when the page
  // refuses.
  const Case cases[] = {
      {"close", "() => 'close'", Ask::Delete, false, 0, {"open {\"asked\":1}"}},
      {"no handler", "", Ask::Delete, false, 0, {}},
      {"wait then finish",
       finish.c_str(),
       Ask::Delete,
       false,
       0,
       {"open {\"asked\":1}", "open {\"work\":\"saved\"}"}},
      {"wait then cancel",
       cancel.c_str(),
       Ask::Delete,
       false,
       7,
       {"open {\"asked\":1}", "open {\"kept\":true}"}},
      {"the page's close, then finish",
       finish.c_str(),
       Ask::PageClose,
       false,
       0,
       {"open {\"asked\":1}", "open {\"work\":\"saved\"}"}},
      {"never answers",
       "() => new Promise(() => {})",
       Ask::Delete,
       false,
       0,
       {"open {\"asked\":1}"}},
      {"throws",
       "() => { throw new Error('broken'); }",
       Ask::Delete,
       false,
       0,
       {"open {\"asked\":1}"}},
      {"waits, and its web process ends",
       "() => 'wait'",
       Ask::Delete,
       true,
       0,
       {"open {\"asked\":1}"}},
      {"exit, close", "() => 'close'", Ask::Exit, false, 3, {"open {\"asked\":1}"}},
      {"exit, wait then finish",
       finish.c_str(),
       Ask::Exit,
       false,
       3,
       {"open {\"asked\":1}", "open {\"work\":\"saved\"}"}},
      {"exit, wait then cancel",
       cancel.c_str(),
       Ask::Exit,
       false,
       7,
       {"open {\"asked\":1}", "open {\"exit\":\"not saved\"}", "open {\"kept\":true}"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> records;
    bool destroyed = false, open_at_end = false;
    webshell::Builder b;
    b.plugin(webshell::process_plugin());
    b.invoke_handler([&](webshell::Invocation& inv) {
      if (inv.name == "record") {
        // A cancelled exit's failure comes after the page's own record of keeping the window.
        records.push_back(std::string(inv.window.alive() ? "open " : "closed ") + inv.args.dump());
        // The first record is the one that says the page was asked, so its web process ends while
        // the window still waits for the page's word.
        if (c.terminate && records.size() == 1)
          webkit_web_view_terminate_web_process(inv.window.web_view());
        inv.reply.ok("null");
        return true;
      }
      if (inv.name == "end") {
        open_at_end = inv.window.alive();
        inv.reply.ok("null");
        inv.app.exit(7);
        return true;
      }
      return false;
    });
    // The counter tells a second question from the first: asking twice would record an `asked` of
    // 2, which no row expects.
    std::string body = "window.asked = 0;\n";
    if (*c.handler)
      body += std::string("const answer = ") + c.handler +
              ";\nwebshell.window.onCloseRequested(() => { window.asked++; "
              "webshell.invoke('record', { asked: window.asked }); return answer(); });\n";
    body += "return null;";
    std::string failure;
    b.setup([&](webshell::AppHandle app) -> webshell::Status {
      // A swapped connection passes the data pointer first, so the lambda gets the flag and can
      // ignore the widget.
      g_signal_connect_swapped(app.window("main").gtk_window(), "destroy",
                               G_CALLBACK(+[](bool* d) { *d = true; }), &destroyed);
      wt::after_load(
          app, "main", body,
          [&, ask = c.ask](orlix_base::Result<std::string> r, webshell::AppHandle,
                           webshell::Window w) {
            if (!r) failure = r.error();
            if (ask == Ask::Delete) return wt::send_delete(w);
            const char* script =
                ask == Ask::PageClose
                    ? "await webshell.window.close(); return null;"
                    : "try { await webshell.process.exit(3); } catch (e) { "
                      "await webshell.invoke('record', { exit: String(e) }); } return null;";
            // The answer is ignored because the window may be gone before the script can give one.
            wt::run_script(w, script, [](orlix_base::Result<std::string>) {});
          },
          60);
      return {};
    });
    webshell::Config config = test_config();
    for (const char* key : {"plugin:window|close", "plugin:window|finish_close",
                            "plugin:window|cancel_close", "plugin:process|exit"})
      config.grants.push_back({key, {"main"}});
    auto code = b.run(std::move(config));
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(*code, c.status);
    // Status 7 comes from `end` alone, so it marks the rows in which the window was kept. There it
    // was still alive when the page asked for the end; in the others it must have been destroyed.
    if (c.status == 7)
      EXPECT_TRUE(open_at_end) << "the window stayed open";
    else
      EXPECT_TRUE(destroyed) << "the window closed";
    // The page's finishClose does not ask it again.
    std::vector<std::string> expected = c.records;
    if (c.ask == Ask::Exit && c.status == 7) {
      // The exit's failure and the page's own record may come in either order.
      std::sort(records.begin(), records.end());
      std::sort(expected.begin(), expected.end());
    }
    EXPECT_EQ(records, expected);
  }
}

// SIGTERM, SIGINT and SIGHUP ask the page as the window's Close does, but a signal is no
// question the user can answer: whatever the page says, the window closes and the run answers
// 0, once the page's work is done or the ending's bound has passed. Another kind of signal
// during the ending starts no second one; the bound holds for the window's Close too.
TEST_F(Window, ASignalEndsTheProgramAsTheCloseDoesAndNeverKeepsTheWindow) {
  struct Case {
    const char* name;
    const char* handler;  // the page's answer function
    int signal;           // 0: the window manager's delete event
    std::vector<std::string> records;
  };
  const std::string finish =
      "() => { setTimeout(async () => { await webshell.invoke('record', { work: 'saved' }); "
      "await webshell.window.finishClose(); }, 300); return 'wait'; }";
  // Here the work is recorded before cancelClose, and no `end` call follows: the signal closes the
  // window whatever the page says.
  const std::string cancel =
      "() => { setTimeout(async () => { await webshell.invoke('record', { work: 'failed' }); "
      "await webshell.window.cancelClose('not saved'); }, 300); return 'wait'; }";
  const char* forever = "() => 'wait'";
  std::vector<Case> cases;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    cases.push_back({"close", "() => 'close'", sig, {"open {\"asked\":1}"}});
    cases.push_back({"wait then finish",
                     finish.c_str(),
                     sig,
                     {"open {\"asked\":1}", "open {\"work\":\"saved\"}"}});
    cases.push_back({"wait then cancel",
                     cancel.c_str(),
                     sig,
                     {"open {\"asked\":1}", "open {\"work\":\"failed\"}"}});
    cases.push_back({"wait for ever", forever, sig, {"open {\"asked\":1}"}});
  }
  cases.push_back({"the Close, wait for ever", forever, 0, {"open {\"asked\":1}"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " on " + (c.signal ? strsignal(c.signal) : "the Close"));
    std::vector<std::string> records;
    bool destroyed = false;
    webshell::Builder b;
    b.invoke_handler([&](webshell::Invocation& inv) {
      if (inv.name != "record") return false;
      records.push_back(std::string(inv.window.alive() ? "open " : "closed ") + inv.args.dump());
      // A second signal of another kind while the page works: the ending already runs.
      if (c.signal == SIGTERM && records.size() == 1 && std::string_view(c.name) != "close")
        kill(getpid(), SIGHUP);
      inv.reply.ok("null");
      return true;
    });
    const std::string body = std::string("window.asked = 0;\nconst answer = ") + c.handler +
                             ";\nwebshell.window.onCloseRequested(() => { window.asked++; "
                             "webshell.invoke('record', { asked: window.asked }); "
                             "return answer(); });\nreturn null;";
    std::string failure;
    b.setup([&](webshell::AppHandle app) -> webshell::Status {
      g_signal_connect_swapped(app.window("main").gtk_window(), "destroy",
                               G_CALLBACK(+[](bool* d) { *d = true; }), &destroyed);
      wt::after_load(
          app, "main", body,
          [&](orlix_base::Result<std::string> r, webshell::AppHandle, webshell::Window w) {
            if (!r) failure = r.error();
            // The signal goes to this very process. Without a handler in place its default action
            // would end the whole test program.
            if (c.signal)
              kill(getpid(), c.signal);
            else
              wt::send_delete(w);
          },
          60);
      return {};
    });
    webshell::Config config = test_config();
    // The ending's bound of 1.5 s lies well above the page's 300 ms of work, so that work can
    // finish, and far below the driver's 60 s, so a page that waits for ever is ended by the bound
    // under test.
    config.ending_ms = 1500;
    for (const char* key : {"plugin:window|finish_close", "plugin:window|cancel_close"})
      config.grants.push_back({key, {"main"}});
    auto code = b.run(std::move(config));
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(destroyed) << "the window closed";
    // A single `asked` in each row also shows that the second signal did not put the question to
    // the page again.
    EXPECT_EQ(records, c.records);
  }
}

// The page's holdLogout asks the desktop portal to hold the logout (flag 1) with its reason and
// lets it go again, also when it lets go before the portal has answered (or asks nothing when
// it lets go before the bus is reached); a second hold while
// one is held asks nothing more. With no portal on the bus, or no bus, nothing is held and the
// page hears no failure.
TEST_F(Window, HoldLogoutHoldsTheLogoutThroughThePortalWhereOneAnswers) {
  enum class Desk { Portal, BusAlone, NoBus };
  struct Case {
    const char* name;
    Desk desk;
    bool at_once;  // let go before the portal's answer can have come
    std::vector<std::string> calls;
  };
  // The script asks for the hold twice and lets go once, yet a single Inhibit and a single Close
  // are expected.
  const std::vector<std::string> held_then_closed = {"Inhibit x11:<window> 1 Saving your drafts",
                                                     "Close 1"};
  const Case cases[] = {
      {"held, then let go", Desk::Portal, false, held_then_closed},
      {"let go at once", Desk::Portal, true, held_then_closed},
      {"no portal", Desk::BusAlone, false, {}},
      {"no bus", Desk::NoBus, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Destroyed in reverse order: the environment's guard goes first, then the portal, and the bus
    // it is connected to goes last.
    std::optional<wt::PrivateBus> bus;
    std::optional<wt::InhibitPortal> portal;
    orlix_test::ScopedEnv env;
    if (c.desk == Desk::NoBus) {
      env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    } else {
      bus.emplace();
      ASSERT_FALSE(bus->address().empty()) << "dbus-daemon did not start";
      env.set("DBUS_SESSION_BUS_ADDRESS", bus->address());
      if (c.desk == Desk::Portal) {
        portal.emplace(bus->address());
        ASSERT_TRUE(portal->ready());
      }
    }
    std::vector<int> held_seen;
    webshell::Builder b;
    b.invoke_handler([&](webshell::Invocation& inv) {
      if (inv.name != "held") return false;
      // The page cannot see the portal, so it asks through this command how many holds there are;
      // without a portal the number is 0.
      held_seen.push_back(portal ? portal->held() : 0);
      inv.reply.ok(std::to_string(held_seen.back()));
      return true;
    });
    webshell::Config config = test_config();
    config.grants.push_back({"plugin:window|hold_logout", {"main"}});
    // until() asks up to 100 times with 50 ms between, about five seconds. With no portal there is
    // nothing to wait for, so the script pauses 500 ms and gives `held` as true. The closing pause
    // of 300 ms lets a late request show up among the calls.
    const std::string body = std::string("const atOnce = ") + (c.at_once ? "true" : "false") +
                             ", waitForHold = " + (portal ? "true" : "false") + R"js(;
      const pause = (ms) => new Promise((r) => setTimeout(r, ms));
      const until = async (n) => {
        for (let i = 0; i < 100; i++) {
          if ((await webshell.invoke("held", {})) === n) return true;
          await pause(50);
        }
        return false;
      };
      await webshell.window.holdLogout("Saving your drafts");
      await webshell.window.holdLogout("Saving your drafts");
      let held = null;
      if (!atOnce) held = waitForHold ? await until(1) : (await pause(500), true);
      await webshell.window.holdLogout(null);
      const released = await until(0);
      await pause(300);
      return { held, released };
    )js";
    const Value got = run(b, body, {}, std::move(config));
    EXPECT_EQ(member(got, "released"), "true");
    if (!c.at_once) {
      EXPECT_EQ(member(got, "held"), "true");
    }
    const std::vector<std::string> calls = portal ? portal->calls() : std::vector<std::string>{};
    // Let go before the bus was even reached, nothing need be asked at all.
    if (c.at_once && calls.empty()) continue;
    EXPECT_EQ(calls, c.calls);
  }
}

// The live web processes this test program started (WebKit names them so).
std::vector<pid_t> web_processes() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The line reads like `42 (abc) S 7`. The name may itself hold blanks and brackets, so its end
    // is searched from the right. Here open is 2 and close is 7: the name starts at 4 and has 7 -
    // 2 - 2 = 3 letters, and state and parent follow at 9.
    const auto open = stat.find(" ("), close = stat.rfind(") ");
    // A process may end between the listing and the read; its text is then empty and it is
    // skipped.
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid) != 2) continue;
    // Linux keeps 15 characters of a process name, so WebKitWebProcess loses its last letter.
    // Ended children not yet collected have state Z and are left out, as is a web process with
    // another parent.
    if (ppid == getpid() && state != 'Z' &&
        stat.substr(open + 2, close - open - 2) == "WebKitWebProces")
      out.push_back(std::stoi(stat.substr(0, open)));
  }
  return out;
}

// GLib hands a timer callback one pointer, which the app's handle takes up, so the status is a
// template argument.
template <int status>
gboolean exit_with(gpointer app) {
  static_cast<webshell::AppHandle*>(app)->exit(status);
  return G_SOURCE_REMOVE;
}

// A page whose web process crashes is loaded again in a new one, at most three times a
// minute; an end the program asked for leaves it gone. Each time the page has loaded, its
// process is ended until `ends` ends; the run then waits for one more load when one is due,
// and otherwise a few seconds in which none may come.
TEST_F(Window, APageWhoseWebProcessCrashesIsLoadedAgainAtMostThreeTimesAMinute) {
  struct Case {
    const char* name;
    bool crash;  // SIGKILL, which WebKit reports as a crash; otherwise the program's own end
    int ends;
    int loads;
  };
  // Four crashes give four loads: the first one and three reloads, after which the fourth crash is
  // left alone.
  const Case cases[] = {
      {"one crash", true, 1, 2},
      {"four crashes in a row", true, 4, 4},
      {"an end the program asked for", false, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Holds what the signal handler needs, passed as its one data pointer. The object has to stay
    // in place during the run, since the timers point to its `app`.
    struct Run {
      const Case* c;
      webshell::AppHandle app;
      int loads = 0, ends = 0;
      std::string failure;
      std::vector<guint> timers;  // removed after the run, so none outlives it
    } run{&c, {}, 0, 0, {}, {}};
    webshell::Builder b;
    b.setup([&](webshell::AppHandle app) -> webshell::Status {
      run.app = app;
      g_signal_connect(app.window("main").web_view(), "load-changed",
                       G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                         auto* r = static_cast<Run*>(data);
                         if (event != WEBKIT_LOAD_FINISHED) return;
                         ++r->loads;
                         if (r->ends < r->c->ends) {
                           ++r->ends;
                           if (!r->c->crash) {
                             webkit_web_view_terminate_web_process(view);
                           } else {
                             const auto pids = web_processes();
                             if (pids.empty()) r->failure = "no web process to end";
                             for (pid_t pid : pids) kill(pid, SIGKILL);
                           }
                         }
                         // Goes on only after the last end and the last expected load. One crash:
                         // load 1 is ended and 1 < 2 returns; load 2 exceeds the single end, so
                         // the exit timer gets 0 s. Four crashes: load 4 brings end 4, loads are
                         // not above ends, and 3 s pass in which a fifth load would show.
                         if (r->ends < r->c->ends || r->loads < r->c->loads) return;
                         if (r->loads > r->c->loads) return r->app.exit(1);
                         // The last end's reload, when one was due, has come; otherwise none may.
                         r->timers.push_back(g_timeout_add_seconds(r->loads <= r->ends ? 3 : 0,
                                                                   exit_with<0>, &r->app));
                       }),
                       &run);
      // A last resort after a minute: status 99 tells a run that got stuck from one that loaded
      // too often, which ends with 1.
      run.timers.push_back(g_timeout_add_seconds(60, exit_with<99>, &run.app));
      return {};
    });
    auto code = b.run(test_config());
    // A timer that has fired no longer exists, and g_source_remove would complain about its
    // number, so the source is looked up first.
    for (guint id : run.timers)
      if (GSource* s = g_main_context_find_source_by_id(nullptr, id)) g_source_destroy(s);
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(run.failure, "");
    EXPECT_EQ(*code, 0) << "loads " << run.loads << ", ends " << run.ends;
    EXPECT_EQ(run.loads, c.loads);
  }
}

TEST_F(Window, SetupFailureEndsTheRun) {
  webshell::Builder b;
  // A failing setup ends the run with an error in place of a status, and the framework puts its
  // own words before the given text.
  b.setup([](webshell::AppHandle) -> webshell::Status { return orlix_base::fail("no folder"); });
  auto r = b.run(test_config());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to setup app: no folder");
}

}  // namespace
