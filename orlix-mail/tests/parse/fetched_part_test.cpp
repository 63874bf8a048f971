// A fetched body part is decoded straight from its bytes; a message built around it gives the
// same answers. Every case runs both roads: the parts of the parser's fixtures, texts in many
// charsets through each transfer encoding and cut at every length, HTML, and server texts that
// GMime would read as header syntax.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "orlix_mail/parse.hpp"
#include "parse/common.hpp"
#include "parse/mime.hpp"

namespace {

using namespace orlix_mail;

struct Part {
  std::string where;  // for the failure message
  std::string bytes;  // still in their transfer encoding
  std::string mime;
  std::string charset;
  std::string encoding;
};

// Both answers of both functions; a difference is reported with the case that showed it.
struct Compare {
  std::size_t cases = 0;
  std::size_t previews = 0;  // non-empty previews, so the table is seen to reach real text
  std::size_t failures = 0;
  void operator()(const Part& p) {
    ++cases;
    const std::string preview = parse::preview_of_part(p.bytes, p.mime, p.charset, p.encoding);
    const std::string want_preview =
        parse::detail::preview_of_part_message(p.bytes, p.mime, p.charset, p.encoding);
    const std::string text = parse::part_text(p.bytes, p.mime, p.charset, p.encoding);
    const std::string want_text =
        parse::detail::part_text_message(p.bytes, p.mime, p.charset, p.encoding);
    if (!preview.empty()) ++previews;
    if (preview == want_preview && text == want_text) return;
    // A few in full; the count says how many more.
    if (++failures <= 5)
      ADD_FAILURE() << p.where << " mime=[" << p.mime << "] charset=[" << p.charset
                    << "] encoding=[" << p.encoding << "] bytes=[" << p.bytes << "]\n preview ["
                    << preview << "] want [" << want_preview << "]\n text [" << text << "] want ["
                    << want_text << "]";
  }
};

std::string encoded(std::string_view text, GMimeContentEncoding encoding) {
  mime::init();
  GMimeEncoding state;
  g_mime_encoding_init_encode(&state, encoding);
  std::string out(g_mime_encoding_outlen(&state, text.size()) + 16, '\0');
  out.resize(g_mime_encoding_flush(&state, text.data(), text.size(), out.data()));
  return out;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every leaf part of a fixture with its encoded bytes and its own three texts.
std::vector<Part> fixture_parts() {
  std::vector<Part> out;
  const std::filesystem::path dir = std::string(ORLIX_TEST_DATA) + "/parse";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string raw = read_file(entry.path());
    const auto m = mime::parse(raw);
    if (!m) continue;
    GMimePartIter* it = g_mime_part_iter_new(GMIME_OBJECT(m.get()));
    do {
      GMimeObject* o = g_mime_part_iter_get_current(it);
      if (!o || !GMIME_IS_PART(o)) continue;
      GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(o));
      if (!content) continue;
      GMimeStream* stream = g_mime_data_wrapper_get_stream(content);
      mime::Ref<GMimeStream> copy(g_mime_stream_mem_new());
      g_mime_stream_reset(stream);
      g_mime_stream_write_to_stream(stream, copy.get());
      GByteArray* a = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(copy.get()));
      const mime::PartType t = mime::part_type(o);
      const char* enc =
          g_mime_content_encoding_to_string(g_mime_part_get_content_encoding(GMIME_PART(o)));
      out.push_back({entry.path().filename().string(),
                     std::string(reinterpret_cast<const char*>(a->data), a->len),
                     t.type + "/" + t.subtype, t.charset, enc ? enc : "7bit"});
    } while (g_mime_part_iter_next(it));
    g_mime_part_iter_free(it);
  }
  return out;
}

TEST(FetchedPart, FixturePartsReadAsThroughAMessage) {
  const std::vector<Part> parts = fixture_parts();
  ASSERT_GE(parts.size(), 8u);
  Compare compare;
  for (const Part& p : parts) {
    compare(p);
    // The same bytes under the other texts a body structure may give.
    for (const char* mime : {"text/plain", "text/html", "text/calendar"})
      for (const char* charset : {"", "utf-8", "iso-8859-1", "windows-1251", "x-no-such"})
        for (const char* encoding : {"7bit", "base64", "quoted-printable"})
          compare({p.where + " (re-typed)", p.bytes, mime, charset, encoding});
  }
  EXPECT_EQ(compare.failures, 0u) << "of " << compare.cases;
  EXPECT_GE(compare.previews, compare.cases / 4);
}

TEST(FetchedPart, EncodedTextsCutAtEveryLength) {
  struct Text {
    const char* charset;
    std::string bytes;
  };
  const Text texts[] = {
      {"utf-8",
       "Gr\xC3\xBC\xC3\x9F"
       "e aus K\xC3\xB6ln\r\n> quoted\r\nzweite Zeile \xE2\x80\x94 ende"},
      {"iso-8859-1", "caf\xE9 na\xEFve\r\n\r\n-- \r\nsig"},
      {"windows-1252", "\x80 \x93quoted\x94 and \x85"},
      {"koi8-r", "\xF0\xD2\xC9\xD7\xC5\xD4, \xCD\xC9\xD2"},
      {"shift_jis", "\x93\xFA\x96\x7B\x8C\xEA\xFF"},
      {"utf-16le", std::string("h\0i\0 \0\x3A\x04", 8)},
      {"gb2312", "\xC4\xE3\xBA\xC3\x81\x40"},
      {"us-ascii", "plain ascii, then 8-bit \xC3\xA9 and \xE9"},
      {"",
       "<html><head><meta charset=\"windows-1251\"></head><body><p>\xCF\xF0\xE8\xE2\xE5\xF2"
       "</p><br>&amp; more</body></html>"},
      {"x-no-such-charset", "caf\xC3\xA9\xE9"},
      {"utf-7", "Hi Mom -+Jjo--!"},
  };
  const std::pair<const char*, GMimeContentEncoding> encodings[] = {
      {"8bit", GMIME_CONTENT_ENCODING_8BIT},
      {"base64", GMIME_CONTENT_ENCODING_BASE64},
      {"Quoted-Printable", GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE},
  };
  Compare compare;
  for (const Text& t : texts)
    for (const auto& [name, encoding] : encodings) {
      const std::string bytes = encoded(t.bytes, encoding);
      for (std::size_t cut = 0; cut <= bytes.size(); ++cut)
        for (const char* mime : {"text/plain", "TEXT/HTML"})
          compare({"cut at " + std::to_string(cut), bytes.substr(0, cut), mime, t.charset, name});
    }
  // Hand-written damage the encoders never make.
  for (const char* bytes : {"=E9=", "=e9=c3=a9 soft=\r\nbreak=\nend", "=XZ=4", "Y2Fm6Q", "Y2=Fm",
                            "Y2Fm\r\n6Q==\r\n!!junk", "", "\r\n", "=\r\n"})
    for (const char* encoding : {"base64", "quoted-printable"})
      compare({"damaged", bytes, "text/plain", "iso-8859-1", encoding});
  // Long enough to cross the stream filter's 4 KiB blocks.
  std::string long_text;
  for (int i = 0; i < 900; ++i) long_text += "w\xC3\xB6rd ";
  for (const auto& [name, encoding] : encodings)
    compare({"long", encoded(long_text, encoding), "text/plain", "utf-8", name});
  EXPECT_EQ(compare.failures, 0u) << "of " << compare.cases;
  EXPECT_GE(compare.previews, compare.cases / 2);
}

// Server texts the direct road does not take go the long way, with the same answers.
TEST(FetchedPart, OddServerTexts) {
  Compare compare;
  const std::string bytes = "<p>caf\xE9</p>\r\nY2Fm6Q==\r\n=E9";
  for (const char* mime :
       {"text/plain", "text/html", "Text/Plain", "text/calendar", "text/enriched", "image/png",
        "application/ics", "application/octet-stream", "multipart/mixed", "message/rfc822", "text",
        "text/", "/plain", "text/plain; format=flowed", "text/plain\r\nX-A: b", "text/pl ain"})
    for (const char* charset :
         {"", "utf-8", "US-ASCII", "latin1", " iso-8859-1 ", "utf-8\"; x=\"y",
          // GMime reads these two as latin1: an encoded word and a quoted pair.
          "=?utf-8?q?latin1?=", "lat\\in1", "ISO_8859-1:1987"})
      for (const char* encoding : {"7bit", "8BIT", "binary", "base64", "quoted-printable",
                                   "x-uuencode", "", " base64", "7bit\r\n\r\nhidden"})
        compare({"odd", bytes, mime, charset, encoding});
  EXPECT_EQ(compare.failures, 0u) << "of " << compare.cases;
  EXPECT_GE(compare.previews, compare.cases / 10);
}

}  // namespace
