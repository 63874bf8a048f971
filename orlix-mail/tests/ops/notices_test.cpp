// An account's notices: each stays until its own end, beside the account's error.
#include <gtest/gtest.h>

#include "ops/mail_fixture.hpp"

using namespace orlix_mail;
using namespace orlix_mail::service;
using orlix_mail::ops_testing::eventually;
using orlix_mail::ops_testing::MailOps;

namespace {

constexpr const char* kSentCopy =
    "A sent message could not be put in Sent: Permission denied. OrlixMail tries it again later.";
constexpr const char* kNotMade =
    "2 changes to messages in \"Bulk\" were not made: the folder was renamed or removed on the "
    "server.";
constexpr const char* kSendingRefused =
    "smtp.x.org refused the user name or password for sending. Sending from bob@x.org was "
    "refused; reading goes on. Check the password from the account's menu.";

class NoticeList : public MailOps {
 protected:
  static Flags seen() {
    Flags f;
    f.seen = true;
    return f;
  }
  Account account(const std::string& id) {
    auto st = mail->state();
    EXPECT_TRUE(st) << st.error();
    if (st)
      for (const auto& a : st->accounts)
        if (a.id == id) return a;
    ADD_FAILURE() << "no account " << id;
    return {};
  }
  std::vector<std::string> texts(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& n : account(id).notices) out.push_back(n.text);
    return out;
  }
  std::string id_of(const std::string& account_id, const std::string& text) {
    for (const auto& n : account(account_id).notices)
      if (n.text == text) return n.id;
    ADD_FAILURE() << "no notice " << text;
    return "";
  }
};

TEST_F(NoticeList, EachStaysUntilItsOwnEndAndTheErrorShowsBesideThem) {
  const std::string a = add("bob@x.org");
  const std::string other = add("ann@x.org");
  settle(a);
  const std::string m1 = put(a, "INBOX", 1, "inbox");
  const std::int64_t archive = folder(a, "Archive", "archive");
  // A change to a message whose move is known but whose copy cannot be found.
  const std::string gone = store::message_id(a, archive - 1, 77);
  ASSERT_TRUE(mail->core().moves->with([&](Moves& m) {
    m.moved[gone] = MovedTo{a, archive, std::nullopt, std::nullopt, gone, std::nullopt};
  }));
  ASSERT_TRUE(mail->set_flags({gone}, seen()));
  // A Sent copy the server refuses: kept, with its notice.
  folder(a, "Sent", "sent");
  ASSERT_TRUE(in_store([&](store::Store& s) { return s.keep_sent(a, "<s@x>", "Subject: s\r\n"); }));
  peer->fail_next("append", "The server said: Permission denied");
  ASSERT_TRUE(send_job(mail->core(), a, job::FileSent{}));
  settle(a);
  ASSERT_TRUE(add_notice(mail->core(), a, NoticeKind::changes_not_made, kNotMade));
  // The same changes-not-made sentence twice is one notice.
  ASSERT_TRUE(add_notice(mail->core(), a, NoticeKind::changes_not_made, kNotMade));
  taken_events();
  ASSERT_TRUE(add_notice(mail->core(), a, NoticeKind::sending_refused, kSendingRefused));
  EXPECT_EQ(taken_events(), std::vector<std::string>{R"({"accounts":true})"});
  EXPECT_EQ(texts(a),
            (std::vector<std::string>{kChangeNotPlaced, kSentCopy, kNotMade, kSendingRefused}));
  EXPECT_EQ(account(a).error, std::nullopt);
  EXPECT_TRUE(texts(other).empty());
  {
    const auto shown = account(a).notices;
    std::vector<bool> dismissable;
    for (const auto& n : shown) dismissable.push_back(n.dismissable);
    EXPECT_EQ(dismissable, (std::vector<bool>{false, false, true, false}));
  }

  // A flag change ends the moved-message notice only.
  ASSERT_TRUE(mail->set_flags({m1}, seen()));
  EXPECT_EQ(texts(a), (std::vector<std::string>{kSentCopy, kNotMade, kSendingRefused}));

  // A connection error shows beside them.
  const std::string lost = "The connection to imap.x.org was lost.";
  steps->fail_syncs(a, {lost, lost});
  mail->sync();
  // The error stays until the next job that succeeds.
  EXPECT_TRUE(eventually([&] { return account(a).error == lost; }));
  EXPECT_EQ(texts(a), (std::vector<std::string>{kSentCopy, kNotMade, kSendingRefused}));

  // Only a notice the user ends can be dismissed; a gone one is no error.
  const std::string copy = id_of(a, kSentCopy);
  const std::string not_made = id_of(a, kNotMade);
  EXPECT_FALSE(mail->dismiss_notice(a, copy));
  EXPECT_TRUE(mail->dismiss_notice(other, not_made));  // not that account's: nothing to end
  EXPECT_EQ(texts(a), (std::vector<std::string>{kSentCopy, kNotMade, kSendingRefused}));
  taken_events();
  ASSERT_TRUE(mail->dismiss_notice(a, not_made));
  EXPECT_EQ(taken_events(), std::vector<std::string>{R"({"accounts":true})"});
  EXPECT_TRUE(mail->dismiss_notice(a, not_made));
  EXPECT_EQ(texts(a), (std::vector<std::string>{kSentCopy, kSendingRefused}));

  // A new password ends the refused sending line and the error, not the Sent copy's notice.
  ASSERT_TRUE(mail->set_password(a, "new"));
  EXPECT_EQ(texts(a), std::vector<std::string>{kSentCopy});
  EXPECT_EQ(account(a).error, std::nullopt);

  // A removed account takes its notices along.
  ASSERT_TRUE(mail->remove_account(a));
  EXPECT_TRUE(*mail->core().moves->with([&](Moves& m) { return m.notices.of(a).empty(); }));
}

}  // namespace
