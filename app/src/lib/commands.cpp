/*
 * Maps the page's command names to their bodies and decides where each body runs. dispatch looks
 * the name up in a constant table and passes the entry to dispatch_to, which calls a Main body at
 * once and moves the invocation to a blocking task for the other kinds. Bodies share one shape:
 * read the arguments, stop at the first error, do the work, then reply once with JSON text. The
 * helpers at the end build the two larger JSON answers, whose key order follows the order of the
 * writer calls.
 */
#include "lib/commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <exception>
#include <memory>

#include "account/account.hpp"
#include "lib/desktop.hpp"
#include "lib/links.hpp"
#include "lib/mail_commands.hpp"
#include "orlix_about/about.hpp"
#include "orlix_base/diag.hpp"
#include "orlix_mail/json.hpp"
#include "orlix_platform/caption.hpp"
#include "orlix_signin/settings.hpp"
#include "tasks/tasks.hpp"
#include "webshell/args.hpp"

namespace orlixmail {

namespace {

namespace args = webshell::args;
using orlix_mail::json::Value;
using webshell::Invocation;

// The framework's version as the About panel reports it.
constexpr char kFrameworkVersion[] = "2.11.5";

// Settings values cross as JSON text between our reader and the settings module's library.
orlix_mail::Result<std::string> settings_text(const nlohmann::json& v) {
  // The replace handler swaps invalid UTF-8 for the replacement character, where the default
  // handler would throw. An indent of -1 keeps the text on one line. Anything still thrown, such
  // as a failed allocation, becomes an error Result.
  try {
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return orlix_mail::fail(std::string("The setting could not be read: ") + e.what());
  }
}

void titlebar_default(Invocation& inv) {
  inv.reply.ok("true");
}
void titlebar_max_hovered(Invocation& inv) {
  inv.reply.ok("false");
}

void titlebar_set_max_button(Invocation& inv) {
  // Only the fallback caption reports its Maximise button; this window has nothing to do with it.
  for (const char* key : {"x", "y", "width", "height"}) {
    // The numbers are read just to check them: a missing or unsuitable argument is still reported
    // under its key, and a valid call answers null without any effect.
    auto n = args::number(inv.args, inv.name, key);
    if (!n) return inv.reply.error(std::move(n).error());
  }
  inv.reply.ok("null");
}

void titlebar_appearance(Invocation& inv) {
  inv.reply.ok(appearance_json(orlix_platform::caption::appearance()));
}

// Passes the real caption installer in; the shared command body takes it as a parameter and so
// does not depend on it.
void titlebar_install(Invocation& inv) {
  titlebar_install_command(inv, orlix_platform::caption::install_controls);
}

void about(Invocation& inv) {
  inv.reply.ok(about_info(inv.app));
}

void get_setting(Invocation& inv) {
  auto key = args::text(inv.args, inv.name, "key");
  if (!key) return inv.reply.error(std::move(key).error());
  auto value = orlix_signin::settings::window_get(*key);
  if (!value) return inv.reply.error(std::move(value).error());
  // answer takes the whole Result, so a value that cannot be written as text reaches the page as
  // an error, not as an empty reply.
  inv.reply.answer(settings_text(*value));
}

void set_setting(Invocation& inv) {
  auto key = args::text(inv.args, inv.name, "key");
  if (!key) return inv.reply.error(std::move(key).error());
  auto value = args::any(inv.args, inv.name, "value");
  if (!value) return inv.reply.error(std::move(value).error());
  // The value is written out by one JSON library and read back by the other. With exceptions
  // turned off, a parse failure yields a discarded value, which has to be caught before window_set
  // receives it.
  nlohmann::json v = nlohmann::json::parse(value->dump(), nullptr, false);
  if (v.is_discarded()) return inv.reply.error("The setting could not be read.");
  auto done = orlix_signin::settings::window_set(*key, v);
  if (!done) return inv.reply.error(std::move(done).error());
  inv.reply.ok("null");
}

void open_in_browser(Invocation& inv) {
  auto url = args::text(inv.args, inv.name, "url");
  if (!url) return inv.reply.error(std::move(url).error());
  auto done = orlix_signin::settings::open_in_browser(*url);
  if (!done) return inv.reply.error(std::move(done).error());
  inv.reply.ok("null");
}

// Goes through open_url, while open_in_browser above uses the settings module's opener; the two
// commands are separate entries and a change to one does not affect the other.
void mail_open_link(Invocation& inv) {
  auto url = args::text(inv.args, inv.name, "url");
  if (!url) return inv.reply.error(std::move(url).error());
  auto done = open_url(*url);
  if (!done) return inv.reply.error(std::move(done).error());
  inv.reply.ok("null");
}

void update_in_place(Invocation& inv) {
  // Replies are JSON text, so these are the bare literals true and false, not quoted strings.
  inv.reply.ok(can_update_in_place() ? "true" : "false");
}

// Bodies that are not in this version yet are nullptr: their names answer "not found", the
// same as a name the program does not have, so the page shows them as not available.
constexpr CommandInfo kCommands[] = {
    {"about_info", Kind::Main, about},
    {"can_update_in_place", Kind::Main, update_in_place},
    {"titlebar_default", Kind::Main, titlebar_default},
    {"titlebar_max_hovered", Kind::Main, titlebar_max_hovered},
    {"titlebar_set_max_button", Kind::Main, titlebar_set_max_button},
    {"titlebar_appearance", Kind::Main, titlebar_appearance},
    {"titlebar_install", Kind::Main, titlebar_install},
    {"mail_open_link", Kind::Main, mail_open_link},
    {"mail_thunderbird_setup", Kind::Main, mail_thunderbird_setup_command},
    {"get_setting", Kind::Main, get_setting},
    {"set_setting", Kind::Main, set_setting},
    {"open_in_browser", Kind::Main, open_in_browser},
    {"mail_state", Kind::Pooled, mail_state},
    {"mail_list", Kind::Pooled, mail_list},
    {"mail_message", Kind::Pooled, mail_message},
    {"mail_set_flags", Kind::Pooled, mail_set_flags},
    {"mail_move", Kind::Pooled, mail_move},
    {"mail_snooze", Kind::Pooled, mail_snooze},
    {"mail_people", Kind::Pooled, mail_people},
    {"mail_update_account", Kind::Pooled, mail_update_account},
    {"mail_respond_to_invite", Kind::Pooled, mail_respond_to_invite},
    {"mail_send", Kind::Pooled, mail_send},
    {"mail_save_draft", Kind::Pooled, mail_save_draft},
    {"mail_keep_draft", Kind::Pooled, mail_keep_draft},
    {"mail_save_view", Kind::Pooled, mail_save_view},
    {"mail_delete_view", Kind::Pooled, mail_delete_view},
    {"mail_add_account", Kind::Pooled, mail_add_account},
    {"mail_sign_in_again", Kind::Pooled, mail_sign_in_again},
    {"mail_remove_account", Kind::Pooled, mail_remove_account},
    {"mail_set_password", Kind::Pooled, mail_set_password},
    {"mail_dismiss_notice", Kind::Pooled, mail_dismiss_notice},
    {"mail_set_setting", Kind::Pooled, mail_set_setting},
    {"mail_sync", Kind::Pooled, mail_sync},
    {"mail_save_attachment", Kind::Pooled, mail_save_attachment},
    {"begin_sign_in", Kind::Task, account::begin_sign_in},
    {"await_sign_in", Kind::Pooled, account::await_sign_in},
    {"cancel_sign_in", Kind::Main, account::cancel_sign_in},
    {"account_signed_in", Kind::Main, account::account_signed_in},
    {"account_exchange", Kind::Pooled, account::account_exchange},
    {"account_sign_out", Kind::Pooled, account::account_sign_out},
    {"account_whoami", Kind::Pooled, account::account_whoami},
    {"account_destinations", Kind::Pooled, account::account_destinations},
    {"mail_account_state", Kind::Pooled, account::mail_account_state},
    {"mail_add_task", Kind::Pooled, tasks::mail_add_task},
};
// Adding or dropping a row stops the build until this count is changed too, so a row cannot vanish
// unnoticed.
static_assert(std::size(kCommands) == 44);

}  // namespace

// The span views the constant table, which lives as long as the program, so callers may keep it
// and the pointers from find_command.
std::span<const CommandInfo> commands() {
  return kCommands;
}

// A new name outside these lengths would sit in the table and never be found, so the bounds must
// move with it. Today "mail_move" has 9 bytes and "titlebar_set_max_button" has 23.
const CommandInfo* find_command(std::string_view name) {
  // Every name is 9 to 23 bytes long; the length check rules out almost every entry at once.
  if (name.size() < 9 || name.size() > 23) return nullptr;
  for (const auto& c : kCommands)
    if (c.name.size() == name.size() && c.name == name) return &c;
  return nullptr;
}

bool dispatch(Invocation& inv) {
  return dispatch_to(find_command(inv.name), inv);
}

bool dispatch_to(const CommandInfo* c, Invocation& inv) {
  // Declining happens before inv is touched, so the caller still holds a usable invocation to
  // answer from.
  if (!c || !c->body) return false;
  // A Main body runs to its end before dispatch returns, and an exception from it passes straight
  // to the caller. Pooled and Task take the same path below.
  if (c->kind == Kind::Main) {
    c->body(inv);
    return true;
  }
  // Pooled commands and the runtime task never run on the main thread. A body that throws is
  // said and answered here, so that the page's call settles with a sentence.
  auto held = std::make_shared<Invocation>(std::move(inv));
  // The name is captured as a view, so the characters behind it must outlast the task; the table's
  // string literals do. The entry itself is not referenced later.
  held->app.spawn_blocking([held, name = c->name, body = c->body] {
    try {
      body(*held);
      return;
    } catch (const std::exception& e) {
      orlix_base::diag(fmt::format("the command {} ended with an exception: {}", name, e.what()));
    } catch (...) {
      orlix_base::diag(fmt::format("the command {} ended with an exception", name));
    }
    // A body may throw after it has replied, and then a second answer must not be sent. The
    // exception's text goes to the diagnostic line alone, while the page gets a general sentence.
    if (held->reply.pending())
      held->reply.error(fmt::format("The command {} stopped on an unexpected fault.", name));
  });
  // For a task, true means that the command was accepted; its reply may come later.
  return true;
}

// Combines the application's configured version with the facts orlix_about supplies. Every field
// is written, so the page can rely on all the keys being present.
std::string about_info(const webshell::AppHandle& app) {
  orlix_about::About a = orlix_about::about("Mail", app.config().version, kFrameworkVersion);
  orlix_mail::json::Writer w;
  w.begin_object()
      .key("app")
      .string(a.app)
      .key("version")
      .string(a.version)
      .key("suiteVersion")
      .string(a.suite_version)
      .key("release")
      .string(a.release)
      .key("build")
      .string(a.build)
      .key("commit")
      .string(a.commit)
      .key("commitDate")
      .string(a.commit_date)
      .key("modified")
      .boolean(a.modified)
      .key("gitState")
      .string(a.git_state)
      .key("built")
      .string(a.built)
      .key("target")
      .string(a.target)
      .key("profile")
      .string(a.profile)
      .key("framework")
      .string(a.framework)
      .end_object();
  return w.take();
}

std::string appearance_json(const orlix_platform::caption::Appearance& a) {
  orlix_mail::json::Writer w;
  w.begin_object()
      .key("platform")
      .string(a.platform)
      .key("style")
      .string(a.style)
      .key("layout")
      .string(a.layout)
      .key("icons")
      .begin_object();
  for (const auto& [key, value] : a.icons) w.key(key).string(value);  // a map: byte order
  // The first end_object closes "icons", so "cornerRadius" lands in the outer object; the second
  // closes the answer.
  w.end_object().key("cornerRadius").unsigned_integer(a.corner_radius).end_object();
  return w.take();
}

}  // namespace orlixmail
