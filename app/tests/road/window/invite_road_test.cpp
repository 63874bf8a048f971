// An invitation on real peers: the account is added through the dialog as a person fills it
// (the Servers fold opened for the local host, its ports and "None (local)"); Dovecot holds a
// request from an organiser for tomorrow, the rail lists it under "Coming up" and the reader
// shows its card; Accept sends an iTIP REPLY through a real SMTP server and the card shows the
// answer. Then the server refuses the kept password: the account shows the engine's sentence,
// and a wrong password typed in the prompt from the account menu shows its refusal. Every wait
// is for a state on the page, never for a set time.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "lib/context.hpp"
#include "lib/startup.hpp"
#include "orlix_mail/calendar.hpp"
#include "orlix_mail/json.hpp"
#include "orlix_mail/parse.hpp"
#include "orlix_mail_testing/dovecot.hpp"
#include "orlix_mail_testing/invitation.hpp"
#include "orlix_mail_testing/smtp_sink.hpp"
#include "orlix_testing/scoped_env.hpp"
#include "orlix_testing/temp_dir.hpp"
#include "page_driver.hpp"

extern const webshell::AssetTable orlixmail_page;

namespace {

namespace wt = webshell::testing;
using orlix_mail::json::Value;

std::string invitation() {
  return orlix_test::invitation_message({"Bob Organiser", "bob@example.net", "road", "Road review",
                                         "Shall we go over the road?", "LOCATION:Room 4\r\n"});
}

// Shared by both steps: bounded waits for a state (long enough for a loaded machine, where
// the worker may be waiting out a reconnect delay), and typing as a person would.
constexpr char kHelpers[] = R"js(
  const until = async (test) => {
    for (let i = 0; i < 900; i++) {
      if (test()) return true;
      await new Promise((r) => setTimeout(r, 100));
    }
    return false;
  };
  const $ = (id) => document.getElementById(id);
  const text = (id) => ($(id).hidden ? null : $(id).textContent);
  const type = (id, value) => {
    const el = $(id);
    el.focus();
    el.value = value;
    el.dispatchEvent(new Event("input", { bubbles: true }));
    el.dispatchEvent(new Event("change", { bubbles: true }));
  };
)js";

// The account added through the dialog, the invitation in the list and the rail, its card,
// and Accept.
std::string add_and_accept(std::uint16_t imap, std::uint16_t smtp) {
  return std::string(kHelpers) + "const imapPort = \"" + std::to_string(imap) +
         "\", smtpPort = \"" + std::to_string(smtp) + "\";" + R"js(
    const coming = () => [...$("agenda-next").children].find((li) => li.querySelector("strong")?.textContent === "Road review");
    const row = () => [...document.querySelectorAll("#message-list .row")].find((r) => r.textContent.includes("Road review"));
    $("add-account").click();
    if (!(await until(() => $("account-dialog").open))) return { error: "the add dialog never opened" };
    type("acct-email", "alice@example.org");
    type("acct-name", "Alice");
    type("acct-password", "alicepw");
    $("server-details").querySelector("summary").click();
    type("acct-imap-host", "127.0.0.1");
    type("acct-imap-port", imapPort);
    type("acct-imap-security", "none");
    type("acct-smtp-host", "127.0.0.1");
    type("acct-smtp-port", smtpPort);
    type("acct-smtp-security", "none");
    type("acct-user", "alice");
    $("account-save").click();
    if (!(await until(() => !$("account-dialog").open || text("account-error") !== null)) || $("account-dialog").open) {
      return { error: "the account was not added", why: text("account-error") };
    }
    if (!(await until(() => row() && coming() && !$("agenda-next").hidden))) {
      return { error: "the list or the rail never showed the invitation", rail: $("agenda-next").textContent };
    }
    const rail = { when: coming().querySelector("time").textContent, head: !$("agenda-next-head").hidden };
    row().click();
    if (!(await until(() => $("message-subject").textContent === "Invitation: Road review" &&
        !$("message").classList.contains("loading") && !$("invite-card").hidden))) {
      return { error: "the card never showed" };
    }
    const card = { title: text("invite-title"), where: text("invite-where"), who: text("invite-who"),
      state: text("invite-state"), actions: !$("invite-actions").hidden };
    document.querySelector('#invite-actions [data-answer="accept"]').click();
    if (!(await until(() => text("invite-state") !== null || text("invite-note") !== null))) {
      return { error: "the answer never came back" };
    }
    const pressed = [...$("invite-actions").querySelectorAll("button")].map((b) => b.getAttribute("aria-pressed"));
    return { rail, card, state: text("invite-state"), note: text("invite-note"), pressed };
  )js";
}

// Once the server refuses the kept password: a check for mail, the account's sentence, the
// prompt from the account menu, and a wrong password's refusal in its error line.
constexpr char kRefused[] = R"js(
  const item = (label) => [...$("menu").querySelectorAll("button")].find((b) => b.textContent === label);
  const account = () => document.querySelector("#account-list .account-row");
  account().click();
  if (!(await until(() => item("Check for mail")))) return { error: "no account menu" };
  item("Check for mail").click();
  if (!(await until(() => account()?.querySelector(".state")))) return { error: "the refusal never showed" };
  const sentence = account().querySelector(".state").textContent;
  account().click();
  if (!(await until(() => item("Enter the password again")))) return { error: "no prompt in the menu" };
  item("Enter the password again").click();
  if (!(await until(() => $("password-dialog").open))) return { error: "the prompt never opened" };
  type("password-new", "not the password");
  $("password-save").click();
  if (!(await until(() => text("password-error") !== null))) return { error: "no error line" };
  return { sentence, line: text("password-error"), open: $("password-dialog").open, typed: $("password-new").value };
)js";

// The server stops taking the kept password, and drops the sessions that already signed in.
void refuse_password(const orlix_test::Dovecot& dovecot) {
  const auto users = std::filesystem::path(dovecot.conf()).parent_path() / "users";
  std::ofstream(users, std::ios::trunc) << "alice:{PLAIN}changedpw::::::\nbob:{PLAIN}bobpw::::::\n";
  // Dovecot reads a changed users file again at most once a second: until it has, a session
  // may still sign in with the old password, and a kick before that could leave it behind.
  for (int i = 0; i < 100; ++i) {
    if (dovecot.doveadm("auth test alice alicepw").find("auth failed") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // A kick can miss a session that is signing in at that moment: kick until none is left.
  for (int i = 0; i < 50; ++i) {
    (void)dovecot.doveadm("kick alice");
    const std::string who = dovecot.doveadm("who alice");
    if (who.find("\nalice") == std::string::npos && who.rfind("alice", 0) != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// The REPLY's lines, unfolded, from the message the sink received.
std::vector<orlix_mail::calendar::Line> reply_lines(const std::string& raw) {
  auto ical = orlix_mail::parse::calendar_of(raw);
  if (!ical) return {};
  return orlix_mail::calendar::lines(*ical);
}

const orlix_mail::calendar::Line* named(const std::vector<orlix_mail::calendar::Line>& lines,
                                        const std::string& name) {
  for (const auto& l : lines)
    if (l.name == name) return &l;
  return nullptr;
}

std::string param(const orlix_mail::calendar::Line& line, const std::string& key) {
  for (const auto& [k, v] : line.params)
    if (k == key) return v;
  return "";
}

TEST(Road, AnAccountFromTheDialogAnswersAnInvitationAndMeetsARefusedPassword) {
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  if (orlixmail_page.count == 0) GTEST_SKIP() << "no page";
  orlix_test::Dovecot dovecot;
  ASSERT_TRUE(dovecot.ready());
  orlix_test::SmtpSink sink({"--auth", "alice:alicepw"});
  ASSERT_NE(sink.port(), 0);
  dovecot.deliver("INBOX", invitation());

  orlix_test::TempDir data("orlixmail-invite-road");
  orlix_test::ScopedEnv env;
  env.set("XDG_DATA_HOME", data.path.string()).set("ORLIX_MAIL_SECRET_STORE", "file");

  // Each step starts once the one before has answered; the password changes between them.
  std::string accepted, refused;
  orlixmail::StartOptions options;
  options.ready = [&](webshell::AppHandle app) {
    wt::after_load(app, "main", "return null;",
                   [&](orlix_mail::Result<std::string>, webshell::AppHandle a, webshell::Window w) {
                     wt::run_script(w, add_and_accept(dovecot.port(), sink.port()),
                                    [&, a, w](orlix_mail::Result<std::string> r) mutable {
                                      accepted = r ? *r : "script failed: " + r.error();
                                      if (accepted.find("\"error\"") != std::string::npos)
                                        return a.exit(0);
                                      refuse_password(dovecot);
                                      wt::run_script(
                                          w, std::string(kHelpers) + kRefused,
                                          [&, a](orlix_mail::Result<std::string> r2) mutable {
                                            refused = r2 ? *r2 : "script failed: " + r2.error();
                                            a.exit(0);
                                          });
                                    });
                   });
  };
  EXPECT_EQ(orlixmail::start(options), 0);

  auto v = orlix_mail::json::parse(accepted);
  ASSERT_TRUE(v && v->is_object() && !v->find("error")) << accepted;
  const Value& rail = *v->find("rail");
  EXPECT_EQ(rail.find("head")->dump(), "true") << accepted;
  EXPECT_EQ(rail.find("when")->as_string().rfind("Tomorrow, ", 0), 0u) << accepted;
  const Value& card = *v->find("card");
  EXPECT_EQ(card.find("title")->as_string(), "Road review") << accepted;
  EXPECT_EQ(card.find("where")->as_string(), "Room 4") << accepted;
  EXPECT_EQ(card.find("who")->as_string(), "From Bob Organiser, with Alice") << accepted;
  EXPECT_TRUE(card.find("state")->is_null()) << accepted;
  EXPECT_EQ(card.find("actions")->dump(), "true") << accepted;
  EXPECT_EQ(v->find("state")->dump(), R"("You: accepted")") << accepted;
  EXPECT_TRUE(v->find("note")->is_null()) << accepted;
  EXPECT_EQ(v->find("pressed")->dump(), R"(["true","false","false"])") << accepted;

  const auto got = sink.messages();
  ASSERT_EQ(got.size(), 1u);
  const std::string& raw = got[0];
  EXPECT_EQ(orlix_test::sink_line(raw, "X-Sink-To"), "bob@example.net") << raw;
  const auto lines = reply_lines(raw);
  ASSERT_NE(named(lines, "METHOD"), nullptr) << raw;
  EXPECT_EQ(named(lines, "METHOD")->value, "REPLY");
  ASSERT_NE(named(lines, "UID"), nullptr) << raw;
  EXPECT_EQ(named(lines, "UID")->value, "road-review@example.net");
  const auto* attendee = named(lines, "ATTENDEE");
  ASSERT_NE(attendee, nullptr) << raw;
  EXPECT_EQ(orlix_mail::calendar::mailto(attendee->value), "alice@example.org");
  EXPECT_EQ(param(*attendee, "PARTSTAT"), "ACCEPTED");

  auto r = orlix_mail::json::parse(refused);
  ASSERT_TRUE(r && r->is_object() && !r->find("error")) << refused;
  const std::string refusal = "127.0.0.1 refused the user name or password.";
  EXPECT_EQ(r->find("sentence")->as_string().rfind(refusal, 0), 0u) << refused;
  EXPECT_NE(r->find("sentence")->as_string().find("Enter the password again."), std::string::npos)
      << refused;
  EXPECT_EQ(r->find("line")->as_string().rfind(refusal, 0), 0u) << refused;
  EXPECT_EQ(r->find("open")->dump(), "true") << "the prompt stays open with what was typed";
  EXPECT_EQ(r->find("typed")->as_string(), "not the password");
}

}  // namespace
