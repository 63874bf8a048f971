// Drafts and the Sent copy on a real Dovecot, with the mail itself going to a real SMTP server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <thread>

#include "orlix_mail/service.hpp"
#include "orlix_mail/wiring.hpp"
#include "orlix_mail_testing/dovecot.hpp"
#include "orlix_mail_testing/eventually.hpp"
#include "orlix_mail_testing/imap_proxy.hpp"
#include "orlix_mail_testing/kept_rows.hpp"
#include "orlix_mail_testing/running.hpp"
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

// A service on its own data folder with the real backends, and the account it sends from.
struct Sender {
  const orlix_test::Dovecot& dovecot;
  int smtp_port = 0;
  std::filesystem::path dir;
  std::optional<orlix_mail::Server> imap;  // Dovecot itself when none
  Timing timing = Timing::standard();

  std::shared_ptr<Mail> open() const {
    Options o;
    o.timing = timing;
    o.backends = real_backends(RealOptions{dovecot.ca()});
    o.keyring = std::shared_ptr<secret::Store>();
    auto opened = Mail::open(dir, nullptr, std::move(o));
    EXPECT_TRUE(opened) << opened.error();
    return opened ? *opened : nullptr;
  }
  AccountConfig config() const {
    AccountConfig c;
    c.email = "alice@example.org";
    c.name = "Alice";
    c.backend = "imap";
    c.imap = imap.value_or(dovecot.tls());
    c.smtp = {"localhost", static_cast<std::uint16_t>(smtp_port), "none"};
    c.user = "alice";
    c.password = "alicepw";
    return c;
  }
  // The account's id once its first sync has stored the Sent folder; "" when it did not.
  static std::string ready(Mail& mail) {
    std::string id;
    (void)testing_support::eventually(
        [&] {
          auto listed = mail.state();
          if (!listed || listed->accounts.empty()) return false;
          id = listed->accounts[0].id;
          auto f = mail.core().store->with(
              [&](store::Store& s) { return s.folder_by_role(id, "sent"); });
          return f && f->has_value();
        },
        1000, 20ms);
    return id;
  }
  Status send(Mail& mail, const std::string& account, const std::string& subject) const {
    Draft d;
    d.account = account;
    d.to = {{"Bob", "bob@example.org"}};
    d.subject = subject;
    d.text = "Filed once.";
    return mail.send(d);
  }
};

// How many messages of Sent on the server have this subject.
int in_sent(const orlix_test::Dovecot& dovecot, const std::string& subject) {
  const std::string found =
      dovecot.doveadm("search -u alice mailbox Sent HEADER Subject '" + subject + "'");
  int n = 0;
  for (char c : found) n += c == '\n';
  return n;
}

bool nothing_kept(Mail& mail, const std::string& account) {
  auto rows = mail.core().store->with([&](store::Store& s) { return s.kept_sent(account); });
  return rows && rows->empty();
}

// The copy to file in Sent outlives the service that sent: dropped at once after the send
// answered, the next service on the same folder files it at its start, and a copy whose
// APPEND answer was cut off is found by its Message-ID instead of being filed twice.
TEST(OutgoingDovecot, ASentCopyIsFiledOnceByTheNextStartWhenTheServiceStopsAtOnce) {
  orlix_test::Dovecot dovecot;
  ASSERT_TRUE(dovecot.ready());
  orlix_test::SmtpSink sink({"--auth", "alice:alicepw"});
  ASSERT_NE(sink.port(), 0);
  orlix_test::ImapProxy proxy(dovecot.port());
  ASSERT_NE(proxy.port(), 0);
  struct Case {
    const char* subject;
    bool cut;
  } cases[] = {{"Stopped at once", false}, {"Answer cut off", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    TempDir dir;
    Sender sender{dovecot, sink.port(), dir.path, std::nullopt};
    if (c.cut) sender.imap = orlix_mail::Server{"127.0.0.1", proxy.port(), "none"};
    auto mail = sender.open();
    ASSERT_TRUE(mail);
    auto id = mail->add_account(sender.config(), nullptr);
    ASSERT_TRUE(id) << id.error();
    ASSERT_EQ(Sender::ready(*mail), *id);
    if (c.cut) proxy.arm(false);
    ASSERT_TRUE(sender.send(*mail, *id, c.subject));
    if (c.cut) {
      ASSERT_TRUE(eventually([&] { return proxy.cut(); }));
      ASSERT_EQ(in_sent(dovecot, c.subject), 1);  // the server has it; the client never heard
    }
    mail.reset();

    auto again = sender.open();
    ASSERT_TRUE(again);
    ASSERT_TRUE(eventually([&] {
      Scope s;
      s.role = "sent";
      auto listed = again->list(s);
      return listed && std::any_of(listed->begin(), listed->end(),
                                   [&](const Summary& m) { return m.subject == c.subject; });
    }));
    EXPECT_TRUE(nothing_kept(*again, *id));
    EXPECT_EQ(in_sent(dovecot, c.subject), 1);
  }
}

// A Sent copy's APPEND is still on its way to the server when its connection goes, as when the
// program is killed: the proxy holds it and cuts the client off, and lets it land just after
// the next connection's search by Message-ID found nothing. The copy is in Sent once.
TEST(OutgoingDovecot, ASentCopyWhoseCutAppendLandsAfterTheSearchIsFiledOnce) {
  orlix_test::Dovecot dovecot;
  ASSERT_TRUE(dovecot.ready());
  orlix_test::SmtpSink sink({"--auth", "alice:alicepw"});
  ASSERT_NE(sink.port(), 0);
  orlix_test::ImapProxy proxy(dovecot.port());
  ASSERT_NE(proxy.port(), 0);
  TempDir dir;
  Sender sender{dovecot, sink.port(), dir.path,
                orlix_mail::Server{"127.0.0.1", proxy.port(), "none"}};
  sender.timing.sent_settle = 500ms;
  auto mail = sender.open();
  ASSERT_TRUE(mail);
  auto id = mail->add_account(sender.config(), nullptr);
  ASSERT_TRUE(id) << id.error();
  ASSERT_EQ(Sender::ready(*mail), *id);
  proxy.hold_append([&] {
    proxy.hold_after("UID SEARCH", [&] {
      proxy.release_append();
      (void)eventually([&] { return proxy.landed(); });
    });
  });
  ASSERT_TRUE(sender.send(*mail, *id, "Landed late"));
  ASSERT_TRUE(eventually([&] { return proxy.landed(); }));
  // A full sync files kept copies first.
  ASSERT_TRUE(testing_support::eventually(
      [&] {
        mail->sync();
        return nothing_kept(*mail, *id);
      },
      100, 200ms));
  EXPECT_EQ(in_sent(dovecot, "Landed late"), 1);
}

// Children that send in a loop are killed (SIGKILL) right after a send has answered; the next
// child, and at last this process, start on the same folder. Every send that answered is in
// Sent exactly once, and none is there twice.
TEST(OutgoingDovecot, EverySendThatAnsweredIsFiledOnceThroughKills) {
  orlix_test::Dovecot dovecot;
  ASSERT_TRUE(dovecot.ready());
  orlix_test::SmtpSink sink({"--auth", "alice:alicepw"});
  ASSERT_NE(sink.port(), 0);
  TempDir dir;
  Sender sender{dovecot, sink.port(), dir.path, std::nullopt};
  // A copy a kill cut in its APPEND is filed again only after Sent went without it this long.
  sender.timing.sent_settle = 2s;
  std::vector<std::string> answered, tried;
  constexpr int kRounds = 8;
  std::size_t expected = 0;
  for (int round = 0; round < kRounds; ++round) {
    int lines[2];
    ASSERT_EQ(::pipe(lines), 0);
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // No test machinery here: the child only reports on the pipe and ends.
      ::close(lines[0]);
      FILE* out = ::fdopen(lines[1], "w");
      auto mail = sender.open();
      if (!mail) ::_exit(2);
      if (round == 0 && !mail->add_account(sender.config(), nullptr)) ::_exit(3);
      const std::string id = Sender::ready(*mail);
      if (id.empty()) ::_exit(4);
      for (int i = 0; i < 20; ++i) {
        const std::string subject = "Round " + std::to_string(round) + " send " + std::to_string(i);
        std::fprintf(out, "try %s\n", subject.c_str());
        std::fflush(out);
        if (!sender.send(*mail, id, subject)) ::_exit(5);
        std::fprintf(out, "sent %s\n", subject.c_str());
        std::fflush(out);
      }
      ::_exit(0);
    }
    ::close(lines[1]);
    FILE* in = ::fdopen(lines[0], "r");
    const int kill_after = 1 + round % 3;
    expected += kill_after;
    int sent = 0;
    char line[256];
    while (sent < kill_after && std::fgets(line, sizeof line, in)) {
      std::string l(line);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      if (l.rfind("sent ", 0) == 0) {
        answered.push_back(l.substr(5));
        if (++sent == kill_after) ::kill(child, SIGKILL);
      } else if (l.rfind("try ", 0) == 0) {
        tried.push_back(l.substr(4));
      }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    std::fclose(in);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << " ended by itself: " << status;
  }
  ASSERT_EQ(answered.size(), expected);

  auto mail = sender.open();
  ASSERT_TRUE(mail);
  const std::string id = Sender::ready(*mail);
  ASSERT_FALSE(id.empty());
  // A full sync files kept copies first.
  ASSERT_TRUE(testing_support::eventually(
      [&] {
        mail->sync();
        return nothing_kept(*mail, id);
      },
      100, 200ms));
  for (const auto& subject : answered) EXPECT_EQ(in_sent(dovecot, subject), 1) << subject;
  for (const auto& subject : tried) EXPECT_LE(in_sent(dovecot, subject), 1) << subject;
}

// How many messages of a folder on the server have this subject.
int in_folder(const orlix_test::Dovecot& dovecot, const std::string& folder,
              const std::string& subject) {
  const std::string found =
      dovecot.doveadm("search -u alice mailbox " + folder + " HEADER Subject '" + subject + "'");
  int n = 0;
  for (char c : found) n += c == '\n';
  return n;
}

// The server stored the draft but its answer was cut off: one new connection finds it by its
// Message-ID, so the save succeeds and the copy it replaces goes; with no way back to the
// server the sentence says it may be there already.
TEST(OutgoingDovecot, ADraftWhoseSaveAnswerWasLostIsLookedForInDrafts) {
  orlix_test::Dovecot dovecot;
  ASSERT_TRUE(dovecot.ready());
  orlix_test::SmtpSink sink({"--auth", "alice:alicepw"});
  ASSERT_NE(sink.port(), 0);
  struct Case {
    const char* name;
    bool refuse_after;
    const char* sentence;  // none: saved
  } cases[] = {
      {"found", false, nullptr},
      {"unreachable", true,
       "The connection to the server was lost while the draft was being saved; it may be in "
       "Drafts already. Look there before saving it again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orlix_test::ImapProxy proxy(dovecot.port());
    ASSERT_NE(proxy.port(), 0);
    TempDir dir;
    Sender sender{dovecot, sink.port(), dir.path,
                  orlix_mail::Server{"127.0.0.1", proxy.port(), "none"}};
    auto mail = sender.open();
    ASSERT_TRUE(mail);
    auto id = mail->add_account(sender.config(), nullptr);
    ASSERT_TRUE(id) << id.error();
    ASSERT_EQ(Sender::ready(*mail), *id);
    const std::string first = std::string("First ") + c.name;
    const std::string second = std::string("Second ") + c.name;
    Draft d;
    d.account = *id;
    d.subject = first;
    ASSERT_TRUE(mail->save_draft(d));
    std::string first_id;
    ASSERT_TRUE(eventually([&] {
      Scope s;
      s.role = "drafts";
      auto listed = mail->list(s);
      if (!listed) return false;
      for (const auto& m : *listed)
        if (m.subject == first) first_id = m.id;
      return !first_id.empty();
    }));

    proxy.arm(c.refuse_after);
    d.subject = second;
    d.draft_of = first_id;
    auto saved = mail->save_draft(d);
    EXPECT_TRUE(proxy.cut());
    EXPECT_EQ(in_folder(dovecot, "Drafts", second), 1);
    if (!c.sentence) {
      ASSERT_TRUE(saved) << saved.error();
      EXPECT_EQ(in_folder(dovecot, "Drafts", first), 0);
    } else {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error(), c.sentence);
      EXPECT_EQ(in_folder(dovecot, "Drafts", first), 1);  // kept, as after any failed save
    }
  }
}

// A composer's save whose answer was lost with no way back to the server fails, saying the draft
// may be in Drafts already, and its words stay kept. Saved again once the server is back, the
// same words are found there by their Message-ID instead of being stored twice; words changed
// in between are stored, never taken for the earlier copy.
TEST(OutgoingDovecot, AComposerSavedAgainAfterItsAnswerWasLostIsInDraftsOnce) {
  orlix_test::Dovecot dovecot;
  ASSERT_TRUE(dovecot.ready());
  orlix_test::SmtpSink sink({"--auth", "alice:alicepw"});
  ASSERT_NE(sink.port(), 0);
  struct Case {
    const char* subject;
    const char* again;  // the subject saved the second time
  } cases[] = {{"Same words", "Same words"}, {"First words", "Changed words"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    orlix_test::ImapProxy proxy(dovecot.port());
    ASSERT_NE(proxy.port(), 0);
    TempDir dir;
    const Sender sender{dovecot, sink.port(), dir.path,
                        orlix_mail::Server{"127.0.0.1", proxy.port(), "none"}};
    auto mail = sender.open();
    ASSERT_TRUE(mail);
    auto id = mail->add_account(sender.config(), nullptr);
    ASSERT_TRUE(id) << id.error();
    ASSERT_EQ(Sender::ready(*mail), *id);
    Draft d;
    d.account = *id;
    d.subject = c.subject;
    d.text = "Written once.";
    ASSERT_TRUE(mail->keep_written("composer", d));
    proxy.arm(true);
    auto saved = mail->save_draft(d, std::string("composer"));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), kDraftMaybeSaved);
    ASSERT_EQ(in_folder(dovecot, "Drafts", c.subject), 1);
    EXPECT_EQ(orlix_test::kept_rows(dir.path),
              std::vector<std::string>{std::string("written:composer:") + c.subject});

    proxy.let_through();
    // The composer stays open with the sentence, and its words are handed over again.
    d.subject = c.again;
    ASSERT_TRUE(mail->keep_written("composer", d));
    saved = mail->save_draft(d, std::string("composer"));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(in_folder(dovecot, "Drafts", c.again), 1);
    EXPECT_EQ(orlix_test::kept_rows(dir.path), std::vector<std::string>{});
  }
}

// Dovecot over its quota answers the copy's APPEND with NO [OVERQUOTA]: the copy stays in the
// store for the next pass, which files it once there is room.
TEST(OutgoingDovecot, ASentCopyPutOffByAFullMailboxIsFiledOnceThereIsRoom) {
  orlix_test::Dovecot dovecot({"", R"(mail_plugins = $mail_plugins quota
plugin {
  quota = maildir:User quota
  quota_rule = *:messages=2
})",
                               ""});
  ASSERT_TRUE(dovecot.ready());
  orlix_test::SmtpSink sink({"--auth", "alice:alicepw"});
  ASSERT_NE(sink.port(), 0);
  TempDir dir;
  const Sender sender{dovecot, sink.port(), dir.path, std::nullopt};
  auto mail = sender.open();
  ASSERT_TRUE(mail);
  auto id = mail->add_account(sender.config(), nullptr);
  ASSERT_TRUE(id) << id.error();
  ASSERT_EQ(Sender::ready(*mail), *id);
  dovecot.deliver("INBOX", orlix_test::message("One", "<one@example.org>"));
  dovecot.deliver("INBOX", orlix_test::message("Two", "<two@example.org>"));

  ASSERT_TRUE(sender.send(*mail, *id, "While full"));
  ASSERT_TRUE(testing_support::run_queued(*mail, *id));
  EXPECT_EQ(in_sent(dovecot, "While full"), 0);
  auto kept = mail->core().store->with([&](store::Store& s) { return s.kept_sent(*id); });
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_FALSE((*kept)[0].begun);

  dovecot.doveadm("expunge -u alice mailbox INBOX all");
  mail->sync();
  ASSERT_TRUE(testing_support::run_queued(*mail, *id));
  EXPECT_EQ(in_sent(dovecot, "While full"), 1);
  EXPECT_TRUE(nothing_kept(*mail, *id));
}

// The sending server refuses the password that reading takes: the send is refused, and the
// account goes on reading (it signs in again after the server restarts, and a draft saves),
// its line saying that sending was refused, after the server's words and a full stop.
TEST(OutgoingDovecot, ARefusedSendingPasswordLeavesReadingGoingOn) {
  orlix_test::Dovecot dovecot;
  ASSERT_TRUE(dovecot.ready());
  orlix_test::SmtpSink sink({"--auth", "alice:anotherpw"});
  ASSERT_NE(sink.port(), 0);
  TempDir dir;
  const Sender sender{dovecot, sink.port(), dir.path, std::nullopt};
  auto mail = sender.open();
  ASSERT_TRUE(mail);
  auto id = mail->add_account(sender.config(), nullptr);
  ASSERT_TRUE(id) << id.error();
  ASSERT_EQ(Sender::ready(*mail), *id);

  auto refused = sender.send(*mail, *id, "Refused");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(
      refused.error().starts_with("localhost refused the user name or password for "
                                  "sending. "))
      << refused.error();
  EXPECT_TRUE(sink.messages().empty());

  ASSERT_TRUE(dovecot.stop());
  ASSERT_TRUE(dovecot.start_again());
  Draft d;
  d.account = *id;
  d.subject = "Still reading";
  d.text = "Saved after the restart.";
  Status saved = fail("not tried");
  EXPECT_TRUE(testing_support::eventually(
      [&] {
        saved = mail->save_draft(d);
        return static_cast<bool>(saved);
      },
      500, 20ms))
      << saved.error();
  EXPECT_NE(dovecot.doveadm("search -u alice mailbox Drafts HEADER Subject 'Still reading'"), "");

  auto st = mail->state();
  ASSERT_TRUE(st) << st.error();
  const Account& line = st->accounts.at(0);
  EXPECT_EQ(line.error, std::nullopt);
  ASSERT_EQ(line.notices.size(), 1u);
  const std::string& said = line.notices[0].text;
  const std::string tail =
      " Sending from alice@example.org was refused; reading goes on. Check the password from the "
      "account's menu.";
  ASSERT_TRUE(said.ends_with(tail)) << said;
  const std::string words = said.substr(0, said.size() - tail.size());
  EXPECT_EQ(words.rfind(refused.error(), 0), 0u) << said;
  EXPECT_TRUE(words.ends_with(".")) << said;
  EXPECT_TRUE(line.needs_password);
}

// The send-kill loop: children send to the slow sink, each handing its words over first as the
// page does, and are killed (SIGKILL) while a send waits between MAIL FROM and the answer to
// DATA, or just after that answer; the last start saves what they left. Every message tried
// is then in Sent once or in Drafts once with its notice, never in both and never in neither,
// and one in Sent was delivered.
TEST(OutgoingDovecot, EverySendCutByAKillIsInSentOrInDraftsOnce) {
  orlix_test::Dovecot dovecot;
  ASSERT_TRUE(dovecot.ready());
  orlix_test::SmtpSink sink({"--auth", "alice:alicepw", "--data-delay", "2"});
  ASSERT_NE(sink.port(), 0);
  TempDir dir;
  const Sender sender{dovecot, sink.port(), dir.path, std::nullopt};
  std::vector<std::string> tried;
  std::set<std::string> cut_in_data;  // killed well inside the sink's wait for the DATA answer
  constexpr int kRounds = 6;
  for (int round = 0; round < kRounds; ++round) {
    int lines[2];
    ASSERT_EQ(::pipe(lines), 0);
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(lines[0]);
      FILE* out = ::fdopen(lines[1], "w");
      auto mail = sender.open();
      if (!mail) ::_exit(2);
      if (round == 0 && !mail->add_account(sender.config(), nullptr)) ::_exit(3);
      const std::string id = Sender::ready(*mail);
      if (id.empty()) ::_exit(4);
      for (int i = 0; i < 5; ++i) {
        Draft d;
        d.account = id;
        d.to = {{"Bob", "bob@example.org"}};
        char subject[32];
        std::snprintf(subject, sizeof subject, "Cut %02d-%02d", round, i);
        d.subject = subject;
        d.text = "Kept whatever ends it.";
        if (!mail->keep_written("composer", d)) ::_exit(5);
        std::fprintf(out, "try %s\n", d.subject.c_str());
        std::fflush(out);
        if (!mail->send(d, std::string("composer"))) ::_exit(6);
      }
      ::_exit(0);
    }
    ::close(lines[1]);
    FILE* in = ::fdopen(lines[0], "r");
    // The kill comes this long after the try of the chosen send: from inside the sink's 2 s
    // wait for the DATA answer to just after it.
    const int tries = 1 + round % 2;
    const auto after = std::chrono::milliseconds(300 + 400 * round);
    int seen = 0;
    char line[256];
    while (seen < tries && std::fgets(line, sizeof line, in)) {
      std::string l(line);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      if (l.rfind("try ", 0) == 0) {
        tried.push_back(l.substr(4));
        ++seen;
      }
    }
    if (after < std::chrono::milliseconds(1600)) cut_in_data.insert(tried.back());
    std::this_thread::sleep_for(after);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A send tried after the chosen one is counted too.
    while (std::fgets(line, sizeof line, in)) {
      std::string l(line);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      if (l.rfind("try ", 0) == 0) tried.push_back(l.substr(4));
    }
    std::fclose(in);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << " ended by itself: " << status;
  }

  auto mail = sender.open();
  ASSERT_TRUE(mail);
  const std::string id = Sender::ready(*mail);
  ASSERT_FALSE(id.empty());
  mail->save_left();
  ASSERT_TRUE(eventually([&] { return nothing_kept(*mail, id); }));
  EXPECT_EQ(orlix_test::kept_rows(dir.path), std::vector<std::string>{});
  auto st = mail->state();
  ASSERT_TRUE(st && st->accounts.size() == 1);
  std::set<std::string> notices;
  for (const auto& n : st->accounts[0].notices) notices.insert(n.text);
  std::set<std::string> delivered;
  for (const auto& got : sink.messages()) delivered.insert(orlix_test::parse_mail(got).subject);
  int in_sent_count = 0;
  for (const auto& subject : tried) {
    SCOPED_TRACE(subject);
    const int sent = in_sent(dovecot, subject);
    const int drafted = in_folder(dovecot, "Drafts", subject);
    EXPECT_EQ(sent + drafted, 1) << "in Sent " << sent << ", in Drafts " << drafted;
    in_sent_count += sent;
    if (sent == 1) {
      EXPECT_TRUE(delivered.count(subject));
    }
    const bool told_sending =
        notices.count("A message was being sent when OrlixMail stopped: \"" + subject +
                      "\". It may have been sent; it is in Drafts. Ask a recipient before "
                      "sending it again.");
    const bool told_written = notices.count(
        "A message you were writing when OrlixMail stopped is in Drafts: \"" + subject + "\".");
    if (drafted == 1) {
      EXPECT_TRUE(told_sending || told_written);
    }
    // One cut inside the DATA wait was being sent, and says so.
    if (cut_in_data.count(subject)) {
      EXPECT_EQ(drafted, 1);
      EXPECT_TRUE(told_sending);
    }
  }
  std::printf("%zu messages tried, %d in Sent, %zu in Drafts\n", tried.size(), in_sent_count,
              tried.size() - static_cast<std::size_t>(in_sent_count));
}

// A kept message's save to Drafts is cut by a kill (SIGKILL) while its APPEND is on its way:
// the proxy holds the APPEND and the program is killed; then the APPEND lands, as a server may
// store one whose client is gone (the row was never dropped), or it never reaches the server.
// Each way a kept message is saved to Drafts: a composer's own save (handed over before, or
// not yet), and the next start's save of a written row and of a sending row. The start after
// the kill leaves one draft of it in Drafts, its notice once, and no kept row.
TEST(OutgoingDovecot, AKeptMessageWhoseSaveAKillCutIsInDraftsOnce) {
  orlix_test::Dovecot dovecot;
  ASSERT_TRUE(dovecot.ready());
  orlix_test::SmtpSink sink({"--auth", "alice:alicepw"});
  ASSERT_NE(sink.port(), 0);
  enum class Road { save_handed_over, save_not_handed_over, start_written, start_sending };
  struct Case {
    const char* subject;
    Road road;
    bool lands;  // the held APPEND reaches the server after the kill
  } cases[] = {
      {"Saved handed over, landed", Road::save_handed_over, true},
      {"Saved handed over, lost", Road::save_handed_over, false},
      {"Saved at once, landed", Road::save_not_handed_over, true},
      {"Saved at once, lost", Road::save_not_handed_over, false},
      {"Written row, landed", Road::start_written, true},
      {"Written row, lost", Road::start_written, false},
      {"Sending row, landed", Road::start_sending, true},
      {"Sending row, lost", Road::start_sending, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    orlix_test::ImapProxy proxy(dovecot.port());
    ASSERT_NE(proxy.port(), 0);
    TempDir dir;
    const Sender sender{dovecot, sink.port(), dir.path,
                        orlix_mail::Server{"127.0.0.1", proxy.port(), "none"}};
    Draft d;
    d.to = {{"Bob", "bob@example.org"}};
    d.subject = c.subject;
    d.text = "Saved once whatever ends it.";
    {
      // The run before: the account, and the row a start saves.
      auto mail = sender.open();
      ASSERT_TRUE(mail);
      auto id = mail->add_account(sender.config(), nullptr);
      ASSERT_TRUE(id) << id.error();
      ASSERT_EQ(Sender::ready(*mail), *id);
      d.account = *id;
      if (c.road == Road::start_written) {
        ASSERT_TRUE(mail->keep_written("composer", d));
      }
      if (c.road == Road::start_sending) {
        ASSERT_TRUE(mail->core().store->with([&](store::Store& s) -> Status {
          auto kept = s.keep_sending(std::nullopt, d.account, d.subject, to_json(d), std::nullopt);
          return kept ? ok() : fail(kept.error());
        }));
      }
    }
    std::atomic<pid_t> child{0};
    std::atomic<bool> killed{false};
    proxy.hold_append([&] {
      ::kill(child.load(), SIGKILL);
      killed = true;
    });
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // No test machinery here: the child saves and waits for its kill.
      auto mail = sender.open();
      if (!mail || Sender::ready(*mail).empty()) ::_exit(2);
      if (c.road == Road::save_handed_over && !mail->keep_written("composer", d)) ::_exit(3);
      if (c.road == Road::start_written || c.road == Road::start_sending)
        mail->save_left();
      else
        (void)mail->save_draft(d, std::string("composer"));
      for (;;) ::pause();
    }
    child = pid;
    const bool held = testing_support::eventually([&] { return killed.load(); }, 1500, 20ms);
    if (!held) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(held) << "the save's APPEND never came; the child ended with " << status;
    if (c.lands) {
      proxy.release_append();
      ASSERT_TRUE(eventually([&] { return proxy.landed(); }));
    }
    ASSERT_EQ(in_folder(dovecot, "Drafts", c.subject), c.lands ? 1 : 0);

    auto mail = sender.open();
    ASSERT_TRUE(mail);
    ASSERT_EQ(Sender::ready(*mail), d.account);
    mail->save_left();
    EXPECT_EQ(in_folder(dovecot, "Drafts", c.subject), 1);
    EXPECT_EQ(orlix_test::kept_rows(dir.path), std::vector<std::string>{});
    const std::string notice =
        c.road == Road::start_sending
            ? "A message was being sent when OrlixMail stopped: \"" + d.subject +
                  "\". It may have been sent; it is in Drafts. Ask a recipient before sending it "
                  "again."
            : "A message you were writing when OrlixMail stopped is in Drafts: \"" + d.subject +
                  "\".";
    auto st = mail->state();
    ASSERT_TRUE(st && st->accounts.size() == 1);
    int told = 0;
    for (const auto& n : st->accounts[0].notices) told += n.text == notice;
    EXPECT_EQ(told, 1);
  }
}

}  // namespace
