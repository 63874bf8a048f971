/*
 * Checks the rendering of HTML to plain text with one table of snippets and exact results. Each
 * row calls orlix_mail::html::to_text on its own, so rows share no state and can be added in any
 * order.
 */
#include <gtest/gtest.h>

#include "parse/html_text.hpp"

namespace {

using orlix_mail::html::to_text;

struct Case {
  // Used as the test name suffix: letters and digits only, and unique.
  const char* name;
  const char* html;
  const char* want;
};

class HtmlText : public testing::TestWithParam<Case> {};

TEST_P(HtmlText, Renders) {
  EXPECT_EQ(to_text(GetParam().html), GetParam().want);
}

// Text runs parted by a tag are joined by one blank, but a line break takes the place of that
// blank, so "a<br> b" has none after it. A "<" that opens no tag stays text, as in "3<4". A
// reference that is unknown or lacks its ";" is kept as written, while a number that is no valid
// character (0, a surrogate, above 10FFFF or overflowing) gives U+FFFD. A no-break space is not
// collapsed.
INSTANTIATE_TEST_SUITE_P(
    Table, HtmlText,
    testing::Values(Case{"Plain", "hello", "hello"},
                    Case{"RunsJoinedByBlank", "<b>bold</b>text", "bold text"},
                    Case{"WhiteSpaceCollapses", "<p>  a \n\t b  </p>c", "a b\nc"},
                    Case{"BreakGivesNewline", "a<br>b<BR/>c<br />d", "a\nb\nc\nd"},
                    Case{"NoBlankAfterNewline", "a<br> b", "a\nb"},
                    Case{"ParagraphEnd", "<p>one</p><p>two</P>", "one\ntwo\n"},
                    Case{"HeadStyleScriptTemplateSkipped",
                         "<html><head><title>t</title><style>p{}</style></head><body>x<script>if "
                         "(a<b) y()</script>"
                         "<template><b>no</b></template>y</body></html>",
                         "x y"},
                    Case{"HeadEndsAtBody", "<head><title>t</title><body>seen", "seen"},
                    Case{"UnclosedScriptDropsRest", "a<script>b", "a"},
                    Case{"Comment", "a<!-- <b>c</b> -->d", "a d"},
                    Case{"UnclosedComment", "a<!-- b", "a"},
                    Case{"Doctype", "<!DOCTYPE html><?xml x?>a", "a"},
                    Case{"QuotedGreaterThan", "<a title=\"x>y\" href='>'>link</a>", "link"},
                    Case{"LessThanAsText", "1 < 2 and 3<4", "1 < 2 and 3<4"},
                    Case{"NamedReferences", "&lt;&amp;&gt; &eacute; &NotEqualTilde;",
                         "<&> \xC3\xA9 \xE2\x89\x82\xCC\xB8"},
                    Case{"NamesAreCaseSensitive", "&AMP; &Amp;", "& &Amp;"},
                    Case{"UnknownAndUnterminatedKept", "&nosuch; &amp &", "&nosuch; &amp &"},
                    Case{"NumericReferences", "&#65;&#x42;&#X43;", "ABC"},
                    Case{"BadCodePoints", "&#0;&#xD800;&#x110000;&#99999999999;",
                         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
                    Case{"EmptyNumericKept", "&#; &#x;", "&#; &#x;"},
                    Case{"NbspIsNotCollapsed", "a&nbsp;b",
                         "a\xC2\xA0"
                         "b"}),
    [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
