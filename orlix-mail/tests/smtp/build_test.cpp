// Messages written from drafts, read back with GMime as any receiving client would.
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "orlix_mail/smtp_write.hpp"
#include "smtp/mime_writer.hpp"

namespace orlix_mail::smtp {
namespace {

// Lets a unique_ptr give back the one reference that GMime hands over with a parsed message.
struct GObjectFree {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
using MessagePtr = std::unique_ptr<GMimeMessage, GObjectFree>;

// Parses written bytes into a GMime message that the caller owns; the result is null when no
// message can be read from them. GMime must be initialised before its first use, and the static
// local does that once however many tests call this.
MessagePtr parse_back(const std::string& bytes) {
  static bool init = (g_mime_init(), true);
  (void)init;
  GMimeStream* s = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
  GMimeParser* p = g_mime_parser_new_with_stream(s);
  MessagePtr m(g_mime_parser_construct_message(p, nullptr));
  // The parser holds its own reference to the stream, so both local references can be given up
  // once the message is built.
  g_object_unref(p);
  g_object_unref(s);
  return m;
}

// A missing header gives an empty string, so callers can compare without a null check but cannot
// tell a missing header from an empty one.
std::string header(GMimeMessage* m, const char* name) {
  const char* v = g_mime_object_get_header(GMIME_OBJECT(m), name);
  return v ? v : "";
}

// "type/subtype" of a part; GMime hands over a string of its own to free.
std::string mime_type(GMimeObject* part) {
  char* t = g_mime_content_type_get_mime_type(g_mime_object_get_content_type(part));
  std::string s = t ? t : "";
  g_free(t);
  return s;
}

// Returns a leaf part's content with its transfer encoding undone and no charset conversion. A
// multipart has no content of its own and gives an empty string.
std::string decoded_text(GMimeObject* part) {
  if (!GMIME_IS_PART(part)) return "";
  GMimeDataWrapper* w = g_mime_part_get_content(GMIME_PART(part));
  GMimeStream* out = g_mime_stream_mem_new();
  g_mime_data_wrapper_write_to_stream(w, out);
  GByteArray* a = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
  // The byte array belongs to the stream, so it is copied before the unref. Passing the length
  // keeps NUL bytes in binary attachments.
  std::string s(reinterpret_cast<const char*>(a->data), a->len);
  g_object_unref(out);
  return s;
}

WrittenAt now() {
  return std::chrono::system_clock::now();
}

// The non-ASCII name means the From header has to be encoded on writing and decoded on reading for
// the tests to match it.
AccountConfig account() {
  AccountConfig a;
  a.email = "me@example.com";
  a.name = "Zoë Müller";
  return a;
}

// The text already ends its lines with CRLF, while other tests replace it with bare LF; both must
// come out as CRLF.
Draft draft_to(std::vector<Person> to) {
  Draft d;
  d.account = "a1";
  d.to = std::move(to);
  d.subject = "Plans";
  d.text = "Hello\r\nsecond line\r\n";
  return d;
}

TEST(Build, PlainDraftReadsBackExactly) {
  auto b = build(account(), draft_to({{"Ann", "ann@example.org"}}), {}, std::nullopt, now());
  ASSERT_TRUE(b) << b.error();
  // A writer that put a CR before each LF without looking would turn the draft's own CRLF into CR
  // CR LF.
  EXPECT_EQ(b->bytes.find("\r\r\n"), std::string::npos);
  for (std::size_t i = 0; i < b->bytes.size(); ++i)
    if (b->bytes[i] == '\n') {
      ASSERT_EQ(b->bytes[i - 1], '\r') << "bare LF at " << i;
    }
  auto m = parse_back(b->bytes);
  ASSERT_TRUE(m);
  EXPECT_STREQ(g_mime_message_get_subject(m.get()), "Plans");
  EXPECT_EQ(header(m.get(), "Message-ID"), b->message_id);
  // The zone -0000 marks a time given in UTC that says nothing about the sender's local zone.
  EXPECT_TRUE(header(m.get(), "Date").ends_with("-0000"));
  InternetAddressList* from = g_mime_message_get_from(m.get());
  ASSERT_EQ(internet_address_list_length(from), 1);
  EXPECT_STREQ(internet_address_get_name(internet_address_list_get_address(from, 0)), "Zoë Müller");
  GMimeObject* body = g_mime_message_get_mime_part(m.get());
  EXPECT_EQ(mime_type(body), "text/plain");
  EXPECT_EQ(decoded_text(body), "Hello\r\nsecond line\r\n");
  // The envelope holds bare addresses: the display names appear only in the headers.
  EXPECT_EQ(b->envelope, (Envelope{"me@example.com", {"ann@example.org"}}));
  // Header order: From, Subject, Message-ID, To, then Date.
  const auto pos = [&](const char* h) { return b->bytes.find(h); };
  EXPECT_LT(pos("From:"), pos("Subject:"));
  EXPECT_LT(pos("Subject:"), pos("Message-ID:"));
  EXPECT_LT(pos("Message-ID:"), pos("To:"));
  EXPECT_LT(pos("To:"), pos("Date:"));
}

TEST(Build, HtmlAttachmentsAndNonAsciiReadBack) {
  Draft d = draft_to({{"Łukasz", "l@example.org"}});
  d.cc = {{"", "c@example.org"}};
  d.subject = "Grüße — a very long subject line that certainly needs folding across lines here";
  // One line of more than 200 characters ending in a bare LF: it must be split for transport,
  // joined again on reading, and come back with CRLF.
  d.text = std::string(200, 'x') + " caf\xc3\xa9\n";
  d.html = "<p>Hi <b>there</b></p>";
  // The first part tries quotes and accents in the file name, capitals and a parameter in the
  // type, and bytes that include NUL, hence the explicit length of 4. The second declares
  // something that is no media type and must fall back to application/octet-stream.
  std::vector<Part> parts{
      {"résumé \"final\".pdf", "application/PDF; name=x", std::string("\0\1\2\xff", 4)},
      {"notes.txt", "not a type", "plain text"}};
  auto b = build(account(), d, parts, std::nullopt, now());
  ASSERT_TRUE(b) << b.error();
  auto m = parse_back(b->bytes);
  ASSERT_TRUE(m);
  EXPECT_STREQ(g_mime_message_get_subject(m.get()), d.subject.c_str());
  GMimeObject* top = g_mime_message_get_mime_part(m.get());
  ASSERT_TRUE(GMIME_IS_MULTIPART(top));
  GMimeMultipart* mixed = GMIME_MULTIPART(top);
  EXPECT_EQ(mime_type(top), "multipart/mixed");
  // The two text forms share one nested multipart, which comes first; the attachments follow in
  // the order given.
  ASSERT_EQ(g_mime_multipart_get_count(mixed), 3);
  GMimeObject* alt = g_mime_multipart_get_part(mixed, 0);
  ASSERT_TRUE(GMIME_IS_MULTIPART(alt));
  GMimeObject* plain = g_mime_multipart_get_part(GMIME_MULTIPART(alt), 0);
  GMimeObject* html = g_mime_multipart_get_part(GMIME_MULTIPART(alt), 1);
  EXPECT_EQ(decoded_text(plain), std::string(200, 'x') + " caf\xc3\xa9\r\n");
  const std::string h = decoded_text(html);
  EXPECT_NE(h.find("class=\"orlix-mail-body\""), std::string::npos);
  // The fragment goes in unchanged, and the closing tags right after it show that it ends the
  // wrapped document.
  EXPECT_NE(h.find("<p>Hi <b>there</b></p></div></body></html>"), std::string::npos);
  GMimeObject* pdf = g_mime_multipart_get_part(mixed, 1);
  EXPECT_STREQ(g_mime_part_get_filename(GMIME_PART(pdf)), "résumé \"final\".pdf");
  EXPECT_EQ(mime_type(pdf), "application/pdf");
  EXPECT_EQ(decoded_text(pdf), std::string("\0\1\2\xff", 4));
  GMimeObject* notes = g_mime_multipart_get_part(mixed, 2);
  EXPECT_EQ(mime_type(notes), "application/octet-stream");
  EXPECT_STREQ(g_mime_part_get_filename(GMIME_PART(notes)), "notes.txt");
  EXPECT_EQ(header(m.get(), "MIME-Version"), "1.0");
  // Walks the raw bytes line by line, counting each length without its CRLF. The check on end has
  // to stop the test: with npos, end + 2 would wrap round to 1 and the loop would never finish.
  for (std::size_t start = 0; start < b->bytes.size();) {
    const auto end = b->bytes.find("\r\n", start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_LE(end - start, 78u) << b->bytes.substr(start, end - start);
    start = end + 2;
  }
}

TEST(Build, BccOnlyAndNoRecipients) {
  Draft d = draft_to({});
  // A Bcc recipient must receive the message without being named in it, so the address belongs in
  // the envelope and nowhere in the bytes.
  d.bcc = {{"Secret", "hidden@example.org"}};
  auto b = build(account(), d, {}, std::nullopt, now());
  ASSERT_TRUE(b);
  EXPECT_EQ(b->bytes.find("\r\nTo:"), std::string::npos);
  EXPECT_EQ(b->bytes.find("Cc:"), std::string::npos);
  EXPECT_EQ(b->bytes.find("hidden"), std::string::npos);
  EXPECT_EQ(b->envelope.to, std::vector<std::string>{"hidden@example.org"});

  // The same draft without recipients is refused by build but accepted by write, which puts the
  // account's own address in the envelope instead.
  Draft none = draft_to({});
  EXPECT_EQ(build(account(), none, {}, std::nullopt, now()).error(),
            "Add someone to send this to.");
  auto saved = write(account(), none, {}, std::nullopt, now());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->envelope, (Envelope{"me@example.com", {"me@example.com"}}));
}

TEST(Build, WhitespaceHtmlIsPlainAndBadAddressesAreNamed) {
  Draft d = draft_to({{"", "ann@example.org"}});
  // HTML made only of blanks counts as no HTML, so the message stays a single text part.
  d.html = "  \n\t ";
  auto b = build(account(), d, {}, std::nullopt, now());
  ASSERT_TRUE(b);
  EXPECT_EQ(b->bytes.find("multipart"), std::string::npos);
  // The error quotes the address exactly as typed, outer blanks included, between curly quotation
  // marks.
  d.to = {{"", " not an address "}};
  EXPECT_EQ(build(account(), d, {}, std::nullopt, now()).error(),
            "\xe2\x80\x9c not an address \xe2\x80\x9d is not an email address.");
  // Blanks around an otherwise good address are no reason to refuse it.
  d.to = {{"", "  ann@example.org "}};
  EXPECT_TRUE(build(account(), d, {}, std::nullopt, now()));
}

TEST(Build, ThreadHeaders) {
  Draft d = draft_to({{"", "ann@example.org"}});
  // The thread names the answered message first, then its earlier references. The malformed "bad
  // id" is left out and the answered message is added last, giving A, C, B.
  auto b = build(account(), d, {}, Thread{"<B@x>", {"<A@x>", "bad id", "<C@x>"}}, now());
  ASSERT_TRUE(b);
  EXPECT_NE(b->bytes.find("In-Reply-To: <B@x>\r\n"), std::string::npos);
  EXPECT_NE(b->bytes.find("References: <A@x> <C@x> <B@x>\r\n"), std::string::npos);
  auto only = build(account(), d, {}, Thread{"<B@x>", {}}, now());
  EXPECT_NE(only->bytes.find("References: <B@x>\r\n"), std::string::npos);
  // When the answered message's own id is malformed, neither header is written, even though the
  // reference A is well formed.
  auto bad = build(account(), d, {}, Thread{"<B x>", {"<A@x>"}}, now());
  EXPECT_EQ(bad->bytes.find("In-Reply-To"), std::string::npos);
  EXPECT_EQ(bad->bytes.find("References"), std::string::npos);
}

TEST(Build, NoHeaderInjection) {
  // Line breaks are planted in the recipient's name, the subject, the file name and the attachment
  // type, each followed by text that would read as a header if it began a line.
  Draft d = draft_to({{"Ann\r\nBcc: victim@example.org", "ann@example.org"}});
  d.subject = "Hi\r\nX-Injected: yes\r\n\r\nbody";
  auto b = build(account(), d, {{"a\r\nContent-Type: text/html", "text/plain\r\nX-Evil: 1", "x"}},
                 std::nullopt, now());
  ASSERT_TRUE(b);
  // The search includes the preceding CRLF because the text itself may remain inside a value; it
  // just must not begin a line.
  EXPECT_EQ(b->bytes.find("\r\nX-Injected"), std::string::npos);
  EXPECT_EQ(b->bytes.find("\r\nBcc:"), std::string::npos);
  EXPECT_EQ(b->bytes.find("\r\nX-Evil"), std::string::npos);
  auto m = parse_back(b->bytes);
  // Each run of line breaks becomes one space: the four characters before "body" leave a single
  // blank.
  EXPECT_STREQ(g_mime_message_get_subject(m.get()), "Hi X-Injected: yes body");
  // Inside the angle brackets of an SMTP command this address would close the bracket and start a
  // second command.
  EXPECT_FALSE(mime::valid_address("a@b>\r\nRCPT TO:<c@d"));
  EXPECT_FALSE(mime::valid_address("a b@c"));
  // A domain label may not begin with a hyphen.
  EXPECT_FALSE(mime::valid_address("a@-b.c"));
  EXPECT_TRUE(mime::valid_address("first.last+tag@sub.example.co"));
  EXPECT_TRUE(mime::valid_address("x@[127.0.0.1]"));
}

TEST(Build, InviteReplyIsAlternativeWithCalendar) {
  const std::string cal = "BEGIN:VCALENDAR\r\nMETHOD:REPLY\r\nEND:VCALENDAR\r\n";
  auto b = build_invite_reply(account(), {"Org", "org@example.org"}, "Accepted: Sync",
                              "Zoë has accepted \"Sync\".", cal, now());
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->envelope, (Envelope{"me@example.com", {"org@example.org"}}));
  auto m = parse_back(b->bytes);
  GMimeObject* top = g_mime_message_get_mime_part(m.get());
  ASSERT_TRUE(GMIME_IS_MULTIPART(top));
  GMimeObject* calendar = g_mime_multipart_get_part(GMIME_MULTIPART(top), 1);
  GMimeContentType* ct = g_mime_object_get_content_type(calendar);
  EXPECT_EQ(mime_type(calendar), "text/calendar");
  // Calendar clients read the method from the content type, and it has to agree with the METHOD
  // line inside the calendar.
  EXPECT_STREQ(g_mime_content_type_get_parameter(ct, "method"), "REPLY");
  EXPECT_EQ(decoded_text(calendar), cal);
}

TEST(MessageIds, DifferEvenWithinOneClockTick) {
  const WrittenAt at = now();
  // Both ids get the same address and the same instant, so the difference has to come from
  // something other than the time.
  const std::string a = new_message_id("me@example.com", at);
  const std::string b = new_message_id("me@example.com", at);
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.ends_with("@example.com>"));
  // Without an @ the whole address serves as the domain; with nothing after the @ a fixed domain
  // is used.
  EXPECT_TRUE(new_message_id("nobody", at).ends_with("@nobody>"));
  EXPECT_TRUE(new_message_id("x@", at).ends_with("@orlixmail.invalid>"));
}

// Every writer takes its time from the caller: a message written on a chosen day says that day,
// and its Message-ID counts that moment's nanoseconds.
TEST(Build, DateAndMessageIdComeFromTheGivenTime) {
  using namespace std::chrono;
  // This instant is 1930367167 seconds and 8 nanoseconds after the start of 1970. As one count of
  // nanoseconds in hexadecimal it is 1aca0ab5fb1cb608, the prefix expected below, while the Date
  // header keeps whole seconds.
  const WrittenAt at{sys_days{year{2031} / 3 / 4} + 5h + 6min + 7s + 8ns};
  const Draft d = draft_to({{"Ann", "ann@example.org"}});
  const std::vector<std::pair<const char*, Result<Built>>> written = {
      {"build", build(account(), d, {}, std::nullopt, at)},
      {"write", write(account(), d, {}, std::nullopt, at)},
      {"invite reply", build_invite_reply(account(), {"Org", "org@example.org"}, "Accepted: Sync",
                                          "Yes.", "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n", at)},
  };
  for (const auto& [writer, b] : written) {
    // Names the writer in a failure message, as the three share the same checks.
    SCOPED_TRACE(writer);
    ASSERT_TRUE(b) << b.error();
    auto m = parse_back(b->bytes);
    ASSERT_TRUE(m);
    EXPECT_EQ(header(m.get(), "Date"), "Tue, 04 Mar 2031 05:06:07 -0000");
    EXPECT_TRUE(b->message_id.starts_with("<1aca0ab5fb1cb608.")) << b->message_id;
    EXPECT_EQ(header(m.get(), "Message-ID"), b->message_id);
  }
}

// A kept draft's copies are all written with its one Message-ID, as given; one that is not a
// well-formed Message-ID (it would break the header or name no message) is refused.
TEST(Build, AChosenMessageIdIsWrittenAsGivenAndABadOneIsRefused) {
  const Draft d = draft_to({});
  const std::string chosen = "<kept.1f.2@example.com>";
  for (int copy = 0; copy < 2; ++copy) {
    auto b = write(account(), d, {}, std::nullopt, now(), chosen);
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(b->message_id, chosen);
    EXPECT_EQ(header(parse_back(b->bytes).get(), "Message-ID"), chosen);
  }
  // Among these are an id without angle brackets, one that carries a header line after it, one
  // with a blank inside and one with nothing between the brackets.
  for (const std::string bad : {"kept@example.com", "<kept@example.com>\r\nBcc: v@example.org",
                                "<two words@example.com>", "<>", ""}) {
    SCOPED_TRACE(bad);
    auto b = write(account(), d, {}, std::nullopt, now(), bad);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), "The draft's chosen Message-ID is not well formed.");
  }
}

TEST(QuotedPrintable, EncodesTrailingBlanksAndLongLines) {
  // A blank or tab at the end of a line could be lost in transport, so it is written as =20 or
  // =09; the equals sign itself becomes =3D, and LF becomes CRLF.
  EXPECT_EQ(mime::quoted_printable("a \nb=c\t"), "a=20\r\nb=3Dc=09");
  const std::string q = mime::quoted_printable(std::string(100, 'y'));
  // An encoded line may hold 76 characters including the soft break's "=", so 100 letters split
  // into 75 and 25.
  EXPECT_EQ(q, std::string(75, 'y') + "=\r\n" + std::string(25, 'y'));
  // Outer blanks go, the type and the parameter name are put in lower case, and the quoted value
  // stays as it is.
  EXPECT_EQ(mime::parse_content_type(" Text/Plain ; Charset=\"utf-8\" "),
            "text/plain; charset=\"utf-8\"");
  EXPECT_FALSE(mime::parse_content_type("text/"));
  // A parameter without a value makes the whole type invalid rather than being skipped.
  EXPECT_FALSE(mime::parse_content_type("text/plain; x"));
}

}  // namespace
}  // namespace orlix_mail::smtp
