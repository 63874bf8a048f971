/*
 * Pins base64 coding, UTF-8 checking and repair, and the stderr diagnostics line to exact expected
 * bytes. The tests share no state, so their order is free. In the UTF-8 tests, whatever make_valid
 * returns must also pass valid.
 */
#include <gtest/gtest.h>

#include "orlix_base/base64.hpp"
#include "orlix_base/diag.hpp"
#include "orlix_base/utf8.hpp"

namespace orlix_base {
namespace {

TEST(Base64, EncodesRfc4648Vectors) {
  const char* plain[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar"};
  const char* coded[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(base64::encode(plain[i]), coded[i]);
    auto back = base64::decode(coded[i]);
    // Must be an ASSERT: the next line dereferences the result.
    ASSERT_TRUE(back) << coded[i];
    EXPECT_EQ(*back, plain[i]);
  }
  // The bits regroup as 62, 63 and 60, which reaches both characters where the alphabets differ.
  EXPECT_EQ(base64::encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(base64::encode_url("\xfb\xff"), "-_8");
}

TEST(Base64, StrictDecoderRefusesSloppyText) {
  // "Zh==" fails on its unused bits: h is 33 (100001), and the low four must be zero.
  for (const char* bad : {"Zg", "Zg=", "Zg===", "Z===", "Zh==", "Zm9=", "Zm 9v", "Zm9v\n",
                          "-_8=", "Zg==Zg==", "=Zg=", "Zm9v!"})
    EXPECT_FALSE(base64::decode(bad)) << bad;
}

TEST(Utf8, MakeValidReplacesEachMaximalBadSubsequence) {
  // F0 9F 98 is one cut-off sequence, so one U+FFFD; F4 cannot precede 90, so those four bytes
  // give four.
  struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xe2\x82\xac", "\xe2\x82\xac"},
      {"\x80", "\xef\xbf\xbd"},
      {"\xe2\x82x", "\xef\xbf\xbdx"},
      {"\xf0\x9f\x98", "\xef\xbf\xbd"},
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xc3", "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::make_valid(c.in), c.out);
    EXPECT_TRUE(utf8::valid(utf8::make_valid(c.in)));
  }
  // Encodes U+D800, a surrogate.
  EXPECT_FALSE(utf8::valid("\xed\xa0\x80"));
  EXPECT_TRUE(utf8::valid("\xf0\x9f\x98\x80"));
}

// ASCII runs are passed over several bytes at a time: a bad byte or a sequence at any place of
// a run, across the steps' edges, is still seen.
TEST(Utf8, BadBytesAnywhereInLongAsciiRuns) {
  const std::string ascii(40, 'a');
  for (const std::string seq : {"\xff", "\xc3", "\xe2\x82", "\xc3\xa9", "\xe2\x82\xac"}) {
    const bool good = utf8::valid(seq);
    // Repairing seq alone predicts the whole, since 'a' never continues a sequence.
    const std::string fixed = utf8::make_valid(seq);
    for (std::size_t at = 0; at <= ascii.size(); ++at) {
      const std::string s = ascii.substr(0, at) + seq + ascii.substr(at);
      EXPECT_EQ(utf8::valid(s), good) << at;
      EXPECT_EQ(utf8::make_valid(s), ascii.substr(0, at) + fixed + ascii.substr(at)) << at;
    }
  }
}

TEST(Diag, OneLinePrefixedEvenWhenTheTextHoldsLineBreaks) {
  testing::internal::CaptureStderr();
  // CR and LF each become a space, hence two before "third".
  diag("first\nsecond\r\nthird");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "orlix-mail: first second  third\n");
}

}  // namespace
}  // namespace orlix_base
