// The real window as a screen reader reads it: the program with the real page on a desktop of
// the test's own (X server, runtime folder, session bus and so its own accessibility bus),
// against a Dovecot with a seeded inbox; its tree read over AT-SPI and real keys sent with
// xdotool (orlix_testing/screen_reader.hpp).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "lib/startup.hpp"
#include "orlix_mail/json.hpp"
#include "orlix_mail_testing/dovecot.hpp"
#include "orlix_testing/scoped_env.hpp"
#include "orlix_testing/screen_reader.hpp"
#include "orlix_testing/temp_dir.hpp"
#include "page_driver.hpp"
#include "road_account.hpp"

namespace {

namespace wt = webshell::testing;
using orlix_mail::json::Value;

// The desktop comes before GTK starts, for the whole program.
orlix_test::OwnDesktop& desktop() {
  static orlix_test::OwnDesktop d("1280x800");
  return d;
}

const Value* row_with(const Value& rows, const std::string& subject) {
  for (const auto& r : rows.items())
    if (r.find("name")->as_string().find(subject) != std::string::npos) return &r;
  return nullptr;
}

TEST(ScreenReader, ReadsTheListsRowsByTheirPartsAndTheStarFromTheirDescription) {
  ASSERT_TRUE(desktop().ready()) << "Xvfb or dbus-daemon did not start";
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  orlix_test::Dovecot dovecot;
  ASSERT_TRUE(dovecot.ready());
  dovecot.deliver("INBOX", orlix_test::message("Quarterly figures", "<q1@example.org>",
                                               "The numbers are in.\r\n"));
  dovecot.deliver("INBOX", orlix_test::message("Lunch on Friday", "<l1@example.org>",
                                               "Shall we try the new place?\r\n"));
  dovecot.doveadm("flags add -u alice '\\Flagged' mailbox INBOX uid 1");

  const orlix_test::TempDir data("orlixmail-reader");
  ASSERT_FALSE(data.path.empty());
  orlix_test::ScopedEnv env;
  env.set("XDG_DATA_HOME", data.path.string()).set("ORLIX_MAIL_SECRET_STORE", "file");

  const std::string port = std::to_string(dovecot.port());
  const std::string body = std::string(app_test::kAddAlice) + R"js(
    const server = { host: "127.0.0.1", port: )js" +
                           port + R"js(, security: "none" };
    await addAlice(server, server);
    await MailBackend.sync();
    for (let i = 0; i < 600 && document.querySelectorAll("#message-list .row").length < 2; i++)
      await new Promise((r) => setTimeout(r, 100));
    // What each row shows, part by part, as the page drew it.
    return [...document.querySelectorAll("#message-list .row")].map((r) =>
      ["who", "when", "subject", "preview"].map((c) => r.querySelector("." + c).textContent));
  )js";

  std::string shown, before, after;
  bool pressed = false;
  orlixmail::StartOptions options;
  options.ready = [&](webshell::AppHandle app) {
    wt::after_load(app, "main", body,
                   [&](orlix_mail::Result<std::string> r, webshell::AppHandle a, webshell::Window) {
                     shown = r ? *r : "script failed: " + r.error();
                     before = orlix_test::read_screen(getpid(), {"--wait-rows", "2"});
                     // A real key from the keyboard: j chooses the next row, here the first.
                     pressed = orlix_test::press_keys({"j"}, getpid());
                     after = orlix_test::read_screen(getpid(), {"--wait-rows", "2"});
                     a.exit(0);
                   });
  };
  EXPECT_EQ(orlixmail::start(options), 0);
  auto parts = orlix_mail::json::parse(shown);
  ASSERT_TRUE(parts && parts->is_array() && parts->items().size() == 2) << shown;

  auto v = orlix_mail::json::parse(before);
  ASSERT_TRUE(v && v->is_object()) << before;
  ASSERT_EQ(v->find("error"), nullptr) << before;
  const Value& rows = *v->find("rows");
  ASSERT_EQ(rows.items().size(), 2u) << before;
  // Each row reads its sender, time, subject and preview; the star comes as its description.
  const Value* starred = row_with(rows, "Quarterly figures");
  const Value* plain = row_with(rows, "Lunch on Friday");
  ASSERT_NE(starred, nullptr) << before;
  ASSERT_NE(plain, nullptr) << before;
  for (const auto& shown_row : parts->items()) {
    std::string words;
    for (const auto& part : shown_row.items())
      words += (words.empty() ? "" : " ") + part.as_string();
    const Value* read = row_with(rows, shown_row.items()[2].as_string());
    ASSERT_NE(read, nullptr) << words;
    EXPECT_EQ(read->find("name")->as_string(), words);
  }
  EXPECT_NE(starred->find("name")->as_string().find("Bob"), std::string::npos);
  EXPECT_NE(starred->find("name")->as_string().find("The numbers are in."), std::string::npos);
  EXPECT_NE(plain->find("name")->as_string().find("Shall we try the new place?"),
            std::string::npos);
  EXPECT_NE(starred->find("description")->as_string().find("Starred"), std::string::npos) << before;
  EXPECT_EQ(plain->find("description")->as_string().find("Starred"), std::string::npos) << before;

  for (const Value* row : {starred, plain})
    EXPECT_EQ(row->find("states")->dump().find("\"selected\""), std::string::npos) << before;

  // The real key reached the page: the first row, the newest, is chosen, and says so.
  EXPECT_TRUE(pressed) << "xdotool did not send the key";
  auto w = orlix_mail::json::parse(after);
  ASSERT_TRUE(w && w->is_object()) << after;
  ASSERT_EQ(w->find("error"), nullptr) << after;
  const Value& later = *w->find("rows");
  ASSERT_EQ(later.items().size(), 2u) << after;
  EXPECT_NE(later.items()[0].find("states")->dump().find("\"selected\""), std::string::npos)
      << after;
  EXPECT_EQ(later.items()[1].find("states")->dump().find("\"selected\""), std::string::npos)
      << after;
}

}  // namespace
