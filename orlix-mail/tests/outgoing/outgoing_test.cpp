// Saving drafts and the Thunderbird side of sending, on in-memory neighbours: a bridge answer
// and a failing append cannot be had from a real server on cue.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "orlix_base/base64.hpp"
#include "orlix_mail/service.hpp"
#include "orlix_mail_testing/fakes.hpp"
#include "orlix_mail_testing/kept_rows.hpp"
#include "orlix_mail_testing/recording_steps.hpp"
#include "orlix_mail_testing/running.hpp"
#include "orlix_testing/temp_dir.hpp"
#include "service/core.hpp"

using namespace orlix_mail;
using namespace orlix_mail::service;
using orlix_test::TempDir;

namespace {

class Drafts : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.backends.imap = std::make_shared<fakes::ImapConnectorFake>(peer);
    o.backends.bridge = std::make_shared<fakes::BridgeFake>(peer);
    o.backends.smtp = std::make_shared<fakes::SmtpFake>(peer);
    o.keyring = std::shared_ptr<secret::Store>();
    o.steps = std::make_shared<orlix_test::RecordingSteps>(peer);
    if (write_clock) o.timing.write_clock = write_clock;
    o.timing.wall_ms = [this] { return wall.load(); };
    auto m = Mail::open(dir.path, nullptr, std::move(o));
    ASSERT_TRUE(m) << m.error();
    mail = *m;
  }
  // An account stored and started as the service would after adding it.
  std::string account(const std::string& id, const std::string& backend,
                      std::optional<std::string> identity) {
    AccountConfig c;
    c.email = id + "@example.com";
    c.backend = backend;
    c.imap = {"imap.example.com", 993, "tls"};
    c.smtp = {"smtp.example.com", 465, "tls"};
    c.thunderbird = "account1";
    c.identity = std::move(identity);
    EXPECT_TRUE(mail->core().store->with([&](store::Store& s) { return s.put_account(id, c); }));
    EXPECT_TRUE(mail->core().keys->secrets().put_or(id, "pw", true));
    EXPECT_TRUE(start(mail->core(), id, c));
    return id;
  }
  std::string put(const std::string& account, const std::string& path, std::uint32_t uid,
                  const std::string& role) {
    return testing_support::put_message(*mail, account, path, uid, role, Summary{});
  }
  void folder(const std::string& account, const std::string& path, const std::string& role) {
    testing_support::put_folder(*mail, account, path, role);
  }
  std::vector<std::string> jobs() {
    std::lock_guard l(peer->mu);
    std::vector<std::string> out;
    for (const auto& c : peer->calls)
      if (c != "connect" && c != "noop" && c != "fetch") out.push_back(c);
    peer->calls.clear();
    return out;
  }
  bool stored(const std::string& id) { return testing_support::stored(*mail, id); }
  std::optional<bool> answered(const std::string& id) {
    return testing_support::answered(*mail, id);
  }
  // What reached the server once the worker has run every job queued so far.
  std::vector<std::string> settled(const std::string& id) {
    auto done = testing_support::run_queued(*mail, id);
    EXPECT_TRUE(done) << done.error();
    return jobs();
  }

  // The notices of the account, their texts.
  std::vector<std::string> notices(const std::string& account) {
    std::vector<std::string> out;
    (void)mail->core().moves->with([&](service::Moves& m) {
      for (const auto& n : m.notices.of(account)) out.push_back(n.text);
    });
    return out;
  }

  std::function<std::chrono::system_clock::time_point()> write_clock;  // the service's own if empty
  std::atomic<std::int64_t> wall{1'765'000'000'000};                   // the service's wall clock
  TempDir dir;
  std::shared_ptr<fakes::Peer> peer = std::make_shared<fakes::Peer>();
  std::shared_ptr<Mail> mail;
};

// The same, with the service's write clock standing on 2031-03-04 05:06:07.000000008 UTC.
class DraftsOnAChosenDay : public Drafts {
 protected:
  void SetUp() override {
    using namespace std::chrono;
    write_clock = [] {
      return system_clock::time_point{sys_days{year{2031} / 3 / 4} + 5h + 6min + 7s + 8ns};
    };
    Drafts::SetUp();
  }
};

TEST_F(Drafts, ANewCopyIsStoredBeforeTheOldOneGoes) {
  const std::string a = account("a", "imap", std::nullopt);
  Draft d;
  d.account = a;
  d.subject = "Half written";
  d.text = "No one to send it to yet.";
  d.in_reply_to = put(a, "INBOX", 1, "inbox");
  EXPECT_EQ(mail->save_draft(d).error(), "This account has no Drafts folder to save into.");

  folder(a, "Drafts", "drafts");
  settled(a);
  const std::string first = put(a, "Drafts", 5, "drafts");
  d.draft_of = first;
  peer->fail_next("append", "The server would not store it.");
  EXPECT_EQ(mail->save_draft(d).error(), "The server would not store it.");
  EXPECT_TRUE(stored(first));
  EXPECT_EQ(settled(a), std::vector<std::string>{"append"});

  ASSERT_TRUE(mail->save_draft(d));
  EXPECT_EQ(settled(a), (std::vector<std::string>{"append", "delete", "sync:Drafts"}));
  EXPECT_FALSE(stored(first));
  std::lock_guard l(peer->mu);
  ASSERT_EQ(peer->appended.size(), 1u);
  const std::string& copy = peer->appended[0];
  EXPECT_TRUE(copy.starts_with("Drafts|seen=1|draft=1|")) << copy;
  // Saved without threading headers, even for a reply.
  EXPECT_EQ(copy.find("In-Reply-To"), std::string::npos);
  EXPECT_NE(copy.find("Subject: Half written"), std::string::npos);
}

TEST_F(DraftsOnAChosenDay, TheSavedCopyIsDatedByTheServiceClock) {
  const std::string a = account("a", "imap", std::nullopt);
  folder(a, "Drafts", "drafts");
  settled(a);
  Draft d;
  d.account = a;
  d.subject = "Dated";
  ASSERT_TRUE(mail->save_draft(d));
  settled(a);
  std::lock_guard l(peer->mu);
  ASSERT_EQ(peer->appended.size(), 1u);
  const std::string& copy = peer->appended[0];
  EXPECT_NE(copy.find("\r\nDate: Tue, 04 Mar 2031 05:06:07 -0000\r\n"), std::string::npos) << copy;
  EXPECT_NE(copy.find("\r\nMessage-ID: <1aca0ab5fb1cb608."), std::string::npos) << copy;
}

TEST_F(Drafts, ThunderbirdSendsAndSavesThroughTheBridge) {
  const std::string t = account("t", "thunderbird", "id1");
  folder(t, "account1://Sent", "sent");
  folder(t, "account1://Drafts", "drafts");
  settled(t);
  const std::string answered_id = put(t, "account1://Inbox", 42, "inbox");
  const std::string old_draft = put(t, "account1://Drafts", 7, "drafts");
  Draft d;
  d.account = t;
  d.to = {{"", "bob@example.org"}};
  d.subject = "Hi";
  d.files = {{"a.txt", "", 1, orlix_base::base64::encode("a"), {}, {}},
             {"skipped", "", 0, {}, {}, {}}};
  d.in_reply_to = answered_id;
  d.draft_of = old_draft;
  ASSERT_TRUE(mail->send(d));
  EXPECT_EQ(settled(t),
            (std::vector<std::string>{"send:id1:42", "sync:account1://Sent", "delete"}));
  EXPECT_EQ(answered(answered_id), false);  // Thunderbird marks it itself
  EXPECT_FALSE(stored(old_draft));

  d.draft_of.reset();
  d.in_reply_to.reset();
  peer->fail_next("send:id1:none", "Thunderbird could not send it.");
  EXPECT_EQ(mail->send(d).error(), "Thunderbird could not send it.");
  EXPECT_EQ(settled(t), std::vector<std::string>{"send:id1:none"});

  const std::string old_copy = put(t, "account1://Drafts", 8, "drafts");
  d.draft_of = old_copy;
  ASSERT_TRUE(mail->save_draft(d));
  EXPECT_EQ(settled(t),
            (std::vector<std::string>{"save_draft:id1:1", "delete", "sync:account1://Drafts"}));
  EXPECT_FALSE(stored(old_copy));

  const std::string invite = put(t, "account1://Inbox", 43, "inbox");
  EXPECT_EQ(mail->respond_to_invite(invite, "accept").error(),
            "Answer this invitation in Thunderbird.");
  EXPECT_EQ(mail->respond_to_invite(t + ":999:1", "accept").error(),
            "That message is no longer here.");

  const std::string u = account("u", "thunderbird", std::nullopt);
  d.account = u;
  EXPECT_EQ(mail->send(d).error(),
            "This Thunderbird account has no identity to send as. Remove it and add it again.");
  EXPECT_EQ(mail->save_draft(d).error(), "This Thunderbird account has no identity to save as.");
}

// Thunderbird may hold a send behind a question of its own for minutes: the account's worker
// goes on with the user's changes meanwhile, since the send has a connection of its own.
TEST_F(Drafts, AThunderbirdSendHoldsNoOtherChangeOfItsAccount) {
  const std::string t = account("t", "thunderbird", "id1");
  settled(t);
  auto gate = peer->gate("send:id1:none");
  gate->close();
  Draft d;
  d.account = t;
  d.to = {{"", "bob@example.org"}};
  d.subject = "Held";
  Status sent = ok();
  std::thread sending([&] { sent = mail->send(d); });
  gate->wait_arrived(1);
  Flags star;
  star.flagged = true;
  const Status starred = ask(mail->core(), t, [&](Reply r) {
    return Job(job::Store{std::move(r), "account1://Inbox", {5}, {}, star});
  });
  gate->open();
  sending.join();
  EXPECT_TRUE(starred) << starred.error();
  EXPECT_TRUE(sent) << sent.error();
  EXPECT_EQ(settled(t), (std::vector<std::string>{"send:id1:none", "store"}));
}

// A send is never tried again by itself: what the composer is told says what may have become
// of it.
TEST_F(Drafts, AFailedThunderbirdSendSaysWhatBecameOfIt) {
  const std::string t = account("t", "thunderbird", "id1");
  settled(t);
  struct Case {
    FailureKind kind;
    std::string said;
    std::string sentence;
  } cases[] = {
      {FailureKind::Connection, "Thunderbird did not answer: Connection reset by peer",
       "The connection to Thunderbird was lost while sending; the message may have gone. Look "
       "in Sent before sending it again."},
      {FailureKind::Refused, "Thunderbird said: no identity", "Thunderbird said: no identity"},
      {FailureKind::Temporary,
       "Thunderbird did not answer in time, and it may still send the message. Look in Sent "
       "before sending it again.",
       "Thunderbird did not answer in time, and it may still send the message. Look in Sent "
       "before sending it again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    Draft d;
    d.account = t;
    d.subject = "Once";
    peer->fail_next("send:id1:none", c.said, c.kind);
    EXPECT_EQ(mail->send(d).error(), c.sentence);
    EXPECT_EQ(settled(t), std::vector<std::string>{"send:id1:none"});
  }
}

// The replaced draft that cannot be deleted stays, and the save or send it followed still
// succeeds; the failure is said once on standard error.
TEST_F(Drafts, AFailedFollowUpIsSaidAndTheSaveOrSendStands) {
  const std::string a = account("a", "imap", std::nullopt);
  const std::string t = account("t", "thunderbird", "id1");
  folder(a, "Drafts", "drafts");
  folder(t, "account1://Drafts", "drafts");
  settled(a);
  settled(t);
  struct Case {
    std::string account;
    std::string drafts;
    bool send;
  };
  for (const Case& c : {Case{a, "Drafts", false}, Case{t, "account1://Drafts", true}}) {
    SCOPED_TRACE(c.account);
    const std::string old_draft = put(c.account, c.drafts, 9, "drafts");
    Draft d;
    d.account = c.account;
    d.to = {{"", "bob@example.org"}};
    d.subject = "Again";
    d.draft_of = old_draft;
    // A delete is tried once more on a new connection: both tries fail.
    peer->fail_next("delete", "The server would not delete it.");
    peer->fail_next("delete", "The server would not delete it.");
    ::testing::internal::CaptureStderr();
    const Status done = c.send ? mail->send(d) : mail->save_draft(d);
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(said,
              "orlix-mail: After a message was sent or saved, deleting the draft it replaced "
              "failed: The server would not delete it.\n");
    EXPECT_TRUE(stored(old_draft));
    settled(c.account);
  }
}

std::vector<store::KeptSent> kept(Mail& mail, const std::string& account) {
  auto rows = mail.core().store->with([&](store::Store& s) { return s.kept_sent(account); });
  EXPECT_TRUE(rows) << rows.error();
  return rows ? *rows : std::vector<store::KeptSent>{};
}

// The copy of a sent message waits in the store until the server has filed it: one put off is
// tried at the next pass (once, not in a loop), one refused only once Timing::sent_retry has
// passed; both stay kept with the account's notice until then, and a copy the server may
// already hold is looked for first.
TEST_F(Drafts, ASentCopyGoesOnlyWithTheServersAnswer) {
  const std::string a = account("a", "imap", std::nullopt);
  folder(a, "Sent", "sent");
  settled(a);
  auto appends = [&] { return peer->count("append"); };  // settled() would forget them
  auto settle = [&] { ASSERT_TRUE(testing_support::run_queued(*mail, a)); };
  Draft d;
  d.account = a;
  d.to = {{"", "bob@example.org"}};
  struct Case {
    const char* what;
    FailureKind kind;
    const char* server;
    const char* said;
    const char* notice;
  } cases[] = {
      {"put off", FailureKind::Temporary, "The server said: Over quota",
       "orlix-mail: a: the server put off filing a sent message in Sent: The server said: Over "
       "quota\n",
       "A sent message could not be put in Sent: Over quota. OrlixMail tries it again later."},
      {"refused", FailureKind::Refused, "The server said: Mailbox is read-only.",
       "orlix-mail: a: the server refused filing a sent message in Sent: The server said: "
       "Mailbox is read-only.\n",
       "A sent message could not be put in Sent: Mailbox is read-only. OrlixMail tries it again "
       "later."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool put_off = c.kind == FailureKind::Temporary;
    const int before = appends();
    // A copy put off is tried again at the flush of the flag change below: put off again.
    for (int i = 0; i < (put_off ? 2 : 1); ++i) peer->fail_next("append", c.server, c.kind);
    d.subject = c.what;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(mail->send(d));
    settle();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.said);
    EXPECT_EQ(appends(), before + 1);
    const auto rows = kept(*mail, a);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0].begun);
    EXPECT_EQ(notices(a), std::vector<std::string>{c.notice});
    // A flag change leaves the notice.
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(mail->set_flags({put(a, "INBOX", 1, "inbox")}, Flags{true, {}, {}, {}}));
    settle();
    (void)::testing::internal::GetCapturedStderr();
    const int refusals = put_off ? 2 : 1;
    EXPECT_EQ(appends(), before + refusals);
    EXPECT_EQ(notices(a), std::vector<std::string>{c.notice});
    // The next pass files a copy put off, once; a refused one waits its hour.
    mail->sync();
    settle();
    EXPECT_EQ(appends(), before + (put_off ? 3 : 1));
    if (!put_off) {
      EXPECT_EQ(kept(*mail, a).size(), 1u);
      EXPECT_EQ(notices(a), std::vector<std::string>{c.notice});
      wall += Timing::standard().sent_retry.count();
      mail->sync();
      settle();
      EXPECT_EQ(appends(), before + 2);
    }
    EXPECT_TRUE(kept(*mail, a).empty());
    EXPECT_TRUE(notices(a).empty());
  }

  // Copies whose APPEND may have reached the server: the one it holds is not filed again; the
  // one it does not hold is filed once Sent has gone without it for Timing::sent_settle, since
  // an APPEND whose connection went may still land.
  const std::string held = "Message-ID: <there@example.com>\r\nSubject: there\r\n\r\nx\r\n";
  peer->hold("Sent", 40, held);
  ASSERT_TRUE(mail->core().store->with([&](store::Store& s) -> Status {
    ORLIX_TRY_ASSIGN(auto there, s.keep_sent(a, "<there@example.com>", held));
    ORLIX_TRY(s.mark_sent_begun(there, true));
    ORLIX_TRY_ASSIGN(auto lost, s.keep_sent(a, "<lost@example.com>",
                                            "Message-ID: <lost@example.com>\r\n\r\ny\r\n"));
    return s.mark_sent_begun(lost, true);
  }));
  const int before = appends();
  ASSERT_TRUE(send_job(mail->core(), a, job::FileSent{}));
  settle();
  EXPECT_EQ(peer->count("search"), 2);
  EXPECT_EQ(appends(), before);
  EXPECT_EQ(kept(*mail, a).size(), 1u);
  wall += Timing::standard().sent_settle.count() - 1;
  ASSERT_TRUE(send_job(mail->core(), a, job::FileSent{}));
  settle();
  EXPECT_EQ(peer->count("search"), 3);
  EXPECT_EQ(appends(), before);
  wall += 1;
  ASSERT_TRUE(send_job(mail->core(), a, job::FileSent{}));
  settle();
  EXPECT_EQ(peer->count("search"), 4);
  EXPECT_EQ(appends(), before + 1);
  {
    std::lock_guard l(peer->mu);
    EXPECT_NE(peer->appended.back().find("<lost@example.com>"), std::string::npos);
  }
  EXPECT_TRUE(kept(*mail, a).empty());

  // Without a Sent folder a kept copy is dropped unfiled.
  ASSERT_TRUE(mail->core().store->with([&](store::Store& s) -> Status {
    ORLIX_TRY(s.keep_sent(a, "<nowhere@example.com>", "z"));
    return s.keep_folders(a, {});
  }));
  ASSERT_TRUE(send_job(mail->core(), a, job::FileSent{}));
  settle();
  EXPECT_EQ(appends(), before + 1);
  EXPECT_TRUE(kept(*mail, a).empty());
}

// A copy the server keeps refusing is tried again at each start, and between starts once an
// hour, never at every sync.
TEST_F(Drafts, ARefusedSentCopyIsTriedAgainAtTheNextStart) {
  const std::string a = account("a", "imap", std::nullopt);
  folder(a, "Sent", "sent");
  settled(a);
  auto settle = [&] { ASSERT_TRUE(testing_support::run_queued(*mail, a)); };
  for (int i = 0; i < 2; ++i) peer->fail_next("append", "The server said: No.");
  Draft d;
  d.account = a;
  d.to = {{"", "bob@example.org"}};
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(mail->send(d));
  settle();
  for (int i = 0; i < 3; ++i) {
    mail->sync();
    settle();
  }
  EXPECT_EQ(peer->count("append"), 1);
  EXPECT_EQ(kept(*mail, a).size(), 1u);

  mail.reset();
  SetUp();
  settle();
  EXPECT_EQ(peer->count("append"), 2);
  EXPECT_EQ(kept(*mail, a).size(), 1u);
  EXPECT_EQ(notices(a), std::vector<std::string>{"A sent message could not be put in Sent: No. "
                                                 "OrlixMail tries it again later."});
  mail->sync();
  settle();
  EXPECT_EQ(peer->count("append"), 2);
  (void)::testing::internal::GetCapturedStderr();
}

// What a send keeps while it runs, by its answer: a delivered message's row becomes its kept
// Sent copy; a refusal gives the words back to the composer's written row; a connection cut
// after the final dot saves the message as a draft at once. A save of the slot's draft removes
// its row, and a hand-over of nothing does too.
TEST_F(Drafts, ASendKeepsItsMessageUntilItsAnswerSaysWhereItGoes) {
  const std::string a = account("a", "imap", std::nullopt);
  folder(a, "Sent", "sent");
  folder(a, "Drafts", "drafts");
  settled(a);
  Draft d;
  d.account = a;
  d.to = {{"", "bob@example.org"}};
  const std::string cut =
      "The connection to smtp.example.com was lost after the message was handed over; it may "
      "have been sent. Ask a recipient whether it arrived before sending it again.";
  struct Case {
    const char* subject;
    std::optional<std::string> smtp;  // the server's failure, none for a delivery
    std::string error;
    std::vector<std::string> rows;
    const char* filed;  // the folder of what was appended, none for nothing
  } cases[] = {
      {"Delivered", std::nullopt, "", {}, "Sent"},
      {"Refused",
       "smtp.example.com would not send it: 554 no",
       "smtp.example.com would not send it: 554 no",
       {"written:composer:Refused"},
       nullptr},
      {"Cut after the dot", cut, cut + " A copy is in Drafts.", {}, "Drafts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    d.subject = c.subject;
    ASSERT_TRUE(mail->keep_written("composer", d));
    ASSERT_EQ(orlix_test::kept_rows(dir.path),
              std::vector<std::string>{std::string("written:composer:") + c.subject});
    if (c.smtp) peer->fail_next("smtp_send", *c.smtp);
    const Status sent = mail->send(d, std::string("composer"));
    EXPECT_EQ(sent ? std::string() : sent.error(), c.error);
    settled(a);
    EXPECT_EQ(orlix_test::kept_rows(dir.path), c.rows);
    EXPECT_TRUE(kept(*mail, a).empty()) << "a kept Sent copy is filed";
    std::lock_guard l(peer->mu);
    if (c.filed) {
      ASSERT_FALSE(peer->appended.empty());
      EXPECT_TRUE(peer->appended.back().starts_with(c.filed)) << peer->appended.back();
      EXPECT_NE(peer->appended.back().find(c.subject), std::string::npos);
    }
    peer->appended.clear();
  }
  ASSERT_TRUE(mail->save_draft(d, std::string("composer")));
  EXPECT_EQ(orlix_test::kept_rows(dir.path), std::vector<std::string>{});
  ASSERT_TRUE(mail->keep_written("quick", d));
  ASSERT_TRUE(mail->keep_written("quick", std::nullopt));
  EXPECT_EQ(orlix_test::kept_rows(dir.path), std::vector<std::string>{});
  settled(a);
}

// A send refused after its composer was taken by another draft (a hand-over of the slot, of
// words or of nothing, came while it ran): the words no longer belong to the slot, so the
// program keeps the message in Drafts itself and says so, and the slot keeps the newer words;
// a kill at any point finds it in one place. Drafts refusing too, it stays kept without a slot
// for the next start. A composer not taken gets its words back, as before.
TEST_F(Drafts, ASendRefusedAfterItsComposerWasTakenIsKeptInOnePlace) {
  const std::string a = account("a", "imap", std::nullopt);
  folder(a, "Drafts", "drafts");
  settled(a);
  const std::string refused = "smtp.example.com would not send it: 554 no";
  Draft next;
  next.account = a;
  next.subject = "Written meanwhile";
  auto gate = peer->gate("smtp_send");
  int arrived = 0;
  std::thread second;
  struct Case {
    const char* subject;
    std::function<Status()> meanwhile;
    bool drafts_refuse;
    std::string error;
    std::vector<std::string> rows;
    int in_drafts;
  } cases[] = {
      {"Taken by words",
       [&] { return mail->keep_written("composer", next); },
       false,
       refused + " The message is in Drafts.",
       {"written:composer:Written meanwhile"},
       1},
      {"Taken by nothing",
       [&] { return mail->keep_written("composer", std::nullopt); },
       false,
       refused + " The message is in Drafts.",
       {},
       1},
      {"Not taken", [] { return ok(); }, false, refused, {"written:composer:Not taken"}, 0},
      {"Taken by a send of the slot",
       [&] {
         // The other draft goes out at once, before any hand-over of it.
         Draft other = next;
         other.to = {{"", "carol@example.org"}};
         second = std::thread([this, other] { (void)mail->send(other, std::string("composer")); });
         gate->wait_arrived(++arrived);
         return ok();
       },
       false,
       refused + " The message is in Drafts.",
       {},
       1},
      {"Taken, Drafts refusing",
       [&] { return mail->keep_written("composer", std::nullopt); },
       true,
       refused + " The message is kept and goes to Drafts when OrlixMail starts again.",
       {"written:-:Taken, Drafts refusing"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    Draft d;
    d.account = a;
    d.to = {{"", "bob@example.org"}};
    d.subject = c.subject;
    ASSERT_TRUE(mail->keep_written("composer", d));
    peer->fail_next("smtp_send", refused);
    if (c.drafts_refuse) peer->fail_next("append", "The server said: No.");
    gate->close();
    Status sent = ok();
    std::thread sending([&] { sent = mail->send(d, std::string("composer")); });
    gate->wait_arrived(++arrived);
    ASSERT_TRUE(c.meanwhile());
    gate->open();
    sending.join();
    if (second.joinable()) second.join();
    settled(a);
    EXPECT_EQ(sent ? std::string() : sent.error(), c.error);
    EXPECT_EQ(orlix_test::kept_rows(dir.path), c.rows);
    std::lock_guard l(peer->mu);
    int filed = 0;
    for (const auto& m : peer->appended)
      filed += m.starts_with("Drafts") && m.find(c.subject) != std::string::npos;
    EXPECT_EQ(filed, c.in_drafts);
    peer->appended.clear();
  }
}

// The start-up step: what an earlier run left is saved as a draft of its account with the
// account's notice, an attached file whose message is gone named in it; an invitation answer
// gets its notice only; a row whose save fails stays for the next start.
TEST_F(Drafts, WhatAnEarlierRunLeftIsSavedToDraftsWithItsNotice) {
  const std::string a = account("a", "imap", std::nullopt);
  folder(a, "Drafts", "drafts");
  settled(a);
  const std::string forwarded = put(a, "INBOX", 7, "inbox");
  ASSERT_TRUE(mail->core().store->with([&](store::Store& s) -> Status {
    auto inbox = s.folder_by_path(a, "INBOX");
    if (!inbox || !*inbox) return fail("no inbox");
    return s.delete_messages((*inbox)->id, {7});
  }));
  Draft d;
  d.account = a;
  d.subject = "Half written";
  d.files = {{"plan.pdf", "application/pdf", 3, std::nullopt, forwarded, "1"}};
  auto sending = [&](const std::string& subject, const std::string& draft,
                     std::optional<std::string> invite) {
    return [=, this]() -> Status {
      return mail->core().store->with([&](store::Store& s) -> Status {
        auto id = s.keep_sending(std::nullopt, a, subject, draft, invite);
        return id ? ok() : fail(id.error());
      });
    };
  };
  Draft on = d;
  on.subject = "On its way";
  on.files.clear();
  struct Case {
    const char* what;
    std::function<Status()> leave;
    bool fails;           // the server refuses the save
    std::size_t appends;  // drafts stored
    std::vector<std::string> rows_after;
    std::string notice;
  } cases[] = {
      {"written",
       [&] { return mail->keep_written("composer", d); },
       false,
       1,
       {},
       "A message you were writing when OrlixMail stopped is in Drafts: \"Half written\". The "
       "attached file \"plan.pdf\" was gone, so it is not in the draft."},
      {"sending",
       sending(on.subject, to_json(on), std::nullopt),
       false,
       1,
       {},
       "A message was being sent when OrlixMail stopped: \"On its way\". It may have been sent; "
       "it is in Drafts. Ask a recipient before sending it again."},
      {"an invitation answer",
       sending("Accepted: Lunch", "", "Lunch"),
       false,
       0,
       {},
       "Your answer to \"Lunch\" may not have been sent; answer it again."},
      {"refused",
       [&] { return mail->keep_written("quick", d); },
       true,
       0,
       {"written:-:Half written"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.leave());
    // The next start, on the same folder.
    mail.reset();
    SetUp();
    account(a, "imap", std::nullopt);
    auto appends = [&] {
      std::lock_guard l(peer->mu);
      return peer->appended.size();
    };
    const std::size_t appended = appends();
    if (c.fails) peer->fail_next("append", "The server would not store it.");
    ::testing::internal::CaptureStderr();
    mail->save_left();
    const std::string said = ::testing::internal::GetCapturedStderr();
    settled(a);
    EXPECT_EQ(orlix_test::kept_rows(dir.path), c.rows_after) << said;
    EXPECT_EQ(appends(), appended + c.appends);
    auto st = mail->state();
    ASSERT_TRUE(st) << st.error();
    ASSERT_EQ(st->accounts.size(), 1u);
    std::vector<std::string> notices;
    for (const auto& n : st->accounts[0].notices) notices.push_back(n.text);
    EXPECT_EQ(notices,
              c.notice.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.notice});
    if (c.fails) {
      EXPECT_NE(said.find("the next start tries again"), std::string::npos) << said;
    }
  }
  std::lock_guard l(peer->mu);
  ASSERT_FALSE(peer->appended.empty());
  EXPECT_EQ(peer->appended[0].find("plan.pdf"), std::string::npos) << "the gone file is left out";
}

}  // namespace
