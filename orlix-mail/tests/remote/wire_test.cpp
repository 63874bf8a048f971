// The response reader and parser on byte strings: real Dovecot answers and hostile ones.
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "remote/structure.hpp"
#include "remote/wire.hpp"

namespace orlix_mail::remote::wire {
namespace {

// Hands out scripted pieces; an empty piece is a read that times out; the end is EOF.
class Pieces : public Source {
 public:
  explicit Pieces(std::deque<std::string> p) : pieces_(std::move(p)) {}
  Result<std::size_t, net::IoError> read_some(char* buf, std::size_t len,
                                              std::chrono::milliseconds) override {
    // An exhausted script keeps returning 0 on each further call, so a reader that asks again
    // after the end still sees EOF.
    if (pieces_.empty()) return std::size_t{0};
    std::string& front = pieces_.front();
    if (front.empty()) {
      // The empty piece is removed before the error is returned, so the timeout happens once and
      // the next call goes on with the piece behind it.
      pieces_.pop_front();
      return fail_with(net::IoError{net::IoKind::WouldBlock, "timed out"});
    }
    // At most one piece is handed out per call, even when the buffer has room for more, so the
    // piece boundaries of the script are the read boundaries the reader sees.
    const std::size_t n = std::min(len, front.size());
    std::copy_n(front.data(), n, buf);
    front.erase(0, n);
    // A piece that has been used up must leave the queue here; left in place as an empty string,
    // it would be taken for a scripted timeout on the next call.
    if (front.empty()) pieces_.pop_front();
    read_ += n;
    return n;
  }
  // Total bytes handed out so far. Tests compare it with the size of the script to tell whether
  // the reader gave up early or went on reading.
  std::size_t read_ = 0;

 private:
  std::deque<std::string> pieces_;
};

// Splits a text into one-byte reads.
std::deque<std::string> bytewise(std::string_view s) {
  std::deque<std::string> out;
  for (char c : s) out.emplace_back(1, c);
  return out;
}

// The scripted source ignores its timeout argument, so this value satisfies the signature and no
// test sleeps for it.
constexpr auto wait = std::chrono::milliseconds(10);

// The literal holds exactly 12 bytes, "Subject: x" plus CRLF, so its own line end must not finish
// the response; only the CRLF after the closing parenthesis does. One-byte reads put a read
// boundary at every position, including inside "{12}" and between CR and LF.
TEST(Reader, FramesLiteralsAcrossReadsAndKeepsResponsesApart) {
  const std::string a = "* 1 FETCH (UID 7 BODY[HEADER] {12}\r\nSubject: x\r\n)\r\n";
  const std::string b = "A1 OK done\r\n";
  Pieces src(bytewise(a + b));
  Reader r(src, Limits{});
  auto first = r.next(1 << 20, wait);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes, a);
  EXPECT_EQ(first->oversized, 0u);
  auto second = r.next(1 << 20, wait);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->bytes, b);
  // With both responses consumed and no bytes left over, EOF is reported as Closed, not as an
  // empty response.
  auto end = r.next(1 << 20, wait);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind, ReadError::Kind::Closed);
}

TEST(Reader, LiteralOverItsCapIsReadInChunksAndDroppedWithoutLosingStep) {
  const std::string big(100000, 'x');
  Pieces src({"* 1 FETCH (UID 5 BODY[] {100000}\r\n" + big + ")\r\n", "A1 OK done\r\n"});
  Reader r(src, Limits{});
  // The first argument caps a literal for this call. 100000 is over 1000, so the literal's bytes
  // are dropped and the announcement together with its data is replaced by NIL, which keeps the
  // line parseable. The dropped size is reported in oversized.
  auto f = r.next(1000, wait);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->bytes, "* 1 FETCH (UID 5 BODY[] NIL)\r\n");
  EXPECT_EQ(f->oversized, 100000u);
  auto p = parse_response(f->bytes);
  ASSERT_TRUE(p);
  EXPECT_EQ(fetch_uid(p->fetch), 5u);
  // The NIL put in place of the literal reads as no body at all, so a caller can't mistake the
  // dropped message for an empty one.
  EXPECT_FALSE(fetch_body(p->fetch, ""));
  // The tagged line is found only if exactly 100000 bytes were skipped; a count off by one would
  // leave an 'x' in front or eat into the closing parenthesis.
  auto next = r.next(1000, wait);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->bytes, "A1 OK done\r\n");
}

TEST(Reader, HostileSizesNeverReserveMemory) {
  {
    // 4294967295 announced: too large to read through, so it fails before reading on.
    Pieces src({"* 1 FETCH (BODY[] {4294967295}\r\n", std::string(5000, 'y')});
    Reader r(src, Limits{});
    auto f = r.next(8 << 20, wait);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind, ReadError::Kind::Framing);
    // The second piece alone is 5000 bytes, so a total below that shows it was not consumed in
    // full after the announcement was refused.
    EXPECT_LT(src.read_, 5000u);
  }
  {
    // Within the bound for reading through: a little sent, then the server hangs up.
    Pieces src({"* 1 FETCH (BODY[] {999999999}\r\n", std::string(5000, 'y')});
    Reader r(src, Limits{});
    auto f = r.next(8 << 20, wait);
    ASSERT_FALSE(f);
    // 999999999 is over the 8 MiB cap but still accepted for skipping, so the reader goes on until
    // the source ends. The error is therefore Closed, where the larger size above gave Framing.
    EXPECT_EQ(f.error().kind, ReadError::Kind::Closed);
  }
  {
    // This number does not fit in 64 bits, so it has to be refused while its digits are converted
    // and must not wrap round to a small, plausible length.
    Pieces src({"* 1 FETCH (BODY[] {99999999999999999999999}\r\n"});
    Reader r(src, Limits{});
    auto f = r.next(8 << 20, wait);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind, ReadError::Kind::Framing);
  }
  {
    Limits small;
    small.line = 64;
    // There is no CRLF anywhere in these 205 bytes. Without the 64-byte line limit the reader
    // would keep looking for a line end until EOF and report Closed instead of Framing.
    Pieces src({"* OK " + std::string(200, 'z')});
    Reader r(src, small);
    auto f = r.next(1000, wait);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind, ReadError::Kind::Framing);
    EXPECT_EQ(f.error().text, "The server sent a line longer than 64 bytes.");
    EXPECT_LT(src.read_, 1000u);
  }
}

TEST(Reader, TimeOutKeepsThePartialResponse) {
  // The timeout falls inside the literal, after 2 of its 5 bytes. The second call must resume with
  // 3 bytes still owed; starting over would read "cde)" as a new response.
  Pieces src({"* 1 FETCH (UID 5 BODY[] {5}\r\nab", "", "cde)\r\n"});
  Reader r(src, Limits{});
  auto f = r.next(1000, wait);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind, ReadError::Kind::Io);
  EXPECT_TRUE(r.has_buffered());
  auto g = r.next(1000, wait);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->bytes, "* 1 FETCH (UID 5 BODY[] {5}\r\nabcde)\r\n");
}

TEST(Parse, StatusResponsesAndCodes) {
  auto r = parse_response("A3 NO [TRYCREATE] Mailbox doesn't exist: Nope\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tag, "A3");
  EXPECT_EQ(r->status.status, Status::No);
  EXPECT_EQ(r->status.code, "TRYCREATE");
  // The bracketed code is split out into code and code_args but also stays in text, so text is the
  // whole remainder after the status word.
  EXPECT_EQ(r->status.text, "[TRYCREATE] Mailbox doesn't exist: Nope");

  r = parse_response("* OK [UIDVALIDITY 1765900000] UIDs valid\r\n");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->tagged());
  EXPECT_EQ(r->status.code, "UIDVALIDITY");
  EXPECT_EQ(number32(r->status.code_args), 1765900000u);

  r = parse_response("A1 OK\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.text, "");

  r = parse_response("+ idling\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, Response::Kind::Continuation);

  EXPECT_FALSE(parse_response("A1 MAYBE later\r\n"));
  EXPECT_FALSE(parse_response("garbage\r\n"));
}

TEST(Parse, CapabilityListSearchFlagsAndCounts) {
  auto r = parse_response(
      "* CAPABILITY IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE LITERAL+ AUTH=PLAIN\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, Response::Kind::Capability);
  EXPECT_EQ(r->words.size(), 8u);
  EXPECT_EQ(r->words.back(), "AUTH=PLAIN");

  r = parse_response("* LIST (\\HasNoChildren \\Sent) \"/\" Sent\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->list.attributes, (std::vector<std::string>{"\\HasNoChildren", "\\Sent"}));
  EXPECT_EQ(r->list.delimiter, "/");
  EXPECT_EQ(r->list.name, "Sent");

  r = parse_response("* LIST (\\Noselect) NIL \"Sent Items\"\r\n");
  ASSERT_TRUE(r);
  // A NIL delimiter is an absent value, which differs from a delimiter that is an empty string.
  EXPECT_FALSE(r->list.delimiter);
  EXPECT_EQ(r->list.name, "Sent Items");

  // The literal length counts bytes, not characters: the name has four characters, but the
  // two-byte UTF-8 letter makes it 5. The bytes come through unchanged.
  r = parse_response("* LIST () \".\" {5}\r\nRe\xc3\xa7u\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->list.name, "Re\xc3\xa7u");

  r = parse_response("* SEARCH 3 17 4294967295\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->numbers, (std::vector<std::uint32_t>{3, 17, 4294967295u}));
  // A search without matches is a valid answer with an empty list, not a parse failure.
  r = parse_response("* SEARCH\r\n");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->numbers.empty());

  r = parse_response("* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft $Forwarded)\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->words.size(), 6u);

  r = parse_response("* 1200 EXISTS\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, Response::Kind::Exists);
  EXPECT_EQ(r->number, 1200u);
  r = parse_response("* VANISHED (EARLIER) 3:5\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "VANISHED");
}

// A FETCH answer of Dovecot 2.3 for a multipart message with raw 8-bit bytes in its
// BODYSTRUCTURE literal and its ENVELOPE.
const std::string dovecot_fetch =
    "* 3 FETCH (UID 44 FLAGS (\\Seen Work $Forwarded) INTERNALDATE \"14-Dec-2026 10:00:00 +0100\" "
    "RFC822.SIZE 2048 ENVELOPE (\"Mon, 14 Dec 2026 10:00:00 +0000\" {7}\r\nCaf\xc3\xa9 !"
    " ((\"Bob\" NIL \"bob\" \"example.org\")) NIL NIL NIL NIL NIL NIL \"<abc@x>\") "
    "BODYSTRUCTURE (((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"8bit\" 20 1 NIL NIL NIL "
    "NIL)"
    "(\"text\" \"html\" (\"charset\" \"utf-8\") NIL NIL \"quoted-printable\" 40 1 NIL NIL NIL NIL) "
    "\"alternative\" (\"boundary\" \"b2\") NIL NIL NIL)"
    "(\"application\" \"pdf\" (\"name\" {8}\r\nr\xc3\xa9sum\xc3\xa9) NIL NIL \"base64\" 100 NIL "
    "(\"attachment\" (\"filename\" \"cv.pdf\")) NIL NIL) \"mixed\" (\"boundary\" \"b1\") NIL NIL "
    "NIL) "
    "BODY[HEADER] {15}\r\nSubject: Hi\r\n\r\n)\r\n";

TEST(Parse, FetchItemsOfARealAnswerWithEightBitBytes) {
  auto r = parse_response(dovecot_fetch);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->kind, Response::Kind::Fetch);
  const Fetch& f = r->fetch;
  EXPECT_FALSE(f.damaged);
  EXPECT_EQ(f.seq, 3u);
  EXPECT_EQ(fetch_uid(f), 44u);
  EXPECT_EQ(fetch_flags(f), (std::vector<std::string>{"\\Seen", "Work", "$Forwarded"}));
  EXPECT_EQ(fetch_size(f), 2048u);
  // 10:00 at +0100 is 09:00 UTC, and the result is in milliseconds since 1970.
  EXPECT_EQ(fetch_internaldate(f), std::int64_t{1797238800000});
  EXPECT_EQ(fetch_envelope_message_id(f), "<abc@x>");
  EXPECT_EQ(fetch_body(f, "HEADER"), "Subject: Hi\r\n\r\n");
  bool bad = false;
  auto s = fetch_structure(f, &bad);
  ASSERT_TRUE(s);
  EXPECT_FALSE(bad);
  ASSERT_EQ(s->kind, BodyNode::Kind::Multipart);
  EXPECT_EQ(s->subtype, "mixed");
  ASSERT_EQ(s->children.size(), 2u);
  EXPECT_EQ(s->children[1].params[0].second, "r\xc3\xa9sum\xc3\xa9");
  auto text = text_part::walk(*s, {}, "plain");
  ASSERT_TRUE(text);
  // The path {1, 1} is the first child of the first child: the alternative part is 1 and its plain
  // text is 1.1. The last value, 20, is the size in bytes from the structure.
  EXPECT_EQ(*text, (TextPart{{1, 1}, "text/plain", "utf-8", "8bit", 20}));
  EXPECT_EQ(count_attachments(*s), 1u);
}

TEST(Parse, NilEmptyQuotedAndEmptyLiteralAreTold) {
  auto r = parse_response("* 1 FETCH (UID 1 BODY[1] NIL BODY[2] \"\" BODY[3] {0}\r\n)\r\n");
  ASSERT_TRUE(r);
  // NIL gives no value, while an empty quoted string and a zero-length literal both give a present
  // but empty string.
  EXPECT_FALSE(fetch_body(r->fetch, "1"));
  EXPECT_EQ(fetch_body(r->fetch, "2"), "");
  EXPECT_EQ(fetch_body(r->fetch, "3"), "");
  // A partial fetch answers with its origin: BODY[1]<0>.
  r = parse_response("* 1 FETCH (UID 1 BODY[1.2]<0> \"abc\")\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(fetch_body(r->fetch, "1.2"), "abc");
  // Sections are matched whole, so asking for "1" must not find "1.2" by its prefix.
  EXPECT_FALSE(fetch_body(r->fetch, "1"));
}

// The UID and flags come before the break and stay usable, while damaged tells the caller that the
// item list is incomplete. The unfinished BODYSTRUCTURE yields no structure at all.
TEST(Parse, UnbalancedItemsKeepWhatWasReadBeforeThem) {
  auto r =
      parse_response("* 9 FETCH (UID 12 FLAGS (\\Seen) BODYSTRUCTURE ((\"text\" \"plain\"\r\n");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->fetch.damaged);
  EXPECT_EQ(fetch_uid(r->fetch), 12u);
  EXPECT_EQ(fetch_flags(r->fetch), (std::vector<std::string>{"\\Seen"}));
  EXPECT_FALSE(fetch_structure(r->fetch));

  r = parse_response("* 9 FETCH (UID 12 FLAGS (\\Seen)))\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(fetch_uid(r->fetch), 12u);

  // A literal that claims more than the response holds.
  r = parse_response("* 9 FETCH (UID 12 BODY[] {50}\r\nshort)\r\n");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->fetch.damaged);
  EXPECT_EQ(fetch_uid(r->fetch), 12u);
}

// The parentheses balance, so the response is well formed and only its depth is unusual. A
// structure is still returned, but the text part 10000 levels down is not reachable from it, so
// neither the attachment count nor the text search finds anything.
TEST(Parse, DeepStructureIsKeptOpaqueBeyondTheCap) {
  std::string deep;
  for (int i = 0; i < 10000; ++i) deep += "(";
  deep += "\"text\" \"plain\" NIL NIL NIL \"7bit\" 1";
  for (int i = 0; i < 10000; ++i) deep += ") \"mixed\"";
  auto r = parse_response("* 1 FETCH (UID 3 BODYSTRUCTURE " + deep + ")\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(fetch_uid(r->fetch), 3u);
  auto s = fetch_structure(r->fetch);
  ASSERT_TRUE(s);
  EXPECT_EQ(count_attachments(*s), 0u);
  EXPECT_FALSE(text_part::walk(*s, {}, "plain"));
}

TEST(Structure, SectionsAttachmentsAndInvitations) {
  const auto structure = [](const std::string& text) {
    auto r = parse_response("* 1 FETCH (BODYSTRUCTURE " + text + ")\r\n");
    // EXPECT is used because the ASSERT macros return void and can't be used in a lambda that
    // returns a value.
    EXPECT_TRUE(r);
    auto s = fetch_structure(r->fetch);
    EXPECT_TRUE(s);
    return s.value_or(BodyNode{});
  };
  // A single text/plain part is section 1.
  auto single = structure(
      "(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"iso-8859-1\") NIL NIL \"QUOTED-PRINTABLE\" 16385 3 NIL "
      "NIL NIL NIL)");
  // Type and encoding arrive in capitals and come out in lower case, and the CHARSET parameter is
  // found whatever its case.
  EXPECT_EQ(text_part::walk(single, {}, "plain"),
            (TextPart{{1}, "text/plain", "iso-8859-1", "quoted-printable", 16385}));

  // A type the server could not read (Dovecot's "" "" for "Content-Type: text", or NIL) is
  // text/plain beside a named file. No charset parameter stays none (the parser reads none as
  // UTF-8, or as an HTML part's <meta> names it).
  for (const char* type : {"\"\" \"\"", "NIL NIL", "\"text\" \"\"", "\"\" \"plain\""}) {
    auto untyped =
        structure(std::string("((") + type +
                  " NIL NIL NIL \"7bit\" 11 1 NIL NIL NIL NIL)(\"application\" \"pdf\" "
                  "(\"name\" \"a.pdf\") NIL NIL \"base64\" 9 NIL NIL NIL NIL) \"mixed\")");
    EXPECT_EQ(text_part::walk(untyped, {}, "plain"), (TextPart{{1}, "text/plain", "", "7bit", 11}))
        << type;
    EXPECT_EQ(count_attachments(untyped), 1u) << type;
  }

  // The only text/plain part is an attachment: the preview comes from text/html.
  auto html = structure(
      "((\"text\" \"plain\" NIL NIL NIL \"7bit\" 5 1 NIL (\"attachment\" (\"filename\" \"a.txt\")) "
      "NIL NIL)"
      "(\"text\" \"html\" NIL NIL NIL \"x-uuencode\" 9 1 NIL NIL NIL NIL) \"mixed\" NIL NIL NIL "
      "NIL)");
  EXPECT_FALSE(text_part::walk(html, {}, "plain"));
  // The encoding name is passed on as sent, even when it is not one of the standard MIME
  // encodings. The path is {2} because the skipped attachment still takes up number 1.
  EXPECT_EQ(text_part::walk(html, {}, "html"), (TextPart{{2}, "text/html", "", "x-uuencode", 9}));
  EXPECT_EQ(count_attachments(html), 1u);

  // An invitation inside an attached message is not found; one beside it is.
  auto invite = structure(
      "((\"text\" \"plain\" NIL NIL NIL \"7bit\" 5 1 NIL NIL NIL NIL)"
      "(\"message\" \"rfc822\" NIL NIL NIL \"7bit\" 300 (NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL) "
      "(\"text\" \"calendar\" NIL NIL NIL \"7bit\" 80 2 NIL NIL NIL NIL) 10 NIL NIL NIL NIL)"
      "(\"application\" \"ics\" (\"name\" \"i.ics\") NIL NIL \"base64\" 524288 NIL NIL NIL NIL) "
      "\"mixed\" NIL NIL NIL NIL)");
  EXPECT_FALSE(calendar_part::walk(invite, {}, "text", "calendar"));
  EXPECT_EQ(calendar_part::walk(invite, {}, "application", "ics"),
            (TextPart{{3}, "application/ics", "", "base64", 524288}));
  // The attached message counts only by its disposition; the named .ics counts.
  EXPECT_EQ(count_attachments(invite), 1u);

  // An inline picture with a name and a Content-ID is no attachment; a named PDF is.
  auto pictures = structure(
      "((\"image\" \"png\" (\"name\" \"a.png\") \"<c1@x>\" NIL \"base64\" 10 NIL NIL NIL NIL)"
      "(\"application\" \"pdf\" (\"NAME\" \"b.pdf\") NIL NIL \"base64\" 10 NIL NIL NIL NIL)"
      "(\"text\" \"x-vcard\" (\"name\" \"c.vcf\") NIL NIL \"7bit\" 10 1 NIL NIL NIL NIL) "
      "\"related\" NIL NIL NIL NIL)");
  // The total of 1 also leaves out the text/x-vcard part, although it has a name. The PDF is
  // counted with its parameter spelled NAME, so parameter names are matched without regard to
  // case.
  EXPECT_EQ(count_attachments(pictures), 1u);
}

// COPYUID pairs the two sets in order; anything it cannot pair, or more than was moved, tells
// nothing.
TEST(Parse, CopyUidsPairTheSetsOrTellNothing) {
  using Map = std::map<std::uint32_t, std::uint32_t>;
  struct Case {
    const char* args;
    // Upper bound on the pairs accepted. It must stop a range such as 1:4294967295 before it is
    // expanded, since that would mean over four billion entries.
    std::size_t most;
    // An empty initializer is a value-initialized CopyUids, the answer for input that can't be
    // paired.
    CopyUids want;
  };
  // In the first case 304,319:320 expands to 304, 319, 320 and 3956:3958 to 3956, 3957, 3958,
  // paired by position. In the second, the range 6:5 means the same as 5:6 and runs upwards, while
  // the list 11,10 keeps its written order, giving 5 to 11 and 6 to 10.
  const Case cases[] = {
      {"38505 304,319:320 3956:3958", 3, {38505, Map{{304, 3956}, {319, 3957}, {320, 3958}}}},
      {"7 6:5 11,10", 2, {7, Map{{5, 11}, {6, 10}}}},
      {"7 4 9", 1, {7, Map{{4, 9}}}},
      {"7 1:3 4:6", 2, {}},  // more than was moved
      {"7 1:4294967295 1:4294967295", 5, {}},
      {"7 1,2 9", 2, {}},  // sets of two sizes
      {"0 1 2", 1, {}},    // no UIDVALIDITY is 0
      {"7 0 2", 1, {}},
      {"7 1, 2", 1, {}},
      {"7 x 2", 1, {}},
      {"7 1 2 3", 1, {}},
      {"7 1,1 2,3", 2, {}},  // one source UID placed twice
      {"7 1", 1, {}},
      {"", 1, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(copy_uids(c.args, c.most), c.want) << c.args;
}

TEST(Parse, InternalDates) {
  // 02:44:25 at -0700 is 09:44:25 UTC; a negative offset is added to the local time.
  EXPECT_EQ(parse_internaldate("17-Jul-1996 02:44:25 -0700"), std::int64_t{837596665000});
  // The day may be padded with a space instead of a zero. The epoch itself yields 0 as a present
  // value, distinct from the empty result of a failed parse.
  EXPECT_EQ(parse_internaldate(" 1-Jan-1970 00:00:00 +0000"), std::int64_t{0});
  EXPECT_FALSE(parse_internaldate("yesterday"));
  EXPECT_FALSE(parse_internaldate("17-Foo-1996 02:44:25 -0700"));
}

}  // namespace
}  // namespace orlix_mail::remote::wire
