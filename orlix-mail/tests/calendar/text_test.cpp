// Content lines and value forms.
#include <gtest/gtest.h>

#include "calendar/helpers.hpp"

namespace orlix_mail::calendar {
namespace {

using test::W;

// The second line starts with two blanks: one is the fold mark and goes, the other stays as the
// word space, so "Long" and " title" join to "Long title". The tab before "b" is a fold mark too,
// which gives "ab".
TEST(Lines, UnfoldsContinuationsAcrossBlankLinesAndKeepsSecondBlank) {
  auto got = lines("SUMMARY:Long\r\n  title\r\n\r\nLOCATION:a\n\tb\nX\n");
  ASSERT_EQ(got.size(), 2u);  // "X" has no colon and is dropped
  EXPECT_EQ(got[0].value, "Long title");
  EXPECT_EQ(got[1].value, "ab");
  EXPECT_TRUE(lines("").empty());
  EXPECT_TRUE(lines("\r\n\n\r\r\n").empty());
  // Only the line feed ends a line.
  auto lone_cr = lines("A:1\rB:2");
  ASSERT_EQ(lone_cr.size(), 1u);
  EXPECT_EQ(lone_cr[0].value, "1\rB:2");
  // A leading blank before any kept line starts a line and keeps its blank.
  auto lead = lines(" A:1");
  ASSERT_EQ(lead.size(), 1u);
  EXPECT_EQ(lead[0].name, " A");
}

TEST(SplitLine, QuotesParametersAndCase) {
  // The comma inside the quotes stays in the value while the quotes themselves go, and the
  // lower-case "cn" comes back as "CN".
  auto a = split_line("ATTENDEE;cn=\"Doe, Jo\";PARTSTAT=ACCEPTED:mailto:jo@example.com");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->name, "ATTENDEE");
  ASSERT_EQ(a->params.size(), 2u);
  EXPECT_EQ(a->params[0], (std::pair<std::string, std::string>{"CN", "Doe, Jo"}));
  EXPECT_EQ(a->params[1].second, "ACCEPTED");
  EXPECT_EQ(a->value, "mailto:jo@example.com");

  // The one colon stands inside quotes, so it does not end the name and parameters, and the line
  // counts as having no value.
  EXPECT_FALSE(split_line("X-NOTE;A=\"a:b\""));
  EXPECT_FALSE(split_line(""));
  EXPECT_EQ(split_line("SUMMARY:\"a:b\"")->value, "\"a:b\"");
  auto l = split_line("summary;language=en:Hi");
  EXPECT_EQ(l->name, "SUMMARY");
  EXPECT_EQ(l->params[0], (std::pair<std::string, std::string>{"LANGUAGE", "en"}));
  // A parameter without "=" is left out without refusing the line.
  EXPECT_TRUE(split_line("X;FOO:1")->params.empty());
  // The first "=" splits name from value; later ones belong to the value.
  EXPECT_EQ(split_line("X;A=b=c:1")->params[0].second, "b=c");
  EXPECT_EQ(split_line(":v")->name, "");
}

TEST(Unescape, BackslashForms) {
  // A lone backslash at the end of the text is dropped.
  EXPECT_EQ(unescape("a\\nb\\,c\\"), "a\nb,c");
  EXPECT_EQ(unescape("\\\\\\;\\:\\N\r"), "\\;:\n\r");
}

TEST(Naive, DatesAndDateTimes) {
  EXPECT_EQ(naive("20240301"), (Naive{W(2024, 3, 1), false, true}));
  EXPECT_EQ(naive(" 20240301T093000Z "), (Naive{W(2024, 3, 1, 9, 30), true, false}));
  EXPECT_EQ(naive("20240301T093000"), (Naive{W(2024, 3, 1, 9, 30), false, false}));
  // Refused here: missing seconds, dashes, 30 February, hour 24 with minute 60, a fraction, empty
  // text, seven digits and a leading sign.
  for (const char* bad : {"20240301T0930", "2024-03-01", "20240230", "20240301T246000",
                          "20240301T093000.5Z", "", "2024030", "+0240301"})
    EXPECT_FALSE(naive(bad)) << bad;
}

TEST(Offset, Table) {
  // "+053045" is 5 * 3600 + 30 * 60 + 45 = 19845. There is no range check, so "+9999" gives 99 *
  // 3600 + 99 * 60 = 362340. Each pair of characters is read as a signed number: "+-5-5" is -5
  // hours and -5 minutes, -18300. A fifth digit is ignored.
  struct Case {
    const char* in;
    std::optional<std::int32_t> out;
  } cases[] = {{"-0500", -18000},
               {"+053045", 19845},
               {"+01", std::nullopt},
               {"+01000", 3600},
               {"+9999", 362340},
               {"0100", 3600},
               {"", std::nullopt},
               {"+0a00", std::nullopt},
               {"+-5-5", -18300},
               {"+\xc3\xa9"
                "00",
                std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(offset(c.in), c.out) << c.in;
}

TEST(ByDay, Table) {
  using std::chrono::Friday, std::chrono::Monday, std::chrono::Sunday;
  EXPECT_EQ(by_day("-1SU"), (ByDay{-1, Sunday}));
  EXPECT_EQ(by_day("+2MO"), (ByDay{2, Monday}));
  EXPECT_EQ(by_day(" 53FR"), (ByDay{53, Friday}));
  // An explicit zero is kept as ordinal 0, while a sign without digits is refused below.
  EXPECT_EQ(by_day("0MO"), (ByDay{0, Monday}));
  for (const char* bad : {"1XX", "-SU", "fr", "M", "1.5MO", "\xc3\xa9MO"})
    EXPECT_FALSE(by_day(bad)) << bad;
}

TEST(Mailto, StripsPrefixInAnyCase) {
  EXPECT_EQ(mailto(" MAILTO:jo@example.com "), "jo@example.com");
  EXPECT_EQ(mailto("mailto: jo@example.com"), "jo@example.com");
  EXPECT_EQ(mailto(" jo@example.com "), "jo@example.com");
  // Text shorter than the prefix comes back whole.
  EXPECT_EQ(mailto("mail"), "mail");
}

TEST(ParamValue, QuotesSpecialsAndNeverKeepsAQuote) {
  EXPECT_EQ(param_value("Doe, Jo"), "\"Doe, Jo\"");
  EXPECT_EQ(param_value("Jo"), "Jo");
  // A double quote inside a parameter value would end it early for the reader.
  EXPECT_EQ(param_value("Jo\"e"), "Joe");
  // The inner quote is removed, and the semicolon still makes the value quoted.
  EXPECT_EQ(param_value("a\"b;c"), "\"ab;c\"");
  EXPECT_EQ(param_value("a\r\nb\tc"), "ab\tc");
}

TEST(Duration, Table) {
  // "M" means minutes even without a "T", so "P1M" is 60000. A number without a unit adds nothing,
  // as in "PT15", but a unit without a number is refused. The last two cases overflow: the first
  // number does not fit 64 bits, the second does not once weeks become milliseconds.
  struct Case {
    const char* in;
    std::optional<std::int64_t> out;
  } cases[] = {{"PT1H30M", 5400000},
               {"-P1D", -86400000},
               {"P2W", 1209600000},
               {"P1M", 60000},
               {"P", 0},
               {"PT15", 0},
               {"+PT1S", 1000},
               {"P1DT2H", 93600000},
               {"P1Y", std::nullopt},
               {"pt1h", std::nullopt},
               {"PTH", std::nullopt},
               {"", std::nullopt},
               {"-", std::nullopt},
               {"P99999999999999999999D", std::nullopt},
               {"P999999999999999W", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(duration_ms(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace orlix_mail::calendar
