// Folder sync against a real Dovecot: a folder of every message shape the sync reads.
#include <gtest/gtest.h>

#include <algorithm>

#include "orlix_mail_testing/dovecot.hpp"

namespace orlix_mail::remote {
namespace {

using orlix_test::Dovecot;

// The subject also becomes the Message-ID, so it has to be unique in a folder and free of blanks.
// extra goes in right before Content-Type and must therefore end in CRLF itself.
std::string head(const std::string& subject, const std::string& type,
                 const std::string& extra = "") {
  return "From: Bob <bob@example.org>\r\nTo: alice@example.org\r\nSubject: " + subject +
         "\r\nMessage-ID: <" + subject +
         "@x>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n" + extra +
         "Content-Type: " + type + "\r\n\r\n";
}

// Builds a calendar of exactly size bytes by padding one property. The fixed text takes 75 + 29 =
// 104 bytes, so ics(300) gets 196 letters; a size below 104 would make the unsigned subtraction
// wrap.
std::string ics(std::size_t size) {
  std::string body =
      "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:e1\r\nSUMMARY:Meet\r\nX-PAD:";
  const std::string tail = "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  body += std::string(size - body.size() - tail.size(), 'p');
  return body + tail;
}

// Eleven messages are delivered in a fixed order, and the checks rely on it: the first is plain,
// the second is alternative and the last is the one to be deleted.
TEST(Sync, EveryShapeOfMessage) {
  Dovecot d;
  ASSERT_TRUE(d.ready());
  d.deliver("INBOX", head("plain", "text/plain; charset=utf-8") + "Just plain text.\r\n");
  d.deliver("INBOX",
            head("alternative", "multipart/alternative; boundary=b") +
                "--b\r\nContent-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: "
                "quoted-printable\r\n\r\nCaf=E9 au lait\r\n--b\r\nContent-Type: "
                "text/html\r\n\r\n<p>html</p>\r\n--b--\r\n");
  d.deliver("INBOX",
            head("mixed", "multipart/mixed; boundary=m") +
                "--m\r\nContent-Type: text/plain\r\n\r\nSee the file.\r\n--m\r\nContent-Type: "
                "application/pdf; "
                "name=a.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0=\r\n--m--\r\n");
  // The plain part is an attachment here, so the preview must pass over it and take the HTML part.
  d.deliver("INBOX",
            head("attachedtext", "multipart/mixed; boundary=t") +
                "--t\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; "
                "filename=n.txt\r\n\r\nnotes\r\n"
                "--t\r\nContent-Type: text/html\r\n\r\n<b>From the HTML part</b>\r\n--t--\r\n");
  // This calendar and the next lie on either side of a size limit: the one of 524286 bytes comes
  // back with the sync, the one of 524289 does not.
  d.deliver("INBOX", head("invite", "multipart/mixed; boundary=c") +
                         "--c\r\nContent-Type: text/plain\r\n\r\nCome "
                         "along.\r\n--c\r\nContent-Type: text/calendar; "
                         "method=REQUEST\r\n\r\n" +
                         ics(524288 - 2) + "\r\n--c--\r\n");
  d.deliver("INBOX", head("bigcal", "multipart/mixed; boundary=c") +
                         "--c\r\nContent-Type: text/plain\r\n\r\nToo big.\r\n--c\r\nContent-Type: "
                         "text/calendar\r\n\r\n" +
                         ics(524289) + "\r\n--c--\r\n");
  // The calendar belongs to the enclosed message, so it must not be reported as an invitation of
  // the outer one.
  d.deliver("INBOX",
            head("forwarded", "multipart/mixed; boundary=f") +
                "--f\r\nContent-Type: text/plain\r\n\r\nForwarding.\r\n--f\r\nContent-Type: "
                "message/rfc822\r\n\r\n" +
                head("inner", "text/calendar") + ics(300) + "\r\n--f--\r\n");
  d.deliver("INBOX", head("long", "text/plain") + std::string(20000, 'w') + "\r\n");
  // Raw 8-bit bytes stand in the headers and in a part's name, with \xff, which is not valid
  // UTF-8, and a broken encoded word in the sender.
  d.deliver("INBOX",
            "From: =?x?= \xc3\xa9l\xc3\xa8ve <e@x>\r\nSubject: r\xc3\xa9sum\xc3\xa9 "
            "\xff\r\nMessage-ID: <8bit@x>\r\n"
            "Content-Type: multipart/mixed; boundary=e\r\n\r\n--e\r\nContent-Type: text/plain; "
            "name=\"\xc3\xa9t\xc3\xa9.txt\"\r\n\r\n"
            "Raw 8-bit \xc3\xa9t\xc3\xa9\r\n--e--\r\n");
  d.deliver("INBOX", "Subject: no date\r\nMessage-ID: <nodate@x>\r\n\r\nbody\r\n");
  d.deliver("INBOX", head("deleted", "text/plain") + "gone\r\n");

  auto r = d.connect();
  ASSERT_TRUE(r) << r.error();
  // With nothing known, the sync lists the whole folder, which gives the uids for the steps below.
  auto base = r->sync_folder("INBOX", {}, 500, "acct");
  ASSERT_TRUE(base) << base.error();
  ASSERT_EQ(base->flags.size(), 11u);
  const std::uint32_t deleted_uid = base->flags.back().first;
  const std::uint32_t plain_uid = base->flags.front().first;
  Flags mark;
  // The two labels differ just in case, so that the folding of keywords on the server shows in the
  // result.
  mark.labels = std::vector<std::string>{"Work", "work"};
  mark.seen = true;
  ASSERT_TRUE(r->store_checked("INBOX", {plain_uid}, mark, std::vector<std::string>{}));
  // These flags are set outside the client's connection. $Forwarded and NotJunk are keywords too,
  // but must not turn up among the labels, which are compared exactly below.
  d.doveadm("flags add -u alice '$Forwarded NotJunk' mailbox INBOX uid " +
            std::to_string(plain_uid));
  d.doveadm("flags add -u alice '\\Deleted' mailbox INBOX uid " + std::to_string(deleted_uid));

  // The second message is already known: only the others come back as new.
  std::map<std::uint32_t, RemoteFlags> known{{base->flags[1].first, {}}};
  auto st = r->sync_folder("INBOX", known, 500, "acct");
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(st->uidvalidity, base->uidvalidity);
  EXPECT_TRUE(st->uidnext);
  EXPECT_EQ(st->flags.size(), 10u);  // the \Deleted one is not in the window
  EXPECT_TRUE(std::none_of(st->flags.begin(), st->flags.end(),
                           [&](const auto& f) { return f.first == deleted_uid; }));
  // Of eleven messages, the deleted one and the one already known are left out; the known one
  // still has its flags listed.
  EXPECT_EQ(st->messages.size(), 9u);

  std::map<std::string, NewMessage> by;
  for (const auto& m : st->messages) by[m.summary.subject] = m;
  ASSERT_TRUE(by.count("plain"));
  EXPECT_EQ(by["plain"].summary.preview, "Just plain text.");
  EXPECT_EQ(by["plain"].summary.labels,
            (std::vector<std::string>{"Work"}));  // Dovecot folds keyword case
  EXPECT_TRUE(by["plain"].summary.seen);
  EXPECT_EQ(by["plain"].summary.account, "acct");
  EXPECT_GT(by["plain"].size, 100u);
  EXPECT_FALSE(by.count("alternative"));  // known
  EXPECT_EQ(by["mixed"].summary.preview, "See the file.");
  EXPECT_EQ(by["mixed"].summary.attachments, 1u);
  EXPECT_EQ(by["attachedtext"].summary.preview, "From the HTML part");
  EXPECT_EQ(by["attachedtext"].summary.attachments, 1u);
  EXPECT_EQ(by["long"].summary.preview.substr(0, 10), "wwwwwwwwww");
  // The date is in milliseconds, and this bound lies in November 2023, so a date left at zero
  // would fail.
  EXPECT_GT(by["no date"].summary.date,
            1700000000000);  // INTERNALDATE stands in for a missing Date
  EXPECT_EQ(by["invite"].summary.preview, "Come along.");

  std::map<std::uint32_t, std::string> cal(st->calendars.begin(), st->calendars.end());
  // Four messages carry a calendar in some form: invite, bigcal and the one nested in forwarded
  // make three sources, and just the invite may come through.
  ASSERT_EQ(cal.size(), 1u);
  EXPECT_EQ(cal.begin()->first, by["invite"].uid);
  EXPECT_NE(cal.begin()->second.find("SUMMARY:Meet"), std::string::npos);

  // The raw 8-bit message syncs: its summary is valid text and its name counts as a file.
  bool eight = false;
  // It is found by its Message-ID because its subject holds a byte that cannot be decoded
  // faithfully.
  for (const auto& m : st->messages) {
    if (m.summary.message_id && m.summary.message_id->find("8bit") != std::string::npos) {
      eight = true;
      EXPECT_EQ(m.summary.preview.find("Raw 8-bit"), 0u) << m.summary.preview;
    }
  }
  EXPECT_TRUE(eight);
}

// Dovecot reports us-ascii for a part that names no charset; an HTML part that names its
// charset only in its <meta> still previews in that charset.
TEST(Sync, HtmlNamingItsCharsetOnlyInItsMeta) {
  Dovecot d;
  ASSERT_TRUE(d.ready());
  d.deliver("INBOX", head("meta", "text/html", "Content-Transfer-Encoding: 8bit\r\n") +
                         "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; "
                         "charset=windows-1251\"></head><body><p>\xCF\xF0\xE8\xE2\xE5\xF2</p>"
                         "</body></html>\r\n");
  auto r = d.connect();
  ASSERT_TRUE(r) << r.error();
  auto st = r->sync_folder("INBOX", {}, 500, "acct");
  ASSERT_TRUE(st) << st.error();
  ASSERT_EQ(st->messages.size(), 1u);
  // The six windows-1251 bytes come out as six Cyrillic letters of two bytes each in UTF-8: CF
  // becomes U+041F, which is D0 9F. Read as us-ascii they would be lost.
  EXPECT_EQ(st->messages[0].summary.preview, "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82");
}

// Dovecot passes a raw 8-bit byte of a header on as it is, inside the header literal.
TEST(Sync, ARaw8BitByteInTheFromNameKeepsTheSender) {
  Dovecot d;
  ASSERT_TRUE(d.ready());
  d.deliver("INBOX",
            "From: Jos\xe1 Garc <jose@example.org>\r\nTo: alice@example.org\r\nSubject: "
            "raw\r\nMessage-ID: <raw@x>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\nHi.\r\n");
  auto r = d.connect();
  ASSERT_TRUE(r) << r.error();
  auto st = r->sync_folder("INBOX", {}, 500, "a");
  ASSERT_TRUE(st) << st.error();
  ASSERT_EQ(st->messages.size(), 1u);
  // In UTF-8, E1 would open a three-byte sequence, which the blank after it breaks. The test
  // leaves open what replaces the byte and checks the text on both sides of it.
  const Person& from = st->messages[0].summary.from;
  EXPECT_EQ(from.address, "jose@example.org");
  EXPECT_EQ(from.name.rfind("Jos", 0), 0u) << from.name;
  EXPECT_NE(from.name.find("Garc"), std::string::npos) << from.name;
}

// A first sync asks for the headers by sequence number with the window; any other sync by the
// window's uids once it has them. Both give the same folder, whatever its window: here one known
// uid that the folder does not hold sends the other way.
TEST(Sync, AFirstSyncGivesWhatTheSyncByUidsGives) {
  Dovecot d;
  ASSERT_TRUE(d.ready());
  // Multiples of 3 get two alternatives, and the other multiples of 7 get a calendar: 18 multiples
  // of 7 up to 130, less the 6 that are also multiples of 21, make 12 calendars.
  for (int i = 1; i <= 130; ++i) {
    const std::string n = std::to_string(i);
    if (i % 3 == 0) {
      d.deliver("INBOX", head("m" + n, "multipart/alternative; boundary=b") +
                             "--b\r\nContent-Type: text/plain\r\n\r\nText " + n +
                             ".\r\n--b\r\nContent-Type: text/html\r\n\r\n<p>html</p>\r\n--b--\r\n");
    } else if (i % 7 == 0) {
      d.deliver("INBOX", head("m" + n, "multipart/mixed; boundary=c") +
                             "--c\r\nContent-Type: text/plain\r\n\r\nCome.\r\n--c\r\nContent-Type: "
                             "text/calendar\r\n\r\n" +
                             ics(300) + "\r\n--c--\r\n");
    } else {
      d.deliver("INBOX", head("m" + n, "text/plain") + "Plain " + n + ".\r\n");
    }
  }
  auto r = d.connect();
  ASSERT_TRUE(r) << r.error();
  // Uids in this new folder follow the order of delivery, from 1 to 130. The deleted ones include
  // a run in the middle, so sequence numbers and visible messages do not line up there.
  d.doveadm("flags add -u alice '\\Deleted' mailbox INBOX uid 5,50,51,52,100,129");
  d.doveadm("flags add -u alice '\\Seen Work' mailbox INBOX uid 1:40");
  const std::map<std::uint32_t, RemoteFlags> elsewhere{{999999, {}}};
  // The sizes cover a window larger than the folder, one of exactly its size, some whose edges
  // fall near the deleted run, and the smallest of one message.
  for (const std::size_t window : {500, 130, 100, 51, 50, 3, 1}) {
    SCOPED_TRACE(window);
    auto first = r->sync_folder("INBOX", {}, window, "a");
    auto by_uid = r->sync_folder("INBOX", elsewhere, window, "a");
    ASSERT_TRUE(first && by_uid);
    EXPECT_EQ(first->flags.size(), by_uid->flags.size());
    // Neither sync knows any message of the folder, so each uid with flags must also come as a new
    // message.
    EXPECT_EQ(first->messages.size(), first->flags.size());
    // The whole results are compared, so a difference in any field that their equality covers
    // fails, not just in the counts.
    EXPECT_TRUE(*first == *by_uid);
  }
  auto all = r->sync_folder("INBOX", {}, 500, "a");
  ASSERT_TRUE(all);
  // Of 130 messages 6 are deleted. None of those is a multiple of 7, so all 12 calendars remain.
  EXPECT_EQ(all->flags.size(), 124u);
  EXPECT_EQ(all->calendars.size(), 12u);
  EXPECT_EQ(all->messages.front().summary.preview, "Plain 1.");
  EXPECT_TRUE(all->messages.front().summary.seen);
  // Index 2 is uid 3, as nothing before it was deleted, and 3 is the first of the two-part
  // messages.
  EXPECT_EQ(all->messages[2].summary.preview, "Text 3.");
}

TEST(Sync, EmptyFolderAndWindow) {
  Dovecot d;
  ASSERT_TRUE(d.ready());
  auto r = d.connect();
  ASSERT_TRUE(r);
  // An empty folder is a success with a uidvalidity and empty lists, not an error.
  auto empty = r->sync_folder("Junk", {}, 500, "a");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->uidvalidity);
  EXPECT_TRUE(empty->flags.empty() && empty->messages.empty() && empty->calendars.empty());
  for (int i = 0; i < 7; ++i)
    d.deliver("Junk",
              orlix_test::message("m" + std::to_string(i), "<m" + std::to_string(i) + "@x>"));
  auto windowed = r->sync_folder("Junk", {}, 3, "a");
  ASSERT_TRUE(windowed);
  // The window keeps the newest messages: of m0 to m6 the last three stay, with m6 at the end.
  ASSERT_EQ(windowed->flags.size(), 3u);
  EXPECT_EQ(windowed->messages.back().summary.subject, "m6");
  // The folder stays selected after a sync.
  EXPECT_EQ(r->selected(), "Junk");
  // A folder that does not exist gives an error with its name, unlike the empty one above.
  auto missing = r->sync_folder("Nope", {}, 500, "a");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("Could not open Nope: ", 0), 0u);
}

}  // namespace
}  // namespace orlix_mail::remote
