// The trims differ on purpose, each by the blanks it takes: one text through all of them shows
// which caller would lose what if two were merged.
#include <gtest/gtest.h>

#include <string>

#include "orlix_base/ascii.hpp"
#include "orlix_base/utf8.hpp"

namespace orlix_base {
namespace {

struct Case {
  const char* raw;
  const char* space_tab;
  const char* space_tab_cr_lf;
  const char* c_space;
  const char* white_space;
};

TEST(Trim, EachTakesOnlyItsOwnBlanks) {
  const Case cases[] = {
      {" \tx\t ", "x", "x", "x", "x"},
      {"\r\n x \r\n", "\r\n x \r\n", "x", "x", "x"},
      {"\v\fx\f\v", "\v\fx\f\v", "\v\fx\f\v", "x", "x"},
      // U+00A0 and U+3000 are Unicode White_Space, no ASCII blank.
      {"\xC2\xA0x\xE3\x80\x80", "\xC2\xA0x\xE3\x80\x80", "\xC2\xA0x\xE3\x80\x80",
       "\xC2\xA0x\xE3\x80\x80", "x"},
      {"   ", "", "", "", ""},
      {"", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.raw)));
    EXPECT_EQ(ascii::trim_space_tab(c.raw), c.space_tab);
    EXPECT_EQ(ascii::trim_space_tab_cr_lf(c.raw), c.space_tab_cr_lf);
    EXPECT_EQ(ascii::trim_c_space(c.raw), c.c_space);
    EXPECT_EQ(utf8::trim_white_space(c.raw), c.white_space);
  }
}

}  // namespace
}  // namespace orlix_base
