/*
 * Checks how bytes in many charsets become UTF-8, from the bare converter up to whole messages. A
 * table drives mime::to_utf8 on its own, then loose parts go through parse::part_text and
 * parse::preview_of_part, which undo the transfer encoding before the charset. The later tests
 * feed raw messages to parse::summary and parse::message, covering header words, file names and
 * charsets named inside HTML. Bytes that do not fit the charset are expected as U+FFFD (EF BF BD),
 * while raw header bytes fall back to Latin-1 instead.
 */
#include <gtest/gtest.h>

#include <string>

#include "orlix_base/base64.hpp"
#include "orlix_mail/parse.hpp"
#include "parse/mime.hpp"

namespace {

using namespace orlix_mail;

struct Case {
  // Becomes the suffix of the generated test name, so it must be unique in the table and hold only
  // letters and digits.
  const char* name;
  std::string charset;
  // A std::string and not a char pointer, because a UTF-16 case holds NUL bytes and has to carry
  // its own length.
  std::string bytes;
  std::string want;
};

class Charsets : public testing::TestWithParam<Case> {};

// The converter takes the bytes first and the charset second, the reverse of the order of the
// fields in Case.
TEST_P(Charsets, ToUtf8) {
  EXPECT_EQ(mime::to_utf8(GetParam().bytes, GetParam().charset), GetParam().want);
}

// Each bad byte costs one U+FFFD and the text after it survives. In Utf8Invalid, FF can start
// nothing and C3 lacks its second byte because "b" follows, so two marks come out and then "b". In
// TruncatedAtEnd the three UTF-16 bytes are one whole unit, "a", and half of another, which gives
// one mark. The literals are split before "a" or "b" because a hex escape would otherwise take
// those letters as further digits.
INSTANTIATE_TEST_SUITE_P(
    Table, Charsets,
    testing::Values(Case{"Latin1", "ISO-8859-1", "caf\xE9", "caf\xC3\xA9"},
                    Case{"Windows1252", "windows-1252", "\x80 \x93q\x94",
                         "\xE2\x82\xAC \xE2\x80\x9Cq\xE2\x80\x9D"},
                    Case{"Utf8Invalid", "utf-8",
                         "a\xFF\xC3"
                         "b",
                         "a\xEF\xBF\xBD\xEF\xBF\xBD"
                         "b"},
                    Case{"AsciiLabelReadAsUtf8", "us-ascii", "caf\xC3\xA9", "caf\xC3\xA9"},
                    Case{"Unknown", "x-no-such-charset", "caf\xC3\xA9\xE9",
                         "caf\xC3\xA9\xEF\xBF\xBD"},
                    Case{"Empty", "", "\xE9", "\xEF\xBF\xBD"},
                    // ks_c_5601-1987 is read as EUC-KR, gb2312 as GBK (which has more characters).
                    Case{"KoreanAlias", "ks_c_5601-1987", "\xC7\xD1", "\xED\x95\x9C"},
                    Case{"Gb2312AsGbk", "gb2312", "\x81\x40", "\xE4\xB8\x82"},
                    Case{"ShiftJisInvalidByte", "shift_jis",
                         "\x93\xFA\xFF"
                         "a",
                         "\xE6\x97\xA5\xEF\xBF\xBD"
                         "a"},
                    Case{"TruncatedAtEnd", "utf-16le", std::string("a\0b", 3), "a\xEF\xBF\xBD"}),
    [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// The order matters: the transfer encoding is undone first and the charset is applied to the
// resulting bytes.
TEST(PartText, DecodesTransferEncodingAndCharset) {
  EXPECT_EQ(
      parse::part_text(orlix_base::base64::encode("caf\xE9"), "text/plain", "iso-8859-1", "base64"),
      "caf\xC3\xA9");
  // "=80" and "=E9" are single windows-1252 bytes, the euro sign and e acute. The "=" at the line
  // end is a soft break, so "x" and "y" meet without a blank.
  EXPECT_EQ(parse::part_text("=80=E9 x=\r\ny", "text/plain", "windows-1252", "quoted-printable"),
            "\xE2\x82\xAC\xC3\xA9 xy");
  // With no charset given the bytes are read as UTF-8, where FF is invalid.
  EXPECT_EQ(parse::part_text("\xFF ok", "text/plain", "", "8bit"), "\xEF\xBF\xBD ok");
  // No HTML rendering here; a calendar stays its text.
  EXPECT_EQ(parse::part_text("<b>x</b>", "text/html", "utf-8", "7bit"), "<b>x</b>");
  EXPECT_EQ(parse::part_text("BEGIN:VCALENDAR\r\n", "text/calendar", "utf-8", "7bit"),
            "BEGIN:VCALENDAR\r\n");
}

// Unlike part_text, the preview renders HTML, puts everything on one line and stays empty for
// types that are not shown as text.
TEST(PreviewOfPart, RendersHtmlAndSkipsNonText) {
  EXPECT_EQ(parse::preview_of_part("<p>Hello</p><p>there</p>", "text/html", "utf-8", "7bit"),
            "Hello there");
  // Type and encoding names match in either case. The quoted line "> q" is left out of the
  // preview, and so is the line end before it.
  EXPECT_EQ(parse::preview_of_part(orlix_base::base64::encode("Gr\xFC\xDF"
                                                              "e\n> q\n"),
                                   "TEXT/PLAIN", "latin1", "BASE64"),
            "Gr\xC3\xBC\xC3\x9F"
            "e");
  // The same calendar type gives its full text through part_text, but a preview of it would show
  // only raw calendar syntax.
  EXPECT_EQ(parse::preview_of_part("BEGIN:VCALENDAR", "text/calendar", "utf-8", "7bit"), "");
  EXPECT_EQ(parse::preview_of_part("\x89PNG", "image/png", "", "binary"), "");
}

TEST(PreviewOfPart, ServerTextsCannotAddHeaders) {
  // A body structure whose charset tries to end the quoted value and switch the encoding.
  const std::string sly_charset = "utf-8\"\r\nContent-Transfer-Encoding: base64\r\nX-A: \"";
  // The bytes are valid base64, so had the second header taken effect they would come back
  // decoded. Coming back unchanged shows that 7bit still held.
  EXPECT_EQ(parse::part_text("aGVsbG8=", "text/plain", sly_charset, "7bit"), "aGVsbG8=");
  EXPECT_EQ(parse::part_text("<b>x</b>", "text/plain\r\nContent-Type: text/html", "utf-8", "7bit"),
            "<b>x</b>");
  // If the blank line inside the encoding text ended a header block, "hidden" would turn up as
  // body text in the preview.
  EXPECT_EQ(parse::preview_of_part("<b>x</b>", "text/plain", "utf-8", "7bit\r\n\r\nhidden"),
            "<b>x</b>");
}

TEST(Subjects, EncodedWordsAndRawBytes) {
  // White space between two neighbouring encoded words is not part of the text, so the two results
  // join directly although their charsets differ.
  EXPECT_EQ(parse::summary("Subject: =?iso-8859-1?q?caf=E9?= =?utf-8?b?w6k=?=\n\nx", "a").subject,
            "caf\xC3\xA9\xC3\xA9");
  // A word in an unknown charset still gives its ASCII text instead of staying in its encoded
  // form.
  EXPECT_EQ(parse::summary("Subject: =?x-unknown?q?abc?=\n\nx", "a").subject, "abc");
  // Raw 8-bit header bytes: UTF-8 is kept, anything else read as Latin-1.
  EXPECT_EQ(parse::summary("Subject: caf\xC3\xA9\n\nx", "a").subject, "caf\xC3\xA9");
  // E9 followed by a blank is not valid UTF-8, so the value is read as Latin-1: E9 becomes C3 A9
  // and FF becomes C3 BF. In a body the same bytes would become U+FFFD.
  EXPECT_EQ(parse::summary("Subject: caf\xE9 \xFF\n\nx", "a").subject, "caf\xC3\xA9 \xC3\xBF");
  // HZ, which the platform cannot convert, in words and in a body: GB2312 pairs between "~{"
  // and "~}", "~~" for "~", "~" before a line end dropped, a bad escape replaced.
  const std::string zhongwen = "\xE4\xB8\xAD\xE6\x96\x87";
  // The last row spreads one HZ text over two words and must give the same result as the first
  // row, so the words cannot be converted one by one.
  const std::pair<const char*, std::string> words[] = {
      {"=?HZ-GB-2312?B?fntWUE5Efn0=?=", zhongwen},
      {"=?hz-gb-2312?Q?~{VPND~}?= ok", zhongwen + " ok"},
      {"=?HZ-GB-2312?B?fns?= =?HZ-GB-2312?B?VlBORH59?=", zhongwen},
  };
  for (const auto& [subject, want] : words)
    EXPECT_EQ(parse::summary(std::string("Subject: ") + subject + "\n\nx", "a").subject, want)
        << subject;
  // Traced: "~~" gives "~", the "~" before the line end vanishes together with that line end so
  // that "b " and "c" share a line, and the "~" of "~x" becomes U+FFFD with the "x" kept.
  const Message m = parse::message(
      "Content-Type: text/plain; charset=HZ-GB-2312\n\n~{VPND~} a~~b ~\nc ~x\n", Summary{});
  EXPECT_EQ(m.text, zhongwen +
                        " a~b c \xEF\xBF\xBD"
                        "x\n");
}

TEST(FileNames, EncodedParameters) {
  // Six file parts, each naming its file in another way; the expectations below go by their
  // position here, counted from 0.
  const std::string raw =
      "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nx\n"
      "--b\nContent-Type: application/pdf\nContent-Disposition: attachment; "
      "filename*=iso-8859-1''r%E9sum%E9.pdf\n\nx\n"
      "--b\nContent-Type: application/pdf; name=\"=?utf-8?q?na=C3=AFve?=.pdf\"\n\nx\n"
      "--b\nContent-Type: application/pdf\nContent-Disposition: attachment; "
      "filename*0*=utf-8''a%C3%A9; filename*1=b.pdf\n\nx\n"
      "--b\nContent-Type: application/pdf; name=n.pdf\nContent-Disposition: attachment; "
      "filename=\"\"\n\nx\n"
      // A character split between two words of a name, on one line or folded.
      "--b\nContent-Type: application/pdf; name=\"=?UTF-8?B?0LvQ?= =?UTF-8?B?tS5wZGY=?=\"\n\nx\n"
      "--b\nContent-Type: application/pdf;\n name=\"=?UTF-8?B?0LvQ?=\n "
      "=?UTF-8?B?tS5wZGY=?=\"\n\nx\n"
      "--b--\n";
  const Message m = parse::message(raw, Summary{});
  // Stops the test on a wrong count, since the lines below index up to 5.
  ASSERT_EQ(m.files.size(), 6u);
  EXPECT_EQ(m.files[4].name, "\xD0\xBB\xD0\xB5.pdf");
  EXPECT_EQ(m.files[5].name, "\xD0\xBB\xD0\xB5.pdf");
  // The charset comes from the prefix before the two quotes, and each %E9 is one byte in it.
  EXPECT_EQ(m.files[0].name, "r\xC3\xA9sum\xC3\xA9.pdf");
  EXPECT_EQ(m.files[1].name, "na\xC3\xAFve.pdf");
  // The pieces are joined by number. Only the piece marked with a second star is percent-decoded;
  // "b.pdf" is taken as it stands.
  EXPECT_EQ(m.files[2].name,
            "a\xC3\xA9"
            "b.pdf");
  // Neither the name=n.pdf of the Content-Type nor a generated "attachment-4" takes its place.
  EXPECT_EQ(m.files[3].name, "");  // an empty filename is a name
}

}  // namespace

namespace {

// An HTML part that names its charset only in a <meta> in its first 1024 bytes is read in
// that charset; a charset parameter other than an ASCII label wins over the meta.
TEST(HtmlCharset, MetaNamesTheCharsetWhenThePartDoesNot) {
  // The same six letters in two single-byte charsets, with the UTF-8 form below. Read in the wrong
  // one they give other text, so a match proves which charset was chosen.
  const std::string privet_1251 = "\xCF\xF0\xE8\xE2\xE5\xF2";
  const std::string privet_koi8 = "\xF0\xD2\xC9\xD7\xC5\xD4";
  const std::string privet = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";
  // U+FFFD in UTF-8. Read as UTF-8, each of the six bytes of either form above is invalid on its
  // own, hence the six marks in the rows that ignore the meta.
  const std::string bad = "\xEF\xBF\xBD";
  // Some rows turn on a small rule: a meta inside a comment does not count, content= needs its
  // http-equiv, and iso-8859-1 is read as windows-1252, so 80 is the euro sign. A meta readable as
  // ASCII cannot sit in UTF-16 text, so that label means UTF-8. The row with 1100 blanks pushes
  // its meta beyond the searched bytes.
  struct Row {
    const char* name;
    const char* charset;  // of the Content-Type, "" for none
    std::string html;
    std::string text;
  } rows[] = {
      {"MetaCharset", "", "<html><head><meta charset=\"windows-1251\"></head><p>" + privet_1251,
       privet},
      {"HttpEquiv", "us-ascii",
       "<!-- <meta charset=utf-8> --><META HTTP-EQUIV='Content-Type' CONTENT='text/html; "
       "charset=iso-8859-2'><p>\xAF\xF3\xB3w",
       "\xC5\xBB\xC3\xB3\xC5\x82w"},
      {"ContentWithoutHttpEquiv", "",
       "<meta content=\"text/html; charset=koi8-r\"><p>" + privet_1251,
       bad + bad + bad + bad + bad + bad},
      {"ParameterWins", "koi8-r", "<meta charset=windows-1251><p>" + privet_koi8, privet},
      {"LatinLabelIsWindows1252", "", "<meta charset=iso-8859-1><p>caf\xE9 \x80",
       "caf\xC3\xA9 \xE2\x82\xAC"},
      {"Utf16LabelReadsAsUtf8", "", "<meta charset=utf-16le><p>" + privet, privet},
      {"Utf7Ignored", "", "<meta charset=utf-7><p>caf\xE9", "caf" + bad},
      {"UnknownIgnored", "", "<meta charset=x-no-such><p>caf\xE9", "caf" + bad},
      {"PastTheFirst1024Bytes", "",
       "<p>" + std::string(1100, ' ') + "<meta charset=koi8-r>" + privet_koi8,
       bad + bad + bad + bad + bad + bad},
      // A byte order mark decides before the meta and the parameter, and is dropped.
      {"Utf8BomBeforeAContradictingMeta", "",
       "\xEF\xBB\xBF<html><head><meta charset=\"windows-1251\"></head><p>" + privet, privet},
      {"Utf8BomBeforeAContradictingParameter", "koi8-r", "\xEF\xBB\xBF<p>" + privet, privet},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // An empty charset leaves the parameter out altogether instead of writing "charset=" with no
    // value.
    const std::string type = std::string("text/html") +
                             (*r.charset ? std::string("; charset=") + r.charset : std::string());
    const std::string raw = "Subject: s\nContent-Type: " + type +
                            "\nContent-Transfer-Encoding: 8bit\n\n" + r.html + "\n";
    const Message m = parse::message(raw, Summary{});
    ASSERT_TRUE(m.html);
    // Searched for and not compared whole, because the HTML body keeps its markup around the text.
    EXPECT_NE(m.html->find(r.text), std::string::npos) << *m.html;
    EXPECT_EQ(m.html->find("\xEF\xBB\xBF"), std::string::npos) << *m.html;
    ASSERT_TRUE(m.text);
    EXPECT_NE(m.text->find(r.text), std::string::npos) << *m.text;
    // The preview made from the raw message has to pick the same charset as the opened message.
    EXPECT_NE(parse::summary(raw, "a").preview.find(r.text), std::string::npos);
  }
  // UTF-16 byte order marks, little and big end first, in base64 parts.
  const std::pair<std::string, const char*> utf16[] = {
      {std::string("\xFF\xFE<\0p\0>\0\x1F\x04\x40\x04", 12), "windows-1251"},
      {std::string("\xFE\xFF\0<\0p\0>\x04\x1F\x04\x40", 12), "us-ascii"},
  };
  // The labels contradict the byte order marks on purpose. The strings are built with a length of
  // 12 because half of each ASCII unit is a NUL byte.
  for (const auto& [html, charset] : utf16) {
    const std::string raw = std::string("Subject: s\nContent-Type: text/html; charset=") + charset +
                            "\nContent-Transfer-Encoding: base64\n\n" +
                            orlix_base::base64::encode(html) + "\n";
    const Message m = parse::message(raw, Summary{});
    ASSERT_TRUE(m.html) << charset;
    // An exact match, so the byte order mark must be gone and both bytes of each unit must be used
    // in the right order.
    EXPECT_EQ(*m.html, "<p>\xD0\x9F\xD1\x80") << charset;
  }
  // A fetched part whose body structure names no charset (or the server's us-ascii).
  for (const char* charset : {"", "us-ascii", "US-ASCII"})
    EXPECT_EQ(parse::preview_of_part("<meta charset=windows-1251><p>" + privet_1251 + "</p>",
                                     "text/html", charset, "8bit"),
              privet)
        << charset;
  // Here utf-8 is a real label and not an ASCII default, so it wins over the meta and the
  // windows-1251 bytes are invalid.
  EXPECT_EQ(parse::preview_of_part("<meta charset=windows-1251><p>" + privet_1251 + "</p>",
                                   "text/html", "utf-8", "8bit"),
            bad + bad + bad + bad + bad + bad);
}

}  // namespace
