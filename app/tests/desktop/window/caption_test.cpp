// The caption hand-over from a page call in a real window: the window chrome gets that very
// window's native window.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "lib/context.hpp"
#include "lib/desktop.hpp"
#include "page_driver.hpp"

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
