// The Sent copy on a real Cyrus, whose full folder answers an APPEND with a bare "NO Over quota"
// (no [OVERQUOTA] code), with the mail itself going to a real SMTP server.
#include <gtest/gtest.h>

#include "orlix_mail/service.hpp"
#include "orlix_mail/wiring.hpp"
#include "orlix_mail_testing/cyrus.hpp"
#include "orlix_mail_testing/eventually.hpp"
#include "orlix_mail_testing/running.hpp"
#include "orlix_mail_testing/smtp_sink.hpp"
#include "orlix_testing/temp_dir.hpp"
#include "service/core.hpp"

using namespace orlix_mail;
using namespace orlix_mail::service;
using namespace std::chrono_literals;

namespace {

// Up to 1000 tries 20 ms apart, so about 20 s before a wait gives up.
template <class F>
bool eventually(F f) {
  return testing_support::eventually(f, 1000, 20ms);
}

// Compared whole: the server's own words, "Over quota", stand in the middle of the sentence.
constexpr const char* kOverQuota =
    "A sent message could not be put in Sent: Over quota. OrlixMail tries it again later.";

TEST(OutgoingCyrus, ACopyRefusedForAFullSentIsKeptAndFiledOnceThereIsRoom) {
  orlix_test::Cyrus cyrus;
  if (!cyrus.ready()) GTEST_SKIP() << cyrus.why();
  // The quota is on Sent alone. STORAGE counts units of 1024 bytes, so 4 leaves room for 4096
  // bytes.
  const std::string made = cyrus.admin(
      {"CREATE user/bob", "CREATE user/bob/Sent", "SETQUOTA user/bob/Sent (STORAGE 4)"});
  ASSERT_EQ(made.find(" NO "), std::string::npos) << made;
  // The account below has one user name and password for both servers, so the sink must take the
  // same pair as Cyrus.
  orlix_test::SmtpSink sink({"--auth", "bob:bobpw"});
  ASSERT_NE(sink.port(), 0);

  orlix_test::TempDir dir;
  Options o;
  o.backends = real_backends(RealOptions{});
  o.keyring = std::shared_ptr<secret::Store>();
  auto opened = Mail::open(dir.path, nullptr, std::move(o));
  ASSERT_TRUE(opened) << opened.error();
  auto mail = *opened;
  AccountConfig c;
  c.email = "bob@example.org";
  c.backend = "imap";
  c.imap = cyrus.server();
  c.smtp = {"127.0.0.1", static_cast<std::uint16_t>(sink.port()), "none"};
  c.user = "bob";
  c.password = "bobpw";
  auto id = mail->add_account(c, nullptr);
  ASSERT_TRUE(id) << id.error();
  const std::string a = *id;
  // The folders come with the first sync, after add_account has answered; the send waits until the
  // store knows which one is Sent.
  ASSERT_TRUE(eventually([&] {
    auto f = mail->core().store->with([&](store::Store& s) { return s.folder_by_role(a, "sent"); });
    return f && f->has_value();
  }));
  // A failed read gives 99, which can pass neither for the one row expected after the send nor for
  // the none expected at the end.
  auto kept = [&] {
    auto rows = mail->core().store->with([&](store::Store& s) { return s.kept_sent(a); });
    return rows ? rows->size() : 99u;
  };
  auto notices = [&] {
    std::vector<std::string> out;
    auto st = mail->state();
    if (st)
      for (const auto& n : st->accounts.at(0).notices) out.push_back(n.text);
    return out;
  };

  Draft d;
  d.account = a;
  d.to = {{"Ann", "ann@example.org"}};
  d.subject = "Too big for Sent";
  // 6000 bytes of text alone are over the 4096 that Sent can hold, so the copy is refused whatever
  // its headers add.
  d.text = std::string(6000, 'x');
  // The full folder must not fail the send: it succeeds, and the sink has the mail by the time it
  // returns.
  ASSERT_TRUE(mail->send(d));
  ASSERT_EQ(sink.messages().size(), 1u);
  // The whole list is compared, so a second notice beside this one would fail too.
  ASSERT_TRUE(eventually([&] { return notices() == std::vector<std::string>{kOverQuota}; }))
      << (notices().empty() ? "no notice" : notices()[0]);
  EXPECT_EQ(kept(), 1u);

  // Room made: the next sync files it once, and the notice goes.
  const std::string raised = cyrus.admin({"SETQUOTA user/bob/Sent (STORAGE 1000)"});
  ASSERT_EQ(raised.find(" NO "), std::string::npos) << raised;
  mail->sync();
  ASSERT_TRUE(eventually([&] { return kept() == 0 && notices().empty(); }));
  // Work still queued for the account runs before the count, so that a copy filed twice would show
  // in it.
  ASSERT_TRUE(testing_support::run_queued(*mail, a));
  // STATUS needs the read right on the mailbox, so the ACL is set first.
  const std::string there =
      cyrus.admin({"SETACL user/bob/Sent cyrus lr", "STATUS user/bob/Sent (MESSAGES)"});
  // The closing bracket makes the count exact: 10 or 12 would not match.
  EXPECT_NE(there.find("(MESSAGES 1)"), std::string::npos) << there;
}

}  // namespace
