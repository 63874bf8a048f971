// The caption on the test display: the appearance with the toolkit's settings and icons, and
// the controls on a real window under openbox (frame, rounded shape, edge resizing, a second
// install).

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "caption_detail.hpp"
#include "orlix_platform/caption.hpp"
#include "orlix_testing/scoped_env.hpp"
#include "orlix_testing/temp_dir.hpp"
#include "x_peers.hpp"

namespace {

namespace caption = orlix_platform::caption;
namespace fs = std::filesystem;
using namespace chrome_test;
using namespace std::chrono_literals;

// A shown window with a child that counts the presses it receives (the page's place).
class TestWindow {
 public:
  // Returns once the window is on screen at the requested size, so that a test can read its shape
  // and position straight away.
  TestWindow(int width, int height) {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_default_size(window_, width, height);
    GtkWidget* child = gtk_event_box_new();
    // The unary plus turns the lambda into a plain function pointer, which cannot capture; the
    // counter therefore travels as the user data. Returning TRUE ends the handling of the press
    // here.
    g_signal_connect(child, "button-press-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer n) {
                       ++*static_cast<int*>(n);
                       return TRUE;
                     }),
                     &presses);
    gtk_container_add(GTK_CONTAINER(window_), child);
    gtk_widget_show_all(GTK_WIDGET(window_));
    // Mapped by the window manager, not only by GTK.
    pump_until([&] {
      // There is no GdkWindow before the widget is realised, so it is tested first. The width
      // check waits for the real size, since a resize still under way would upset the coordinates
      // and shapes the tests compute.
      return gdk() && !(gdk_window_get_state(gdk()) & GDK_WINDOW_STATE_WITHDRAWN) &&
             this->width() == width;
    });
    pump_for(200ms);
  }
  // The loop runs on after the destruction so that work it leaves behind is handled before the
  // next test counts clients or maps a window.
  ~TestWindow() {
    gtk_widget_destroy(GTK_WIDGET(window_));
    pump_for(100ms);
  }
  // The press handler holds the address of this object's counter, so a copy would have a counter
  // that nothing increments.
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  GtkWindow* get() const { return window_; }
  GdkWindow* gdk() const { return gtk_widget_get_window(GTK_WIDGET(window_)); }
  std::uint32_t xid() const { return static_cast<std::uint32_t>(gdk_x11_window_get_xid(gdk())); }
  // Answers 0 while there is no GdkWindow, which lets the waits poll it from the start.
  int width() const { return gdk() ? gdk_window_get_width(gdk()) : 0; }
  int height() const { return gdk() ? gdk_window_get_height(gdk()) : 0; }

  // Redraws now.
  void process_updates() const {
    // Processing updates paints only what is marked as dirty, so the whole window, children
    // included, is marked first.
    gdk_window_invalidate_rect(gdk(), nullptr, TRUE);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_process_updates(gdk(), TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    server().sync();
  }

  int presses = 0;

 private:
  GtkWindow* window_ = nullptr;
};

// Starts each case under GNOME, which means corner radius 12 and neither kwinrc nor the product
// rule. Cases that need another desktop set it themselves.
class Caption : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTK has to come first, because openbox() maps probe windows through it to find out whether
    // the window manager is ready.
    start_gtk();
    openbox();
    env_.set("XDG_CURRENT_DESKTOP", "GNOME");
  }
  orlix_test::ScopedEnv env_;  // what a case sets comes back as it was
};

// Gives the bytes behind a PNG data URI, or an empty string when the prefix is not at the very
// start. The length comes from the decoder, since PNG data contains zero bytes.
std::string decode_png(const std::string& value) {
  const std::string prefix = "data:image/png;base64,";
  if (value.rfind(prefix, 0) != 0) return {};
  gsize n = 0;
  guchar* raw = g_base64_decode(value.c_str() + prefix.size(), &n);
  std::string out(reinterpret_cast<char*>(raw), n);
  g_free(raw);
  return out;
}

// Width and height from the PNG header, and the first pixel once loaded.
struct Png {
  int width = 0, height = 0;
  std::uint32_t first = 0;  // RGBA
};
// Answers nothing when the data cannot be decoded. Closing the loader is part of the check,
// because truncated data may only be noticed there.
std::optional<Png> read_png(const std::string& bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()),
                                    bytes.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr);
  std::optional<Png> out;
  // The pixbuf belongs to the loader, so everything needed is copied out before the loader is
  // released.
  if (GdkPixbuf* p = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr) {
    const guchar* px = gdk_pixbuf_get_pixels(p);
    const bool alpha = gdk_pixbuf_get_has_alpha(p);
    // Packed with red in the highest byte: opaque red is 0xff0000ff. An image without alpha counts
    // as opaque.
    out = Png{gdk_pixbuf_get_width(p), gdk_pixbuf_get_height(p),
              std::uint32_t(px[0]) << 24 | px[1] << 16 | px[2] << 8 | (alpha ? px[3] : 255)};
  }
  g_object_unref(loader);
  return out;
}

TEST_F(Caption, IconsAreThirtyTwoPixelPngsOfTheTheme) {
  const auto a = caption::appearance();
  std::vector<std::string> keys;
  for (const auto& [key, value] : a.icons) {
    keys.push_back(key);
    auto png = read_png(decode_png(value));
    ASSERT_TRUE(png) << key;
    EXPECT_EQ(png->width, 32) << key;
    EXPECT_EQ(png->height, 32) << key;
  }
  // The loop above would pass on an empty set of icons; this comparison is what requires all four.
  // The keys are spelt with "s", unlike the "z" in the layout strings and icon names.
  EXPECT_EQ(keys, (std::vector<std::string>{"close", "maximise", "minimise", "restore"}));
}

// A theme of the test's own: a broken symbolic icon falls back to the plain one, and a key
// whose two icons are both broken is left out.
TEST_F(Caption, BrokenSymbolicIconFallsBackToThePlainName) {
  const orlix_test::TempDir theme("orlix-caption-icons");
  const fs::path& root = theme.path;
  const fs::path dir = root / "OrlixTest" / "32x32" / "actions";
  fs::create_directories(dir);
  // The theme needs this index to be found by name, and only the folders it lists are searched for
  // icons.
  std::ofstream(root / "OrlixTest" / "index.theme")
      << "[Icon Theme]\nName=OrlixTest\nDirectories=32x32/actions\n\n"
         "[32x32/actions]\nSize=32\nType=Fixed\n";
  // Minimise keeps a good plain icon, written below, while restore has no readable icon at all.
  // Nothing is written for close, so that one has to come from outside this theme.
  for (const char* broken :
       {"window-minimize-symbolic", "window-restore-symbolic", "window-restore"})
    std::ofstream(dir / (std::string(broken) + ".png")) << "not a png";
  GdkPixbuf* red = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 32, 32);
  gdk_pixbuf_fill(red, 0xff0000ff);
  ASSERT_TRUE(gdk_pixbuf_save(red, (dir / "window-minimize.png").c_str(), "png", nullptr, nullptr));
  g_object_unref(red);

  GtkSettings* settings = gtk_settings_get_default();
  // The settings object is shared by the whole process. The old name is fetched as a copy, put
  // back right after the call under test and then freed, before an assertion can end the test.
  gchar* before = nullptr;
  g_object_get(settings, "gtk-icon-theme-name", &before, nullptr);
  gtk_icon_theme_prepend_search_path(gtk_icon_theme_get_default(), root.c_str());
  g_object_set(settings, "gtk-icon-theme-name", "OrlixTest", nullptr);
  const auto a = caption::appearance();
  g_object_set(settings, "gtk-icon-theme-name", before, nullptr);
  g_free(before);

  // Checked first because at() throws on a missing key.
  ASSERT_TRUE(a.icons.count("minimise"));
  auto png = read_png(decode_png(a.icons.at("minimise")));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->first, 0xff0000ffu) << "the plain icon of the test theme";
  EXPECT_EQ(a.icons.count("restore"), 0u);
  EXPECT_EQ(a.icons.count("close"), 1u);  // GTK's own symbolic icon
}

// Three sources compete for the layout: the product rule wins over kwinrc, which is read only
// under KDE, and the GTK setting comes after both. When none applies, the built-in default is
// left.
TEST_F(Caption, LayoutSourcesInTheirOrder) {
  const orlix_test::TempDir home_dir("orlix-caption-layout");
  const fs::path& home = home_dir.path;
  fs::create_directories(home / ".config");
  std::ofstream(home / ".config" / "kwinrc") << "[org.kde.kdecoration2]\nButtonsOnRight=XA\n";
  env_.set("HOME", home.string()).set("XDG_CONFIG_HOME", std::nullopt);
  GtkSettings* settings = gtk_settings_get_default();
  // The "icon" on the left makes this value differ from the built-in default, so the GNOME row
  // proves that the setting was read.
  g_object_set(settings, "gtk-decoration-layout", "icon:minimize,maximize,close", nullptr);
  struct Case {
    const char* desktops;
    const char* layout;
  } cases[] = {
      {"GNOME", "icon:minimize,maximize,close"},  // the GTK setting, unchanged
      {"KDE", ":close,maximize"},                 // kwinrc beats GTK
      {"KDE:orlix-shell", ""},                    // the product rule beats both
      {"XFCE:Orlix", ""},
  };
  for (const auto& c : cases) {
    env_.set("XDG_CURRENT_DESKTOP", c.desktops);
    EXPECT_EQ(caption::appearance().layout, c.layout) << c.desktops;
  }
  // Off the toolkit's thread: no GTK layout and no icons.
  env_.set("XDG_CURRENT_DESKTOP", "GNOME");
  caption::Appearance elsewhere;
  // Joined at once, so the result is complete before it is read here.
  std::thread([&] { elsewhere = caption::appearance(); }).join();
  // Still under GNOME, but without the "icon" of the GTK setting: this is the built-in default.
  EXPECT_EQ(elsewhere.layout, ":minimize,maximize,close");
  EXPECT_TRUE(elsewhere.icons.empty());
  // The setting would otherwise stay for the cases that follow in this process.
  g_object_set(settings, "gtk-decoration-layout", "menu:minimize,maximize,close", nullptr);
}

TEST_F(Caption, ControlsMakeTheWindowFramelessAndRound) {
  TestWindow w(800, 600);
  caption::install_controls(w.get());
  // Round at once, or with the window manager's answer to the frame's removal, without a
  // redraw of the page.
  EXPECT_TRUE(pump_until([&] { return read_shape(w.xid(), w.height()).shaped; }, 2s));
  auto hints = server().property(w.xid(), "_MOTIF_WM_HINTS");
  ASSERT_TRUE(hints);
  // In the Motif hints the first value, 2, says that the decorations field is valid, and the
  // third, 0, asks for no decorations.
  EXPECT_EQ(hints->values, (std::vector<std::uint32_t>{2, 0, 0, 0, 0}));
  // The frame goes through the hint alone; GTK's own flag stays as it was.
  EXPECT_TRUE(gtk_window_get_decorated(w.get()));

  // Builds the expected rows from the window's current size at each call, with GNOME's radius of
  // 12. It relies on a window of at least 2 by 2 px, since smaller ones have no rounded shape to
  // dereference.
  auto round = [&] {
    auto expected = caption::detail::rounded_shape(w.width(), w.height(), 12);
    std::vector<std::pair<int, int>> rows(w.height(), {0, 0});
    for (const auto& r : *expected)
      for (int y = r.y; y < r.y + r.height; ++y)
        rows[y] = rows[y].first == rows[y].second
                      ? std::make_pair(r.x, r.x + r.width)
                      : std::make_pair(std::min(rows[y].first, r.x),
                                       std::max(rows[y].second, r.x + r.width));
    return rows;
  };
  Shape shape = read_shape(w.xid(), w.height());
  EXPECT_TRUE(shape.shaped);
  EXPECT_EQ(shape.rows, round());
  // A fixed number beside the computed rows: the inset of row 0 at radius 12 is 9, so the span
  // runs from 9 to 800 - 9 = 791.
  EXPECT_EQ(shape.rows[0], std::make_pair(9, 791));

  gtk_window_maximize(w.get());
  ASSERT_TRUE(pump_until([&] { return gtk_window_is_maximized(w.get()); }));
  // The state flag can change before the new size and shape have settled, hence the extra time and
  // the forced redraw.
  pump_for(200ms);
  w.process_updates();
  EXPECT_FALSE(read_shape(w.xid(), w.height()).shaped) << "no shape while maximised";

  gtk_window_unmaximize(w.get());
  // The width is awaited too, because the expected rows are computed from it.
  ASSERT_TRUE(pump_until([&] { return !gtk_window_is_maximized(w.get()) && w.width() == 800; }));
  pump_for(200ms);
  w.process_updates();
  shape = read_shape(w.xid(), w.height());
  EXPECT_TRUE(shape.shaped);
  EXPECT_EQ(shape.rows, round());
}

// The server cuts the corners; GTK still draws the window whole, since a draw clipped to the
// rounded rows goes through cairo's images, a second window-sized buffer at each redraw.
TEST_F(Caption, TheRoundWindowIsDrawnWhole) {
  TestWindow w(800, 600);
  caption::install_controls(w.get());
  ASSERT_TRUE(pump_until([&] { return read_shape(w.xid(), w.height()).shaped; }, 2s));
  GtkWidget* page = gtk_bin_get_child(GTK_BIN(w.get()));
  std::vector<cairo_rectangle_t> clip;
  // Copies the clip each time the page is drawn and returns FALSE so that the drawing goes on as
  // usual.
  const gulong handler =
      g_signal_connect(page, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer out) {
                         cairo_rectangle_list_t* list = cairo_copy_clip_rectangle_list(cr);
                         auto* rects = static_cast<std::vector<cairo_rectangle_t>*>(out);
                         // Cairo reports an error status for a clip it cannot express as
                         // rectangles. The vector then keeps its old content, and if it was never
                         // filled the size check below fails.
                         if (list->status == CAIRO_STATUS_SUCCESS)
                           rects->assign(list->rectangles, list->rectangles + list->num_rectangles);
                         cairo_rectangle_list_destroy(list);
                         return FALSE;
                       }),
                       &clip);
  // Draws before it returns, so the clip is filled by the time the handler is removed.
  w.process_updates();
  // The handler writes to a local vector that is destroyed before the window, so it must not
  // outlive this step.
  g_signal_handler_disconnect(page, handler);
  // A clip following the round corners would consist of several rectangles; a single one of full
  // size means the window was drawn whole.
  ASSERT_EQ(clip.size(), 1u);
  EXPECT_EQ(clip[0].width, 800);
  EXPECT_EQ(clip[0].height, 600);
}

TEST_F(Caption, EdgeBandDragResizesAndTheInnerPressReachesThePage) {
  TestWindow w(400, 300);
  caption::install_controls(w.get());
  pump_for(200ms);
  int x = 0, y = 0;
  // xdotool moves the pointer in screen coordinates, so positions in the window need its origin
  // added.
  gdk_window_get_origin(w.gdk(), &x, &y);
  // 10 px inside the right edge lies outside the band: the page gets the press.
  ASSERT_EQ(xdotool({"mousemove", std::to_string(x + 390), std::to_string(y + 150), "mousedown",
                     "1", "sleep", "0.2", "mousemove", std::to_string(x + 500),
                     std::to_string(y + 150), "sleep", "0.2", "mouseup", "1"}),
            0);
  pump_for(500ms);
  EXPECT_EQ(w.width(), 400);
  EXPECT_EQ(w.presses, 1);

  // Starts 3 px inside the right edge, within the band, and moves in two steps with pauses, so
  // that the resize can start before the final position arrives.
  ASSERT_EQ(xdotool({"mousemove", std::to_string(x + 397), std::to_string(y + 150), "mousedown",
                     "1", "sleep", "0.2", "mousemove", std::to_string(x + 480),
                     std::to_string(y + 150), "sleep", "0.2", "mousemove", std::to_string(x + 550),
                     std::to_string(y + 150), "sleep", "0.2", "mouseup", "1"}),
            0);
  // The edge follows the pointer: 550 - 397 = 153 px further, so 400 + 153 = 553.
  EXPECT_TRUE(pump_until([&] { return w.width() == 553; }, 5s)) << w.width();
  // Still the single press from the first drag.
  EXPECT_EQ(w.presses, 1) << "the claimed press does not reach the page";
}

// Presses on the band that must not resize: they go on to the page instead.
TEST_F(Caption, EdgePressesThatDoNotResize) {
  TestWindow w(400, 300);
  caption::install_controls(w.get());
  pump_for(200ms);
  // Presses 3 px inside the right edge and drags 60 px to the left, which would change the width
  // if a resize began. Origin and width are read anew each time, because maximising changes both.
  auto press_right_edge = [&](const char* button) {
    int x = 0, y = 0;
    gdk_window_get_origin(w.gdk(), &x, &y);
    const int edge = x + w.width() - 3;
    return xdotool({"mousemove", std::to_string(edge), std::to_string(y + 150), "mousedown", button,
                    "sleep", "0.2", "mousemove", std::to_string(edge - 60), std::to_string(y + 150),
                    "sleep", "0.2", "mouseup", button});
  };
  // Each case's set-up answers whether it took effect.
  struct Case {
    const char* what;
    std::function<bool()> before;
    std::function<void()> after;
    const char* button;
  } cases[] = {
      {"button 3", [] { return true; }, [] {}, "3"},
      {"button 2", [] { return true; }, [] {}, "2"},
      {"maximised",
       [&] {
         gtk_window_maximize(w.get());
         // Waits for the larger width as well, so that the press is aimed at the edge of the
         // maximised window.
         return pump_until([&] { return gtk_window_is_maximized(w.get()) && w.width() > 400; });
       },
       [&] {
         gtk_window_unmaximize(w.get());
         pump_until([&] { return !gtk_window_is_maximized(w.get()) && w.width() == 400; });
       },
       "1"},
      {"not resizable",
       [&] {
         gtk_window_set_resizable(w.get(), FALSE);
         return true;
       },
       [&] { gtk_window_set_resizable(w.get(), TRUE); }, "1"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.before()) << c.what;
    pump_for(300ms);
    // Taken for each case anew: the counter runs on from case to case, and the maximised window
    // has another width.
    const int width = w.width(), presses = w.presses;
    ASSERT_EQ(press_right_edge(c.button), 0) << c.what;
    pump_for(500ms);
    EXPECT_EQ(w.width(), width) << c.what;
    EXPECT_EQ(w.presses, presses + 1) << c.what << ": the page gets the press";
    // Undoes the case's set-up, since the next one uses the same window.
    c.after();
  }
}

TEST_F(Caption, SecondInstallAddsNoClientAndNoSecondShadow) {
  // The shadow is published only when the window manager announces support for it; without this
  // there would be no property to compare.
  server().announce_shadow(true);
  TestWindow w(500, 400);
  // Counted after the window exists, so that the difference comes from the install alone.
  const int before = server().clients();
  caption::install_controls(w.get());
  const int after_first = server().clients();
  auto first = server().property(w.xid(), "_KDE_NET_WM_SHADOW");
  ASSERT_TRUE(first) << "the shadow is announced";
  caption::install_controls(w.get());
  // Gives any work queued by the second install time to run before the counts are compared.
  pump_for(200ms);
  w.process_updates();
  EXPECT_EQ(after_first, before + 1) << "the shadow's own connection";
  EXPECT_EQ(server().clients(), after_first);
  auto second = server().property(w.xid(), "_KDE_NET_WM_SHADOW");
  ASSERT_TRUE(second);
  // The values include the ids of the tiles' pixmaps, so tiles published anew would show up as
  // different numbers.
  EXPECT_EQ(second->values, first->values) << "no second shadow published its tiles";
  EXPECT_TRUE(read_shape(w.xid(), w.height()).shaped);
  // The announcement sits on the root window and outlives this test, so it is withdrawn for the
  // cases that follow.
  server().announce_shadow(false);
}

}  // namespace
