/*
 * Checks how whole raw messages are taken apart into text, HTML, files, calendar and thread
 * headers. A large table of message shapes runs parse::message, parse::summary and
 * parse::attachment on the same bytes, so the three must agree on what counts as a file and on its
 * id. Further tests cover stored summaries, file ids, untouched attachment bytes and damaged
 * header blocks. The last group reads sample messages from the test data folder, which
 * ORLIX_TEST_DATA must point to.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "orlix_base/base64.hpp"
#include "orlix_mail/parse.hpp"

namespace {

using namespace orlix_mail;

// What a test checks of one file: id, name, type, inline, whether it has a data URL.
struct File {
  std::string id, name, type;
  // The underscore is needed because "inline" is a keyword.
  bool inline_ = false;
  bool url = false;
  // Lets whole vectors of files be compared in one expectation.
  bool operator==(const File&) const = default;
};

// Found by the test library when a comparison fails, so the output shows readable fields instead
// of raw bytes.
std::ostream& operator<<(std::ostream& os, const File& f) {
  return os << "{" << f.id << " " << f.name << " " << f.type << " inline=" << f.inline_
            << " url=" << f.url << "}";
}

// Reduces each file to the checked fields, in message order. Only the presence of a data URL is
// kept, because its content would swamp a failure report.
std::vector<File> files_of(const Message& m) {
  std::vector<File> out;
  for (const FileInfo& f : m.files)
    out.push_back({f.id, f.name, f.type, f.inline_, f.url.has_value()});
  return out;
}

struct Shape {
  const char* name;
  std::string raw;
  // Unset means that the message has no such body, which differs from an empty one: the SVG case
  // expects "" because its HTML has no words.
  std::optional<std::string> text;
  std::optional<std::string> html;
  std::vector<File> files;
  // Not always the number of files: pictures shown inside the text are listed as files but
  // expected to count 0 here.
  std::uint32_t attachments = 0;
};

class Shapes : public testing::TestWithParam<Shape> {};

// Each shape goes through three readers. A change to the rules for files in just one of them shows
// up here as a different count, a missing id or another name, type or size.
TEST_P(Shapes, BodiesAndFiles) {
  const Shape& s = GetParam();
  // An empty stored summary, so what is found comes from the raw bytes alone.
  const Message m = parse::message(s.raw, Summary{});
  EXPECT_EQ(m.text, s.text);
  EXPECT_EQ(m.html, s.html);
  EXPECT_EQ(files_of(m), s.files);
  EXPECT_EQ(m.summary.attachments, s.attachments);
  // The summary counts the same parts, and every file id hands out its part.
  EXPECT_EQ(parse::summary(s.raw, "a").attachments, s.attachments);
  // Ids are given out by one call and used by another on the same bytes, so both have to number
  // the files in the same way.
  for (const FileInfo& f : m.files) {
    const auto a = parse::attachment(s.raw, f.id);
    ASSERT_TRUE(a) << f.id;
    EXPECT_EQ(a->name, f.name);
    EXPECT_EQ(a->type, f.type);
    // The size in the list is that of the decoded contents, not of the encoded text.
    EXPECT_EQ(a->contents.size(), f.size);
  }
}

// Ends after its last field without a blank line, so a case can add Content-ID or
// Content-Disposition before it closes the header block itself.
const std::string kPng = "Content-Type: image/png\nContent-Transfer-Encoding: base64\n";

// Opens one multipart inside another with boundaries b0, b1 and so on, and closes none of them.
// For depth 2 that is b0 holding b1 holding the text part. As no boundary follows the text, its
// last line end stays: "deep\n".
std::string nested(int depth) {
  std::string raw;
  for (int i = 0; i < depth; ++i)
    raw += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\n\n--b" +
           std::to_string(i) + "\n";
  return raw + "Content-Type: text/plain\n\ndeep\n";
}

// Some rules run through the table. The line end before a boundary belongs to the boundary, so
// "plain\n" in a part is read as "plain". Shown texts are joined by a blank line, HTML bodies
// directly, and a plain text next to HTML is escaped into <pre>. Files are numbered from f0 in
// message order, skipping the shown texts, and a file without a name is called "attachment-" plus
// its place counted from 1. The URL flag is set for the png and gif files but not for SVG.
INSTANTIATE_TEST_SUITE_P(
    Table, Shapes,
    testing::Values(
        Shape{"Plain", "From: a@x\nSubject: s\n\nHello\n", "Hello\n", std::nullopt, {}},
        Shape{"HtmlOnly",
              "Content-Type: text/html\n\n<p>Hi</p>there",
              "Hi\nthere",
              "<p>Hi</p>there",
              {}},
        Shape{"Alternative",
              "Content-Type: multipart/alternative; boundary=b\n\n--b\nContent-Type: "
              "text/plain\n\nplain\n"
              "--b\nContent-Type: text/html\n\n<b>rich</b>\n--b--\n",
              "plain",
              "<b>rich</b>",
              {}},
        // Alternatives are versions of one text: the first is shown, the others are not files.
        Shape{"AlternativeOfTwoPlain",
              "Content-Type: multipart/alternative; boundary=b\n\n--b\nContent-Type: "
              "text/plain\n\nMeeting moved to 3pm.\n"
              "--b\nContent-Type: text/plain\n\nMeeting moved to 3pm \xE2\x80\x94 room 2.\n--b--\n",
              "Meeting moved to 3pm.",
              std::nullopt,
              {}},
        Shape{"AlternativeInAMixWithATextAfterIt",
              "Content-Type: multipart/mixed; boundary=m\n\n"
              "--m\nContent-Type: multipart/alternative; boundary=a\n\n"
              "--a\nContent-Type: text/plain\n\none\n--a\nContent-Type: text/plain\n\none again\n"
              "--a--\n--m\nContent-Type: text/plain\n\nafter\n--m--\n",
              "one\n\nafter",
              std::nullopt,
              {}},
        Shape{"AlternativeOfHtmlOnly",
              "Content-Type: multipart/alternative; boundary=b\n\n--b\nContent-Type: "
              "text/html\n\n<i>only</i>\n--b--\n",
              "only",
              "<i>only</i>",
              {}},
        Shape{"AlternativeWithRelatedPicture",
              "Content-Type: multipart/alternative; boundary=a\n\n"
              "--a\nContent-Type: text/plain\n\nplain\n"
              "--a\nContent-Type: multipart/related; boundary=r\n\n"
              "--r\nContent-Type: text/html\n\n<img src=\"cid:logo\">\n"
              "--r\n" +
                  kPng + "Content-ID: <logo>\n\naGk=\n--r--\n--a--\n",
              "plain",
              "<img src=\"cid:logo\">",
              {{"f0", "attachment-1", "image/png", true, true}},
              0},
        Shape{
            "MixedWithInlinePictureBetweenTexts",
            "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nfirst\n"
            "--b\n" +
                kPng +
                "Content-Disposition: inline; filename=p.png\nContent-ID: <p>\n\naGk=\n"
                "--b\nContent-Type: text/plain\n\nsecond\n--b--\n",
            "first\n\nsecond",
            std::nullopt,
            {{"f0", "p.png", "image/png", true, true}},
            0},
        Shape{"NamedTextAttachments",
              "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nbody\n"
              "--b\nContent-Type: text/plain; name=\"notes.txt\"\n\nnotes\n"
              "--b\nContent-Type: text/plain\nContent-Disposition: attachment; "
              "filename=\"a.txt\"\n\na\n--b--\n",
              "body",
              std::nullopt,
              {{"f0", "notes.txt", "text/plain"}, {"f1", "a.txt", "text/plain"}},
              2},
        Shape{
            "CalendarParts",
            "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\ninvite\n"
            "--b\nContent-Type: text/calendar; method=REQUEST\n\nBEGIN:VCALENDAR\n"
            "--b\nContent-Type: application/ics\n\nBEGIN:VCALENDAR\n--b--\n",
            "invite",
            std::nullopt,
            {{"f0", "invite.ics", "text/calendar"}, {"f1", "invite.ics", "application/ics"}},
            2},
        Shape{"AttachedMessage",
              "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nsee "
              "below\n"
              "--b\nContent-Type: message/rfc822\n\nFrom: c@x\nSubject: inner\n\n"
              "Content-Type: text/html\n\n<p>not ours</p>\n--b--\n",
              "see below",
              std::nullopt,
              {{"f0", "attachment-1", "message/rfc822"}},
              1},
        // A multipart without its mandatory boundary is an unreadable Content-Type, read as
        // plain text: the body as written, no file.
        Shape{"MissingBoundary",
              "Content-Type: multipart/mixed\n\n--x\nContent-Type: text/plain\n\nhi\n--x--\n",
              "--x\nContent-Type: text/plain\n\nhi\n--x--\n",
              std::nullopt,
              {},
              0},
        Shape{"MultipartWithoutBoundaryOfPlainWords",
              "Content-Type: multipart/mixed\n\nThis text must not vanish.\n",
              "This text must not vanish.\n",
              std::nullopt,
              {},
              0},
        // Two Content-Type fields: a multipart one whose boundary follows the block is the one
        // the sender meant, first or second, at the top or in a part; else the last one holds.
        Shape{"MultipartTypeBeforeAnotherType",
              "Content-Type: multipart/alternative; boundary=\"b\"\nContent-Type: text/plain\n\n"
              "--b\nContent-Type: text/plain\n\nplain\n--b\nContent-Type: text/html\n\n"
              "<p>rich</p>\n--b--\n",
              "plain",
              "<p>rich</p>",
              {}},
        Shape{"MultipartTypeAfterAnotherType",
              "Content-Type: text/plain\nContent-Type: multipart/alternative; boundary=\"b\"\n\n"
              "--b\nContent-Type: text/plain\n\nplain\n--b\nContent-Type: text/html\n\n"
              "<p>rich</p>\n--b--\n",
              "plain",
              "<p>rich</p>",
              {}},
        Shape{"MultipartTypeBeforeAnotherTypeInAPart",
              "Content-Type: multipart/mixed; boundary=m\n\n--m\n"
              "Content-Type: multipart/alternative; boundary=a\nContent-Type: text/plain\n\n"
              "--a\nContent-Type: text/plain\n\nplain\n--a\nContent-Type: text/html\n\n"
              "<p>rich</p>\n--a--\n--m--\n",
              "plain",
              "<p>rich</p>",
              {}},
        Shape{"TwoTypesNeitherMultipart",
              "Content-Type: text/html\nContent-Type: text/plain\n\n<b>x</b>\n",
              "<b>x</b>\n",
              std::nullopt,
              {}},
        Shape{"BoundaryNeverFound",
              "Content-Type: multipart/mixed; boundary=zz\n\n--x\n\nhi\n--x--\n",
              std::nullopt,
              std::nullopt,
              {{"f0", "attachment-1", "multipart/mixed"}},
              1},
        Shape{"PartsWithoutContentType",
              "Content-Type: multipart/mixed; boundary=b\n\n--b\n\none\n--b\n\ntwo\n--b--\n",
              "one\n\ntwo",
              std::nullopt,
              {}},
        Shape{"Digest",
              "Content-Type: multipart/digest; boundary=b\n\n--b\n\nFrom: a@x\n\nfirst\n"
              "--b\nContent-Type: message/rfc822\n\nFrom: b@x\n\nsecond\n--b--\n",
              std::nullopt,
              std::nullopt,
              {{"f0", "attachment-1", "message/rfc822"}, {"f1", "attachment-2", "message/rfc822"}},
              2},
        Shape{"SvgIsAPlainFile",
              "Content-Type: multipart/related; boundary=b\n\n--b\nContent-Type: text/html\n\n<img "
              "src=cid:s>\n"
              "--b\nContent-Type: image/svg+xml\nContent-ID: <s>\n\n<svg/>\n--b--\n",
              "",
              "<img src=cid:s>",
              {{"f0", "attachment-1", "image/svg+xml", true, false}},
              0},
        Shape{"UppercaseTypeAndPdf",
              "Content-Type: MULTIPART/MIXED; boundary=b\n\n--b\nContent-Type: TEXT/PLAIN\n\nx\n"
              "--b\nContent-Type: Image/GIF\nContent-Disposition: attachment\n\nGIF\n"
              "--b\nContent-Type: application/pdf\n\n%PDF\n--b--\n",
              "x",
              std::nullopt,
              {{"f0", "attachment-1", "image/gif", false, true},
               {"f1", "attachment-2", "application/pdf"}},
              2},
        Shape{"DeepNesting", nested(300), "deep\n", std::nullopt, {}},
        Shape{"TwoAlternativesInAMix",
              "Content-Type: multipart/mixed; boundary=m\n\n"
              "--m\nContent-Type: multipart/alternative; boundary=a\n\n"
              "--a\nContent-Type: text/plain\n\none\n--a\nContent-Type: text/html\n\n<b>one</b>\n"
              "--a--\n--m\nContent-Type: multipart/alternative; boundary=c\n\n"
              "--c\nContent-Type: text/plain\n\ntwo\n--c\nContent-Type: text/html\n\n<i>two</i>\n"
              "--c--\n--m--\n",
              "one\n\ntwo",
              "<b>one</b><i>two</i>",
              {}},
        Shape{"HtmlThenPlainFooter",
              "Content-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: "
              "text/html\n\n<p>Hi</p>\n"
              "--m\nContent-Type: text/plain\n\na < b & \"c\"\n--m--\n",
              "Hi\n\na < b & \"c\"",
              "<p>Hi</p><pre>a &lt; b &amp; &quot;c&quot;</pre>",
              {}},
        Shape{
            "InlineTextWithOnlyADispositionFilename",
            "Content-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: text/plain\n\nbody\n"
            "--m\nContent-Type: text/plain\nContent-Disposition: inline; filename=log.txt\n\nlog\n"
            "--m--\n",
            "body",
            std::nullopt,
            {{"f0", "log.txt", "text/plain"}},
            1},
        // A text version the reader does not show is no file; a calendar version stays one.
        Shape{"AlternativeWithAnEnrichedVersion",
              "Content-Type: multipart/alternative; boundary=a\n\n"
              "--a\nContent-Type: text/plain\n\nplain\n--a\nContent-Type: text/enriched\n\n"
              "<bold>rich</bold>\n--a\nContent-Type: text/html\n\n<b>rich</b>\n--a--\n",
              "plain",
              "<b>rich</b>",
              {}},
        Shape{"EnrichedVersionThenAPdf",
              "Content-Type: multipart/mixed; boundary=m\n\n"
              "--m\nContent-Type: multipart/alternative; boundary=a\n\n"
              "--a\nContent-Type: text/plain\n\nplain\n--a\nContent-Type: text/enriched\n\n"
              "<bold>rich</bold>\n--a\nContent-Type: text/html\n\n<b>rich</b>\n"
              "--a\nContent-Type: text/calendar\n\nBEGIN:VCALENDAR\n--a--\n"
              "--m\nContent-Type: application/pdf; name=doc.pdf\n\n%PDF\n--m--\n",
              "plain",
              "<b>rich</b>",
              {{"f0", "invite.ics", "text/calendar"}, {"f1", "doc.pdf", "application/pdf"}},
              2},
        // An alternative none of whose versions is shown reads its last text version as plain
        // text, not as files.
        Shape{"AlternativeOfOnlyAnEnrichedVersion",
              "Content-Type: multipart/alternative; boundary=a\n\n"
              "--a\nContent-Type: text/enriched\n\n<bold>rich</bold>\n--a--\n",
              "<bold>rich</bold>",
              std::nullopt,
              {}},
        Shape{"AlternativeOfEnrichedThenMarkdown",
              "Content-Type: multipart/mixed; boundary=m\n\n"
              "--m\nContent-Type: multipart/alternative; boundary=a\n\n"
              "--a\nContent-Type: text/enriched\n\n<bold>rich</bold>\n"
              "--a\nContent-Type: text/markdown\n\n**rich**\n--a--\n--m--\n",
              "**rich**",
              std::nullopt,
              {}},
        Shape{"UnreadableTypeOfAPartInAMix",
              "Content-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: text\n\nbody\n"
              "--m\nContent-Type: text/\nContent-Disposition: attachment\n\nfile\n--m--\n",
              "body",
              std::nullopt,
              {{"f0", "attachment-1", "text/plain"}},
              1}),
    [](const testing::TestParamInfo<Shape>& i) { return std::string(i.param.name); });

// The stored summary is returned whole, and a fixed sentence stands in for the body so that the
// reader sees something.
TEST(Message, UnreadableKeepsTheStoredSummary) {
  Summary stored;
  stored.id = "a:1:2";
  stored.subject = "stored";
  stored.to = {{"T", "t@x"}};
  // The text holds no header field at all, which is what makes it count as not readable.
  const Message m = parse::message("no header line\n", stored);
  Message want;
  want.summary = stored;
  want.text = "This message could not be read.";
  // Compares the whole message, so HTML, files and invitations must be empty as well.
  EXPECT_EQ(m, want);
}

// Shows which side wins when a message is opened with a stored summary: stored values are kept,
// empty address lists are filled from the raw headers, and the attachment count is taken afresh.
TEST(Message, StoredFieldsStayAndEmptyListsAreFilled) {
  Summary stored;
  stored.subject = "stored subject";
  stored.cc = {{"Kept", "kept@x"}};
  // Wrong on purpose, so that the expected 0 can only come from counting the parts.
  stored.attachments = 9;
  const std::string raw =
      "From: f@x\nTo: T <t@x>\nCc: other@x\nReply-To: \"R\" <r@x>, s@x\nSubject: raw subject\n"
      "References: <<a@x>>\n  <b@x>\nMessage-ID: <m@x>\n\nbody\n";
  const Message m = parse::message(raw, stored);
  EXPECT_EQ(m.summary.subject, "stored subject");
  // The stored list was empty, so the To header fills it; the Cc list below had an entry and
  // ignores "other@x".
  EXPECT_EQ(m.summary.to, (std::vector<Person>{{"T", "t@x"}}));
  EXPECT_EQ(m.summary.cc, stored.cc);
  EXPECT_EQ(m.summary.attachments, 0u);
  EXPECT_FALSE(m.summary.message_id);  // stays as stored
  // Reply-To is not part of the summary and comes from the raw message; an address without a name
  // gets an empty one.
  EXPECT_EQ(m.reply_to, (std::vector<Person>{{"R", "r@x"}, {"", "s@x"}}));
  // The doubled brackets are reduced to one pair, and the id on the folded second line is read as
  // well.
  EXPECT_EQ(m.references, (std::vector<std::string>{"<a@x>", "<b@x>"}));
  EXPECT_TRUE(m.invites.empty());
}

TEST(Message, ContentIdAndSizeOfAFile) {
  const std::string raw =
      "Content-Type: multipart/related; boundary=b\n\n--b\nContent-Type: text/html\n\n<img>\n"
      "--b\nContent-Type: image/jpeg\nContent-Transfer-Encoding: base64\nContent-ID:  <<pic@x>> "
      "\n\n"
      "/9j/4AAQ\n--b\nContent-Type: image/png\nContent-ID: <>\n\nz\n--b--\n";
  const Message m = parse::message(raw, Summary{});
  ASSERT_EQ(m.files.size(), 2u);
  // Blanks and both pairs of brackets are stripped, leaving the form that a "cid:" link in the
  // HTML uses.
  EXPECT_EQ(m.files[0].cid, "pic@x");
  // Eight base64 characters without padding hold 6 bytes.
  EXPECT_EQ(m.files[0].size, 6u);
  EXPECT_EQ(m.files[0].url, "data:image/jpeg;base64,/9j/4AAQ");
  // Brackets with nothing between them give an empty id.
  EXPECT_EQ(m.files[1].cid, "");
}

// The argument is the size after decoding; in the message the picture takes about a third more.
std::string picture_message(std::size_t bytes) {
  return "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nx\n"
         "--b\nContent-Type: image/png\nContent-Transfer-Encoding: base64\n\n" +
         orlix_base::base64::encode(std::string(bytes, 'p')) + "\n--b--\n";
}

// 8388608 bytes is 8 MiB. A picture of just that size still gets its data URL and one byte more
// does not. Were the limit taken on the base64 text, the first picture would already be over it.
TEST(Message, DataUrlLimitIsOnDecodedBytes) {
  const Message at = parse::message(picture_message(8388608), Summary{});
  ASSERT_EQ(at.files.size(), 1u);
  EXPECT_EQ(at.files[0].size, 8388608u);
  EXPECT_TRUE(at.files[0].url);
  // One byte over the limit loses only the URL; the file itself stays in the list.
  const Message over = parse::message(picture_message(8388609), Summary{});
  ASSERT_EQ(over.files.size(), 1u);
  EXPECT_FALSE(over.files[0].url);
}

// An id is "f" and a decimal number that counts the files from 0. The body text has no number, so
// f0 is the first PDF.
TEST(Attachment, FileIdRules) {
  const std::string raw =
      "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nbody\n"
      "--b\nContent-Type: application/pdf; name=one.pdf\n\nONE\n"
      "--b\nContent-Type: application/zip\n\nTWO\n--b--\n";
  const auto second = parse::attachment(raw, "f1");
  ASSERT_TRUE(second);
  // The made-up name counts files, not unnamed files: this is the second file, so it is
  // "attachment-2" although the first one has a name.
  EXPECT_EQ(*second, (parse::Attachment{"attachment-2", "application/zip", "TWO"}));
  // A plus sign and leading zeros are accepted in the number, so "f+0" is f0 and "f01" is f1.
  EXPECT_EQ(parse::attachment(raw, "f+0")->name, "one.pdf");
  EXPECT_EQ(parse::attachment(raw, "f01")->name, "attachment-2");
  // Covers an index past the end, a wrong or missing letter, blanks, a minus sign and trailing
  // characters. The long number is 2 to the power of 64: if it wrapped round to 0 it would hand
  // out the first file.
  for (const char* bad :
       {"f2", "g0", "f", "f-1", "f1a", "F0", " f0", "f 0", "f+", "f18446744073709551616", ""})
    EXPECT_FALSE(parse::attachment(raw, bad)) << bad;
  EXPECT_FALSE(parse::attachment("", "f0"));
}

// The charset label of a text file is ignored for its bytes. Converting them would change what the
// user saves, so only the transfer encoding is undone.
TEST(Attachment, FileBytesAreNeverCharsetConverted) {
  // E9 and 80 both change length when converted from windows-1252 to UTF-8, so any conversion
  // would show in the contents and in the size.
  const std::string csv = "caf\xE9;\x80\n";
  const std::string raw =
      "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nsee file\n"
      "--b\nContent-Type: text/csv; charset=windows-1252\nContent-Disposition: attachment; "
      "filename=a.csv\n"
      "Content-Transfer-Encoding: base64\n\n" +
      orlix_base::base64::encode(csv) +
      "\n"
      "--b\nContent-Type: text/plain; charset=shift_jis\nContent-Disposition: attachment; "
      "filename*=utf-8''%E6%97%A5.txt\n\n"
      "\x93\xfa\n--b--\n";
  const auto a = parse::attachment(raw, "f0");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->contents, csv);
  const Message m = parse::message(raw, Summary{});
  ASSERT_EQ(m.files.size(), 2u);
  EXPECT_EQ(m.files[0].size, csv.size());
  // The charset in the filename parameter applies to the name alone, not to the shift_jis
  // contents.
  EXPECT_EQ(m.files[1].name, "\xE6\x97\xA5.txt");
  // Converted from shift_jis these two bytes would become three in UTF-8; they must come out as
  // the same two.
  EXPECT_EQ(parse::attachment(raw, "f1")->contents, "\x93\xfa");
}

// Here the charset does matter: a calendar is returned as UTF-8 text, unlike the bytes of an
// attachment.
TEST(CalendarOf, PicksTheCalendarPart) {
  const std::string both =
      "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: "
      "application/ics\n\nBEGIN:VEVENT\nSUMMARY:ics\n"
      "--b\nContent-Type: multipart/alternative; boundary=c\n\n--c\nContent-Type: text/plain\n\nx\n"
      "--c\nContent-Type: TEXT/Calendar; "
      "charset=iso-8859-1\n\nBEGIN:VEVENT\nSUMMARY:caf\xE9\n--c--\n--b--\n";
  // The text/calendar part wins over application/ics, although that one comes first and is less
  // deeply nested. Its type is matched in either case, and E9 is converted from Latin-1.
  EXPECT_EQ(parse::calendar_of(both), "BEGIN:VEVENT\nSUMMARY:caf\xC3\xA9");
  const std::string ics_only = "Content-Type: application/ics\n\nBEGIN:VEVENT\n\xFF";
  // With no charset named the bytes are read as UTF-8, so FF is replaced.
  EXPECT_EQ(parse::calendar_of(ics_only), "BEGIN:VEVENT\n\xEF\xBF\xBD");
  // A calendar that holds only a to-do and no event gives no result.
  EXPECT_FALSE(parse::calendar_of("Content-Type: text/calendar\n\nBEGIN:VTODO\nEND:VTODO\n"));
  // The part type decides, not the look of the text: an event in a plain text part is not picked
  // up.
  EXPECT_FALSE(parse::calendar_of("Content-Type: text/plain\n\nBEGIN:VEVENT\n"));
  EXPECT_FALSE(parse::calendar_of(""));
}

TEST(ThreadHeaders, IdAndReferences) {
  // Ids keep one pair of brackets whatever the sender wrote, so that the same id compares equal
  // across messages.
  EXPECT_EQ(parse::thread_headers("Message-ID: <<m@x>>\nReferences: <a@x>\n\nb"),
            (parse::ThreadHeaders{"<m@x>", {"<a@x>"}}));
  // A readable message without these headers and, on the next line, a text without any header give
  // the same empty result.
  EXPECT_EQ(parse::thread_headers("Subject: s\n\nb"), parse::ThreadHeaders{});
  EXPECT_EQ(parse::thread_headers("bad"), parse::ThreadHeaders{});
}

}  // namespace

namespace {

TEST(Attachment, AttachedMessageKeepsItsBytes) {
  // Runs once with CR LF and once with bare LF, because an attached message must keep whichever it
  // came with.
  for (const std::string nl : {"\r\n", "\n"}) {
    // Ends each line with the line end under test. It refers to nl by reference and is only called
    // within this loop round.
    const auto lines = [&](std::initializer_list<const char*> ls) {
      std::string out;
      for (const char* l : ls) out += std::string(l) + nl;
      return out;
    };
    // Holds details that parsing and writing out again could alter: extra blanks after a colon, a
    // folded subject, a quoted boundary, and text before the first and after the last inner
    // boundary.
    const std::string inner =
        lines({"From: c@x", "Subject:   =?utf-8?q?inner?=", " folded",
               "Content-Type: multipart/mixed; boundary=\"zz\"", "", "preamble", "--zz",
               "Content-Type: text/plain", "", "hi", "--zz--", "epilogue"});
    // The inner message ends with its own line end and the closing outer boundary follows
    // directly.
    const std::string raw =
        lines({"Content-Type: multipart/mixed; boundary=b", "", "--b", "Content-Type: text/plain",
               "", "x", "--b", "Content-Type: message/rfc822", ""}) +
        inner + lines({"--b--"});
    const auto a = orlix_mail::parse::attachment(raw, "f0");
    ASSERT_TRUE(a);
    // The line end before the boundary belongs to the boundary.
    EXPECT_EQ(a->contents + nl, inner);
    // The size shown in the file list must match the bytes handed out, which rules out a size
    // taken from a rewritten form.
    EXPECT_EQ(orlix_mail::parse::message(raw, {}).files.at(0).size, a->contents.size());
  }
}

}  // namespace

namespace {

// Read in binary mode so that CR LF reaches the parser unchanged on every platform. A missing file
// gives an empty string without an error, which is why the tests check that the result is not
// empty before using it.
std::string fixture(const char* name) {
  std::ifstream in(std::string(ORLIX_TEST_DATA) + "/parse/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// An Exchange invitation: plain, HTML and the calendar as three alternatives, CR LF throughout.
// A list message: its text in two alternatives, a footer the list added, and a named note.
TEST(Fixture, ListFooterIsShownAndANamedNoteIsAFile) {
  const std::string raw = fixture("list-footer.eml");
  ASSERT_FALSE(raw.empty());
  const Message m = parse::message(raw, Summary{});
  // The footer is a separate part, so it follows the text after a blank line.
  EXPECT_EQ(m.text, "Hello\n\nUnsubscribe: <https://example.com/u>");
  // In the HTML body the plain footer is put into <pre> with its angle brackets escaped, so the
  // address in it is shown and not taken for a tag.
  EXPECT_EQ(m.html, "<p>Hello</p><pre>Unsubscribe: &lt;https://example.com/u&gt;</pre>");
  // The note is text as well, but having a name makes it a file instead of more body.
  EXPECT_EQ(files_of(m), (std::vector<File>{{"f0", "notes.txt", "text/plain"}}));
  EXPECT_EQ(m.summary.attachments, 1u);
  EXPECT_EQ(parse::summary(raw, "a").attachments, 1u);
}

// A part whose headers run straight into its base64 data, with no blank line between.
TEST(Fixture, HeadersRunningIntoTheBodyKeepTheFile) {
  const std::string raw = fixture("headers-into-body.eml");
  ASSERT_FALSE(raw.empty());
  // The expected bytes after decoding. The four high bytes are not valid UTF-8, so a charset
  // conversion would be noticed.
  const std::string pdf(
      "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<< /Type /Catalog >>\nendobj\ntrailer\n"
      "<< /Root 1 0 R >>\n%%EOF\n");
  const Message m = parse::message(raw, Summary{});
  EXPECT_EQ(m.text, "The report is attached.");
  EXPECT_EQ(files_of(m), (std::vector<File>{{"f0", "report.pdf", "application/pdf"}}));
  ASSERT_EQ(m.files.size(), 1u);
  // If the first data line were lost with the headers, the size would fall short.
  EXPECT_EQ(m.files[0].size, pdf.size());
  EXPECT_EQ(m.summary.attachments, 1u);
  EXPECT_EQ(parse::summary(raw, "a").attachments, 1u);
  const auto a = parse::attachment(raw, "f0");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->contents, pdf);
}

// The first line that can be neither a field nor a continuation starts the body.
TEST(Message, HeaderBlockEndsAtTheFirstLineThatIsNoField) {
  // A blank before the colon is still a field, as in "Subject : x", but a blank or a non-ASCII
  // letter inside the name is not. Such a line and everything after it become body text, including
  // the blank line further down. In the last row the parts have no blank line after their headers:
  // "hello" and "second" start the bodies, giving "hello\n\nsecond".
  struct Case {
    std::string raw;
    const char* subject;
    std::optional<std::string> text;
  } cases[] = {
      {"Subject : x\nFrom: a@x\n\nbody\n", "x", "body\n"},
      {"Subject: y\nnot a header\nmore\n\nb\n", "y", "not a header\nmore\n\nb\n"},
      {"Subject: y\nX-Bad Name: v\n\nb\n", "y", "X-Bad Name: v\n\nb\n"},
      {"Subject: y\r\n\xc3\xa9t\xc3\xa9: v\r\n\r\nb\r\n", "y", "\xc3\xa9t\xc3\xa9: v\r\n\r\nb\r\n"},
      {"Subject: z\nContent-Type: multipart/mixed; boundary=b\n\n--b\nhello\n--b\n"
       "Content-Type: text/plain\nsecond\n--b--\n",
       "z", "hello\n\nsecond"},
  };
  for (const auto& c : cases) {
    const Message m = parse::message(c.raw, Summary{});
    // The fields before the stray line must still be read, by the summary as well as by the
    // message.
    EXPECT_EQ(parse::summary(c.raw, "a").subject, c.subject) << c.raw;
    EXPECT_EQ(m.text, c.text) << c.raw;
  }
}

// A stray line with header fields after it lost its indent: the block goes on. It joins the
// field before it when that one ends with ";" or it is an encoded word, else it is skipped.
TEST(Message, StrayLineFollowedByFieldsKeepsTheBlock) {
  // The rows show what happens to the stray line. After "boundary=b;" style endings, as with
  // x-unix-mode=0600;, the line name="files.zip" joins its field and names the file. The encoded
  // word joins the subject, where its "_" is a blank, so "au lait" follows with one. The "spam
  // score" line fits neither rule and is skipped, and the base64 field below it still decodes the
  // body.
  struct Case {
    const char* name;
    std::string raw;
    const char* subject;
    // Milliseconds since 1970 in UTC, 0 when there is no Date. 1796119200000 is 10:00 on 1
    // December 2026.
    std::int64_t date;
    std::optional<std::string> text;
    // Compared in full, so a list left empty means that the case must give no files.
    std::vector<std::pair<std::string, std::string>> files;  // name, bytes
  } cases[] = {
      {"ReceivedLostItsIndent",
       "Received: from mx.example.org\nby mail.example.com with ESMTP\nFrom: Ann <ann@x>\n"
       "To: bob@x\nSubject: Lunch\nDate: Tue, 01 Dec 2026 10:00:00 +0000\nMessage-ID: <m@x>\n"
       "Content-Type: text/plain\n\nSee you.\n",
       "Lunch",
       1796119200000,
       "See you.\n",
       {}},
      {"CutDiagnosticsLineBeforeTheEncoding",
       "Subject: s\r\nContent-Type: text/plain; charset=utf-8\r\nspam score 0.1 (cut\r\n"
       "Content-Transfer-Encoding: base64\r\n\r\naGk=\r\n",
       "s",
       0,
       "hi",
       {}},
      {"StrayLineInAPartHeader",
       "Subject: p\nContent-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\n"
       "see file\n--b\nContent-Type: application/pdf\nthis line lost its way\n"
       "Content-Disposition: attachment; filename=a.pdf\nContent-Transfer-Encoding: base64\n\n"
       "QUJD\n--b--\n",
       "p",
       0,
       "see file",
       {{"a.pdf", "ABC"}}},
      {"UnindentedNameParameter",
       "Subject: z\nContent-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\n"
       "zip\n--b\nContent-Type: application/x-zip-compressed; x-unix-mode=0600;\n"
       "name=\"files.zip\"\nContent-Transfer-Encoding: base64\n\nUEsDBBQACA==\n--b--\n",
       "z",
       0,
       "zip",
       {{"files.zip", std::string("PK\x03\x04\x14\x00\x08", 7)}}},
      {"UnindentedEncodedWordOfTheSubject",
       "Subject: =?UTF-8?Q?Caf=C3=A9?=\n=?UTF-8?Q?_au_lait?=\n"
       "Date: Tue, 01 Dec 2026 10:00:00 +0000\n\nbody\n",
       "Caf\xC3\xA9 au lait",
       1796119200000,
       "body\n",
       {}},
      {"PartBodyWhoseSecondLineLooksLikeAField",
       "Subject: n\nContent-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n"
       "Meet me at the station.\nNote: at 3\n--b--\n",
       "n",
       0,
       "Meet me at the station.\nNote: at 3",
       {}},
      // In a part only Content-* fields have a meaning: other fields after a stray line are
      // body lines.
      {"PartBodyWhoseLaterLinesLookLikeFields",
       "Subject: d\nContent-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n"
       "Dear customer,\nTo: all staff\nFrom: the office\n--b--\n",
       "d",
       0,
       "Dear customer,\nTo: all staff\nFrom: the office",
       {}},
      {"ForwardQuotedRightAfterThePartHeader",
       "Subject: f\nContent-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n"
       "---------- Forwarded message ---------\nFrom: Bob <bob@example.org>\n"
       "Date: Mon, 1 Jan 2024 10:00:00 +0000\nTo: Ann <ann@example.org>\n\nHere they are.\n"
       "--b--\n",
       "f",
       0,
       "---------- Forwarded message ---------\nFrom: Bob <bob@example.org>\n"
       "Date: Mon, 1 Jan 2024 10:00:00 +0000\nTo: Ann <ann@example.org>\n\nHere they are.",
       {}},
      // A parameter that lost its indent on the block's last line is its field's at once.
      {"UnindentedNameParameterOnTheLastLine",
       "Subject: l\nContent-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\n"
       "see\n--b\nContent-Transfer-Encoding: base64\nContent-Type: application/pdf;\n"
       "name=\"last.pdf\"\n\nQUJD\n--b--\n",
       "l",
       0,
       "see",
       {{"last.pdf", "ABC"}}},
      {"UnindentedBoundaryOnTheLastLine",
       "Subject: a\nContent-Type: multipart/alternative;\nboundary=\"b\"\n\n--b\n"
       "Content-Type: text/plain\n\nplain\n--b\nContent-Type: text/html\n\n<p>rich</p>\n--b--\n",
       "a",
       0,
       "plain",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Summary s = parse::summary(c.raw, "a");
    EXPECT_EQ(s.subject, c.subject);
    EXPECT_EQ(s.date, c.date);
    // Passes on the summary just read, the way a stored one is given when a message is opened.
    const Message m = parse::message(c.raw, s);
    EXPECT_EQ(m.text, c.text);
    std::vector<std::pair<std::string, std::string>> files;
    for (const FileInfo& f : m.files) {
      // Fetching by id parses the raw bytes again, so the repaired part header has to be
      // understood the same way on this path too.
      const auto a = parse::attachment(c.raw, f.id);
      ASSERT_TRUE(a);
      files.emplace_back(a->name, a->contents);
    }
    EXPECT_EQ(files, c.files);
  }
  // The first row again: the fields after the stray "by" line must all be read, not only the
  // subject and date checked in the loop.
  const Summary received = parse::summary(cases[0].raw, "a");
  EXPECT_EQ(received.from, (Person{"Ann", "ann@x"}));
  EXPECT_EQ(received.to, (std::vector<Person>{{"", "bob@x"}}));
  EXPECT_EQ(received.message_id, "<m@x>");
}

// The members of a digest are listed as attached messages and not joined into one body.
TEST(Fixture, DigestMembersAreMessages) {
  const std::string raw = fixture("digest.eml");
  ASSERT_FALSE(raw.empty());
  const Message m = parse::message(raw, Summary{});
  EXPECT_EQ(files_of(m), (std::vector<File>{{"f0", "attachment-1", "message/rfc822"},
                                            {"f1", "attachment-2", "message/rfc822"}}));
  const auto second = parse::attachment(raw, "f1");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->type, "message/rfc822");
  EXPECT_NE(second->contents.find("Subject: Second"), std::string::npos);
  // The contents of such a file are a complete message, so they can go back into the parser and
  // give their own subject.
  EXPECT_EQ(parse::summary(second->contents, "a").subject, "Second");
}

// The first field must be read although a space stands before it, where it would otherwise look
// like the continuation of a field that does not exist.
TEST(Fixture, LeadingSpaceBeforeTheFirstHeader) {
  const std::string raw = fixture("leading-space.eml");
  ASSERT_FALSE(raw.empty());
  const Summary s = parse::summary(raw, "a");
  EXPECT_EQ(s.from, (Person{"Ann", "ann@example.com"}));
  EXPECT_EQ(s.subject, "Lunch");
  // 09:00 UTC on 15 December 2026.
  EXPECT_EQ(s.date, 1797325200000);
  EXPECT_EQ(s.preview, "See you at noon.");
  // The body keeps its final CR LF, which the preview above drops.
  EXPECT_EQ(parse::message(raw, s).text, "See you at noon.\r\n");
}

// A Content-Type that cannot be read is text/plain, a readable charset kept.
TEST(Message, UnreadableContentTypeIsPlainText) {
  // A type without both halves, or none at all, leaves the body as the text shown, not as a file.
  for (const char* type : {"text", "text/", "/plain", "", "text; charset=iso-8859-1"}) {
    const std::string raw = std::string("Subject: s\nContent-Type: ") + type +
                            "\nContent-Transfer-Encoding: 8bit\n\ncaf\xE9 ok\n";
    // Only the last entry names a charset, so only there is E9 read as Latin-1; elsewhere it is an
    // invalid UTF-8 byte and gives U+FFFD.
    const bool latin1 = std::string_view(type).find("iso") != std::string_view::npos;
    const std::string text = latin1 ? "caf\xC3\xA9 ok\n" : "caf\xEF\xBF\xBD ok\n";
    const Message m = parse::message(raw, Summary{});
    EXPECT_EQ(m.text, text) << type;
    EXPECT_TRUE(m.files.empty()) << type;
    const Summary s = parse::summary(raw, "a");
    // The preview is the same text without its final line end, hence one character less.
    EXPECT_EQ(s.preview, text.substr(0, text.size() - 1)) << type;
    EXPECT_EQ(s.attachments, 0u) << type;
  }
}

TEST(Fixture, ExchangeInvitation) {
  const std::string raw = fixture("outlook-invite.eml");
  ASSERT_FALSE(raw.empty());
  const Summary s = parse::summary(raw, "a");
  EXPECT_EQ(s.from, (Person{"J\xC3\xB6rg M\xC3\xBCller", "joerg@example.com"}));
  EXPECT_EQ(s.subject, "Planung f\xC3\xBCr Montag");
  // The blank line between the greeting and the sentence collapses to a single blank in the
  // preview.
  EXPECT_EQ(s.preview, "Hallo Ann, wir treffen uns am Montag.");
  // The calendar counts as a file although it is one version in the same alternative as the text
  // and the HTML, which do not count.
  EXPECT_EQ(s.attachments, 1u);
  EXPECT_EQ(s.message_id, "<DB9PR01MB1234@DB9PR01MB1234.eurprd01.prod.example.com>");

  const Message m = parse::message(raw, s);
  EXPECT_EQ(m.text, "Hallo Ann,\r\n\r\nwir treffen uns am Montag.\r\n");
  ASSERT_TRUE(m.html);
  EXPECT_NE(m.html->find("<p>wir treffen uns am Montag.</p>"), std::string::npos);
  EXPECT_EQ(files_of(m), (std::vector<File>{{"f0", "invite.ics", "text/calendar"}}));
  const auto cal = parse::calendar_of(raw);
  ASSERT_TRUE(cal);
  // The line ends of the calendar text stay CR LF.
  EXPECT_TRUE(cal->starts_with("BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\n"));
  // The one calendar part serves twice, as the file invite.ics and as an invitation record.
  EXPECT_EQ(m.invites.size(), 1u);
}

}  // namespace
