// A reply written in the real page of the program and sent to a real SMTP server: the account
// is added in the page against Dovecot and the sink, the message from a quoted comma name is
// answered with a bold word above the cite quote, and the message the sink received is parsed
// back: its plain part is the editor's plain-text copy, its HTML part holds the bold word and
// the quote, and its To header keeps the name.
#include <gtest/gtest.h>

#include <string>

#include "lib/context.hpp"
#include "lib/startup.hpp"
#include "orlix_mail/json.hpp"
#include "orlix_mail/parse.hpp"
#include "orlix_mail_testing/dovecot.hpp"
#include "orlix_mail_testing/smtp_sink.hpp"
#include "orlix_testing/scoped_env.hpp"
#include "orlix_testing/temp_dir.hpp"
#include "page_driver.hpp"
#include "road_account.hpp"

// One script does all the work in the page: it adds the account, opens the message, writes the
// reply, sends it and returns what it saw as JSON. The test first checks that record, then takes
// the one message the SMTP sink received and compares its header, plain part and HTML part. The
// script also formats the message's date, so the expected quote line follows the page's own locale
// and time zone.
extern const webshell::AssetTable orlixmail_page;

namespace {

namespace wt = webshell::testing;

// Mail lines end in CRLF while the expected text uses plain newlines, so each CR goes, and then
// newlines and spaces at the end. "a\r\n \r\n" becomes "a"; spaces inside the text stay and are
// compared.
std::string without_cr(std::string s) {
  std::erase(s, '\r');
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

TEST(Road, AReplyToAQuotedCommaNameReachesTheSmtpServerIntact) {
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  if (orlixmail_page.count == 0) GTEST_SKIP() << "no page";
  orlix_test::Dovecot dovecot;
  ASSERT_TRUE(dovecot.ready());
  orlix_test::SmtpSink sink({"--auth", "alice:alicepw"});
  ASSERT_NE(sink.port(), 0);
  // The comma stands inside a quoted name; without the quotes it would separate two addresses. The
  // blank line in the body makes two paragraphs, which the checks on both parts of the reply rely
  // on.
  dovecot.deliver("INBOX",
                  "From: \"Doe, John\" <j@x.org>\r\nTo: Alice <alice@example.org>\r\n"
                  "Subject: Comma name\r\nMessage-ID: <comma1@x.org>\r\n"
                  "Date: Mon, 14 Dec 2026 11:00:00 +0000\r\nMIME-Version: 1.0\r\n"
                  "Content-Type: text/plain; charset=utf-8\r\n\r\n"
                  "Dear Alice,\r\n\r\nSee you soon.\r\n");

  const orlix_test::TempDir data("orlixmail-reply-road");
  ASSERT_FALSE(data.path.empty());
  orlix_test::ScopedEnv env;
  env.set("XDG_DATA_HOME", data.path.string()).set("ORLIX_MAIL_SECRET_STORE", "file");

  // The raw string is broken off twice so that the ports go in as bare numbers. Bold is switched
  // on before "gladly" and off after it, so only that word is marked. The last wait ends on a
  // closed composer or on an error, and `hidden` tells which of the two it was.
  const std::string body = std::string(app_test::kAddAlice) + app_test::kUntil + R"js(
    const imap = { host: "127.0.0.1", port: )js" +
                           std::to_string(dovecot.port()) + R"js(, security: "none" };
    const smtp = { host: "127.0.0.1", port: )js" +
                           std::to_string(sink.port()) + R"js(, security: "none" };
    await addAlice(imap, smtp);
    await MailBackend.sync();
    const listed = await until(() => [...document.querySelectorAll("#message-list .row")]
      .some((r) => r.textContent.includes("Comma name")));
    const row = [...document.querySelectorAll("#message-list .row")].find((r) => r.textContent.includes("Comma name"));
    if (!row) return { listed };
    row.click();
    const read = await until(() => $("message-subject").textContent === "Comma name" &&
      !$("message").classList.contains("loading"));
    document.querySelector('.reply-actions [data-action="reply"]').click();
    await until(() => !$("composer").hidden);
    const to = $("compose-to").value;
    document.execCommand("insertText", false, "Thanks, ");
    document.execCommand("bold");
    document.execCommand("insertText", false, "gladly");
    document.execCommand("bold");
    const summary = (await MailBackend.list({ role: "inbox", folder: null, accounts: null }))
      .find((m) => m.subject === "Comma name");
    const date = new Intl.DateTimeFormat(undefined, { dateStyle: "full", timeStyle: "short" }).format(summary.date);
    $("compose-send").click();
    const sent = await until(() => $("composer").hidden || $("compose-status").classList.contains("error"));
    return { listed, read, to, date, sent, status: $("compose-status").textContent, hidden: $("composer").hidden };
  )js";

  std::string result;
  EXPECT_EQ(app_test::start_with_script(body, result), 0);

  auto v = orlix_mail::json::parse(result);
  ASSERT_TRUE(v && v->is_object()) << result;
  // When the message was never listed, the script returns early with `listed` alone. Stopping here
  // keeps the lookups below from using keys that are absent.
  ASSERT_TRUE(v->find("listed")->as_bool()) << result;
  EXPECT_EQ(v->find("to")->as_string(), "\"Doe, John\" <j@x.org>") << result;
  ASSERT_TRUE(v->find("hidden")->as_bool()) << result;

  const auto got = sink.messages();
  ASSERT_EQ(got.size(), 1u);
  const std::string& raw = got[0];
  // The raw header shows that the quotes were sent; the parsed list below shows that the comma did
  // not split the name, which would have given more than one recipient.
  EXPECT_NE(raw.find("To: \"Doe, John\" <j@x.org>"), std::string::npos) << raw;
  const auto message = orlix_mail::parse::message(raw, orlix_mail::parse::summary(raw, "a"));
  ASSERT_EQ(message.summary.to.size(), 1u) << raw;
  EXPECT_EQ(message.summary.to[0].name, "Doe, John");
  EXPECT_EQ(message.summary.to[0].address, "j@x.org");
  ASSERT_TRUE(message.text.has_value()) << raw;
  // The plain copy drops the bold, and the quote line names the sender without quotation marks.
  // The blank line between the paragraphs becomes a bare ">" with no space after it.
  EXPECT_EQ(without_cr(*message.text), "Thanks, gladly\n\nOn " + v->find("date")->as_string() +
                                           ", Doe, John wrote:\n> Dear Alice,\n>\n> See you soon.");
  ASSERT_TRUE(message.html.has_value()) << raw;
  EXPECT_NE(message.html->find("<b>gladly</b>"), std::string::npos) << *message.html;
  // The search text stops after the second paragraph, so whatever comes before the closing
  // blockquote tag does not matter.
  EXPECT_NE(message.html->find("<blockquote type=\"cite\"><p>Dear Alice,</p><p>See you soon.</p>"),
            std::string::npos)
      << *message.html;
}

}  // namespace
