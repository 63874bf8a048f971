// The built-in configuration.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include "lib/context.hpp"
#include "tasks/tasks.hpp"
#include "webshell/updater.hpp"

namespace {

// Checks the configuration the program is built with: identity and version, the window and its
// icon, the content policy, the access grants and the updater settings. Each test builds a fresh
// configuration and compares it with literal values, so a deliberate change to a setting has to be
// made here as well. The icon tests also decode the PNG files in the source tree and compare the
// smallest ones with the window's raw pixels.
TEST(Context, WindowAndPackage) {
  webshell::Config c = orlixmail::context();
  EXPECT_EQ(c.product_name, "OrlixMail");
  EXPECT_TRUE(std::regex_match(c.version, std::regex(R"(\d+\.\d+\.\d+)")));
  // One version, the build's: the configuration and the user agent of the program's requests.
  EXPECT_EQ(c.version, "0.6.1");
  // The number is written out here and in the check above, so a new version changes both lines.
  EXPECT_EQ(orlixmail::tasks::kUserAgent, "OrlixMail/0.6.1");
  EXPECT_EQ(c.identifier, "org.orlixoffice.mail");
  // A native-messaging host name must match \w+(\.\w+)*.
  EXPECT_TRUE(std::regex_match(c.identifier, std::regex(R"(\w+(\.\w+)*)")));
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Mail");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1440, 940));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(900, 600));
  EXPECT_TRUE(w.resizable && w.decorated && w.visible && w.focus && !w.maximized);
}

TEST(Context, WindowIconIsTheAddOnsDrawingInRawRgba) {
  const webshell::Config c = orlixmail::context();
  // The reference points into the configuration, which must therefore stay alive in a local
  // variable.
  const auto& icon = c.windows.at(0).icon;
  EXPECT_EQ(std::make_pair(icon.width, icon.height), std::make_pair(32, 32));
  // 32 x 32 pixels at 4 bytes each make 4096 bytes.
  ASSERT_EQ(icon.pixels.size(), 4096u);
  GError* error = nullptr;
  // On failure this returns null and fills in error, whose text the assertion below prints.
  GdkPixbuf* png =
      gdk_pixbuf_new_from_file(ORLIX_SOURCE_DIR "/host/addon/icons/icon-32.png", &error);
  ASSERT_NE(png, nullptr) << error->message;
  // 32 pixels x 4 bytes is 128, so the rows have no padding and the image can be compared as one
  // flat run of bytes.
  ASSERT_EQ(gdk_pixbuf_get_rowstride(png), 128);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(png));
  const guchar* drawn = gdk_pixbuf_read_pixels(png);
  // std::equal reads as many bytes from drawn as the icon has; the size and row checks above keep
  // that within the image.
  EXPECT_TRUE(std::equal(icon.pixels.begin(), icon.pixels.end(), drawn));
  // The pixbuf belongs to the caller, and the pixels read from it are gone after this.
  g_object_unref(png);
}

// The icons the package installs: the same drawing at each size, the smallest the window's.
TEST(Context, PackagingIconsAreTheWindowIconsDrawingAtEachSize) {
  const webshell::Config c = orlixmail::context();
  const auto& window_icon = c.windows.at(0).icon.pixels;
  for (int size : {32, 64, 128, 256, 512}) {
    SCOPED_TRACE(size);
    // For 64 this gives icon-64x64.png.
    const std::string file = std::string(ORLIX_SOURCE_DIR "/app/icons/icon-") +
                             std::to_string(size) + "x" + std::to_string(size) + ".png";
    GError* error = nullptr;
    GdkPixbuf* png = gdk_pixbuf_new_from_file(file.c_str(), &error);
    ASSERT_NE(png, nullptr) << error->message;
    EXPECT_EQ(std::make_pair(gdk_pixbuf_get_width(png), gdk_pixbuf_get_height(png)),
              std::make_pair(size, size));
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(png));
    // The window's pixels exist at 32 alone, so the larger files are checked for their dimensions
    // and alpha channel, not their drawing.
    if (size == 32) {
      const guchar* drawn = gdk_pixbuf_read_pixels(png);
      EXPECT_TRUE(std::equal(window_icon.begin(), window_icon.end(), drawn));
    }
    g_object_unref(png);
  }
}

TEST(Context, PolicyKeepsScriptsToThePagesOwnFiles) {
  webshell::Config c = orlixmail::context();
  // rfind with position 0 can match at the very start or not at all, so 0 means the policy begins
  // with these directives in this order.
  EXPECT_EQ(
      c.csp.rfind("default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline';", 0),
      0u);
  EXPECT_EQ(c.csp.find("unsafe-eval"), std::string::npos);
  EXPECT_NE(c.csp.find("connect-src 'self'"), std::string::npos);
}

TEST(Context, AccessRulesGrantTheListToTheMainWindowOnly) {
  webshell::Config c = orlixmail::context();
  // A set drops duplicates, so the total below counts distinct keys and a key granted twice does
  // not raise it.
  std::set<std::string> keys;
  for (const auto& g : c.grants) {
    keys.insert(g.key);
    EXPECT_EQ(g.windows, std::vector<std::string>{"main"}) << g.key;
    // The shape is plugin:name|command, as in "plugin:window|minimize"; the name takes lowercase
    // letters and the command underscores too.
    EXPECT_TRUE(std::regex_match(g.key, std::regex(R"(plugin:[a-z]+\|[a-z_]+)"))) << g.key;
  }
  EXPECT_EQ(keys.size(), 112u);
  for (const char* used :
       {"plugin:window|minimize", "plugin:window|toggle_maximize", "plugin:window|close",
        "plugin:window|is_maximized", "plugin:window|start_dragging",
        "plugin:window|start_resize_dragging", "plugin:window|set_background_color",
        "plugin:event|listen", "plugin:event|unlisten", "plugin:updater|check",
        "plugin:updater|download_and_install", "plugin:process|restart",
        "plugin:window|finish_close", "plugin:window|cancel_close", "plugin:window|announce",
        "plugin:window|hold_logout"})
    EXPECT_TRUE(webshell::allowed(c.grants, used, "main")) << used;
  // The window plugin is granted command by command: these two window commands are refused
  // although others of the same plugin pass.
  for (const char* refused :
       {"plugin:window|hide", "plugin:window|set_position", "plugin:shell|open"})
    EXPECT_FALSE(webshell::allowed(c.grants, refused, "main")) << refused;
  // A granted key is still refused to a window with another label.
  EXPECT_FALSE(webshell::allowed(c.grants, "plugin:window|minimize", "other"));
}

TEST(Context, UpdaterSettings) {
  webshell::Config c = orlixmail::context();
  const auto* u = c.plugins.find("updater");
  ASSERT_NE(u, nullptr);
  const auto& endpoints = u->find("endpoints")->items();
  ASSERT_EQ(endpoints.size(), 1u);
  // The doubled braces are literal placeholders in the configured address, so they must still be
  // there unfilled.
  EXPECT_TRUE(std::regex_match(
      endpoints[0].as_string(),
      std::regex(
          R"(https://[^/]+/updates/mail/\{\{target\}\}/\{\{arch\}\}/\{\{current_version\}\})")));
  EXPECT_EQ(u->find("pubkey")->as_string().size(), 152u);
  // The key is a minisign public-key file the updater can read: a signature is what it refuses.
  auto checked =
      webshell::updater::verify(u->find("pubkey")->as_string(), "data", "not a signature");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "The update's signature could not be read.");
  EXPECT_EQ(u->find("windows")->dump(), R"({"installMode":"passive"})");
  // The download ceiling of the build settings (512 MiB unless configured).
  ASSERT_NE(u->find("maxDownloadBytes"), nullptr);
  // 512 x 1024 x 1024 = 536870912 bytes.
  EXPECT_EQ(u->find("maxDownloadBytes")->as_int(), 536870912);
}

}  // namespace
