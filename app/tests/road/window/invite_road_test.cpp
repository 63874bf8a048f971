// An invitation on real peers: Dovecot holds a request from an organiser for tomorrow, the
// program syncs it, the rail lists it under "Coming up" and the reader shows its card; Accept
// sends an iTIP REPLY through a real SMTP server and the card shows the answer. Every wait is
// for a state on the page, never for a set time.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "lib/context.hpp"
#include "lib/startup.hpp"
#include "orlix_mail/calendar.hpp"
#include "orlix_mail/json.hpp"
#include "orlix_mail/parse.hpp"
#include "orlix_mail_testing/dovecot.hpp"
#include "orlix_mail_testing/smtp_sink.hpp"
#include "orlix_testing/scoped_env.hpp"
#include "orlix_testing/temp_dir.hpp"
#include "page_driver.hpp"

extern const webshell::AssetTable orlixmail_page;

namespace {

namespace wt = webshell::testing;
using orlix_mail::json::Value;

// Tomorrow at the given local hour, as an iCalendar UTC time.
std::string tomorrow_at(int hour) {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  t.tm_mday += 1;
  t.tm_hour = hour;
  t.tm_min = 0;
  t.tm_sec = 0;
  t.tm_isdst = -1;
  const std::time_t at = std::mktime(&t);
  std::tm utc{};
  gmtime_r(&at, &utc);
  char out[32];
  std::strftime(out, sizeof out, "%Y%m%dT%H%M%SZ", &utc);
  return out;
}

std::string invitation() {
  return "From: Bob Organiser <bob@example.net>\r\nTo: Alice <alice@example.org>\r\n"
         "Subject: Invitation: Road review\r\nMessage-ID: <road-invite@example.net>\r\n"
         "Date: Mon, 14 Dec 2026 11:00:00 +0000\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/alternative; boundary=\"cal\"\r\n\r\n"
         "--cal\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nShall we go over the road?\r\n"
         "--cal\r\nContent-Type: text/calendar; charset=utf-8; method=REQUEST\r\n\r\n"
         "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//Road//EN\r\nMETHOD:REQUEST\r\n"
         "BEGIN:VEVENT\r\nUID:road-review@example.net\r\nDTSTAMP:20261214T110000Z\r\n"
         "DTSTART:" +
         tomorrow_at(10) + "\r\nDTEND:" + tomorrow_at(11) +
         "\r\nSUMMARY:Road review\r\nLOCATION:Room 4\r\n"
         "ORGANIZER;CN=Bob Organiser:mailto:bob@example.net\r\n"
         "ATTENDEE;CN=Alice;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:alice@example.org\r\n"
         "END:VEVENT\r\nEND:VCALENDAR\r\n--cal--\r\n";
}

std::string road(std::uint16_t imap, std::uint16_t smtp) {
  return "const imap = { host: \"127.0.0.1\", port: " + std::to_string(imap) +
         ", security: \"none\" };\nconst smtp = { host: \"127.0.0.1\", port: " +
         std::to_string(smtp) + ", security: \"none\" };" + R"js(
    const until = async (test) => {
      for (let i = 0; i < 300; i++) {
        if (test()) return true;
        await new Promise((r) => setTimeout(r, 100));
      }
      return false;
    };
    const $ = (id) => document.getElementById(id);
    const text = (id) => ($(id).hidden ? null : $(id).textContent);
    const coming = () => [...$("agenda-next").children].find((li) => li.querySelector("strong")?.textContent === "Road review");
    const row = () => [...document.querySelectorAll("#message-list .row")].find((r) => r.textContent.includes("Road review"));
    await MailBackend.addAccount({
      email: "alice@example.org", name: "Alice", label: "Road", color: "#336699",
      backend: "imap", auth: "", provider: null, imap, smtp, user: "alice", password: "alicepw",
    });
    await MailBackend.sync();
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
    return { rail, card, state: text("invite-state"), note: text("invite-note"), pressed,
      toast: $("toast").hidden ? null : $("toast").textContent };
  )js";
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

TEST(Road, AnInvitationFromDovecotIsListedAnsweredAndTheReplyReachesTheOrganiser) {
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

  std::string result;
  orlixmail::StartOptions options;
  options.context = [] {
    webshell::Config c = orlixmail::context();
    c.assets = orlixmail_page;
    return c;
  };
  options.ready = [&](webshell::AppHandle app) {
    wt::after_load(app, "main", road(dovecot.port(), sink.port()),
                   [&](orlix_mail::Result<std::string> r, webshell::AppHandle a, webshell::Window) {
                     result = r ? *r : "script failed: " + r.error();
                     a.exit(0);
                   });
  };
  EXPECT_EQ(orlixmail::start(options), 0);

  auto v = orlix_mail::json::parse(result);
  ASSERT_TRUE(v && v->is_object() && !v->find("error")) << result;
  const Value& rail = *v->find("rail");
  EXPECT_EQ(rail.find("head")->dump(), "true") << result;
  EXPECT_EQ(rail.find("when")->as_string().rfind("Tomorrow, ", 0), 0u) << result;
  const Value& card = *v->find("card");
  EXPECT_EQ(card.find("title")->as_string(), "Road review") << result;
  EXPECT_EQ(card.find("where")->as_string(), "Room 4") << result;
  EXPECT_EQ(card.find("who")->as_string(), "From Bob Organiser, with Alice") << result;
  EXPECT_TRUE(card.find("state")->is_null()) << result;
  EXPECT_EQ(card.find("actions")->dump(), "true") << result;
  EXPECT_EQ(v->find("state")->dump(), R"("You: accepted")") << result;
  EXPECT_TRUE(v->find("note")->is_null()) << result;
  EXPECT_EQ(v->find("pressed")->dump(), R"(["true","false","false"])") << result;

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
}

}  // namespace
