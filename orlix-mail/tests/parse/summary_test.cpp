/*
 * Drives parse::summary and its helpers with literal messages and compares the results with fixed
 * values or with a second way of reading the same bytes. The fixed-value tests build a raw message
 * in memory, parse it and check the fields that matter. The road tests hold tables of messages and
 * pass their rows to expect_road with one function of parse::detail; that function, the full
 * message parse and the public entry must then agree. The prefix test does the same for previews,
 * with the whole decoded body as its reference. Tables are local to their tests and no state
 * passes between tests, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "orlix_mail/parse.hpp"
#include "parse/common.hpp"
#include "parse/html_text.hpp"
#include "parse/mime.hpp"

namespace {

using namespace orlix_mail;

// Two inputs give no usable header: an empty string, and a message whose first line is no field.
// Both must still return a Summary that can be shown, with the account filled in, rather than
// throw or come back empty.
TEST(Summary, UnreadableInputGivesTheFixedFallback) {
  for (const std::string& raw : {std::string(), std::string("hello there\r\n\r\nbody")}) {
    Summary want;
    want.account = "a1";
    want.subject = "(unreadable message)";
    // The whole Summary is compared, so fields not set above must hold their defaults. For the
    // second input this means that the "body" after the empty line must not turn up as a preview.
    EXPECT_EQ(parse::summary(raw, "a1"), want) << raw;
  }
}

// Blanks before the first header name are skipped; a first line that is then no header
// field is a continuation of nothing and is dropped with its own continuations.
TEST(Summary, StrayBlanksBeforeTheFirstHeader) {
  // The preview is checked beside the subject because a wrong guess about where the header ends
  // would move header lines into the body, or body text into the header. In these rows the body is
  // the single letter b.
  struct Case {
    const char* raw;
    const char* subject;
    const char* preview;
  } cases[] = {
      {" folded: x\n\nb", "", "b"},
      {" Subject: one\n\nb", "one", "b"},
      {"\t Subject: tab\r\n\r\nb", "tab", "b"},
      {"  \nSubject: after blanks\n\nb", "after blanks", "b"},
      {" no field\n  its continuation\nSubject: kept\n\nb", "kept", "b"},
  };
  for (const auto& c : cases) {
    // Two rows traced: " folded: x" loses its blank and becomes a field named folded, so the
    // message is readable and its subject is empty, not the fallback text. In " no field\n  its
    // continuation\nSubject: kept" the first two lines go together, and the Subject after them
    // still counts.
    const Summary s = parse::summary(c.raw, "a");
    EXPECT_EQ(s.subject, c.subject) << c.raw;
    EXPECT_EQ(s.preview, c.preview) << c.raw;
  }
}

// A zone written right after the time reads as if a blank stood before it.
TEST(Summary, DateZoneTouchingTheTime) {
  // Rows come in pairs, with and without the blank before the zone, and both halves of a pair
  // carry the same number. A row added for a new zone form should keep that pairing, since it is
  // what shows that the blank makes no difference.
  struct Case {
    const char* date;
    // Milliseconds since the start of 1970 in UTC. For 10:01 +0100 the offset is taken away,
    // giving 09:01 UTC: 978307200 seconds for midnight of 1 Jan 2001 plus 32460 is 978339660,
    // times 1000. A time with no zone at all is read as UTC, so 10:01:30 gives 978343290000.
    std::int64_t ms;
  } cases[] = {
      {"Mon, 01 Jan 2001 10:01 +0100", 978339660000},
      {"Mon, 01 Jan 2001 10:01+0100", 978339660000},
      {"Mon, 01 Jan 2001 10:01:30 -0500", 978361290000},
      {"Mon, 01 Jan 2001 10:01:30-0500", 978361290000},
      {"Mon, 01 Jan 2001 10:01:30 EST", 978361290000},
      {"Mon, 01 Jan 2001 10:01:30EST", 978361290000},
      {"Mon, 01 Jan 2001 10:01 GMT", 978343260000},
      {"Mon, 01 Jan 2001 10:01GMT", 978343260000},
      {"Mon, 01 Jan 2001 10:01:30", 978343290000},
      // Zone names are read in any case of letters; a military zone other than Z says
      // nothing sure about the offset and is read as -0000.
      {"Tue, 29 May 1996 12:24:23 cst", 833394263000},
      {"Tue, 29 May 1996 12:24:23 Cst", 833394263000},
      {"Tue, 29 May 1996 12:24:23cst", 833394263000},
      {"Tue, 29 May 1996 12:24:23 pdt", 833397863000},
      {"Mon, 01 Jan 2001 10:01 gmt", 978343260000},
      {"Mon, 01 Jan 2001 10:01 ut", 978343260000},
      {"Mon, 01 Jan 2001 10:01 z", 978343260000},
      {"Mon, 01 Jan 2001 10:01 A", 978343260000},
      {"Mon, 01 Jan 2001 10:01 m", 978343260000},
  };
  // The date text is the only header field, so a date that cannot be read would show as 0 here and
  // not be covered by another field. The text is streamed on failure to tell which row broke.
  for (const auto& c : cases)
    EXPECT_EQ(parse::summary(std::string("Date: ") + c.date + "\n\nb", "a").date, c.ms) << c.date;
}

// One block holds every header field the summary reads, in awkward but legal forms: a quoted name,
// a group, encoded words, extra blanks. It ends after the last field's line end, with no empty
// line and no body.
TEST(Summary, HeaderBlockFillsEveryHeaderField) {
  // The fields use CR LF line ends, as messages do in transit; other tests here use a bare LF, and
  // the parser has to accept both.
  const std::string raw =
      "From: \"Ann Smith\" <ann@example.com>, bob@example.com\r\n"
      "To: b@example.org, \"C\" <c@example.org>, Team: d@x.org, e@x.org;\r\n"
      "Cc: =?utf-8?q?J=C3=B6rg?= <j@x.org>\r\n"
      "Subject:   =?iso-8859-1?q?caf=E9?= time \r\n"
      "Date: Tue, 15 Dec 2026 10:00:00 +0100\r\n"
      "Message-ID: <<abc@example.com>>\r\n"
      "List-Unsubscribe: <mailto:u@example.com>\r\n";
  const Summary s = parse::summary(raw, "acc");
  EXPECT_EQ(s.account, "acc");
  EXPECT_EQ(s.from, (Person{"Ann Smith", "ann@example.com"}));
  EXPECT_EQ(s.to,
            (std::vector<Person>{
                {"", "b@example.org"}, {"C", "c@example.org"}, {"", "d@x.org"}, {"", "e@x.org"}}));
  EXPECT_EQ(s.cc, (std::vector<Person>{{"J\xC3\xB6rg", "j@x.org"}}));
  // The byte E9 of the encoded word is Latin-1 and becomes the two UTF-8 bytes C3 A9. The blanks
  // before the word and after "time" are trimmed, while the one between the encoded word and the
  // plain text stays, because only blanks between two encoded words are dropped.
  EXPECT_EQ(s.subject, "caf\xC3\xA9 time");
  // 10:00 at +0100 is 09:00 UTC on 15 December 2026, which is 1797325200 seconds since 1970.
  EXPECT_EQ(s.date, 1797325200000);
  // Only one pair of brackets comes off here, so the doubled form keeps its inner pair. This
  // differs from trim_angle_brackets, tested below, which strips every bracket at the ends.
  EXPECT_EQ(s.message_id, "<abc@example.com>");
  // The List-Unsubscribe field alone is enough to mark the message as list mail; there is no
  // List-Id or Precedence in this block.
  EXPECT_TRUE(s.list);
  EXPECT_EQ(s.preview, "");
  EXPECT_EQ(s.attachments, 0u);
  // These fields are not in the message text, so the parse leaves them at their defaults for the
  // caller to fill. A parse that began to set one of them would fail here.
  EXPECT_TRUE(s.id.empty() && s.folder.empty() && !s.role && !s.seen && s.labels.empty() &&
              !s.snoozed_until);
}

// A quick road (`quick`) takes the input exactly when it should, and whichever road it goes the
// summary is the one the message parse gives.
void expect_road(std::optional<Summary> (*quick)(std::string_view, std::string_view),
                 const char* name, const std::string& raw, bool taken) {
  // An empty optional means that the quick function declined the input. That is a normal answer
  // and not an error: the caller then takes the long way.
  const auto fast = quick(raw, "a");
  // Checked apart from the result, because a quick road that declines everything would still give
  // right summaries, only slowly. This line is what catches such a loss, and also a road that
  // takes more than it should.
  EXPECT_EQ(fast.has_value(), taken) << name;
  // The reference is asked for directly instead of through parse::summary, which may itself pick a
  // quick road and would then be compared with its own answer.
  const Summary long_way = parse::detail::summary_through_message(raw, "a");
  if (fast) {
    // Summary equality covers all its fields at once, so a table row needs no expected values of
    // its own: whatever the full parse gives is the truth for the row.
    EXPECT_EQ(*fast, long_way) << name;
  }
  // The public entry is checked for declined input as well. It must reach the same summary
  // whichever road it picks, so callers cannot tell the roads apart.
  EXPECT_EQ(parse::summary(raw, "a"), long_way) << name;
}

// Header blocks are read without a whole message where they hold only plain fields: every
// field is what the message parse of the same block gives, repeated fields and all. A block
// the quick reading cannot vouch for goes the message's way.
TEST(Summary, HeaderBlocksReadAsTheMessageParseReadsThem) {
  // A row needs only the input and the road expected. One row splits a character over two encoded
  // words, =C3 and then =A9: read singly each is half a character, so the quick reading has to
  // join the bytes of a run before it converts them, as the full parse does.
  struct Case {
    const char* name;
    std::string raw;
    // True where header_summary must answer by itself. The false rows need a real message: a body,
    // a file type or disposition, two Content-Type fields, lines that are no field, blanks before
    // a colon, an mbox line, or no input. A multipart type with nothing after the block is still
    // true, as there are no parts to split.
    bool quick;
  } cases[] = {
      {"repeated address fields add up",
       "From: a@x.org\r\nFrom: b@x.org\r\nTo: c@x.org\r\n"
       "Cc: d@x.org\r\nTo: \"E\" <e@x.org>\r\n\r\n",
       true},
      {"the last Subject and Message-ID win",
       "Subject: one\r\nMessage-ID: <1@x>\r\n"
       "Subject: two\r\nMessage-Id: <2@x>\r\n\r\n",
       true},
      {"the first Date and Precedence count",
       "Date: Tue, 15 Dec 2026 10:00:00 +0100\r\n"
       "Precedence: bulk\r\nPrecedence: x\r\n"
       "Date: Wed, 16 Dec 2026 10:00:00 +0100\r\n\r\n",
       true},
      {"folded fields, LF line ends",
       "Subject: a\n long\n\t=?utf-8?q?f=C3=B6ld?=\nTo: x@y.org,\n"
       " \"Z\" <z@y.org>\n\n",
       true},
      {"encoded words split over a run",
       "Subject: =?utf-8?b?w6k=?= =?utf-8?q?=C3?="
       " =?utf-8?q?=A9?=\r\n\r\n",
       true},
      {"ASCII text with runs of blanks, folded",
       "Subject:  a  \t b\r\n\t  c \r\nDate:  Tue,  15 Dec 2026\r\n 10:00:00   +0100 \r\n"
       "Precedence:   bulk \t\r\n\r\n",
       true},
      {"runs of encoded words in several fields",
       "Subject: =?utf-8?q?a?=\r\n =?utf-8?q?b?= plain\r\nFrom: =?utf-8?b?w6k=?= "
       "=?utf-8?q?x?= <a@x.org>\r\nTo: =?utf-8?q?T?= <t@x.org>\r\nCc: =?utf-8?b?w6k?= "
       "<c@x.org>\r\n\r\n",
       true},
      {"runs of encoded words in the type",
       "Content-Type: text/plain; name=\"=?utf-8?q?a?= =?utf-8?q?b?=\"\r\n"
       "Subject: =?utf-8?q?s?= =?utf-8?q?t?=\r\n\r\n",
       true},
      {"a run reaching into a field's name",
       "X-=?utf-8?q?a:b?= =?utf-8?q?c?=\r\nSubject: s\r\n\r\n", false},
      {"a raw 8-bit name", "From: J\xF6rg <j@x.org>\r\nSubject: caf\xE9\r\n\r\n", true},
      {"an invalid List-Id is absent", "List-Id: \xFF\r\nSubject: s\r\n\r\n", true},
      {"no empty line at the end", "Subject: cut\r\nFrom: a@x.org", true},
      {"a multipart with a boundary is a file",
       "Content-Type: multipart/mixed; boundary=b\r\n"
       "Subject: m\r\n\r\n",
       true},
      {"a quoted boundary among parameters",
       "Content-Type: multipart/alternative;\r\n charset=x; BOUNDARY=\"=_a; b\"\r\n\r\n", true},
      {"an empty boundary", "Content-Type: multipart/mixed; boundary=\"\"\r\n\r\n", true},
      {"a boundary in parts", "Content-Type: multipart/mixed; boundary*0=a; boundary*1=b\r\n\r\n",
       true},
      {"a boundary after a comment", "Content-Type: multipart/mixed; (c) boundary=b\r\n\r\n", true},
      {"a multipart without one is text", "Content-Type: multipart/mixed\r\n\r\n", true},
      {"a text type", "Content-Type: TEXT/HTML; charset=utf-8\r\n\r\n", true},
      {"a type that is a file", "Content-Type: image/png\r\nSubject: p\r\n\r\n", false},
      {"a disposition", "Content-Disposition: attachment\r\nSubject: d\r\n\r\n", false},
      {"two types", "Content-Type: text/plain\r\nContent-Type: text/html\r\n\r\n", false},
      {"a body", "Subject: b\r\n\r\nhello\r\n", false},
      {"a stray line the pre-scan drops", "Subject: s\r\nnot a field\r\nFrom: a@x.org\r\n\r\n",
       false},
      {"a stray line that starts a body", "Subject: s\r\nnot a field\r\n\r\n", false},
      {"blanks before the colon", "Subject : s\r\n\r\n", false},
      {"an mbox line first", "From a@x.org Tue Dec 15 10:00:00 2026\r\nSubject: s\r\n\r\n", false},
      {"nothing", "", false},
  };
  // The checks in expect_road do not stop the test, so one run reports all rows that fail, each by
  // its name.
  for (const auto& c : cases) expect_road(parse::detail::header_summary, c.name, c.raw, c.quick);
}

// A whole message of one text part under a block of plain fields is read without a GMime
// message: its body decoded straight from the bytes after the block. Every field is what the
// message parse gives; a message the quick reading cannot vouch for goes the message's way.
TEST(Summary, OneTextPartMessagesReadAsTheMessageParseReadsThem) {
  // Ends after the Subject line, without the empty line that closes a header. Rows add their own
  // fields and then "\r\n". So head alone is a bare block, which single_part_summary declines,
  // while head plus "\r\n" is a message with an empty body, which it takes.
  const std::string head = "From: \"Ann\" <ann@x.org>\r\nTo: b@x.org\r\nSubject: s\r\n";
  struct Case {
    const char* name;
    // A std::string and not a char pointer, because rows are joined from pieces and one body holds
    // a NUL, at which a C string would end.
    std::string raw;
    // The two kinds of unknown label differ: a charset nobody knows still lets the quick road run,
    // but an unknown transfer encoding stops it, as does a second Content-Transfer-Encoding field.
    // Of the text subtypes in the table plain and html are taken and enriched is not.
    bool quick;
  } cases[] = {
      {"plain text, no type", head + "\r\nHello there\r\n-- \r\nsig\r\n", true},
      {"LF line ends", "Subject: lf\nFrom: a@x.org\n\nfirst line\n> quoted\nsecond\n", true},
      {"a typed text in capitals",
       head + "Content-Type: TEXT/PLAIN; CHARSET=\"iso-8859-1\"\r\n\r\ncaf\xE9\r\n", true},
      {"a folded type and quoted-printable",
       head + "Content-Type: text/plain;\r\n charset=iso-8859-1\r\n"
              "Content-Transfer-Encoding:  Quoted-Printable \r\n\r\n"
              "caf=E9 cr=E8me, a soft=\r\n break\r\n",
       true},
      {"base64 UTF-8",
       head + "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
              "R3LDvMOfZSBhdXMgS8O2bG4NCnp3ZWl0ZSBaZWlsZQ0K\r\n",
       true},
      {"base64 cut short", head + "Content-Transfer-Encoding: base64\r\n\r\nR3LDvMOfZ\r\n", true},
      {"HTML", head + "Content-Type: text/html; charset=utf-8\r\n\r\n<p>Hi &amp; bye</p>", true},
      {"HTML that names its charset inside",
       head + "Content-Type: text/html\r\n\r\n<head><meta charset=\"iso-8859-1\"></head>"
              "<p>caf\xE9</p>\r\n",
       true},
      {"UTF-16 HTML in base64",
       head +
           "Content-Type: text/html; charset=utf-16le\r\nContent-Transfer-Encoding: base64\r\n\r\n"
           "PABwAD4ASABhAGwAbABvACAAPABiAD4AVwBlAGwAdAA8AC8AYgA+ADwALwBwAD4A\r\n",
       true},
      {"8-bit bytes labelled ASCII",
       head + "Content-Type: text/plain; charset=us-ascii\r\n\r\n"
              "na\xC3\xAFve\r\n",
       true},
      {"an unknown charset", head + "Content-Type: text/plain; charset=x-none\r\n\r\nabc\r\n",
       true},
      {"an encoded subject and a body with encoded words",
       "Subject: =?utf-8?q?J=C3=B6rg?= =?utf-8?b?w6k=?=\r\n\r\n=?utf-8?q?not_decoded?=\r\n", true},
      {"a body that starts like a boundary", head + "\r\n--\r\n--b\r\ntext\r\n", true},
      {"an empty body", head + "\r\n", true},
      {"an encoding GMime reads its own way",
       head + "Content-Transfer-Encoding: 8-bit\r\n\r\nx\r\n", false},
      {"an unknown encoding", head + "Content-Transfer-Encoding: x-foo\r\n\r\nx\r\n", false},
      {"two encodings",
       head + "Content-Transfer-Encoding: base64\r\nContent-Transfer-Encoding: 7bit\r\n\r\nx\r\n",
       false},
      {"another text subtype", head + "Content-Type: text/enriched\r\n\r\n<bold>x</bold>\r\n",
       false},
      {"a multipart",
       head + "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nx\r\n--b--\r\n", false},
      {"a file", head + "Content-Type: image/png\r\n\r\nx\r\n", false},
      {"a disposition", head + "Content-Disposition: attachment\r\n\r\nx\r\n", false},
      {"a type GMime cannot read", head + "Content-Type: text\r\n\r\nx\r\n", false},
      {"a NUL in the body", head + "\r\nx" + std::string(1, '\0') + "y\r\n", false},
      {"a stray line in the header", head + "no field\r\n\r\nx\r\n", false},
      {"a header block alone", head, false},
  };
  // Same check as for header blocks, with the quick function for one-part messages. Rows for a
  // multipart, a file or a lone block stand here to show that this function leaves them alone,
  // even where another road would take them.
  for (const auto& c : cases)
    expect_road(parse::detail::single_part_summary, c.name, c.raw, c.quick);
}

// A whole multipart message under a block of plain fields is split at its boundaries without a
// GMime message: the same parts give the preview and count as files as in the message parse,
// and every field is the one it gives. A message whose structure the split cannot vouch for
// goes the message's way.
TEST(Summary, MultipartMessagesReadAsTheMessageParseReadsThem) {
  // The outer sender and subject are the same in nearly all rows. They differ from those of the
  // attached message below, so a split that read fields from the wrong header would show up in the
  // comparison.
  const std::string head = "From: \"Ann\" <ann@x.org>\r\nTo: b@x.org\r\nSubject: s\r\n";
  // Writes the top header and its empty line, then the body exactly as given. It adds no boundary
  // lines of its own, so each row spells out its delimiters and can leave one out or damage it on
  // purpose. It refers to head by reference and must not outlive it.
  const auto multipart = [&](const std::string& type, const std::string& body) {
    return head + "Content-Type: " + type + "\r\n\r\n" + body;
  };
  // Parts start with their own header and end in CR LF, so the next "--b" begins a line and is
  // seen as a boundary. A part without that line end would run into the delimiter and change what
  // the row tests.
  const std::string plain = "Content-Type: text/plain; charset=utf-8\r\n\r\nHello Ann,\r\n";
  const std::string html = "Content-Type: text/html\r\n\r\n<p>Hi &amp; <b>bye</b></p>\r\n";
  // Counts as a file, through its attachment disposition. The rows use it after a text part to
  // check that the count goes up while the preview still comes from the text.
  const std::string pdf =
      "Content-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"r.pdf\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n";
  // A picture with a Content-ID and no disposition, which the summary treats as inline and leaves
  // out of the attachment count, as the last Summary test on attachments shows.
  const std::string png = "Content-Type: image/png\r\nContent-ID: <p1>\r\n\r\niVBORw0K\r\n";
  // A complete message with a text part and a file inside. Its boundary "in" is used by none of
  // the outer messages, so its delimiters cannot be taken for theirs. Attached as message/rfc822
  // or placed in a digest, it checks that both roads count it alike.
  const std::string inner =
      "From: c@x.org\r\nSubject: inner\r\nContent-Type: multipart/mixed; boundary=in\r\n\r\n"
      "--in\r\nContent-Type: text/plain\r\n\r\ninside\r\n--in\r\n" +
      pdf + "--in--\r\n";
  // Multiparts nested `levels` deep, a text part at the bottom.
  const auto nested = [&](int levels) {
    // For two levels, open becomes "--n0" with a type naming n1, then "--n1" with a type naming
    // n2; close becomes "--n2--", "--n1--". The text part then goes under "--n2". With the
    // outermost multipart this makes levels + 1 of them.
    std::string open, close;
    // Each step opens a part of multipart i and declares multipart i + 1 in it, so every multipart
    // has a boundary of its own. From ten on, names share a beginning: "--n1" also starts "--n10",
    // so a delimiter has to match as a whole line and not as a prefix.
    for (int i = 0; i < levels; ++i) {
      open += "--n" + std::to_string(i) + "\r\nContent-Type: multipart/mixed; boundary=n" +
              std::to_string(i + 1) + "\r\n\r\n";
      // The new line goes in front of the earlier ones, so the innermost multipart is closed
      // first. Appending would close the outer ones before the inner ones and leave the structure
      // broken.
      close = "--n" + std::to_string(i + 1) + "--\r\n" + close;
    }
    // The text part belongs to the innermost multipart, n followed by levels. The end line of n0
    // is written here because the loop closes only the multiparts it declared itself.
    return multipart("multipart/mixed; boundary=n0",
                     open + "--n" + std::to_string(levels) + "\r\n" + plain + close + "--n0--\r\n");
  };
  // A mixed of `count` alternatives.
  const auto wide = [&](int count) {
    // For a count of one the body is "--w", an alternative with boundary a0, "--a0", the text part
    // and "--a0--"; the return then adds "--w--". This grows the number of multiparts without
    // growing the depth, so it tests a different limit from nested.
    std::string body;
    for (int i = 0; i < count; ++i) {
      // A fresh boundary for each alternative, so that the end line of one cannot be mistaken for
      // a delimiter of its neighbour.
      const std::string b = "a" + std::to_string(i);
      body += "--w\r\nContent-Type: multipart/alternative; boundary=" + b + "\r\n\r\n--" + b +
              "\r\n" + plain + "--" + b + "--\r\n";
    }
    // The outer multipart counts too: wide(20) holds 21 multiparts and is taken, wide(120) holds
    // 121 and is declined. The limit lies somewhere between, so the rows do not pin its exact
    // value.
    return multipart("multipart/mixed; boundary=w", body + "--w--\r\n");
  };
  // In the UTF-16 rows the text "IlW[" is four bytes, two units of two bytes. A kept LF would
  // leave an odd fifth byte and a kept CR LF would add a third unit, so a split that cuts the line
  // end wrongly gives another preview.
  struct Case {
    const char* name;
    std::string raw;
    // An unknown transfer encoding is harmless on an attachment, whose content the summary does
    // not need, and the row is true; on the text body, which has to be decoded, it is false.
    // Likewise a missing closing boundary is false, but a closing line that only lacks its line
    // end is true.
    bool quick;
  } cases[] = {
      {"alternative, CRLF",
       multipart("multipart/alternative; boundary=\"b\"",
                 "--b\r\n" + plain + "--b\r\n" + html + "--b--\r\n"),
       true},
      {"alternative, LF",
       "Subject: lf\nContent-Type: multipart/alternative; boundary=b\n\n--b\n"
       "Content-Type: text/plain\n\nfirst\n> quoted\nsecond\n--b\nContent-Type: text/html\n\n"
       "<p>x</p>\n--b--\n",
       true},
      {"HTML alone in an alternative",
       multipart("multipart/alternative; boundary=b", "--b\r\n" + html + "--b--\r\n"), true},
      {"a file by its disposition",
       multipart("multipart/mixed; boundary=b", "--b\r\n" + plain + "--b\r\n" + pdf + "--b--\r\n"),
       true},
      {"a text part named as a file",
       multipart(
           "multipart/mixed; boundary=b",
           "--b\r\n" + plain +
               "--b\r\nContent-Type: text/plain; name=\"notes.txt\"\r\n\r\nnotes\r\n--b--\r\n"),
       true},
      {"a file named in encoded words",
       multipart("multipart/mixed; boundary=b",
                 "--b\r\n" + plain +
                     "--b\r\nContent-Type: application/octet-stream;\r\n"
                     " name=\"=?utf-8?q?caf=C3=A9?= =?utf-8?b?w6k=?=.bin\"\r\n\r\nx\r\n--b--\r\n"),
       true},
      {"a file named in 8-bit bytes",
       multipart("multipart/mixed; boundary=b",
                 "--b\r\n" + plain +
                     "--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment;"
                     " filename=\"caf\xE9.pdf\"\r\n\r\nx\r\n--b--\r\n"),
       true},
      {"inline pictures of a related HTML body",
       multipart("multipart/related; boundary=r",
                 "--r\r\n" + html + "--r\r\n" + png +
                     "--r\r\nContent-Type: image/png\r\nContent-ID: <p2>\r\n"
                     "Content-Disposition: attachment\r\n\r\nx\r\n--r--\r\n"),
       true},
      {"nested multiparts",
       multipart("multipart/mixed; boundary=out",
                 "--out\r\nContent-Type: multipart/alternative; boundary=alt\r\n\r\n"
                 "--alt\r\n" +
                     plain + "--alt\r\n" + html + "--alt--\r\n\r\n--out\r\n" + pdf + "--out\r\n" +
                     png + "--out--\r\n"),
       true},
      {"a nested multipart with its parent's boundary",
       multipart("multipart/mixed; boundary=b",
                 "--b\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\n" + plain +
                     "--b\r\n" + html + "--b--\r\n--b\r\n" + pdf + "--b--\r\n"),
       true},
      {"boundaries with blanks after them",
       multipart("multipart/mixed; boundary=b",
                 "--b \t\r\n" + plain + "--b  \r\n" + pdf + "--b-- \r\n"),
       true},
      {"a boundary line with a second CR",
       multipart("multipart/mixed; boundary=b", "--b\r\r\n" + plain + "--b--\r\n"), true},
      {"the end line at the very end, without a line end",
       multipart("multipart/mixed; boundary=b", "--b\r\n" + plain + "--b\r\n" + pdf + "--b--"),
       true},
      {"LF content before CRLF boundaries",
       multipart("multipart/mixed; boundary=b",
                 "--b\r\nContent-Type: text/plain\r\n\r\none\ntwo\n--b\r\n" + pdf + "--b--\n"),
       true},
      // UTF-16 text shows a byte too many or too few at its end: the line end before a
      // boundary, CR LF or LF, belongs to the boundary.
      {"UTF-16 text before a CRLF boundary",
       multipart("multipart/mixed; boundary=b",
                 "--b\r\nContent-Type: text/plain; charset=utf-16le\r\n"
                 "Content-Transfer-Encoding: binary\r\n\r\nIlW[\r\n--b--\r\n"),
       true},
      {"UTF-16 text before an LF boundary",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain; "
       "charset=utf-16le\n\nIlW[\n--b--\n",
       true},
      {"a boundary that starts another",
       multipart("multipart/mixed; boundary=b",
                 "--b\r\nContent-Type: multipart/alternative; boundary=bb\r\n\r\n--bb\r\n" + plain +
                     "--bb--\r\n--b\r\n" + pdf + "--b--\r\n"),
       true},
      {"a quoted boundary with a blank, types in capitals",
       multipart("Multipart/Mixed; Boundary=\"a b\"",
                 "--a b\r\nContent-Type: TEXT/PLAIN; CHARSET=\"ISO-8859-1\"\r\n"
                 "Content-Description: caf\xE9\r\n\tfolded\r\n\r\ncaf\xE9\r\n--a b--\r\n"),
       true},
      {"a part header folded, with a line of blanks",
       multipart("multipart/mixed; boundary=b",
                 "--b\r\nContent-Type:\r\n text/plain;\r\n \r\n\tcharset=iso-8859-1\r\n"
                 "Content-Disposition: inline;\r\n filename=\"a.txt\"\r\n\r\ncaf\xE9\r\n--b\r\n" +
                     png + "--b--\r\n"),
       true},
      {"a signed message",
       multipart(
           "multipart/signed; protocol=\"application/pgp-signature\"; micalg=pgp-sha256;"
           " boundary=s",
           "--s\r\n" + plain +
               "--s\r\nContent-Type: application/pgp-signature; name=\"signature.asc\"\r\n"
               "\r\n-----BEGIN PGP SIGNATURE-----\r\n-----END PGP SIGNATURE-----\r\n--s--\r\n"),
       true},
      {"a long line before the next part",
       multipart("multipart/alternative; boundary=b", "--b\r\nContent-Type: text/html\r\n\r\n<p>" +
                                                          std::string(9000, 'x') +
                                                          "</p>\r\n--b\r\n" + plain + "--b--\r\n"),
       true},
      {"a typed part in a digest",
       multipart("multipart/digest; boundary=d",
                 "--d\r\n" + plain + "--d\r\n\r\n" + inner + "--d--\r\n"),
       true},
      {"the top boundary again after the end",
       multipart("multipart/mixed; boundary=b",
                 "--b\r\n" + plain + "--b--\r\n--b\r\nnot a field\r\n"),
       false},
      {"preamble and epilogue",
       multipart("multipart/mixed; boundary=b",
                 "This is a multi-part message in MIME format.\r\n\r\n--b\r\n" + plain +
                     "--b--\r\n\r\nepilogue text\r\n--not-a-boundary\r\n"),
       true},
      {"boundaries inside body lines",
       multipart(
           "multipart/mixed; boundary=b",
           "--b\r\nContent-Type: text/plain\r\n\r\ntext --b inside\r\n--bx\r\n--b and more\r\n"
           "--b--x\r\n--b--\r\n"),
       true},
      {"a line the pre-scan takes for a boundary",
       multipart("multipart/mixed; boundary=b",
                 "--b\r\nContent-Type: text/plain\r\n\r\ntext\r\n-- b\r\n--b--\r\n"),
       false},
      {"empty parts",
       multipart(
           "multipart/mixed; boundary=b",
           "--b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n\r\n--b\r\n" + plain + "--b--\r\n"),
       true},
      {"a part with no Content-Type is text",
       multipart("multipart/mixed; boundary=b",
                 "--b\r\nContent-Transfer-Encoding: 7bit\r\n\r\nuntyped text\r\n--b\r\n" + pdf +
                     "--b--\r\n"),
       true},
      {"base64 and quoted-printable text",
       multipart("multipart/alternative; boundary=b",
                 "--b\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
                 "Content-Transfer-Encoding: quoted-printable\r\n\r\ncaf=E9 cr=E8me, a soft=\r\n"
                 " break\r\n--b\r\nContent-Type: text/html; charset=utf-8\r\n"
                 "Content-Transfer-Encoding: base64\r\n\r\nPHA+R3LDvMOfZTwvcD4=\r\n--b--\r\n"),
       true},
      {"base64 text first",
       multipart("multipart/mixed; boundary=b",
                 "--b\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: "
                 "base64\r\n\r\nR3LDvMOfZSBhdXMgS8O2bG4=\r\n--b--\r\n"),
       true},
      {"another text version and a calendar",
       multipart("multipart/alternative; boundary=b",
                 "--b\r\nContent-Type: text/enriched\r\n\r\n<bold>x</bold>\r\n--b\r\n"
                 "Content-Type: text/calendar; method=REQUEST\r\n\r\nBEGIN:VCALENDAR\r\n"
                 "END:VCALENDAR\r\n--b--\r\n"),
       true},
      {"an attached message",
       multipart(
           "multipart/mixed; boundary=b",
           "--b\r\n" + plain + "--b\r\nContent-Type: message/rfc822\r\n\r\n" + inner + "--b--\r\n"),
       true},
      {"a digest's untyped parts are messages",
       multipart("multipart/digest; boundary=d",
                 "--d\r\n\r\nFrom: a@x.org\r\nSubject: one\r\n\r\nfirst\r\n--d\r\n\r\n" + inner +
                     "--d--\r\n"),
       true},
      {"a multipart's own fields beside its type",
       head +
           "Content-Language: en\r\nContent-Disposition: inline\r\nContent-Length: 99\r\n"
           "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n" +
           plain + "--b--\r\n",
       true},
      {"a delivery report",
       multipart("multipart/report; report-type=delivery-status; boundary=r",
                 "--r\r\n" + plain +
                     "--r\r\nContent-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; "
                     "x.org\r\n\r\nAction: failed\r\n--r\r\nContent-Type: text/rfc822-headers\r\n"
                     "\r\nFrom: a@x.org\r\n--r--\r\n"),
       true},
      {"a message type GMime reads as a message of its own",
       multipart(
           "multipart/mixed; boundary=b",
           "--b\r\n" + plain + "--b\r\nContent-Type: message/global\r\n\r\n" + inner + "--b--\r\n"),
       false},
      {"an empty attached message",
       multipart("multipart/mixed; boundary=b",
                 "--b\r\n" + plain + "--b\r\nContent-Type: message/rfc822\r\n\r\n--b--\r\n"),
       true},
      {"an attachment in an unknown encoding",
       multipart("multipart/mixed; boundary=b",
                 "--b\r\n" + plain +
                     "--b\r\nContent-Type: application/zip\r\nContent-Transfer-Encoding: x-uue\r\n"
                     "\r\nbegin 644 a\r\n--b--\r\n"),
       true},
      {"multiparts nested 16 deep", nested(16), true},
      {"multiparts nested deeper than the split follows", nested(40), false},
      {"a mixed of 20 alternatives", wide(20), true},
      {"more multiparts than the split follows", wide(120), false},
      {"a boundary that ends in a blank",
       multipart("multipart/mixed; boundary=\"b \"", "--b \r\n" + plain + "--b --\r\n"), true},
      {"the closing boundary missing",
       multipart("multipart/mixed; boundary=b", "--b\r\n" + plain + "--b\r\n" + pdf), false},
      {"a nested multipart left open",
       multipart("multipart/mixed; boundary=out",
                 "--out\r\nContent-Type: multipart/alternative; boundary=alt\r\n\r\n--alt\r\n" +
                     plain + "--out\r\n" + pdf + "--out--\r\n"),
       false},
      {"no boundary at all", multipart("multipart/mixed; boundary=b", "just text\r\n--c\r\nx\r\n"),
       false},
      {"a boundary the header cannot give plainly",
       multipart("multipart/mixed; (comment) boundary=b", "--b\r\n" + plain + "--b--\r\n"), false},
      {"a multipart without a boundary", multipart("multipart/mixed", "--b\r\n" + plain), false},
      {"a nested multipart without a boundary",
       multipart("multipart/mixed; boundary=b",
                 "--b\r\nContent-Type: multipart/alternative\r\n\r\n--c\r\n" + plain + "--b--\r\n"),
       false},
      {"a part whose header runs into its body",
       multipart("multipart/mixed; boundary=b",
                 "--b\r\nContent-Type: text/plain\r\nHello\r\n--b--\r\n"),
       false},
      {"a part header cut by the boundary",
       multipart("multipart/mixed; boundary=b", "--b\r\nContent-Type: text/plain\r\n--b--\r\n"),
       false},
      {"a boundary of a closed multipart inside a body",
       multipart("multipart/mixed; boundary=out",
                 "--out\r\nContent-Type: multipart/alternative; boundary=alt\r\n\r\n--alt\r\n" +
                     plain +
                     "--alt--\r\n--out\r\nContent-Type: text/plain\r\n\r\nx\r\n--alt\r\n"
                     "not a field\r\n--out--\r\n"),
       false},
      {"two types in a part",
       multipart(
           "multipart/mixed; boundary=b",
           "--b\r\nContent-Type: text/plain\r\nContent-Type: text/html\r\n\r\nx\r\n--b--\r\n"),
       false},
      {"a text body in an unknown encoding",
       multipart("multipart/mixed; boundary=b",
                 "--b\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: x-uue\r\n\r\n"
                 "x\r\n--b--\r\n"),
       false},
      {"a parameter in parts",
       multipart("multipart/mixed; boundary=b",
                 "--b\r\n" + plain +
                     "--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment;"
                     " filename*=utf-8''r.pdf\r\n\r\nx\r\n--b--\r\n"),
       false},
      // The pre-scan does not take "--b" with a second CR for a boundary, so GMime reads the
      // header after it as written: its boundary is the two encoded words, not their rewriting.
      {"encoded words that change a part header the pre-scan does not read",
       multipart("multipart/mixed; boundary=b",
                 "--b\r\r\nContent-Type: multipart/alternative;"
                 " boundary=\"=?utf-8?q?a?= =?utf-8?q?b?=\"\r\n\r\n--=?UTF-8?Q?ab?=\r\n" +
                     plain + "--=?UTF-8?Q?ab?=--\r\n--b--\r\n"),
       false},
      {"a NUL in a part",
       multipart("multipart/mixed; boundary=b",
                 "--b\r\n" + plain + "--b\r\n\r\nx" + std::string(1, '\0') + "\r\n--b--\r\n"),
       false},
      {"one text part", head + "\r\nHello\r\n", false},
      {"a header block alone", multipart("multipart/mixed; boundary=b", ""), false},
  };
  // A change that widens or narrows what multipart_summary accepts fails here by the flag, even
  // where the summaries still agree. The flags have to be moved together with such a change.
  for (const auto& c : cases) expect_road(parse::detail::multipart_summary, c.name, c.raw, c.quick);
}

// A body's preview is read from a prefix of its encoded bytes where the preview's words lie
// wholly inside it: whatever the prefix's size, the preview is the one of the whole body
// decoded. Each body is cut at every byte: inside characters, encoded groups, tags, entities.
TEST(Summary, APreviewReadFromAPrefixIsThePreviewOfTheWholeBody) {
  // 195 characters, more than the places around 160 to 180 where the rows below let the count cut.
  // Bodies built from it are therefore longer than their preview, and a prefix can be enough to
  // give it.
  const std::string words =
      "one two three four five six seven eight nine ten eleven twelve thirteen fourteen "
      "fifteen sixteen seventeen eighteen nineteen twenty twentyone twentytwo twentythree "
      "twentyfour twentyfive twentysix";
  struct Case {
    const char* name;
    // The body as it stands in the message, before transfer decoding. Prefix sizes count these
    // bytes and not decoded characters, so in "caf=E9" a prefix of 4 or 5 bytes ends inside the
    // escape, and one of 3 ends before it.
    std::string encoded;
    GMimeContentEncoding encoding;
    const char* subtype;
    // The charset decides which cuts are dangerous. UTF-8 may be cut inside a character, UTF-16
    // inside a unit, and in iso-2022-jp the meaning of a byte depends on the last escape sequence
    // before it, so a prefix that ends inside such a sequence must not change the words.
    const char* charset;
  } cases[] = {
      {"plain lines, a quote and a signature",
       "Hi Ann,\r\n\r\n> what you wrote\r\nThe report is ready.\r\nSee you.\r\n-- \r\nBob\r\n",
       GMIME_CONTENT_ENCODING_7BIT, "plain", "utf-8"},
      {"one long line cut by the count", words + " " + words + "\r\n", GMIME_CONTENT_ENCODING_7BIT,
       "plain", "utf-8"},
      {"a line ending in wrote:", "Hello\r\nOn Monday Ann wrote:\r\n> x\r\nmore\r\n",
       GMIME_CONTENT_ENCODING_8BIT, "plain", ""},
      {"no blank at all", std::string(300, 'x'), GMIME_CONTENT_ENCODING_7BIT, "plain", ""},
      {"8-bit UTF-8 and wide spaces",
       "Gr\xC3\xBC\xC3\x9F"
       "e\xE2\x80\x83"
       "caf\xC3\xA9\xC2\xA0"
       "na\xC3\xAFve " +
           words + " \xE6\x97\xA5\xE6\x9C\xAC\r\n",
       GMIME_CONTENT_ENCODING_8BIT, "plain", "utf-8"},
      {"Latin-1 quoted-printable with soft breaks",
       "caf=E9 cr=E8me br=FBl=E9e, " + words + "=\r\n and the rest=\r\n of it\r\n",
       GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE, "plain", "iso-8859-1"},
      {"base64 UTF-8",
       "R3LDvMOfZSBhdXMgS8O2bG4sIG5hw692ZSBjYWbDqSDigJQg5pel5pys6KqeIHRleHQuDQpTZWNv\r\n"
       "bmQgbGluZSB3aXRoIG1vcmUgd29yZHMgaGVyZS4NCj4gcXVvdGVkDQpUaGlyZCBsaW5lIGFmdGVy\r\n"
       "IHRoZSBxdW90ZS4NCg==\r\n",
       GMIME_CONTENT_ENCODING_BASE64, "plain", "utf-8"},
      {"UTF-16 in base64",
       "SABlAGwAbABvACAAdwD2AHIAbABkACwAIAB0AGgAaQBzACAAaQBzACAAVQBUAEYALQAxADYAIAB0\r\n"
       "AGUAeAB0ACAAdABoAGEAdAAgAGcAbwBlAHMAIABvAG4AIABmAG8AcgAgAGEAIAB3AGgAaQBsAGUA\r\n"
       "LgAgAEgAZQBsAGwAbwAgAHcA9gByAGwAZAAsACAAdABoAGkAcwAgAGkAcwAgAFUAVABGAC0AMQA2\r\n"
       "ACAAdABlAHgAdAAgAHQAaABhAHQAIABnAG8AZQBzACAAbwBuACAAZgBvAHIAIABhACAAdwBoAGkA\r\n"
       "bABlAC4AIABIAGUAbABsAG8AIAB3APYAcgBsAGQALAAgAHQAaABpAHMAIABpAHMAIABVAFQARgAt\r\n"
       "ADEANgAgAHQAZQB4AHQAIAB0AGgAYQB0ACAAZwBvAGUAcwAgAG8AbgAgAGYAbwByACAAYQAgAHcA\r\n"
       "aABpAGwAZQAuACAA\r\n",
       GMIME_CONTENT_ENCODING_BASE64, "plain", "utf-16le"},
      {"a charset with shifts",
       "\x1B"
       "$BF|K\x5C"
       "8l$N%F%-%9%H$G$9!#\x1B"
       "(B \x1B"
       "$BFs9TL\x5C"
       "\x1B"
       "(B \x1B"
       "$B$b$\x22"
       "$j$^$9!#\x1B"
       "(B\x0D"
       "\x0A"
       "\x1B"
       "$B;09TL\x5C"
       "$N%F%-%9%H!\x22"
       "$+$J$jD9$$9T$K$J$j$^$9!#F|K\x5C"
       "8l$N%F%-%9%H$G$9!#\x1B"
       "(B \x1B"
       "$BFs9TL\x5C"
       "\x1B"
       "(B \x1B"
       "$B$b$\x22"
       "$j$^$9!#\x1B"
       "(B\x0D"
       "\x0A"
       "\x1B"
       "$B;09TL\x5C"
       "$N%F%-%9%H!\x22"
       "$+$J$jD9$$9T$K$J$j$^$9!#\x1B"
       "(B",
       GMIME_CONTENT_ENCODING_7BIT, "plain", "iso-2022-jp"},
      {"HTML with a head, entities and tags that look alike",
       "<html><head><style>p{margin:0}</style><title>T</title></head><body><p>Hello "
       "<br title=\"a>b\">world &amp; more &nbsp;x</p><!-- a > b <br> --><p>one<brx>two"
       "</pre>three</p2>four a < b x<y " +
           words + "</p><p>" + words + "</p></body></html>\r\n",
       GMIME_CONTENT_ENCODING_8BIT, "html", "utf-8"},
      {"HTML whose line ends hang on whole tag names",
       "<p>Hello there</p><p>On Monday Ann wrote:<brx>" + words + "</p><p>--</pre>x " + words +
           "</p>",
       GMIME_CONTENT_ENCODING_8BIT, "html", "utf-8"},
      {"HTML in quoted-printable",
       "<div>Caf=E9 &eacute;t=E9<br>" + words + "=\r\n <b>bold</b> " + words + "</div>\r\n",
       GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE, "html", "iso-8859-1"},
  };
  // Copied from the array into a vector because the next loop adds rows that are computed and
  // cannot be written as literals. It adds twenty, for n from 160 to 179, all under one name; the
  // prefix size in the failure text does not tell them apart.
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // An entity, which reads longer cut than whole, at each place the count may cut.
  for (std::size_t n = 160; n < 180; ++n)
    all.push_back({"HTML with an entity where the count cuts",
                   "<p>" + words.substr(0, n) + " xyz&amp;abc&lt;def&#233;ghi tail</p>",
                   GMIME_CONTENT_ENCODING_8BIT, "html", "utf-8"});
  // The number of checks is the sum of the encoded lengths, and each one makes a preview, so a
  // very long row would slow this test noticeably.
  for (const auto& c : all) {
    // The reference goes through the full chain on the whole body: transfer encoding off, charset
    // to UTF-8, then HTML to text, then the preview. The order matters, since the HTML reader
    // works on text that is already UTF-8.
    std::string text =
        mime::text_as_utf8(mime::transfer_decoded(c.encoded, c.encoding), c.subtype, c.charset);
    // Only HTML rows take this extra step; plain text goes to the preview as decoded.
    if (std::string_view(c.subtype) == "html") text = html::to_text(text);
    const std::string whole = parse::preview(text);
    // Guards the loop below: if the reference were empty, an empty preview from every prefix would
    // match it and the row would prove nothing.
    ASSERT_FALSE(whole.empty()) << c.name;
    // Starts at one byte and ends at the full length, where the prefix is the whole body. The size
    // is only where the function begins: one byte cannot hold the preview's words, so it must read
    // further by itself to match.
    for (std::size_t first = 1; first <= c.encoded.size(); ++first)
      ASSERT_EQ(
          parse::detail::preview_of_content(c.encoded, c.encoding, c.subtype, c.charset, first),
          whole)
          << c.name << ", a first prefix of " << first << " bytes";
  }
}

// Each field here is present but useless, which is a different case from an absent one: the parse
// has to reject the value and still read the remaining fields and the body.
TEST(Summary, MissingOrBrokenHeadersKeepDefaults) {
  const Summary s =
      parse::summary("From: Just A Name\nDate: someday\nMessage-ID: <>\n\nbody\n", "a");
  // Three bare words hold no address, so no person is made and the name is not kept on its own. A
  // single bare word is treated differently: see the From rows in PersonsOfAHeaderValue.
  EXPECT_EQ(s.from, Person{});
  // Zero stands for a date that could not be read, so code that sorts or shows dates must not take
  // it for a real time.
  EXPECT_EQ(s.date, 0);
  EXPECT_EQ(s.subject, "");
  EXPECT_FALSE(s.message_id);  // an empty identifier is no identifier
  // The bad fields do not spoil the split between header and body: the preview is still read.
  EXPECT_EQ(s.preview, "body");
  // Subject and To are absent altogether and stay empty; the From field does not fill in for them.
  EXPECT_TRUE(s.to.empty());
}

// A raw 8-bit byte in the sender, as a server passes the header on: the sender stays, and its
// texts are valid UTF-8 (UTF-8 kept, any other byte read as Latin-1).
TEST(Summary, ARaw8BitByteInTheFromKeepsTheSender) {
  // Byte E1 is U+00E1 in Latin-1 and becomes C3 A1 in UTF-8. The last row mixes both kinds: the
  // name is valid UTF-8 and stays, while F6 in the address is read as Latin-1 and becomes C3 B6.
  // Literals are split after an escape where a letter such as e follows, since a hex escape would
  // swallow it as another digit.
  const std::pair<const char*, Person> rows[] = {
      {"From: Jos\xe1 <jose@example.org>\r\n", {"Jos\xc3\xa1", "jose@example.org"}},
      {"From: \"\xe1\" <ana@example.org>\r\n", {"\xc3\xa1", "ana@example.org"}},
      {"From: Ren\xe1"
       "e Z <rz@example.org>\r\n",
       {"Ren\xc3\xa1"
        "e Z",
        "rz@example.org"}},
      {"From: ana@example.org (\xe1)\r\n", {"\xc3\xa1", "ana@example.org"}},
      // The byte in the address too, read the same way as in the name.
      {"From: Tom\xe1? SixPack <Tom\xe1?@football.example.com>\r\n",
       {"Tom\xc3\xa1? SixPack", "Tom\xc3\xa1?@football.example.com"}},
      {"From: <jos\xe9@example.org>\r\n", {"", "jos\xc3\xa9@example.org"}},
      {"From: ana@caf\xe9.example\r\n", {"", "ana@caf\xc3\xa9.example"}},
      {"From: Ana <ana@caf\xe9.example>\r\n", {"Ana", "ana@caf\xc3\xa9.example"}},
      {"From: J <j\xc3\xb6rg@b\xc3\xbc"
       "cher.example>\r\n",
       {"J",
        "j\xc3\xb6rg@b\xc3\xbc"
        "cher.example"}},
      {"From: J\xc3\xb6rg <j\xf6rg@example.org>\r\n", {"J\xc3\xb6rg", "j\xc3\xb6rg@example.org"}},
  };
  // A Subject and a body follow the sender, so the row is a full message and the bad byte does not
  // stand at the end of the input.
  for (const auto& [header, from] : rows)
    EXPECT_EQ(parse::summary(std::string(header) + "Subject: s\r\n\r\nbody\r\n", "a").from, from)
        << header;
}

// Quotes come off a name only as the one pair around all of it; each encoded word is decoded
// on its own, also after one that ends in "=" padding, and adjacent words join without blanks.
TEST(Summary, QuotesAndEncodedWordsOfNamesAndSubjects) {
  // Sender and subject of a row go into one message, and many rows carry the same kind of encoded
  // text in both, because a name loses its surrounding quotes and a subject does not: =22Quoted=22
  // gives Quoted as a name, while =22q=22 keeps its quotes as a subject.
  struct Row {
    const char* from;
    // In the first row the words give Acme "Best and then Tools" with a leading blank, since an
    // underscore stands for a blank. The blank between the words is dropped, and the quotes stay,
    // as they enclose only part of the name.
    Person person;
    const char* subject;
    const char* want_subject;
  } rows[] = {
      {"=?UTF-8?Q?Acme_=22Best?= =?UTF-8?Q?_Tools=22?= <sales@example.org>",
       {"Acme \"Best Tools\"", "sales@example.org"},
       "=?UTF-8?B?QUI=?= =?UTF-8?B?Q0Q=?=",
       "ABCD"},
      {"\"Ann\" <ann@x>", {"Ann", "ann@x"}, "=?UTF-8?B?QQ==?=\r\n =?UTF-8?B?QkM=?=", "ABC"},
      {"=?UTF-8?Q?=22Best=22_Tools?= <b@x>",
       {"\"Best\" Tools", "b@x"},
       "=?UTF-8?Q?=22q=22?=",
       "\"q\""},
      {"=?UTF-8?Q?=22Quoted=22?= <q@x>",
       {"Quoted", "q@x"},
       "plain =?UTF-8?B?QUI=?= end",
       "plain AB end"},
      {"=?UTF-8?Q?back=5Cslash_=3Cand=3E_brackets?= <k@x>",
       {"back\\slash <and> brackets", "k@x"},
       "=?UTF-8?Q?a=5Cb_=3Cc=3E?=",
       "a\\b <c>"},
      {"=?UTF-8?B?0JjQstCw0L0=?= =?UTF-8?B?0L7Qsg==?= <ivan@x>",
       {"\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD\xD0\xBE\xD0\xB2", "ivan@x"},
       "=?UTF-8?B?0JjQstCw0L0=?= =?UTF-8?B?0L7Qsg==?=",
       "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD\xD0\xBE\xD0\xB2"},
      {"=?ISO-8859-1?B?Sm9z6Q==?= =?UTF-8?B?IE1hcnTDrW4=?= <j@x>",
       {"Jos\xC3\xA9 Mart\xC3\xADn", "j@x"},
       "=?ISO-8859-1?B?Y2Fm6Q==?= =?ISO-8859-1?B?IG9r?=",
       "caf\xC3\xA9 ok"},
      // A character split between adjacent words, folded or not, B then B or B then Q: the
      // words' bytes join before they are read.
      {"=?UTF-8?B?0LvQ?= =?UTF-8?B?tQ==?= <l@x>",
       {"\xD0\xBB\xD0\xB5", "l@x"},
       "=?UTF-8?B?0LvQ?= =?UTF-8?B?tQ==?=",
       "\xD0\xBB\xD0\xB5"},
      {"=?UTF-8?B?0LvQ?=\r\n =?utf-8?B?tQ==?= <l@x>",
       {"\xD0\xBB\xD0\xB5", "l@x"},
       "=?UTF-8?B?0LvQ?=\r\n\t=?UTF-8?B?tQ==?= end",
       "\xD0\xBB\xD0\xB5 end"},
      {"\"Bo\" <bo@x>", {"Bo", "bo@x"}, "=?UTF-8?B?0LvQ?= =?UTF-8?Q?=B5?=", "\xD0\xBB\xD0\xB5"},
      // The two pairs that split nothing.
      {"<c@x>", {"", "c@x"}, "=?UTF-8?B?Y2Fmww==?= =?UTF-8?B?qSBvaw==?=", "caf\xC3\xA9 ok"},
      {"<d@x>",
       {"", "d@x"},
       "=?UTF-8?B?YWLQ?= =?UTF-8?B?tWNk?=",
       "ab\xD0\xB5"
       "cd"},
      // B words without "=" padding give their last bytes; a lone last character makes the
      // word malformed: it is left to GMime as written.
      {"=?UTF-8?B?Sm9zw6k?= <j@x>",
       {"Jos\xC3\xA9", "j@x"},
       "Hello =?UTF-8?B?w6k?= world",
       "Hello \xC3\xA9 world"},
      {"<e@x>", {"", "e@x"}, "=?UTF-8?B?QUJDR?=", "ABC"},
      {"<f@x>", {"", "f@x"}, "=?UTF-8?B?Sm9zw6k?= =?ISO-8859-1?Q?=E9?=", "Jos\xC3\xA9\xC3\xA9"},
  };
  for (const auto& r : rows) {
    // Rows may hold a line end followed by a blank or tab, which folds the field. They must not
    // hold a line end without one, or the rest would be read as a new field.
    const Summary s = parse::summary(
        std::string("From: ") + r.from + "\r\nSubject: " + r.subject + "\r\n\r\nbody\r\n", "a");
    // The expected values are written out here and not taken from the full parse, so an error
    // shared by both roads is caught as well.
    EXPECT_EQ(s.from, r.person) << r.from;
    EXPECT_EQ(s.subject, r.want_subject) << r.subject;
  }
  // A file name written as two encoded words keeps both.
  const std::string raw =
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: "
      "text/plain\r\n\r\nx\r\n"
      "--b\r\nContent-Type: application/pdf; name=\"=?UTF-8?B?QUI=?= =?UTF-8?B?Qy5wZGY=?=\"\r\n"
      "Content-Disposition: attachment;\r\n filename=\"=?UTF-8?B?QUI=?= =?UTF-8?B?Qy5wZGY=?=\"\r\n"
      "\r\n%PDF\r\n--b--\r\n";
  // The text part comes first in the message, yet "f0" names the PDF: the text body takes no
  // number of its own, and the count of files starts at zero.
  const auto file = parse::attachment(raw, "f0");
  // Stops the test if no file was found, because the next lines dereference the result.
  ASSERT_TRUE(file);
  // Name and filename carry the same encoded words, so this does not show which of them wins. It
  // shows that the second word survives after the padding of the first.
  EXPECT_EQ(file->name, "ABC.pdf");
  // The CR LF before the closing boundary belongs to the boundary, so the contents are four bytes
  // without a line end.
  EXPECT_EQ(file->contents, "%PDF");
}

// A List-Id or List-Unsubscribe field marks list mail by being there, whatever it says. Precedence
// has to match one of bulk, list or junk as a whole word, with blanks trimmed and case ignored: "
// BULK " passes and "bulky" does not.
TEST(Summary, ListMailRule) {
  struct Case {
    std::string headers;
    bool list;
  };
  const Case cases[] = {
      {"List-Id: <news.example.com>\n", true},
      {"Precedence:  BULK \n", true},
      {"Precedence: list\n", true},
      {"Precedence: junk\n", true},
      {"Precedence: first-class\n", false},
      {"Precedence: bulky\n", false},
      // Only a header whose raw bytes are valid UTF-8 counts.
      {"List-Id: \xFF\xFE\n", false},
      {"List-Unsubscribe: <mailto:\xC3\xA9@x>\n", true},
      {"X-List: y\n", false},
  };
  // The row's field stands between a sender and the empty line, so it must bring its own line end;
  // without it the body would be joined to the header.
  for (const Case& c : cases)
    EXPECT_EQ(parse::summary("From: a@x\n" + c.headers + "\nbody\n", "a").list, c.list)
        << c.headers;
}

// Covers which body is chosen and which of its lines reach the preview.
TEST(Summary, PreviewOfTheFirstTextBody) {
  const std::string raw =
      "Content-Type: multipart/alternative; boundary=b\n\n"
      "--b\nContent-Type: text/plain\n\nHi Ann,\n\n> old\nOn Tue, Bob wrote:\n> x\n"
      "--b\nContent-Type: text/html\n\n<p>ignored</p>\n--b--\n";
  // The plain part comes first, so the HTML is not used. Within it the quoted lines and the
  // "wrote:" line that introduces a quote are left out, which leaves only the greeting.
  EXPECT_EQ(parse::summary(raw, "a").preview, "Hi Ann,");
  const std::string html =
      "Content-Type: text/html; charset=utf-8\n\n<style>x</style><p>Hello &amp; welcome</p>";
  // The content of the style element is dropped with its tags and the entity is decoded, so
  // neither "x" nor "&amp;" reaches the preview.
  EXPECT_EQ(parse::summary(html, "a").preview, "Hello & welcome");
}

// A picture with a Content-ID is left out unless its disposition is attachment. The disposition is
// compared without regard to case, hence the INLINE in capitals, and the text body is not counted.
// Of five parts, two remain.
TEST(Summary, AttachmentCountLeavesOutInlinePictures) {
  const std::string raw =
      "Content-Type: multipart/mixed; boundary=b\n\n"
      "--b\nContent-Type: text/plain\n\nbody\n"
      "--b\nContent-Type: image/png\nContent-ID: <p1>\nContent-Disposition: INLINE\n\nx\n"
      "--b\nContent-Type: image/png\nContent-ID: <p2>\nContent-Disposition: attachment\n\nx\n"
      "--b\nContent-Type: image/png\nContent-ID: <p3>\n\nx\n"
      "--b\nContent-Type: application/pdf; name=a.pdf\n\nx\n"
      "--b--\n";
  // p2 (attachment disposition) and the PDF count; p1 and p3 are inline pictures.
  EXPECT_EQ(parse::summary(raw, "a").attachments, 2u);
}

TEST(Helpers, MediaTypeThatCannotBeReadIsPlainText) {
  // The last member tells whether the value could be read. It is false for this fallback, so a
  // caller can tell a type that was guessed from a plain text type that was really written.
  const parse::MediaType plain{"text", "plain", false};
  struct Case {
    const char* value;
    parse::MediaType want;
  } cases[] = {
      {"text", plain},
      {"text/", plain},
      {"/plain", plain},
      {"", plain},
      {" ; charset=utf-8", plain},
      {" Text/HTML ; charset=x", {"text", "html", true}},
      {"application/pdf", {"application", "pdf", true}},
  };
  // Both halves must be there: "text/" and "/plain" fall back as a whole and do not keep the half
  // they have. In " Text/HTML ; charset=x" the parameters and blanks go and the letters become
  // small.
  for (const auto& c : cases) EXPECT_EQ(parse::media_type(c.value), c.want) << c.value;
  // The form with two arguments takes type and subtype already split, and follows the same rules
  // for empty input and for case.
  EXPECT_EQ(parse::media_type("", ""), plain);
  EXPECT_EQ(parse::media_type("TEXT", "Calendar"), (parse::MediaType{"text", "calendar", true}));
}

// Brackets of either kind are stripped from both ends as long as they follow each other, without
// any pairing. Brackets inside the text stay, as in "a<b>c", and a value made only of brackets
// becomes empty.
TEST(Helpers, AngleBracketTrim) {
  EXPECT_EQ(parse::trim_angle_brackets("<<a<b>c>>"), "a<b>c");
  EXPECT_EQ(parse::trim_angle_brackets("><a>"), "a");
  EXPECT_EQ(parse::trim_angle_brackets("<>><"), "");
  EXPECT_EQ(parse::trim_angle_brackets("plain"), "plain");
}

TEST(Helpers, PersonsOfAHeaderValue) {
  // Five things in one value: blanks inside the quotes are trimmed from the name, "<>" and the
  // bare word are dropped for want of an address, and the group gives its member. Two persons
  // remain.
  EXPECT_EQ(parse::persons(std::string_view(" \" Ann \" <ann@x>, <>, NoAddress, g: m@x;")),
            (std::vector<Person>{{"Ann", "ann@x"}, {"", "m@x"}}));
  EXPECT_TRUE(parse::persons(std::string_view("")).empty());
  // An encoded word never stands for an address: alone it is a name without one, and dropped;
  // as a local part before "@" it is kept as written.
  struct Row {
    const char* value;
    // An empty list means that the value held no usable address. In the koi8-r row the name is
    // dropped but the plain address after the comma is kept, so one bad entry does not cost the
    // rest.
    std::vector<Person> want;
  } rows[] = {
      {"=?UTF-8?B?0JjQstCw0L0=?=", {}},
      {"=?koi8-r?Q?=F2=C5?=, b@x", {{"", "b@x"}}},
      {"=?UTF-8?Q?a?= =?UTF-8?Q?b?=", {}},
      {"=?x?=@example.org", {{"", "=?x?=@example.org"}}},
  };
  for (const Row& r : rows) EXPECT_EQ(parse::persons(std::string_view(r.value)), r.want) << r.value;
  // In a From field a single bare word is kept as the address, "Ivan" here, although persons drops
  // a bare word from a list. An encoded word is no address there either and gives an empty Person.
  const std::pair<const char*, Person> froms[] = {{"=?UTF-8?B?0JjQstCw0L0=?=", {}},
                                                  {"Ivan", {"", "Ivan"}}};
  for (const auto& [from, want] : froms) {
    const Summary s = parse::summary(std::string("From: ") + from + "\r\n\r\nx\r\n", "a");
    EXPECT_EQ(s.from, want) << from;
  }
}

TEST(Helpers, TextList) {
  // text_list gives callers one shape to work with: nothing becomes an empty list, a single text a
  // list of one, and a list stays as it is.
  EXPECT_TRUE(parse::text_list(parse::HeaderValue{}).empty());
  EXPECT_EQ(parse::text_list(parse::HeaderValue{std::string("a")}),
            (std::vector<std::string>{"a"}));
  EXPECT_EQ(parse::text_list(parse::id_list("<a@x> <b@y>")),
            (std::vector<std::string>{"a@x", "b@y"}));
  // One identifier is stored as a plain text and not as a list of one, so code that reads the
  // value directly has to handle both forms, or go through text_list.
  EXPECT_EQ(parse::id_list("<a@x>"), parse::HeaderValue{std::string("a@x")});
  EXPECT_EQ(parse::id_list(""), parse::HeaderValue{});
  // Text in round brackets is a comment in a mail header, so it gives no identifier, just as the
  // empty value does.
  EXPECT_EQ(parse::id_list(" (none) "), parse::HeaderValue{});
  // Shapes mailers really write: commas, doubled brackets, bare ids, comments, folding.
  EXPECT_EQ(parse::text_list(parse::id_list("<a@x>,<b@x> <<c@x>> d@x (note <no@x>)\r\n <e@x")),
            (std::vector<std::string>{"a@x", "b@x", "c@x", "d@x", "e@x"}));
}

}  // namespace

namespace {

// Each parse needs both an encoded word and a charset conversion, so converters or tables shared
// between threads without protection would have a chance to disturb each other.
TEST(Summary, ThreadsParseSideBySide) {
  // Every account worker parses on its own thread.
  const std::string raw =
      "From: a@x\nSubject: =?iso-8859-1?q?caf=E9?=\nContent-Type: text/plain; "
      "charset=windows-1252\n\n\x80 body\n";
  // Sized before the threads start and not changed afterwards. Each thread writes only its own
  // element, so the results need no lock.
  std::vector<orlix_mail::Summary> got(8);
  {
    // The threads join when this vector goes out of scope at the end of the block. That is why the
    // block exists: without it the checks below could read results still being written.
    std::vector<std::jthread> threads;
    // The index is copied into the lambda because the loop changes it while earlier threads are
    // running; the other names are captured by reference and outlive the block.
    for (std::size_t i = 0; i < got.size(); ++i)
      threads.emplace_back([&, i] {
        // Fifty rounds in each of eight threads make 400 parses, so that they really overlap. Each
        // round overwrites the one before, and only the last result of a thread is checked.
        for (int k = 0; k < 50; ++k) got[i] = orlix_mail::parse::summary(raw, "a");
      });
  }
  for (const auto& s : got) {
    EXPECT_EQ(s.subject, "caf\xC3\xA9");
    // Byte 80 is the euro sign in windows-1252, three bytes in UTF-8. Read as Latin-1 it would be
    // a control character, so this also shows that the charset of the type was used.
    EXPECT_EQ(s.preview, "\xE2\x82\xAC body");
  }
}

}  // namespace
