// Drafts and the Sent copy on a real Dovecot, with the mail itself going to a real SMTP server.
#include <gtest/gtest.h>

#include <thread>

#include "orlix_mail/service.hpp"
#include "orlix_mail/wiring.hpp"
#include "orlix_mail_testing/dovecot.hpp"
#include "orlix_mail_testing/eventually.hpp"
#include "orlix_mail_testing/smtp_sink.hpp"
#include "orlix_testing/temp_dir.hpp"
#include "outgoing/peers/mime.hpp"
#include "service/core.hpp"

using namespace orlix_mail;
using namespace orlix_mail::service;
using namespace std::chrono_literals;
using orlix_test::TempDir;

namespace {

// Dovecot under load: up to 20 s.
template <class F>
bool eventually(F f) {
  return testing_support::eventually(f, 1000, 20ms);
}

TEST(OutgoingDovecot, DraftsReplaceTheirCopyAndSentMailIsFiled) {
  orlix_test::Dovecot dovecot;
  ASSERT_TRUE(dovecot.ready());
  orlix_test::SmtpSink sink({"--auth", "alice:alicepw"});
  ASSERT_NE(sink.port(), 0);
  TempDir dir;
  Options o;
  o.backends = real_backends(RealOptions{dovecot.ca()});
  o.keyring = std::shared_ptr<secret::Store>();
  auto opened = Mail::open(dir.path, nullptr, std::move(o));
  ASSERT_TRUE(opened) << opened.error();
  auto mail = *opened;

  AccountConfig c;
  c.email = "alice@example.org";
  c.name = "Alice";
  c.backend = "imap";
  c.imap = dovecot.tls();
  c.smtp = {"localhost", sink.port(), "none"};
  c.user = "alice";
  c.password = "alicepw";
  auto id = mail->add_account(c, nullptr);
  ASSERT_TRUE(id) << id.error();
  const std::string a = *id;

  auto in_role = [&](const char* role) {
    Scope s;
    s.role = role;
    s.accounts = std::vector<std::string>{a};
    auto listed = mail->list(s);
    return listed ? *listed : std::vector<Summary>{};
  };
  auto fetch = [&](const char* folder) {
    return dovecot.doveadm(std::string("fetch -u alice 'flags hdr' mailbox ") + folder + " ALL");
  };
  // The first sync stores the folders with their roles.
  ASSERT_TRUE(eventually([&] {
    auto f =
        mail->core().store->with([&](store::Store& s) { return s.folder_by_role(a, "drafts"); });
    return f && f->has_value();
  }));

  Draft d;
  d.account = a;
  d.subject = "First words";
  d.text = "Not sent yet.";
  ASSERT_TRUE(mail->save_draft(d));
  ASSERT_TRUE(eventually([&] { return in_role("drafts").size() == 1; }));
  const std::string first = in_role("drafts")[0].id;
  std::string held = fetch("Drafts");
  EXPECT_NE(held.find("Subject: First words"), std::string::npos) << held;
  EXPECT_NE(held.find("\\Draft"), std::string::npos) << held;
  EXPECT_NE(held.find("\\Seen"), std::string::npos) << held;

  d.subject = "Second words";
  d.to = {{"Bob", "bob@example.org"}};
  d.draft_of = first;
  ASSERT_TRUE(mail->save_draft(d));
  held = fetch("Drafts");
  EXPECT_EQ(held.find("First words"), std::string::npos) << held;
  EXPECT_NE(held.find("Subject: Second words"), std::string::npos) << held;
  ASSERT_TRUE(eventually([&] {
    auto drafts = in_role("drafts");
    return drafts.size() == 1 && drafts[0].id != first;
  }));
  const std::string second = in_role("drafts")[0].id;

  d.draft_of = second;
  ASSERT_TRUE(mail->send(d));
  ASSERT_EQ(sink.messages().size(), 1u);
  EXPECT_EQ(orlix_test::parse_mail(sink.messages()[0]).subject, "Second words");
  EXPECT_EQ(fetch("Drafts").find("Second words"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return in_role("sent").size() == 1; }));
  EXPECT_EQ(in_role("sent")[0].subject, "Second words");
  held = fetch("Sent");
  EXPECT_NE(held.find("\\Seen"), std::string::npos) << held;
  EXPECT_EQ(held.find("\\Draft"), std::string::npos) << held;
}

}  // namespace
