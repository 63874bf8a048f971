// Access rules and the framework's argument texts.
#include <gtest/gtest.h>

#include "webshell/acl.hpp"
#include "webshell/args.hpp"

namespace {

// A pattern has to cover the whole label and letter case counts, so `main` refuses `Main`, `main `
// and `mai`. A star takes a run of characters: in `m*n` it takes `ai` of `main`, while `mainx`
// fails because `x` is left over. An empty pattern matches just the empty label.
TEST(Acl, LabelPatterns) {
  struct Case {
    const char* pattern;
    const char* label;
    bool match;
  } cases[] = {{"main", "main", true},  {"main", "Main", false}, {"main", "main ", false},
               {"main", "mai", false},  {"*", "anything", true}, {"main*", "main-2", true},
               {"*-2", "main-2", true}, {"m*n", "main", true},   {"m*n", "mainx", false},
               {"", "", true},          {"", "main", false},     {"a*b*c", "aXbYc", true}};
  for (const auto& c : cases)
    EXPECT_EQ(webshell::label_matches(c.pattern, c.label), c.match) << c.pattern << " " << c.label;
}

// Key and label have to match within one grant. `other` holds a grant for close, which gives it
// nothing for minimize, and `main` is found as the second label of the close grant.
TEST(Acl, GrantNeedsKeyAndWindow) {
  std::vector<webshell::Grant> grants = {{"plugin:window|minimize", {"main"}},
                                         {"plugin:window|close", {"other", "main"}}};
  EXPECT_TRUE(webshell::allowed(grants, "plugin:window|minimize", "main"));
  EXPECT_TRUE(webshell::allowed(grants, "plugin:window|close", "main"));
  EXPECT_FALSE(webshell::allowed(grants, "plugin:window|minimize", "other"));
  EXPECT_FALSE(webshell::allowed(grants, "plugin:window|hide", "main"));
  EXPECT_FALSE(webshell::allowed(grants, "plugin:window|Minimize", "main"));
  EXPECT_EQ(webshell::refused_text("plugin:window|hide"),
            "Command plugin:window|hide not allowed by ACL");
}

TEST(Args, ErrorsNameTheKeyAndCommand) {
  auto args = *orlix_base::json::parse(R"({"x":1,"s":"t","n":null,"big":300})");
  EXPECT_EQ(webshell::args::number(args, "cmd", "width").error(),
            "invalid args `width` for command `cmd`: command cmd missing required key width");
  auto wrong = webshell::args::text(args, "cmd", "x");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(),
            "invalid args `x` for command `cmd`: invalid type: an integer `1`, expected a string");
  EXPECT_EQ(*webshell::args::number(args, "cmd", "x"), 1.0);
  EXPECT_FALSE(webshell::args::text(args, "cmd", "n"));
  // The star opens the result and leaves an optional: a null value and an absent key are both
  // answered without an error, as no number.
  EXPECT_FALSE(*webshell::args::optional_integer(args, "cmd", "n", 0, 255));
  EXPECT_FALSE(*webshell::args::optional_integer(args, "cmd", "absent", 0, 255));
  auto big = webshell::args::optional_integer(args, "cmd", "big", 0, 255);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().find("`big`"), std::string::npos);
  // `any` takes a null that is there but refuses a key that is not, while `optional_integer` above
  // treats the two alike.
  EXPECT_TRUE(webshell::args::any(args, "cmd", "n")->is_null());
  EXPECT_FALSE(webshell::args::any(args, "cmd", "absent"));
}

}  // namespace
