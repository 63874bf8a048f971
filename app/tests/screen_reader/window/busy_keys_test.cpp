// Enter through X on a control whose command takes a while (an invitation's answer, Send to a
// slow server that refuses): the focus stays on the control, a screen reader hears it disabled
// while the command runs and enabled after, and a second Enter (or Ctrl+Enter) meanwhile makes
// no second delivery attempt, which the SMTP sink counts.
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "orlix_mail/json.hpp"
#include "orlix_mail_testing/dovecot.hpp"
#include "orlix_mail_testing/invitation.hpp"
#include "orlix_mail_testing/smtp_sink.hpp"
#include "real_window.hpp"

namespace {

using orlix_mail::json::Value;
using real_window::text_at;

// How long the sink takes over each message: long enough for a reading and a second key.
constexpr int kSinkSeconds = 6;

std::string invitation() {
  return orlix_test::invitation_message(
      {"Bob Organiser", "bob@example.net", "key", "Key review", "Shall we go over the keys?", ""});
}

// The page's button of that name holding the focus, as the reader hears it: its states, or
// null when another object has the focus.
const Value* focused_named(const Value& v, const std::string& name) {
  for (const auto& b : v.find("buttons")->items())
    if (text_at(&b, "name") == name &&
        b.find("states")->dump().find("\"focused\"") != std::string::npos)
      return &b;
  return nullptr;
}

bool enabled(const Value* button) {
  return button && button->find("states")->dump().find("\"enabled\"") != std::string::npos;
}

struct Press {
  std::string control;
  real_window::Reading busy, after;
  size_t attempts_at_busy = 0, attempts = 0;
};

// Enter on the focused control, a reading while its command runs, a second press of `again`,
// then a reading once `done` (a page script) says the command ended.
Press press(const std::string& control, const std::vector<std::string>& again,
            const std::function<size_t()>& attempts, webshell::Window w, const std::string& done) {
  Press p;
  p.control = control;
  orlix_test::press_keys({"Return"}, getpid());
  p.busy = real_window::read_until([&](const Value& v) {
    const Value* b = focused_named(v, control);
    return b && !enabled(b);
  });
  p.attempts_at_busy = attempts();
  orlix_test::press_keys(again, getpid());
  real_window::page_now(w,
                        "for (let i = 0; i < 300 && !(" + done +
                            "); i++) await new Promise((r) => setTimeout(r, 100)); return true;");
  p.after =
      real_window::read_until([&](const Value& v) { return enabled(focused_named(v, control)); });
  p.attempts = attempts();
  return p;
}

void expect_press(const Press& p, size_t attempts_before) {
  ASSERT_TRUE(p.busy.value) << p.control << ": " << p.busy.text;
  const Value* busy = focused_named(*p.busy.value, p.control);
  EXPECT_NE(busy, nullptr) << p.control << ": the focus left it while busy: " << p.busy.text;
  EXPECT_FALSE(enabled(busy)) << p.control << " is not heard disabled while busy: " << p.busy.text;
  // The reading came before the sink had the message: the command was still running.
  EXPECT_EQ(p.attempts_at_busy, attempts_before) << p.control;
  ASSERT_TRUE(p.after.value) << p.control << ": " << p.after.text;
  EXPECT_TRUE(enabled(focused_named(*p.after.value, p.control)))
      << p.control << ": not focused and enabled after: " << p.after.text;
  EXPECT_EQ(p.attempts, attempts_before + 1) << p.control;
}

TEST(ScreenReader, EnterOnAnInvitationsAnswerKeepsTheFocusAndSendsOnce) {
  ASSERT_TRUE(real_window::desktop().ready()) << "Xvfb or dbus-daemon did not start";
  if (!webshell::testing::display_available()) GTEST_SKIP() << "no display";
  orlix_test::Dovecot dovecot;
  ASSERT_TRUE(dovecot.ready());
  orlix_test::SmtpSink sink(
      {"--auth", "alice:alicepw", "--data-delay", std::to_string(kSinkSeconds)});
  ASSERT_NE(sink.port(), 0);
  dovecot.deliver("INBOX", invitation());
  std::vector<Press> presses;
  size_t at_end = 0;
  std::string why;
  const auto attempts = [&] { return sink.messages().size(); };
  const bool ran = real_window::with_window(
      dovecot.port(), sink.port(), 1,
      [&](webshell::Window w) {
        real_window::page_now(w, R"js(
          document.querySelector("#message-list .row").click();
          for (let i = 0; i < 300 && document.getElementById("invite-actions").hidden; i++)
            await new Promise((r) => setTimeout(r, 100));
          return true;)js");
        for (const std::string name : {"Accept", "Maybe", "Decline"}) {
          real_window::page_now(w, R"js(
            [...document.querySelectorAll("#invite-actions [data-answer]")]
              .find((b) => b.textContent.trim() === ")js" +
                                       name +
                                       R"js(").focus();
            return true;)js");
          presses.push_back(press(
              name, {"Return"}, attempts, w,
              R"js(![...document.querySelectorAll("#invite-actions [data-answer]")].some((b) => b.getAttribute("aria-disabled") === "true"))js"));
        }
        // A second Enter taken would be a delivery still to come: give it the sink's time.
        real_window::pump_until([&] { return attempts() > 3; }, kSinkSeconds + 2);
        at_end = attempts();
      },
      why);
  ASSERT_TRUE(ran) << why;
  ASSERT_EQ(presses.size(), 3u);
  for (size_t i = 0; i < presses.size(); i++) expect_press(presses[i], i);
  EXPECT_EQ(at_end, 3u);
}

TEST(ScreenReader, EnterOnSendToARefusingServerKeepsTheFocusAndTriesOnce) {
  ASSERT_TRUE(real_window::desktop().ready()) << "Xvfb or dbus-daemon did not start";
  if (!webshell::testing::display_available()) GTEST_SKIP() << "no display";
  orlix_test::Dovecot dovecot;
  ASSERT_TRUE(dovecot.ready());
  orlix_test::SmtpSink sink({"--auth", "alice:alicepw", "--data-delay",
                             std::to_string(kSinkSeconds), "--refuse-data", "Mailbox full"});
  ASSERT_NE(sink.port(), 0);
  dovecot.deliver("INBOX", real_window::bob_mail("Hello", 1, "Hi.\r\n"));
  Press sent;
  size_t at_end = 0;
  std::string status, why;
  const auto attempts = [&] { return sink.refused().size(); };
  const bool ran = real_window::with_window(
      dovecot.port(), sink.port(), 1,
      [&](webshell::Window w) {
        real_window::page_now(w, R"js(
          document.getElementById("compose").click();
          for (let i = 0; i < 100 && document.getElementById("composer").hidden; i++)
            await new Promise((r) => setTimeout(r, 50));
          const set = (id, value) => {
            const el = document.getElementById(id);
            el.value = value;
            el.dispatchEvent(new Event("input", { bubbles: true }));
          };
          set("compose-to", "carol@example.org");
          set("compose-subject", "Busy send");
          const body = document.getElementById("compose-body");
          body.textContent = "Once only.";
          body.dispatchEvent(new Event("input", { bubbles: true }));
          document.getElementById("compose-send").focus();
          return true;)js");
        // Enter again, and Ctrl+Enter, the composer's own shortcut for Send.
        sent = press(
            "Send", {"Return", "ctrl+Return"}, attempts, w,
            R"js(document.getElementById("compose-send").getAttribute("aria-disabled") !== "true")js");
        real_window::pump_until([&] { return attempts() > 1; }, kSinkSeconds + 2);
        at_end = attempts();
        status = real_window::page_now(
            w, R"js(return document.getElementById("compose-status").textContent;)js");
      },
      why);
  ASSERT_TRUE(ran) << why;
  expect_press(sent, 0);
  EXPECT_EQ(at_end, 1u);
  EXPECT_NE(status.find("Mailbox full"), std::string::npos) << status;
}

}  // namespace
