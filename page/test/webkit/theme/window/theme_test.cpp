// The "system" theme in the real WebKitGTK page: WebKitGTK answers prefers-color-scheme from
// GTK's own settings (the application's dark preference, or a theme named "-dark"), not from
// the desktop portal, so the test turns each on and off in the program's process and sees the
// page follow it, with the open message drawn again each time.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <string_view>
#include <vector>

#include "orlix_base/json.hpp"
#include "page_driver.hpp"
#include "support/page_window.hpp"
#include "webshell/app.hpp"

namespace {

using orlix_base::json::Value;
namespace wt = webshell::testing;

const Value* member(const Value& v, std::string_view key) {
  return v.is_object() ? v.find(key) : nullptr;
}

std::string text(const Value* v) {
  return v && v->is_string() ? v->as_string() : std::string();
}

// The recorded mailbox with the theme "system": its state, its inbox and its messages, and a
// command of the test's own that sets GTK's dark preference as a desktop would: the
// application's preference, or a dark theme's name.
struct Mailbox {
  Value state, summaries, messages;
  bool by_theme_name = false;

  explicit Mailbox(bool theme_name) : by_theme_name(theme_name) {
    auto fixture = orlix_base::json::parse(
        page_test::read_file(ORLIX_SOURCE_DIR "/page/test/fixtures/mailbox.json"));
    if (!fixture) return;
    state = *member(*fixture, "state");
    summaries = *member(*fixture, "summaries");
    messages = *member(*fixture, "messages");
    for (auto& [key, value] : state.members()) {
      if (key != "settings") continue;
      for (auto& [k, v] : value.members())
        if (k == "theme") v = Value::string("system");
    }
  }

  bool handle(webshell::Invocation& inv) {
    if (inv.name == "mail_state") {
      inv.reply.ok(state.dump());
    } else if (inv.name == "mail_list") {
      const Value* scope = member(inv.args, "scope");
      const std::string role = scope ? text(member(*scope, "role")) : std::string();
      std::vector<Value> out;
      for (const auto& s : summaries.items())
        if (role.empty() || text(member(s, "role")) == role) out.push_back(s);
      inv.reply.ok(Value::array(std::move(out)).dump());
    } else if (inv.name == "mail_message") {
      const Value* m = member(messages, text(member(inv.args, "id")));
      if (m)
        inv.reply.ok(m->dump());
      else
        inv.reply.error("That message is no longer here.");
    } else if (inv.name == "mail_sync" || inv.name == "mail_set_flags") {
      inv.reply.ok("null");
    } else if (inv.name == "test_prefer_dark") {
      const Value* d = member(inv.args, "dark");
      const bool dark = d && d->is_bool() && d->as_bool();
      GtkSettings* gtk = gtk_settings_get_default();
      if (by_theme_name)
        g_object_set(gtk, "gtk-theme-name", dark ? "Adwaita-dark" : "Adwaita", nullptr);
      else
        g_object_set(gtk, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
      inv.reply.ok("null");
    } else {
      return false;
    }
    return true;
  }
};

class Theme : public ::testing::TestWithParam<bool> {};

TEST_P(Theme, SystemFollowsGtksDarkPreferenceAndDrawsTheOpenMessageAgain) {
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  Mailbox box(GetParam());
  ASSERT_TRUE(box.state.is_object());
  webshell::Config c = page_test::page_config();
  auto got = page_test::run_page(
      c, [&](webshell::Invocation& inv) { return box.handle(inv); }, R"js(
    const until = async (test) => {
      for (let i = 0; i < 400; i++) {
        if (test()) return true;
        await new Promise((r) => setTimeout(r, 25));
      }
      return false;
    };
    const $ = (id) => document.getElementById(id);
    const frame = () => document.querySelector("#message-body iframe");
    const look = () => ({ theme: document.documentElement.dataset.theme,
                          media: matchMedia("(prefers-color-scheme: dark)").matches });
    // Sets the preference and waits for the page to draw the open message again in that theme.
    const prefer = async (dark) => {
      frame().dataset.old = "1";
      await webshell.invoke("test_prefer_dark", { dark });
      const redrawn = await until(() => document.documentElement.dataset.theme === (dark ? "dark" : "light") &&
        frame() && !frame().dataset.old);
      return { ...look(), redrawn };
    };
    await webshell.invoke("test_prefer_dark", { dark: false });
    if (!(await until(() => document.querySelector("#message-list .row") && frame() &&
        $("message-subject").textContent !== "" && !$("message").classList.contains("loading")))) {
      return { error: "no message opened" };
    }
    const before = look();
    const dark = await prefer(true);
    const light = await prefer(false);
    return { before, dark, light };
  )js");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->dump(), R"({"before":{"theme":"light","media":false},)"
                         R"("dark":{"theme":"dark","media":true,"redrawn":true},)"
                         R"("light":{"theme":"light","media":false,"redrawn":true}})");
}

INSTANTIATE_TEST_SUITE_P(ByGtk, Theme, ::testing::Values(false, true), [](const auto& info) {
  return info.param ? "ThemeName" : "PreferDarkTheme";
});

}  // namespace
