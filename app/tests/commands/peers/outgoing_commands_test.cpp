// The page's outgoing commands end to end: a draft as the page sends it is saved, sent through
// a real SMTP server and read back; an invitation is answered.
#include <gtest/gtest.h>

#include <future>

#include "lib/commands.hpp"
#include "lib/context.hpp"
#include "lib/service.hpp"
#include "orlix_mail/parse.hpp"
#include "orlix_mail/service.hpp"
#include "orlix_mail/store.hpp"
#include "orlix_mail/wiring.hpp"
#include "orlix_mail_testing/recording_steps.hpp"
#include "orlix_mail_testing/running.hpp"
#include "orlix_mail_testing/smtp_sink.hpp"
#include "orlix_testing/temp_dir.hpp"

namespace {

using namespace orlix_mail;

// Drives the mail commands through the same dispatch the page uses and checks both the reply text
// and what reached the servers. The fixture opens a mail service on a temporary folder, with a
// fake IMAP peer behind it and the real SMTP backend pointed at a local sink, then adds one
// account. A test places messages with put, issues JSON commands with call, and afterwards looks
// into the peer for saved drafts and into the sink for sent mail. The service has to be managed by
// the app and the account added before a command runs.
struct Answer {
  bool ok = false;
  std::string text;
};

// The ATTENDEE address is the fixture account's own, so the invitation is one that this account
// can answer.
constexpr const char* kInvitation =
    "From: Org <org@example.org>\r\nTo: me@example.com\r\nSubject: Team review\r\n"
    "Message-ID: <inv@example.org>\r\nMIME-Version: 1.0\r\n"
    "Content-Type: text/calendar; charset=utf-8; method=REQUEST\r\n\r\n"
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nMETHOD:REQUEST\r\n"
    "BEGIN:VEVENT\r\nUID:review-1\r\nDTSTAMP:20300101T000000Z\r\nSUMMARY:Team review\r\n"
    "DTSTART:20300105T100000Z\r\nDTEND:20300105T110000Z\r\n"
    "ORGANIZER;CN=Org:mailto:org@example.org\r\n"
    "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:me@example.com\r\n"
    "END:VEVENT\r\nEND:VCALENDAR\r\n";

class OutgoingCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // A port of 0 means there is no sink to connect to, so setup stops before an account is built
    // on it.
    ASSERT_NE(sink.port(), 0);
    service::Options o;
    o.backends.imap = std::make_shared<service::fakes::ImapConnectorFake>(peer);
    // Sending takes the real backend, so the SMTP exchange itself is under test; reading stays on
    // the fake peer.
    o.backends.smtp = service::real_backends().smtp;
    o.keyring = std::shared_ptr<secret::Store>();
    o.steps = std::make_shared<orlix_test::RecordingSteps>(peer);
    auto m = service::Mail::open(dir.path, nullptr, std::move(o));
    ASSERT_TRUE(m) << m.error();
    mail = *m;
    // Each Invocation carries this app, which is how a command gets to the mail service opened
    // above.
    app.manage(std::make_shared<orlixmail::Service>(orlixmail::Service{mail}));

    AccountConfig c;
    c.email = "me@example.com";
    c.name = "Me";
    c.imap = {"imap.example.com", 993, "tls"};
    // The sink is reached on this machine without TLS, at whatever port it got.
    c.smtp = {"localhost", sink.port(), "none"};
    c.password = "pw";
    auto id = mail->add_account(c, nullptr);
    ASSERT_TRUE(id) << id.error();
    account = *id;
  }

  // Runs one command as the page calls it and waits for its answer.
  Answer call(const std::string& name, const std::string& args) {
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed) << args;
    // The promise is shared because a promise cannot be copied, while the reply callback may be.
    auto answered = std::make_shared<std::promise<Answer>>();
    webshell::Invocation inv{name, *parsed, webshell::Window(), app,
                             webshell::Reply([answered](bool ok, std::string text) {
                               answered->set_value(Answer{ok, std::move(text)});
                             })};
    EXPECT_TRUE(orlixmail::dispatch(inv)) << name;
    // Blocks until the reply arrives, so a command may answer from another thread. A second reply
    // would make set_value throw.
    return answered->get_future().get();
  }

  std::string put(const std::string& path, std::uint32_t uid, const std::string& role,
                  const std::string& raw) {
    // The peer and the local store must both know the message under the same folder and uid, or a
    // command that looks it up locally would not find it on the server.
    peer->hold(path, uid, raw);
    return testing_support::put_message(*mail, account, path, uid, role, Summary{});
  }

  // These credentials must equal the account's address and password in SetUp. Members are
  // destroyed in reverse order, so the app and the mail go before the peer, the folder and the
  // sink they use.
  orlix_test::SmtpSink sink{{"--auth", "me@example.com:pw"}};
  orlix_test::TempDir dir;
  std::shared_ptr<service::fakes::Peer> peer = std::make_shared<service::fakes::Peer>();
  std::shared_ptr<service::Mail> mail;
  webshell::AppHandle app = webshell::AppHandle::detached(orlixmail::context());
  std::string account;
};

TEST_F(OutgoingCommands, ADraftFromThePageIsSavedThenSentAndReadsBack) {
  // The returned id goes into draftOf below, which makes the new draft a replacement for uid 3.
  const std::string old_draft = put("Drafts", 3, "drafts", "Subject: old\r\n\r\nold\r\n");
  // "aGVsbG8K" is "hello\n".
  const std::string draft =
      R"({"account":")" + account +
      R"(","to":[{"name":"Ann","address":"ann@example.org"}],)"
      R"("cc":[],"bcc":[],"subject":"Plans for Monday","text":"Monday at ten?\nBring the notes.",)"
      R"("html":"<p>Monday at <b>ten</b>?</p>",)"
      R"("files":[{"name":"notes.txt","type":"text/plain","size":6,"data":"aGVsbG8K"}],)"
      R"("inReplyTo":null,"draftOf":")" +
      old_draft + R"("})";

  Answer saved = call("mail_save_draft", R"({"draft":)" + draft + "}");
  ASSERT_TRUE(saved.ok) << saved.text;
  EXPECT_EQ(saved.text, "null");
  {
    // The peer is shared with the service, so it is read under its mutex. The block ends before
    // the next command, which may need the same mutex.
    std::lock_guard l(peer->mu);
    ASSERT_EQ(peer->appended.size(), 1u);
    EXPECT_TRUE(peer->appended[0].starts_with("Drafts|seen=1|draft=1|"));
    // Saving removed the draft named by draftOf, so one copy is left instead of two.
    EXPECT_FALSE(peer->messages["Drafts"].contains(3));
  }

  // The same JSON is sent again: its draftOf still names the draft already replaced, and that must
  // not stop the sending.
  Answer sent = call("mail_send", R"({"draft":)" + draft + "}");
  ASSERT_TRUE(sent.ok) << sent.text;
  EXPECT_EQ(sent.text, "null");
  auto got = sink.messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(orlix_test::sink_line(got[0], "X-Sink-To"), "ann@example.org");
  // The sink puts lines of its own before the message. Skipping the two bytes of CRLF makes the
  // text start exactly at "From: ".
  const std::string bytes = got[0].substr(got[0].find("\r\nFrom: ") + 2);
  const Summary head = parse::summary(bytes, account);
  EXPECT_EQ(head.subject, "Plans for Monday");
  ASSERT_EQ(head.to.size(), 1u);
  EXPECT_EQ(head.to[0].address, "ann@example.org");
  const Message read = parse::message(bytes, head);
  ASSERT_TRUE(read.text);
  // The page wrote a bare \n; the message carries CRLF line ends, and they stay in the text read
  // back.
  EXPECT_EQ(*read.text, "Monday at ten?\r\nBring the notes.");
  ASSERT_TRUE(read.html);
  // A search, not an equality, so markup around the paragraph is accepted.
  EXPECT_NE(read.html->find("<p>Monday at <b>ten</b>?</p>"), std::string::npos);
  ASSERT_EQ(read.files.size(), 1u);
  EXPECT_EQ(read.files[0].name, "notes.txt");
  EXPECT_EQ(read.files[0].type, "text/plain");
  // The id comes from the message just parsed, and the same bytes must be passed for it to name
  // the right part.
  auto content = parse::attachment(bytes, read.files[0].id);
  ASSERT_TRUE(content);
  EXPECT_EQ(content->contents, "hello\n");

  // "!!" is not base64, so the file cannot be decoded and the answer names it.
  Answer bad = call(
      "mail_send",
      R"({"draft":{"account":")" + account +
          R"(","to":[{"name":"","address":"a@b.org"}],"files":[{"name":"x.bin","data":"!!"}]}})");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.text, "x.bin could not be read.");
  Answer missing = call("mail_send", "{}");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(
      missing.text,
      "invalid args `draft` for command `mail_send`: command mail_send missing required key draft");
  Answer not_a_record = call("mail_save_draft", R"({"draft":"text"})");
  EXPECT_FALSE(not_a_record.ok);
  // Just the start is compared, which leaves the wording after "invalid type: " open.
  EXPECT_TRUE(not_a_record.text.starts_with(
      "invalid args `draft` for command `mail_save_draft`: invalid type: "))
      << not_a_record.text;
  // Still the one message from before: the refused sends never got as far as the sink.
  EXPECT_EQ(sink.messages().size(), 1u);
}

// One invitation is answered three times and then wrongly twice. The status differs from the word
// sent: "accept" gives "accepted", while "accepted" as an answer is refused.
TEST_F(OutgoingCommands, AnInvitationAnswerComesBackAsItsStatus) {
  const std::string invite = put("INBOX", 1, "inbox", kInvitation);
  struct Case {
    std::string args;
    bool ok;
    std::string text;
  } cases[] = {
      {R"({"id":")" + invite + R"(","answer":"accept"})", true, R"({"status":"accepted"})"},
      {R"({"id":")" + invite + R"(","answer":"decline"})", true, R"({"status":"declined"})"},
      {R"({"id":")" + invite + R"(","answer":"tentative"})", true, R"({"status":"tentative"})"},
      {R"({"id":")" + invite + R"(","answer":"accepted"})", false,
       "\"accepted\" is not an answer to an invitation: accept, tentative or decline."},
      {R"({"id":")" + invite + R"("})", false,
       "invalid args `answer` for command `mail_respond_to_invite`: command mail_respond_to_invite "
       "missing required key answer"},
  };
  for (const auto& c : cases) {
    Answer a = call("mail_respond_to_invite", c.args);
    EXPECT_EQ(a.ok, c.ok) << c.args;
    EXPECT_EQ(a.text, c.text);
  }
  // Three valid answers make three messages; the two refused ones add none.
  EXPECT_EQ(sink.messages().size(), 3u);
}

}  // namespace
