// The "system" theme in the real WebKitGTK page: WebKitGTK answers prefers-color-scheme from
// GTK's own settings (the application's dark preference, or a theme named "-dark"), and the
// framework hands it the Settings portal's colour scheme. The test turns each on and off (the
// portal's on a private session bus of its own, where the GTK cases find no portal) and sees
// the page follow it, with the open message drawn again each time.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_bus.hpp"
#include "orlix_base/json.hpp"
#include "orlix_testing/scoped_env.hpp"
#include "orlix_testing/temp_dir.hpp"
#include "page_driver.hpp"
#include "support/page_window.hpp"
#include "webshell/app.hpp"

namespace {

using orlix_base::json::Value;

// The means by which a case changes the desktop's preference: the first two write GtkSettings in
// this process, the other two go over D-Bus. OlderPortal differs from Portal in refusing ReadOne.
enum class Source { PreferDarkTheme, ThemeName, Portal, OlderPortal };

using webshell::testing::PrivateBus;

// The desktop's Settings portal on that bus, as a small object of the test: it answers the
// colour scheme by ReadOne (an older portal only by Read, one variant deeper) and announces
// each change with SettingChanged.
class Portal {
 public:
  // The D-Bus object keeps this as its callback data, so a Portal must stay where it was built;
  // the test therefore emplaces it in its optional.
  Portal(const std::string& address, bool read_one, guint32 scheme)
      : read_one_(read_one),
        scheme_(scheme),
        portal_(address,
                "<node><interface name='org.freedesktop.portal.Settings'>"
                "<method name='ReadOne'><arg type='s' direction='in'/><arg type='s' "
                "direction='in'/><arg type='v' direction='out'/></method>"
                "<method name='Read'><arg type='s' direction='in'/><arg type='s' "
                "direction='in'/><arg type='v' direction='out'/></method>"
                "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/>"
                "</signal></interface></node>",
                &kSettings, this) {}
  bool ready() const { return portal_.ready(); }
  // Counts the calls of either method, those refused included, which lets the test see a fallback
  // from ReadOne to Read.
  int reads() const { return reads_; }

  // The values are 1 for dark, 2 for light and 0 for no preference. The new one is stored before
  // the signal goes out, so a read made in answer to the signal already finds it.
  void set(guint32 scheme) {
    scheme_ = scheme;
    g_dbus_connection_emit_signal(portal_.bus(), nullptr, "/org/freedesktop/portal/desktop",
                                  "org.freedesktop.portal.Settings", "SettingChanged",
                                  g_variant_new("(ssv)", "org.freedesktop.appearance",
                                                "color-scheme", g_variant_new_uint32(scheme)),
                                  nullptr);
  }

 private:
  // Serves both methods of the interface and tells them apart by name.
  static void on_read(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* args, GDBusMethodInvocation* call,
                      gpointer data) {
    auto* self = static_cast<Portal*>(data);
    const gchar* space = nullptr;
    const gchar* key = nullptr;
    // "&s" lends pointers into args instead of copying, so the two strings are not freed and last
    // only as long as args.
    g_variant_get(args, "(&s&s)", &space, &key);
    ++self->reads_;
    const bool ours = std::string_view(space) == "org.freedesktop.appearance" &&
                      std::string_view(key) == "color-scheme";
    // The interface description lists ReadOne for both kinds of portal, so the older one has to
    // refuse it here, with the error a caller gets for a method that does not exist.
    if (std::string_view(method) == "ReadOne" && !self->read_one_)
      return g_dbus_method_invocation_return_dbus_error(
          call, "org.freedesktop.DBus.Error.UnknownMethod", "No such method");
    if (!ours)
      return g_dbus_method_invocation_return_dbus_error(
          call, "org.freedesktop.portal.Error.NotFound", "Requested setting not found");
    GVariant* value = g_variant_new_uint32(self->scheme_);
    // The reply's "(v)" already wraps the number once, which is what ReadOne gives. Read gets this
    // second variant around it, so its caller has to unwrap twice.
    if (std::string_view(method) == "Read") value = g_variant_new_variant(value);
    g_dbus_method_invocation_return_value(call, g_variant_new("(v)", value));
  }

  static constexpr GDBusInterfaceVTable kSettings = {on_read, nullptr, nullptr, {}};

  bool read_one_;
  guint32 scheme_;
  int reads_ = 0;
  // Must stay the last member: it is built after the fields that on_read() uses, and destroyed
  // before them, so no call finds them missing.
  webshell::testing::PortalName portal_;
};
namespace wt = webshell::testing;

// Null for a missing key as for a value that is no object; text() takes that null and gives an
// empty string, so the two can be chained unchecked.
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
  Source source;
  // Not owned, and null in the GTK cases. When it is set, test_prefer_dark goes to the portal
  // whatever source says.
  Portal* portal = nullptr;

  explicit Mailbox(Source s) : source(s) {
    auto fixture = orlix_base::json::parse(
        page_test::read_file(ORLIX_SOURCE_DIR "/page/test/fixtures/mailbox.json"));
    // Leaves state as it was default-built when the fixture cannot be read or parsed; the test's
    // is_object() check then stops before a window is opened.
    if (!fixture) return;
    state = *member(*fixture, "state");
    summaries = *member(*fixture, "summaries");
    messages = *member(*fixture, "messages");
    // Goes through the members by reference so that the theme is replaced in place. It changes
    // only an existing "theme" entry and adds none.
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
      // An empty or missing role lists all summaries; the other parts of the scope are not looked
      // at.
      for (const auto& s : summaries.items())
        if (role.empty() || text(member(s, "role")) == role) out.push_back(s);
      inv.reply.ok(Value::array(std::move(out)).dump());
    } else if (inv.name == "mail_message") {
      // messages is an object keyed by message id, so an unknown or missing id ends in the error
      // reply.
      const Value* m = member(messages, text(member(inv.args, "id")));
      if (m)
        inv.reply.ok(m->dump());
      else
        inv.reply.error("That message is no longer here.");
    } else if (inv.name == "mail_sync" || inv.name == "mail_set_flags") {
      // Accepted but not recorded: a flag that the page sets does not show in a later mail_list
      // answer.
      inv.reply.ok("null");
    } else if (inv.name == "test_prefer_dark") {
      // A missing or non-boolean value counts as light.
      const Value* d = member(inv.args, "dark");
      const bool dark = d && d->is_bool() && d->as_bool();
      GtkSettings* gtk = gtk_settings_get_default();
      if (portal)
        portal->set(dark ? 1 : 2);
      else if (source == Source::ThemeName)
        g_object_set(gtk, "gtk-theme-name", dark ? "Adwaita-dark" : "Adwaita", nullptr);
      else
        g_object_set(gtk, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
      inv.reply.ok("null");
    } else if (inv.name == "test_portal_no_preference" && portal) {
      portal->set(0);
      inv.reply.ok("null");
    } else {
      return false;
    }
    return true;
  }
};

class Theme : public ::testing::TestWithParam<Source> {};

TEST_P(Theme, SystemFollowsTheDesktopsDarkPreferenceAndDrawsTheOpenMessageAgain) {
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  const bool by_portal = GetParam() == Source::Portal || GetParam() == Source::OlderPortal;
  // Declared before env and portal, so that it is destroyed after both and the bus is there for as
  // long as they use it.
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  orlix_test::ScopedEnv env;
  env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
  // The portal says light at start, over the user's own GTK preference for dark, which comes
  // back when the portal says it has no preference.
  std::optional<Portal> portal;
  if (by_portal) {
    // The portal has to be on the bus before run_page() opens the window, as the scheme it gives
    // at the start is part of what is tested.
    portal.emplace(bus.address(), GetParam() == Source::Portal, 2);
    ASSERT_TRUE(portal->ready());
    // Set to the opposite of the portal's light, so that a light start shows that the portal wins,
    // and a dark page at "none" shows that GTK's own preference is back in force.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  }
  Mailbox box(GetParam());
  box.portal = portal ? &*portal : nullptr;
  ASSERT_TRUE(box.state.is_object());
  webshell::Config c = page_test::page_config();
  // The script waits for an open message, then switches to dark and back to light, and in the
  // portal cases to no preference. Before each of these it marks the message's iframe with
  // dataset.old; a message drawn again has a frame without the mark, so redrawn proves more than a
  // changed theme attribute. Each wait gives up after 400 tries of 25 ms, about ten seconds, and
  // the look taken then shows what failed.
  auto got = page_test::run_page(
      c, [&](webshell::Invocation& inv) { return box.handle(inv); },
      std::string("const byPortal = ") + (by_portal ? "true" : "false") + ";" +
          page_test::script_waits(400) + R"js(
    const frame = () => document.querySelector("#message-body iframe");
    const look = () => ({ theme: document.documentElement.dataset.theme,
                          media: matchMedia("(prefers-color-scheme: dark)").matches });
    // Sets the preference and waits for the page to draw the open message again in that theme.
    const prefer = async (dark, command = "test_prefer_dark") => {
      frame().dataset.old = "1";
      await webshell.invoke(command, { dark });
      const redrawn = await until(() => document.documentElement.dataset.theme === (dark ? "dark" : "light") &&
        frame() && !frame().dataset.old);
      return { ...look(), redrawn };
    };
    if (!(await until(() => document.querySelector("#message-list .row") && frame() &&
        $("message-subject").textContent !== "" && !$("message").classList.contains("loading")))) {
      return { error: "no message opened" };
    }
    await until(() => document.documentElement.dataset.theme === "light");
    const start = look();
    await webshell.invoke("test_prefer_dark", { dark: false });
    await until(() => document.documentElement.dataset.theme === "light" && !frame().dataset.old);
    const before = look();
    const dark = await prefer(true);
    const light = await prefer(false);
    const none = byPortal ? await prefer(true, "test_portal_no_preference") : null;
    return { start, before, dark, light, none };
  )js");
  // GtkSettings is one object for the whole process, so the next case would inherit what this one
  // set. The reset comes before the assertion below, which would leave the function on failure.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE,
               "gtk-theme-name", "Adwaita", nullptr);
  ASSERT_TRUE(got) << got.error();
  const std::string start = R"({"theme":"light","media":false})";
  // With no portal the script returns null here. With one, dark is expected, from the GTK
  // preference set before the page started.
  const std::string none = by_portal ? R"({"theme":"dark","media":true,"redrawn":true})" : "null";
  // Compares the whole answer as text, so the keys must stand in the order in which the script
  // returns them.
  EXPECT_EQ(got->dump(), R"({"start":)" + start +
                             R"(,"before":{"theme":"light","media":false},)"
                             R"("dark":{"theme":"dark","media":true,"redrawn":true},)"
                             R"("light":{"theme":"light","media":false,"redrawn":true},)"
                             R"("none":)" +
                             none + "}");
  if (portal) {
    // The newer portal is read once, by ReadOne; the older one twice, as the refused ReadOne
    // counts too and Read follows. The later changes must arrive by the signal alone, since a
    // further read would raise the count.
    EXPECT_EQ(portal->reads(), GetParam() == Source::Portal ? 1 : 2);
  }
}

INSTANTIATE_TEST_SUITE_P(ByDesktop, Theme,
                         ::testing::Values(Source::PreferDarkTheme, Source::ThemeName,
                                           Source::Portal, Source::OlderPortal),
                         [](const auto& info) {
                           // Gives each case a readable suffix in place of an index. GoogleTest
                           // needs these to be unique and made of letters, digits or underscores.
                           switch (info.param) {
                             case Source::PreferDarkTheme:
                               return "PreferDarkTheme";
                             case Source::ThemeName:
                               return "ThemeName";
                             case Source::Portal:
                               return "Portal";
                             case Source::OlderPortal:
                               return "OlderPortal";
                           }
                           return "";
                         });

}  // namespace
