// Trimming raw texts that may not be valid UTF-8: only well-formed White_Space goes.
#include <gtest/gtest.h>

#include <string>

#include "parse/text.hpp"

namespace {

using orlix_mail::parse::detail::trim_white_space;

struct Case {
  const char* name;
  std::string raw;
  std::string want;
};

class Trim : public testing::TestWithParam<Case> {};

TEST_P(Trim, TakesOnlyWellFormedSpaces) {
  EXPECT_EQ(std::string(trim_white_space(GetParam().raw)), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Trim,
    testing::Values(
        Case{"AsciiSpaces", " \t\r\nx\f\v ", "x"},
        Case{"WellFormedSpaces", "\xC2\xA0\xE2\x80\x80x\xE3\x80\x80\xC2\x85", "x"},
        // C0 is no continuation byte: E2 80 C0 is no U+2000, E3 80 C0 no U+3000.
        Case{"BadThirdByteLeading", "\xE2\x80\xC0x", "\xE2\x80\xC0x"},
        Case{"BadThirdByteTrailing", "x\xE2\x80\xC0", "x\xE2\x80\xC0"},
        Case{"BadIdeographicSpace", " \xE3\x80\xC0x ", "\xE3\x80\xC0x"},
        // C2 followed by a blank is no U+00A0; the blank itself is still trimmed at the end.
        Case{"LeadThenAsciiBlank", "\xC2 x \xC2 ", "\xC2 x \xC2"},
        Case{"TruncatedAtEnd", "x \xE2\x80", "x \xE2\x80"},
        Case{"StrayContinuations", "\x80\xA0x\x80\x80\xA0", "\x80\xA0x\x80\x80\xA0"},
        Case{"OverlongNbsp", "\xE0\x82\xA0x", "\xE0\x82\xA0x"},
        Case{"ZeroWidthIsNoSpace", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
        Case{"OnlySpaces", " \xE2\x80\xA8\xE2\x80\xA9 ", ""}),
    [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
