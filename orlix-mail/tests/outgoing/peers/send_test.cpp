// Sending and answering invitations through a real SMTP server; the account's IMAP side is a fake
// that records which jobs reached it, in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "orlix_base/base64.hpp"
#include "orlix_mail/service.hpp"
#include "orlix_mail/wiring.hpp"
#include "orlix_mail_testing/fakes.hpp"
#include "orlix_mail_testing/kept_rows.hpp"
#include "orlix_mail_testing/recording_steps.hpp"
#include "orlix_mail_testing/running.hpp"
#include "orlix_mail_testing/smtp_sink.hpp"
#include "orlix_testing/temp_dir.hpp"
#include "outgoing/peers/mime.hpp"
#include "service/core.hpp"

using namespace orlix_mail;
using namespace orlix_mail::service;
using namespace std::chrono_literals;
using orlix_test::parse_mail;
using orlix_test::sink_line;
using orlix_test::TempDir;

namespace {

// The real SMTP client, pointed at the sink whatever host the account names: the host name
// itself is what the rule about the provider's own Sent copy reads.
class ToSink final : public Smtp {
 public:
  explicit ToSink(std::shared_ptr<Smtp> real) : real_(std::move(real)) {}
  Status send(const AccountConfig& config, const Login& login, const Outgoing& m) override {
    // The config comes in by const reference, so a copy takes the new host. Port, login and
    // message pass unchanged, and the caller's account still names its own host, for example
    // smtp.gmail.com.
    AccountConfig c = config;
    c.smtp.host = "localhost";
    return real_->send(c, login, m);
  }
  // Unlike send(), this leaves the host as the account names it.
  Status check(const AccountConfig& config, const Login& login) override {
    return real_->check(config, login);
  }

 private:
  std::shared_ptr<Smtp> real_;
};

// A reply to this must name its Message-ID in In-Reply-To, and in References after the root
// already listed here.
constexpr const char* kOriginal =
    "From: Bob <bob@example.org>\r\nTo: me@example.com\r\nSubject: Plans\r\n"
    "Message-ID: <orig@example.org>\r\nReferences: <root@example.org>\r\n"
    "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\nShall we?\r\n";

// A text part and one base64 file whose body decodes to "%PDF-1.4" and a newline. The tests
// compare those decoded bytes with what arrives when the file is forwarded.
constexpr const char* kWithAttachment =
    "From: Bob <bob@example.org>\r\nTo: me@example.com\r\nSubject: Report\r\n"
    "Message-ID: <att@example.org>\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
    "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nSee attached.\r\n"
    "--b1\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\n"
    "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n--b1--\r\n";

// The calendar is the whole body, not a part of a multipart. The attendee address is the one the
// answering account uses, and an answer has to go to the organizer with PARTSTAT changed from
// NEEDS-ACTION.
constexpr const char* kInvitation =
    "From: Org <org@example.org>\r\nTo: me@example.com\r\nSubject: Team review\r\n"
    "Message-ID: <inv@example.org>\r\nMIME-Version: 1.0\r\n"
    "Content-Type: text/calendar; charset=utf-8; method=REQUEST\r\n\r\n"
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nMETHOD:REQUEST\r\n"
    "BEGIN:VEVENT\r\nUID:review-1\r\nSEQUENCE:0\r\nDTSTAMP:20300101T000000Z\r\n"
    "SUMMARY:Team review\r\nDTSTART:20300105T100000Z\r\nDTEND:20300105T110000Z\r\n"
    "ORGANIZER;CN=Org:mailto:org@example.org\r\n"
    "ATTENDEE;CN=Sales;PARTSTAT=NEEDS-ACTION:mailto:me@example.com\r\n"
    "END:VEVENT\r\nEND:VCALENDAR\r\n";

// Fixture that opens a Mail on a temporary directory with real SMTP and fake IMAP. Its name hides
// the message type that ToSink::send() takes, so ToSink has to stand above it. A test adds an
// account, puts messages on the fake server, sends, then compares what the sink got with the jobs
// and copies the peer recorded.
class Outgoing : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(sink.port(), 0);
    Options o;
    // The IMAP fake and the recording steps get the same peer, so a test finds what both of them
    // note in one place.
    o.backends.imap = std::make_shared<fakes::ImapConnectorFake>(peer);
    o.backends.smtp = std::make_shared<ToSink>(real_backends().smtp);
    o.keyring = std::shared_ptr<secret::Store>();
    o.steps = std::make_shared<orlix_test::RecordingSteps>(peer);
    auto m = Mail::open(dir.path, testing_support::Announced::recorder(seen), std::move(o));
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null mail.
    ASSERT_TRUE(m) << m.error();
    mail = *m;
  }

  // Adds an account and drains its queue, so a test starts with no setup job pending. The default
  // password with user "me" matches the sink's "me:pw"; another one gets the login refused. Port 0
  // means the fixture's sink. On failure it returns "", since ASSERT cannot be used in a function
  // that returns a value.
  std::string add(const std::string& email, const std::string& password = "pw",
                  const std::string& host = "localhost", std::uint16_t port = 0) {
    AccountConfig c;
    c.email = email;
    c.name = "Sales";
    c.backend = "imap";
    c.imap = {"imap.example.com", 993, "tls"};
    c.smtp = {host, port ? port : sink.port(), "none"};
    c.user = "me";
    c.password = password;
    auto id = mail->add_account(c, nullptr);
    EXPECT_TRUE(id) << id.error();
    if (!id) return "";
    settle(*id);
    return *id;
  }
  // Runs what is queued for the account to its end. A failed ASSERT here leaves only this helper;
  // the calling test is marked failed but goes on.
  void settle(const std::string& id) {
    auto done = testing_support::run_queued(*mail, id);
    ASSERT_TRUE(done) << done.error();
  }
  // A stored message whose raw bytes the fake server holds.
  std::string put(const std::string& account, const std::string& path, std::uint32_t uid,
                  std::optional<std::string> role, const std::string& raw) {
    // The raw bytes and the stored row share path and uid, which is how a later read finds the one
    // from the other. The date grows with the uid: uid 7 gets 1007, so a higher uid is also the
    // later message.
    peer->hold(path, uid, raw);
    Summary m;
    m.subject = "s";
    m.date = 1000 + uid;
    return testing_support::put_message(*mail, account, path, uid, role, std::move(m));
  }
  void folder(const std::string& account, const std::string& path, const std::string& role) {
    testing_support::put_folder(*mail, account, path, role);
  }
  // The jobs that reached the server, without connects and probes.
  std::vector<std::string> jobs() {
    // The worker may be adding calls from its own thread, so the list is read under the peer's
    // lock. A sync keeps its folder in the name, as in "sync:Sent".
    std::lock_guard l(peer->mu);
    std::vector<std::string> out;
    for (const auto& c : peer->calls)
      if (c == "append" || c == "flush" || c == "delete" || c.starts_with("sync:"))
        out.push_back(c);
    return out;
  }
  std::vector<std::string> appended() {
    std::lock_guard l(peer->mu);
    return peer->appended;
  }
  std::vector<std::string> events() { return seen->take(); }
  // The one message the sink holds whose subject is `subject`.
  std::string delivered(const std::string& subject) {
    // Goes through all messages in the sink, so a second one with the same subject fails the test
    // and none at all gives "". Each message in a test therefore needs its own subject.
    std::string found;
    int n = 0;
    for (const auto& m : sink.messages())
      if (parse_mail(m).subject == subject) {
        found = m;
        ++n;
      }
    EXPECT_EQ(n, 1) << subject;
    return found;
  }
  // With Sent set up, a reply from `a` to an original in its inbox that replaces an old draft
  // in Drafts.
  struct Reply {
    Draft draft;
    // Ids in the local store, not Message-IDs.
    std::string original, old_draft;
  };
  // The original sits at uid 1 in INBOX and the old draft at uid 7 in Drafts. The text stays empty
  // unless the test sets it. Because Sent is set up before the send, a missing copy there is the
  // service's choice and not a missing folder.
  Reply reply_replacing_a_draft(const std::string& a, const std::string& subject) {
    folder(a, "Sent", "sent");
    Reply r;
    r.original = put(a, "INBOX", 1, "inbox", kOriginal);
    r.old_draft = put(a, "Drafts", 7, "drafts", "Subject: old\r\n\r\nx\r\n");
    r.draft.account = a;
    r.draft.to = {{"", "bob@example.org"}};
    r.draft.subject = subject;
    r.draft.in_reply_to = r.original;
    r.draft.draft_of = r.old_draft;
    return r;
  }
  // Three outcomes: true, false, or no value. A comparison with false therefore fails too when
  // there is no value.
  std::optional<bool> answered(const std::string& id) {
    return testing_support::answered(*mail, id);
  }
  bool stored(const std::string& id) { return testing_support::stored(*mail, id); }

  // Members are destroyed in reverse order, so the fixture lets go of mail before the peer, the
  // directory and the sink that it works with.
  orlix_test::SmtpSink sink{{"--auth", "me:pw"}};
  TempDir dir;
  std::shared_ptr<fakes::Peer> peer = std::make_shared<fakes::Peer>();
  std::shared_ptr<Mail> mail;
  std::shared_ptr<testing_support::Announced> seen = std::make_shared<testing_support::Announced>();
};

// Sends each shape of draft and compares the parsed result part by part: plain text, HTML, files,
// a reply, and a reply to a message the server has lost.
TEST_F(Outgoing, EachDraftShapeArrivesAndParsesBack) {
  const std::string a = add("me@example.com");
  const std::string original = put(a, "INBOX", 1, "inbox", kOriginal);
  const std::string forwarded = put(a, "INBOX", 2, "inbox", kWithAttachment);
  const std::string gone = put(a, "INBOX", 3, "inbox", kOriginal);
  {
    // Only the server's bytes go; the stored row stays. The lock ends with this block, before the
    // service is called again.
    std::lock_guard l(peer->mu);
    peer->messages["INBOX"].erase(3);  // the server no longer has it
  }
  // The id of an attachment comes from opening its message, so this has to happen before a draft
  // can refer to the file.
  auto opened = mail->message(forwarded);
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_EQ(opened->files.size(), 1u);
  const std::string file_id = opened->files[0].id;

  auto draft = [&](std::string subject) {
    Draft d;
    d.account = a;
    d.to = {{"Ann Ärger", "ann@example.org"}};
    d.subject = std::move(subject);
    d.text = "Hello\r\nthere\r\n";
    return d;
  };
  // Three ways to name a file. The first carries its bytes and no type, and arrives as
  // application/octet-stream. The second points into a stored message, whose own name and type
  // win: renamed.txt, text/plain arrives as report.pdf, application/pdf. The third has neither
  // bytes nor a file id and is left out.
  DraftFile inline_file{"notes.bin", "", 3, orlix_base::base64::encode("\x01\x02\x03"), {}, {}};
  DraftFile stored_file{"renamed.txt", "text/plain", 0, {}, forwarded, file_id};
  DraftFile nothing{"ghost.txt", "text/plain", 0, {}, forwarded, {}};

  struct Case {
    Draft draft;
    std::string top;
    std::vector<std::string> leaves;  // "type|filename|content" ("*" for any content)
    std::string in_reply_to, references;
  };
  std::vector<Case> cases;
  {
    Draft d = draft("Grüße aus Köln");
    d.cc = {{"", "cc@example.org"}};
    d.bcc = {{"Hidden", "hidden@example.org"}};
    cases.push_back({d, "text/plain", {"text/plain||Hello\r\nthere\r\n"}, "", ""});
  }
  {
    Draft d = draft("With HTML");
    d.html = "<p>Hello <b>there</b></p>";
    cases.push_back(
        {d, "multipart/alternative", {"text/plain||Hello\r\nthere\r\n", "text/html||*"}, "", ""});
  }
  {
    Draft d = draft("With files");
    // Three files and a text give three leaves, not four, because the ghost file adds none.
    d.files = {inline_file, stored_file, nothing};
    cases.push_back(
        {d,
         "multipart/mixed",
         {"text/plain||Hello\r\nthere\r\n", "application/octet-stream|notes.bin|\x01\x02\x03",
          "application/pdf|report.pdf|%PDF-1.4\n"},
         "",
         ""});
  }
  {
    Draft d = draft("Re: Plans");
    d.in_reply_to = original;
    // References is the original's own list followed by its Message-ID: root, then orig.
    cases.push_back({d,
                     "text/plain",
                     {"text/plain||Hello\r\nthere\r\n"},
                     "<orig@example.org>",
                     "<root@example.org> <orig@example.org>"});
  }
  {
    Draft d = draft("Re: Gone");
    d.in_reply_to = gone;
    // Without the original's bytes there is no Message-ID to quote, so both headers stay empty,
    // yet the message still goes out.
    cases.push_back({d, "text/plain", {"text/plain||Hello\r\nthere\r\n"}, "", ""});
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.draft.subject);
    auto sent = mail->send(c.draft);
    ASSERT_TRUE(sent) << sent.error();
    const std::string got = delivered(c.draft.subject);
    auto p = parse_mail(got);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.from, "Sales <me@example.com>");
    EXPECT_EQ(p.to, "Ann Ärger <ann@example.org>");
    EXPECT_EQ(p.top_type, c.top);
    EXPECT_EQ(p.in_reply_to, c.in_reply_to);
    EXPECT_EQ(p.references, c.references);
    EXPECT_EQ(p.bcc_header, "");
    std::vector<std::string> leaves;
    for (const auto& l : p.leaves) leaves.push_back(l.type + "|" + l.filename + "|" + l.content);
    // Must be fatal: the loop below indexes both lists by the same i.
    ASSERT_EQ(leaves.size(), c.leaves.size());
    for (std::size_t i = 0; i < leaves.size(); ++i) {
      // Dropping only the star keeps the bar, so "text/html||*" becomes the prefix "text/html||"
      // and still demands an empty file name.
      if (c.leaves[i].ends_with("|*"))
        EXPECT_TRUE(leaves[i].starts_with(c.leaves[i].substr(0, c.leaves[i].size() - 1)));
      else
        EXPECT_EQ(leaves[i], c.leaves[i]);
    }
  }
  // The envelope reaches Bcc, the header does not name it.
  const std::string first = delivered("Grüße aus Köln");
  EXPECT_EQ(sink_line(first, "X-Sink-To"), "ann@example.org, cc@example.org, hidden@example.org");
  EXPECT_EQ(parse_mail(first).cc, "cc@example.org");
  // The HTML leaf was matched by its prefix alone above. Here its body is checked: the draft's
  // markup arrives unchanged inside a wrapper with the mail-body class.
  const auto html = parse_mail(delivered("With HTML")).leaves.at(1).content;
  EXPECT_NE(html.find("class=\"orlix-mail-body\""), std::string::npos);
  EXPECT_NE(html.find("<p>Hello <b>there</b></p>"), std::string::npos);
  // Both answered messages are marked, also the one that could not be read; no Sent folder,
  // no copies.
  EXPECT_EQ(answered(original), true);
  EXPECT_EQ(answered(gone), true);
  EXPECT_TRUE(appended().empty());
}

// The four jobs are the whole trail of one reply: the copy is appended to Sent, Sent is synced,
// the answered mark is flushed, and the old draft is deleted.
TEST_F(Outgoing, SentThenFiledThenMarkedThenOldDraftDeleted) {
  const std::string a = add("me@example.com");
  const Reply reply = reply_replacing_a_draft(a, "Re: Plans");
  const std::string& original = reply.original;
  const std::string& old_draft = reply.old_draft;
  Draft d = reply.draft;
  d.text = "Yes.";
  ASSERT_TRUE(mail->send(d));
  // The old draft is deleted through the worker and waited for, so every job queued before it
  // has run by now, in the order queued.
  EXPECT_EQ(jobs(), (std::vector<std::string>{"append", "sync:Sent", "flush", "delete"}));
  const std::string got = delivered("Re: Plans");
  auto copy = appended();
  ASSERT_EQ(copy.size(), 1u);
  // Exactly the bytes that went out, filed with \Seen and without \Draft.
  EXPECT_EQ(copy[0], "Sent|seen=1|draft=0|" + got.substr(got.find("\r\nFrom: ") + 2));
  EXPECT_EQ(answered(original), true);
  EXPECT_FALSE(stored(old_draft));
}

// With these hosts the append and the sync of Sent drop out, while marking the original and
// deleting the old draft stay. It works without a real connection because ToSink changes the host
// only in its own copy of the config.
TEST_F(Outgoing, GoogleHostsFileTheirOwnCopy) {
  for (const char* host : {"smtp.gmail.com", "smtp.googlemail.com"}) {
    SCOPED_TRACE(host);
    {
      std::lock_guard l(peer->mu);
      // Both rounds share one peer, so without this the second would also see the first one's
      // jobs. The appended list is not cleared, which lets the check after the loop cover both
      // hosts.
      peer->calls.clear();
    }
    const std::string a = add(std::string("me@") + host, "pw", host);
    const Reply reply = reply_replacing_a_draft(a, std::string("Via ") + host);
    const std::string& original = reply.original;
    const std::string& old_draft = reply.old_draft;
    Draft d = reply.draft;
    ASSERT_TRUE(mail->send(d));
    // Called for its check that exactly one message arrived; the text is not needed. The subject
    // contains the host, so the two rounds do not count each other's message.
    delivered(d.subject);
    EXPECT_EQ(jobs(), (std::vector<std::string>{"flush", "delete"}));
    auto kept = mail->core().store->with([&](store::Store& s) { return s.kept_sent(a); });
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->empty());  // nothing waits to be filed either
    EXPECT_EQ(orlix_test::kept_rows(dir.path), std::vector<std::string>{}) << "nor to be saved";
    EXPECT_EQ(answered(original), true);
    EXPECT_FALSE(stored(old_draft));
  }
  EXPECT_TRUE(appended().empty());
}

// A message whose reply was lost after its dot may have gone: it is saved to Drafts at once
// (the sentence says so), with no copy in Sent, the original not marked and the old draft
// still there. (It once was kept nowhere, as after any failed send.)
TEST_F(Outgoing, AMessageLostAfterItsDotIsKeptAsAfterAFailedSend) {
  // A second sink that takes the message and then drops the connection without a reply. The
  // account reaches it through its port.
  orlix_test::SmtpSink closing{{"--auth", "me:pw", "--close-after-dot"}};
  ASSERT_NE(closing.port(), 0);
  const std::string a = add("me@example.com", "pw", "localhost", closing.port());
  const Reply reply = reply_replacing_a_draft(a, "Re: Plans");
  const std::string& original = reply.original;
  const std::string& old_draft = reply.old_draft;
  Draft d = reply.draft;
  auto sent = mail->send(d);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(),
            "The connection to localhost was lost after the message was handed over; it may have "
            "been sent. Ask a recipient whether it arrived before sending it again. A copy is in "
            "Drafts.");
  EXPECT_EQ(closing.messages().size(), 1u);
  // The copy reaches the fake server through the account's queue, so drain that before reading
  // what was appended.
  settle(a);
  const auto copies = appended();
  ASSERT_EQ(copies.size(), 1u);
  // Filed with the draft flag set, unlike a Sent copy, which has draft=0.
  EXPECT_TRUE(copies[0].starts_with("Drafts|seen=1|draft=1|")) << copies[0];
  EXPECT_NE(copies[0].find("Subject: Re: Plans"), std::string::npos);
  EXPECT_EQ(answered(original), false);
  EXPECT_TRUE(stored(old_draft));
}

// With the worker stopped, no Sent copy can be filed, but the message has already been accepted by
// the SMTP server. Reporting an error then would invite sending it twice, so send() must succeed
// and still mark the original.
TEST_F(Outgoing, AMessageThatLeftIsSentEvenWhenItsCopyCannotBeQueued) {
  const std::string a = add("me@example.com");
  folder(a, "Sent", "sent");
  const std::string original = put(a, "INBOX", 1, "inbox", kOriginal);
  ASSERT_TRUE(mail->message(original));  // cached, so the reply needs no worker
  // Has to come after the folder, the message and the read above, since opening a message that is
  // not cached goes through the worker.
  ASSERT_TRUE(stop(mail->core(), a));
  Draft d;
  d.account = a;
  d.to = {{"", "bob@example.org"}};
  d.subject = "Re: Plans";
  d.in_reply_to = original;
  auto sent = mail->send(d);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(parse_mail(delivered("Re: Plans")).in_reply_to, "<orig@example.org>");
  EXPECT_EQ(answered(original), true);
}

// Each draft has one fault, and each must be found before anything goes to the server. The single
// check at the end covers all three.
TEST_F(Outgoing, NothingLeavesForABadFileOrNoRecipient) {
  const std::string a = add("me@example.com");
  Draft d;
  d.account = a;
  d.to = {{"", "bob@example.org"}};
  d.subject = "Files";
  // One good file does not save the draft. The text "eA" is the base64 of "x" without its "=="
  // padding, and it is refused, with the error naming the file at fault.
  d.files = {{"fine.txt", "text/plain", 1, orlix_base::base64::encode("x"), {}, {}},
             {"broken.txt", "text/plain", 1, "eA", {}, {}}};
  EXPECT_EQ(mail->send(d).error(), "broken.txt could not be read.");
  // No message was stored under this id, so the file it should come from cannot be found.
  d.files = {{"elsewhere.txt", "", 0, {}, a + ":1:1", "f1"}};
  EXPECT_EQ(mail->send(d).error(), "That message is no longer here.");
  // Cleared first so that the missing recipient is the only thing wrong; otherwise the file's
  // error could come back instead.
  d.files.clear();
  d.to.clear();
  EXPECT_EQ(mail->send(d).error(), "Add someone to send this to.");
  EXPECT_TRUE(sink.messages().empty());
}

// A refused login for sending marks sending only: no sign-in note and no error, so reading
// goes on; the account's notice asks for the password, after the server's words and a full
// stop, until a password is set.
TEST_F(Outgoing, ARefusedSendingLoginMarksSendingOnly) {
  const std::string a = add("me@example.com", "wrong");
  // Drops what adding the account announced, so the later comparison sees only the event caused by
  // the refused send.
  events();
  Draft d;
  d.account = a;
  d.to = {{"", "bob@example.org"}};
  d.subject = "Hello";
  auto refused = mail->send(d);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(
      refused.error().starts_with("localhost refused the user name or password for sending. "))
      << refused.error();
  // Collects the notices of one account and, on each call, also checks that it has no error and
  // does need a password. An unknown id gives an empty list.
  auto notices = [&](const std::string& id) {
    std::vector<std::string> out;
    auto st = mail->state();
    EXPECT_TRUE(st) << st.error();
    if (st)
      for (const auto& acc : st->accounts)
        if (acc.id == id) {
          EXPECT_EQ(acc.error, std::nullopt);
          EXPECT_TRUE(acc.needs_password);
          for (const auto& n : acc.notices) out.push_back(n.text);
        }
    return out;
  };
  // The notice is built from the error send() returned, so the two must agree word for word. The
  // check below makes sure that joining them does not leave a doubled full stop.
  const std::string said = with_full_stop(refused.error()) +
                           " Sending from me@example.com was "
                           "refused; reading goes on. Check the password from the account's menu.";
  EXPECT_EQ(said.find(". . "), std::string::npos);
  EXPECT_EQ(notices(a), std::vector<std::string>{said});
  EXPECT_EQ(events(), std::vector<std::string>{R"({"accounts":true})"});
  auto note = mail->core().keys->note_of(a);
  // Two levels: the lookup itself must succeed, and the note it returns must then be empty.
  ASSERT_TRUE(note);
  EXPECT_EQ(*note, std::nullopt);
  // The next send asks the server again, and is refused the same way: still one notice.
  auto again = mail->send(d);
  EXPECT_EQ(again.error(), refused.error());
  EXPECT_EQ(notices(a), std::vector<std::string>{said});

  // An invitation answer refused the same way marks sending the same way.
  const std::string b = add("other@example.com", "wrong");
  const std::string invite = put(b, "INBOX", 1, "inbox", kInvitation);
  auto answer = mail->respond_to_invite(invite, "accept");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("localhost refused the user name or password"))
      << answer.error();
  ASSERT_EQ(notices(b).size(), 1u);
  EXPECT_NE(notices(b)[0].find("Sending from other@example.com was refused; reading goes on."),
            std::string::npos);
  auto noted = mail->core().keys->note_of(b);
  ASSERT_TRUE(noted);
  EXPECT_EQ(*noted, std::nullopt);
  EXPECT_TRUE(sink.messages().empty());
}

// Sends the three valid answers and follows each to the organizer, then tries words and messages
// that must be turned down without sending anything.
TEST_F(Outgoing, InvitationAnswersCarryTheirWordAndReply) {
  const std::string a = add("me@example.com");
  folder(a, "Sent", "sent");
  struct Case {
    const char* answer;
    const char* status;
    const char* subject;
    const char* text;
    const char* partstat;
  } cases[] = {
      {"accept", "accepted", "Accepted: Team review", "Sales has accepted \"Team review\".",
       "ACCEPTED"},
      {"tentative", "tentative", "Tentative: Team review", "Sales might come to \"Team review\".",
       "TENTATIVE"},
      {"decline", "declined", "Declined: Team review", "Sales has declined \"Team review\".",
       "DECLINED"},
  };
  std::uint32_t uid = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // The same invitation is stored under a new uid each time, so each answer marks a message of
    // its own.
    const std::string invite = put(a, "INBOX", uid++, "inbox", kInvitation);
    auto status = mail->respond_to_invite(invite, c.answer);
    ASSERT_TRUE(status) << status.error();
    // The word given and the status returned differ: "accept" yields "accepted", which is itself
    // refused as an answer further down.
    EXPECT_EQ(*status, c.status);
    const std::string got = delivered(c.subject);
    EXPECT_EQ(sink_line(got, "X-Sink-To"), "org@example.org");
    auto p = parse_mail(got);
    EXPECT_EQ(p.to, "Org <org@example.org>");
    EXPECT_EQ(p.top_type, "multipart/alternative");
    ASSERT_EQ(p.leaves.size(), 2u);
    EXPECT_EQ(p.leaves[0].content, c.text);
    EXPECT_EQ(p.leaves[1].type, "text/calendar");
    // The reply method stands twice, in the content type and in the calendar body, and the two
    // must agree for a calendar program to take it as an answer.
    EXPECT_EQ(p.leaves[1].method, "REPLY");
    EXPECT_NE(p.leaves[1].content.find("METHOD:REPLY"), std::string::npos);
    EXPECT_NE(p.leaves[1].content.find(std::string("PARTSTAT=") + c.partstat), std::string::npos);
    EXPECT_EQ(answered(invite), true);
  }
  settle(a);  // the Sent copies are queued without a reply: let the worker reach them first
  EXPECT_EQ(appended().size(), 3u);
  // Each answer was kept while it went and became its Sent copy.
  EXPECT_EQ(orlix_test::kept_rows(dir.path), std::vector<std::string>{});

  // Uids 9 and 10 keep clear of 1 to 3, which the loop used.
  const std::string invite = put(a, "INBOX", 9, "inbox", kInvitation);
  const std::string plain = put(a, "INBOX", 10, "inbox", kOriginal);
  // The word must match exactly: a status word, a capital letter, a trailing space and an empty
  // string all fail, and the error quotes the input as given.
  for (const char* word : {"accepted", "Accept", "accept ", "yes", ""})
    EXPECT_EQ(mail->respond_to_invite(invite, word).error(),
              std::string("\"") + word +
                  "\" is not an answer to an invitation: accept, tentative or decline.");
  EXPECT_EQ(mail->respond_to_invite(plain, "accept").error(),
            "This message has no invitation to answer.");
  EXPECT_EQ(mail->respond_to_invite(a + ":999:1", "accept").error(),
            "That message is no longer here.");
  // Still the three from the loop: no refused answer reached the server, and the invitation stays
  // unmarked.
  EXPECT_EQ(sink.messages().size(), 3u);
  EXPECT_EQ(answered(invite), false);
}

}  // namespace
