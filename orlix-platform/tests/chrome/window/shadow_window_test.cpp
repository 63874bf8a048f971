// The shadow on the test display under openbox: announced or not, the twelve values and the
// tiles' pixmaps at scales 1 and 2, the theme's shadow and the fallback, maximise and restore,
// and the connection's end with the window.

#include "orlix_platform/caption.hpp"
#include "orlix_platform/shadow.hpp"
#include "orlix_testing/scoped_env.hpp"
#include "shadow_detail.hpp"
#include "x_peers.hpp"

namespace {

namespace shadow = orlix_platform::shadow;
namespace detail = orlix_platform::shadow::detail;
using namespace chrome_test;
using namespace std::chrono_literals;

class Shadow : public ::testing::Test {
 protected:
  void SetUp() override {
    start_gtk();
    openbox();
    env_.set("XDG_CURRENT_DESKTOP", "KDE");  // corner radius 8
    server().announce_shadow(true);
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_default_size(window_, 300, 200);
    gtk_widget_show_all(GTK_WIDGET(window_));
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window_)); }));
    pump_for(200ms);
  }
  void TearDown() override {
    if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
    pump_for(100ms);
    server().announce_shadow(false);
  }

  std::uint32_t xid() const {
    return static_cast<std::uint32_t>(
        gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window_))));
  }
  std::optional<Property> published() const {
    return server().property(xid(), "_KDE_NET_WM_SHADOW");
  }
  // Waits until the property differs from what it was.
  bool changes_from(const std::optional<Property>& was) {
    auto values = [](const std::optional<Property>& p) {
      return p ? p->values : std::vector<std::uint32_t>{};
    };
    return pump_until([&] { return values(published()) != values(was); });
  }
  void expect_tiles(const Property& p, unsigned s) {
    EXPECT_EQ(p.type, XCB_ATOM_CARDINAL);
    EXPECT_EQ(p.format, 32);
    ASSERT_EQ(p.values.size(), 12u);
    for (int i = 0; i < 8; ++i) {
      const auto& tile = detail::kTiles[i];
      EXPECT_EQ(server().geometry(p.values[i]),
                std::make_pair(int(tile.width * s), int(tile.height * s)))
          << "tile " << i << " at scale " << s;
    }
    for (int i = 8; i < 12; ++i) EXPECT_EQ(p.values[i], 64 * s);
  }
  // The top-right corner tile as the server holds it.
  std::string corner(const Property& p, unsigned s) const {
    return server().image(p.values[1], 80 * s, 80 * s);
  }
  std::string fallback_corner(unsigned s) const {
    return detail::tile_bytes(shadow::fallback(s, gtk_window_is_active(window_), 8), s,
                              detail::kTiles[1], server().msb_first());
  }

  orlix_test::ScopedEnv env_;
  GtkWindow* window_ = nullptr;
};

TEST_F(Shadow, NothingWithoutTheAnnouncement) {
  const int clients = server().clients();
  server().announce_shadow(false);  // the window manager's own list only
  shadow::install(window_);
  EXPECT_FALSE(published());
  server().announce_nothing();  // no _NET_SUPPORTED at all
  shadow::install(window_);
  EXPECT_FALSE(published());
  EXPECT_EQ(server().clients(), clients) << "each connection was closed again";
  // No handlers either: a focus or state change publishes nothing.
  server().announce_shadow(true);
  gtk_window_maximize(window_);
  pump_until([&] { return gtk_window_is_maximized(window_); });
  gtk_window_unmaximize(window_);
  pump_for(300ms);
  EXPECT_FALSE(published());
}

TEST_F(Shadow, EightTilesAtScaleOneThenTwo) {
  shadow::install(window_);
  auto one = published();
  ASSERT_TRUE(one);
  expect_tiles(*one, 1);

  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  gdk_x11_display_set_window_scale(display, 2);
  ASSERT_TRUE(changes_from(one));
  auto two = published();
  ASSERT_TRUE(two);
  expect_tiles(*two, 2);
  for (int i = 0; i < 8; ++i)
    EXPECT_FALSE(server().geometry(one->values[i])) << "old tile " << i << " is freed";
  gdk_x11_display_set_window_scale(display, 1);
  ASSERT_TRUE(changes_from(two));
}

// Adwaita draws a shadow of its own; a screen style that takes it away gives the fallback, and
// taking the style away again brings the theme's back.
TEST_F(Shadow, ThemeShadowOrTheFallback) {
  shadow::install(window_);
  auto theme = published();
  ASSERT_TRUE(theme);
  const std::string themed = corner(*theme, 1);
  ASSERT_EQ(themed.size(), 80u * 80u * 4u);
  EXPECT_NE(themed, fallback_corner(1));
  EXPECT_NE(themed, std::string(themed.size(), '\0'));

  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_));
  GtkCssProvider* css = gtk_css_provider_new();
  ASSERT_TRUE(
      gtk_css_provider_load_from_data(css, "decoration { box-shadow: none; }", -1, nullptr));
  gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_USER);
  GtkSettings* settings = gtk_settings_get_default();
  g_object_notify(G_OBJECT(settings), "gtk-theme-name");
  ASSERT_TRUE(changes_from(theme));
  auto plain = published();
  ASSERT_TRUE(plain);
  EXPECT_EQ(corner(*plain, 1), fallback_corner(1));

  gtk_style_context_remove_provider_for_screen(screen, GTK_STYLE_PROVIDER(css));
  g_object_unref(css);
  g_object_notify(G_OBJECT(settings), "gtk-theme-name");
  ASSERT_TRUE(changes_from(plain));
  EXPECT_EQ(corner(*published(), 1), themed);
}

TEST_F(Shadow, MaximiseRemovesAndRestoreRepublishes) {
  shadow::install(window_);
  auto before = published();
  ASSERT_TRUE(before);
  gtk_window_maximize(window_);
  ASSERT_TRUE(changes_from(before));
  EXPECT_FALSE(published());
  for (int i = 0; i < 8; ++i)
    EXPECT_TRUE(server().geometry(before->values[i])) << "tile " << i << " stays for the restore";

  gtk_window_unmaximize(window_);
  ASSERT_TRUE(changes_from(std::nullopt));
  auto after = published();
  ASSERT_TRUE(after);
  expect_tiles(*after, 1);
  for (int i = 0; i < 8; ++i) {
    EXPECT_NE(after->values[i], before->values[i]);
    EXPECT_FALSE(server().geometry(before->values[i])) << "old tile " << i << " is freed";
  }
}

TEST_F(Shadow, DestroyingTheWindowClosesTheConnection) {
  const int clients = server().clients();
  shadow::install(window_);
  ASSERT_TRUE(published());
  EXPECT_EQ(server().clients(), clients + 1);
  auto tiles = published()->values;
  // A state change leaves an idle refresh pending; the window goes before it runs.
  gtk_window_maximize(window_);
  pump_until([&] { return gtk_window_is_maximized(window_); }, 2s);
  gtk_widget_destroy(GTK_WIDGET(window_));
  window_ = nullptr;
  EXPECT_TRUE(pump_until([&] { return server().clients() == clients; }));
  EXPECT_FALSE(server().geometry(tiles[0])) << "the server freed the connection's pixmaps";
}

}  // namespace
