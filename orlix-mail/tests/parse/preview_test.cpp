/*
 * Checks the one-line text that preview builds from a message body, by running a table of input
 * and expected pairs through one parameterised test. The rows cover the cut after 180 characters,
 * whitespace collapsing, skipped quoted lines, lines that end the preview, and invalid UTF-8.
 */
#include <gtest/gtest.h>

#include <string>

#include "orlix_mail/parse.hpp"

namespace {

using orlix_mail::parse::preview;

// The count n is in copies, not bytes: 180 copies of a two-byte character give 360 bytes but still
// 180 characters.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// UTF-8 bytes of U+2026. It comes on top of the limit, so a cut preview can hold 181 characters.
const std::string kEllipsis = "\xE2\x80\xA6";

struct Case {
  const char* name;
  std::string text;
  std::string want;
};

class Preview : public testing::TestWithParam<Case> {};

TEST_P(Preview, Rule) {
  EXPECT_EQ(preview(GetParam().text), GetParam().want);
}

// 193 + 6 = 199 characters, the longest line here that still ends the preview; one more and it
// counts as text.
const std::string k199Wrote = repeat("a", 193) + "wrote:";
const std::string k200Wrote = repeat("a", 194) + "wrote:";

// Case names become test name suffixes, so keep them unique and alphanumeric. Literals are split
// before "b" because a \x escape would otherwise take it as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Table, Preview,
    testing::Values(
        Case{"Empty", "", ""}, Case{"Exactly180", repeat("x", 180), repeat("x", 180)},
        Case{"Cut181", repeat("x", 181), repeat("x", 180) + kEllipsis},
        Case{"CutDropsTrailingBlank", repeat("x", 179) + " yy", repeat("x", 179) + kEllipsis},
        // 180 two-byte characters stay whole; the 181st starts the cut.
        Case{"MultibyteExact", repeat("\xC3\xA9", 180), repeat("\xC3\xA9", 180)},
        Case{"MultibyteCut", repeat("\xE6\x97\xA5", 181), repeat("\xE6\x97\xA5", 180) + kEllipsis},
        Case{"EmojiCut", repeat("\xF0\x9F\x98\x80", 200),
             repeat("\xF0\x9F\x98\x80", 180) + kEllipsis},
        Case{"QuotesAndWroteLine", "Hi\n\n> quoted\nOn Monday Bob wrote:\nmore", "Hi"},
        Case{"CrLfLines", "one\r\ntwo\r\n", "one two"},
        Case{"WordsCollapse", "two   words\n  third\t", "two words third"},
        Case{"UnicodeSpacesCollapse",
             "a\xC2\xA0\xE2\x80\x83"
             "b\xE3\x80\x80",
             "a b"},
        Case{"DashesEnd", "kept\n--\ngone", "kept"},
        Case{"SignatureEnds", "kept\n-- \nsig", "kept"},
        Case{"IndentedDashesEnd", "kept\n  --  \ngone", "kept"},
        Case{"ThreeDashesAreText", "a\n---\nb", "a --- b"}, Case{"QuotedOnly", "> a\n>b", ""},
        Case{"WroteAloneEnds", "a\nwrote:\nb", "a"},
        Case{"Wrote199Ends", "a\n" + k199Wrote + "\nb", "a"},
        Case{"Wrote200IsText", k200Wrote + "\nb", k200Wrote.substr(0, 180) + kEllipsis},
        Case{"WroteCaseMatters", "Bob Wrote:\nb", "Bob Wrote: b"},
        Case{"StopsAfterLongLine", repeat("y", 181) + "\n--", repeat("y", 180) + kEllipsis},
        Case{"InvalidUtf8Replaced",
             "a\xFF"
             "b",
             "a\xEF\xBF\xBD"
             "b"}),
    [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
