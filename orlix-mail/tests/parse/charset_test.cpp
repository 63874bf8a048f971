#include <gtest/gtest.h>

#include <string>

#include "orlix_base/base64.hpp"
#include "orlix_mail/parse.hpp"
#include "parse/mime.hpp"

namespace {

using namespace orlix_mail;

struct Case {
  const char* name;
  std::string charset;
  std::string bytes;
  std::string want;
};

class Charsets : public testing::TestWithParam<Case> {};

TEST_P(Charsets, ToUtf8) {
  EXPECT_EQ(mime::to_utf8(GetParam().bytes, GetParam().charset), GetParam().want);
}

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

TEST(PartText, DecodesTransferEncodingAndCharset) {
  EXPECT_EQ(
      parse::part_text(orlix_base::base64::encode("caf\xE9"), "text/plain", "iso-8859-1", "base64"),
      "caf\xC3\xA9");
  EXPECT_EQ(parse::part_text("=80=E9 x=\r\ny", "text/plain", "windows-1252", "quoted-printable"),
            "\xE2\x82\xAC\xC3\xA9 xy");
  EXPECT_EQ(parse::part_text("\xFF ok", "text/plain", "", "8bit"), "\xEF\xBF\xBD ok");
  // No HTML rendering here; a calendar stays its text.
  EXPECT_EQ(parse::part_text("<b>x</b>", "text/html", "utf-8", "7bit"), "<b>x</b>");
  EXPECT_EQ(parse::part_text("BEGIN:VCALENDAR\r\n", "text/calendar", "utf-8", "7bit"),
            "BEGIN:VCALENDAR\r\n");
}

TEST(PreviewOfPart, RendersHtmlAndSkipsNonText) {
  EXPECT_EQ(parse::preview_of_part("<p>Hello</p><p>there</p>", "text/html", "utf-8", "7bit"),
            "Hello there");
  EXPECT_EQ(parse::preview_of_part(orlix_base::base64::encode("Gr\xFC\xDF"
                                                              "e\n> q\n"),
                                   "TEXT/PLAIN", "latin1", "BASE64"),
            "Gr\xC3\xBC\xC3\x9F"
            "e");
  EXPECT_EQ(parse::preview_of_part("BEGIN:VCALENDAR", "text/calendar", "utf-8", "7bit"), "");
  EXPECT_EQ(parse::preview_of_part("\x89PNG", "image/png", "", "binary"), "");
}

TEST(PreviewOfPart, ServerTextsCannotAddHeaders) {
  // A body structure whose charset tries to end the quoted value and switch the encoding.
  const std::string sly_charset = "utf-8\"\r\nContent-Transfer-Encoding: base64\r\nX-A: \"";
  EXPECT_EQ(parse::part_text("aGVsbG8=", "text/plain", sly_charset, "7bit"), "aGVsbG8=");
  EXPECT_EQ(parse::part_text("<b>x</b>", "text/plain\r\nContent-Type: text/html", "utf-8", "7bit"),
            "<b>x</b>");
  EXPECT_EQ(parse::preview_of_part("<b>x</b>", "text/plain", "utf-8", "7bit\r\n\r\nhidden"),
            "<b>x</b>");
}

TEST(Subjects, EncodedWordsAndRawBytes) {
  EXPECT_EQ(parse::summary("Subject: =?iso-8859-1?q?caf=E9?= =?utf-8?b?w6k=?=\n\nx", "a").subject,
            "caf\xC3\xA9\xC3\xA9");
  EXPECT_EQ(parse::summary("Subject: =?x-unknown?q?abc?=\n\nx", "a").subject, "abc");
  // Raw 8-bit header bytes: UTF-8 is kept, anything else read as Latin-1.
  EXPECT_EQ(parse::summary("Subject: caf\xC3\xA9\n\nx", "a").subject, "caf\xC3\xA9");
  EXPECT_EQ(parse::summary("Subject: caf\xE9 \xFF\n\nx", "a").subject, "caf\xC3\xA9 \xC3\xBF");
}

TEST(FileNames, EncodedParameters) {
  const std::string raw =
      "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nx\n"
      "--b\nContent-Type: application/pdf\nContent-Disposition: attachment; "
      "filename*=iso-8859-1''r%E9sum%E9.pdf\n\nx\n"
      "--b\nContent-Type: application/pdf; name=\"=?utf-8?q?na=C3=AFve?=.pdf\"\n\nx\n"
      "--b\nContent-Type: application/pdf\nContent-Disposition: attachment; "
      "filename*0*=utf-8''a%C3%A9; filename*1=b.pdf\n\nx\n"
      "--b\nContent-Type: application/pdf; name=n.pdf\nContent-Disposition: attachment; "
      "filename=\"\"\n\nx\n"
      "--b--\n";
  const Message m = parse::message(raw, Summary{});
  ASSERT_EQ(m.files.size(), 4u);
  EXPECT_EQ(m.files[0].name, "r\xC3\xA9sum\xC3\xA9.pdf");
  EXPECT_EQ(m.files[1].name, "na\xC3\xAFve.pdf");
  EXPECT_EQ(m.files[2].name,
            "a\xC3\xA9"
            "b.pdf");
  EXPECT_EQ(m.files[3].name, "");  // an empty filename is a name
}

}  // namespace
