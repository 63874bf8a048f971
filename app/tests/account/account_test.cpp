// The account state's pieces and the task checks that run before anything leaves the machine.
#include <gtest/gtest.h>

#include "account/account.hpp"
#include "tasks/tasks.hpp"

namespace {

using nlohmann::json;
using orlixmail::account::shown_name;

// A name that is blank or not a string falls through to the username, which is cut at its first
// "@": "a@b@c" gives "a". "@example.org" gives an empty name, not a missing one, while a blank
// username gives none. Values that are not objects give none either; json::array is spelled out
// because the bare braces would build an object.
TEST(ShownName, NameThenUsernameBeforeTheAt) {
  struct {
    json value;
    std::optional<std::string> name;
  } cases[] = {
      {{{"name", "  Ada Lovelace \u2003"}}, "Ada Lovelace"},
      {{{"name", "  "}, {"username", " ada@example.org "}}, "ada"},
      {{{"name", 5}, {"username", "ada"}}, "ada"},
      {{{"username", "@example.org"}}, ""},
      {{{"username", "a@b@c"}}, "a"},
      {{{"username", "  "}}, std::nullopt},
      {json::object(), std::nullopt},
      {"Ada", std::nullopt},
      {7, std::nullopt},
      {nullptr, std::nullopt},
      {json::array({{{"name", "x"}}}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(shown_name(c.value), c.name) << c.value.dump();
}

// Compares the whole text, so the order of the members and the unescaped "ë" are both held.
TEST(AccountStateJson, FixedOrder) {
  EXPECT_EQ(orlixmail::account::account_state_json({}),
            R"({"signedIn":false,"name":null,"offline":false})");
  EXPECT_EQ(orlixmail::account::account_state_json({true, "Zoë", true}),
            R"({"signedIn":true,"name":"Zoë","offline":true})");
}

// Rows with several bad values pin the order: the blank title wins over priority 0 and "bad", and
// priority 4 wins over "bad". Rows that end in the sign-in sentence are those whose values passed
// every check.
TEST(AddTaskChecks, InTheirOrderBeforeAnyToken) {
  const char* title_sentence = "A task needs a title.";
  const char* priority_sentence = "A task's priority is 1 (low), 2 (medium) or 3 (high).";
  const char* date_sentence = "A due date is written year-month-day, such as 2026-10-30.";
  const char* no_token = "Sign in with your OrlixOffice account to add tasks.";
  struct {
    std::string title;
    std::optional<std::uint8_t> priority;
    std::optional<std::string> due;
    std::string error;
  } cases[] = {
      {" \t\n\u3000", 0, "bad", title_sentence},
      {"t", 0, std::nullopt, priority_sentence},
      {"t", 4, "bad", priority_sentence},
      {"t", 1, "2026-2-03", date_sentence},
      {"t", 2, "26-10-30", date_sentence},
      {"t", 3, "2026-13-01", date_sentence},
      {"t", std::nullopt, "2026-10-00", date_sentence},
      {"t", std::nullopt, "2026-10-32", date_sentence},
      {"t", std::nullopt, "2026/10/30", date_sentence},
      {"t", std::nullopt, "2026-10-30-1", date_sentence},
      {"t", std::nullopt, "2026-1a-30", date_sentence},
      {"t", std::nullopt, "２026-10-30", date_sentence},
      {"t", std::nullopt, " 2026-02-31 ", no_token},
      {"t", std::nullopt, "0000-01-01", no_token},
      {"t", std::nullopt, "   ", no_token},
      {"t", 3, std::nullopt, no_token},
  };
  const char* tmp = std::getenv("TMPDIR");
  orlix_signin::account::At at;
  // The folder is meant not to exist, so no token is found and a row that passes the checks stops
  // there, before a request is made.
  at.path = std::string(tmp && *tmp ? tmp : "/tmp") + "/orlix-no-such-folder/settings.json";
  for (const auto& c : cases) {
    auto got = orlixmail::tasks::add_task_at(at, c.title, "", c.priority, c.due);
    // Fatal on purpose: error() is read next and needs a failed result.
    ASSERT_FALSE(got) << c.title;
    EXPECT_EQ(got.error(), c.error) << c.title << " " << c.due.value_or("-");
  }
}

}  // namespace
