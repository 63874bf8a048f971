// The command table and the main-thread commands, run through the dispatcher with a detached
// application handle.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <utility>

#include "lib/commands.hpp"
#include "lib/context.hpp"
#include "orlix_mail/json.hpp"
#include "orlix_testing/scoped_env.hpp"
#include "orlix_testing/temp_dir.hpp"

namespace {

// Filled by reference from the reply callback that call() installs. A second answer would
// overwrite text unnoticed, so times counts them.
struct Answer {
  bool called = false;
  bool ok = false;
  std::string text;
  int times = 0;
};

// Runs commands through the real dispatcher. The home and environment are shared by the suite
// while app_ is new for each test, so a setting one test stores is still on disk for the next.
class Commands : public ::testing::Test {
 protected:
  // A home of the suite's own, given back with the variables as they were.
  static void SetUpTestSuite() {
    home_ = std::make_unique<orlix_test::TempDir>("orlixmail-cmd");
    ASSERT_FALSE(home_->path.empty());
    env_ = std::make_unique<orlix_test::ScopedEnv>();
    // HOME points into the temporary directory, and the two XDG variables are overridden as well
    // so that the caller's own values do not lead settings elsewhere.
    env_->set("HOME", home_->path.string()).set("XDG_CONFIG_HOME", {}).set("XDG_DATA_HOME", {});
  }
  static void TearDownTestSuite() {
    // Reverse of the set-up order: the variables go back before the directory that HOME names is
    // given up.
    env_.reset();
    home_.reset();
  }

  // Dispatches one call; answers whether a command took it, and what it answered.
  bool call(const std::string& name, const std::string& args, Answer& out) {
    // EXPECT is used because ASSERT cannot return from a bool function. The value is dereferenced
    // just below regardless, so args must be valid JSON.
    auto parsed = orlix_mail::json::parse(args);
    EXPECT_TRUE(parsed);
    webshell::Invocation inv{name, *parsed, webshell::Window(), app_,
                             webshell::Reply([&out](bool ok, std::string text) {
                               out.called = true;
                               out.ok = ok;
                               out.text = std::move(text);
                               ++out.times;
                             })};
    bool handled = orlixmail::dispatch(inv);
    // dispatch returns false for a name it does not take and must leave the reply unused. The
    // helper then answers in its place, so out is filled on this path too.
    if (!handled) {
      EXPECT_TRUE(inv.reply.pending()) << "a declined call keeps its reply";
      inv.reply.error("Command " + name + " not found");  // as the framework answers it
    }
    return handled;
  }

  webshell::AppHandle app_ = webshell::AppHandle::detached(orlixmail::context());
  static inline std::unique_ptr<orlix_test::TempDir> home_;
  static inline std::unique_ptr<orlix_test::ScopedEnv> env_;
};

TEST_F(Commands, TableHoldsTheFortyFourNames) {
  // The set drops duplicates, so the size counts distinct names. Comparing addresses below also
  // catches a repeated name, since a lookup can return only one of the two entries.
  std::set<std::string_view> names;
  for (const auto& c : orlixmail::commands()) {
    names.insert(c.name);
    EXPECT_EQ(orlixmail::find_command(c.name), &c);
  }
  EXPECT_EQ(names.size(), 44u);
}

TEST_F(Commands, OnlyExactNamesMatch) {
  // Near misses in letter case, surrounding whitespace and length, plus the empty name: a lookup
  // that trimmed, folded case or matched prefixes would fail here.
  for (const char* name : {"About_info", "about_info ", " about_info", "ABOUT_INFO", "about_inf",
                           "mail_state\n", "titlebar_default\t", "", "x"})
    EXPECT_EQ(orlixmail::find_command(name), nullptr) << name;
  // The "not found" text comes from call() itself. What these lines test of the dispatcher is the
  // false return and the reply left pending. The double space in the second text is the name's own
  // trailing space followed by the message's.
  Answer a, b;
  EXPECT_FALSE(call("titlebar_Default", "{}", a));
  EXPECT_EQ(a.text, "Command titlebar_Default not found");
  EXPECT_FALSE(call("titlebar_default ", "{}", b));
  EXPECT_EQ(b.text, "Command titlebar_default  not found");
}

TEST_F(Commands, EveryCommandHasItsBody) {
  for (const auto& c : orlixmail::commands()) EXPECT_NE(c.body, nullptr) << c.name;
}

TEST_F(Commands, APooledBodyThatThrowsIsSaidAndAnswered) {
  // Built here and passed straight to dispatch_to, so the failing body needs no entry in the
  // command table.
  const orlixmail::CommandInfo throwing{
      "mail_throwing_probe", orlixmail::Kind::Pooled,
      [](webshell::Invocation&) { throw std::runtime_error("poisoned lock"); }};
  // Shared with the reply callback by value, because the test can return early on a timeout while
  // the pool still holds the reply. A second answer would make set_value throw.
  auto answer = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto answered = answer->get_future();
  webshell::Invocation inv{std::string(throwing.name), orlix_mail::json::Value::object(),
                           webshell::Window(), app_,
                           webshell::Reply([answer](bool ok, std::string text) {
                             answer->set_value({ok, std::move(text)});
                           })};
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(orlixmail::dispatch_to(&throwing, inv));
  // Wait first, then end the capture: the fault must be written to stderr before the reply is
  // sent, or it would be missing from said. The capture ends before the assertion so that a
  // timeout does not leave stderr redirected.
  const bool settled = answered.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(settled) << "the call was never answered";
  // The caller gets a fixed sentence with the command's name; the exception's own text goes to
  // stderr only.
  EXPECT_EQ(answered.get(),
            std::make_pair(false, std::string("The command mail_throwing_probe stopped on an "
                                              "unexpected fault.")));
  EXPECT_EQ(said,
            "orlix-mail: the command mail_throwing_probe ended with an exception: poisoned "
            "lock\n");
}

// Checks only that the command is taken and answers once. Neither ok nor the wording is pinned.
TEST_F(Commands, ThunderbirdSetupIsTaken) {
  Answer a;
  ASSERT_TRUE(call("mail_thunderbird_setup", "{}", a));
  EXPECT_EQ(a.times, 1);
  EXPECT_NE(a.text, "Command mail_thunderbird_setup not found");
}

TEST_F(Commands, TitlebarAppearanceAnswersTheRecord) {
  // No toolkit here: no icons and the built-in layout.
  Answer a;
  {
    // The desktop variable is a colon-separated list; with GNOME in it the style comes out as
    // adwaita. The inner block restores the variable before the checks.
    orlix_test::ScopedEnv desktop("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
    ASSERT_TRUE(call("titlebar_appearance", "{}", a));
  }
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.text, R"({"platform":"linux","style":"adwaita","layout":":minimize,maximize,close",)"
                    R"("icons":{},"cornerRadius":12})");
}

TEST_F(Commands, AppearanceJsonKeepsItsOrder) {
  orlix_platform::caption::Appearance a;
  a.style = "breeze";
  a.layout = "";
  // Given out of order on purpose: the icons must come out sorted by name, close first and restore
  // last. The single backslash in the close value must be doubled by JSON escaping, and an empty
  // layout is still written.
  a.icons = {
      {"restore", "data:r"}, {"minimise", "data:m"}, {"close", "data:c\\"}, {"maximise", "data:x"}};
  a.corner_radius = 8;
  EXPECT_EQ(orlixmail::appearance_json(a),
            R"({"platform":"linux","style":"breeze","layout":"","icons":{"close":"data:c\\",)"
            R"("maximise":"data:x","minimise":"data:m","restore":"data:r"},"cornerRadius":8})");
}

// A default-constructed Window has no window behind it. The command still counts as handled and
// the failure arrives through the reply.
TEST_F(Commands, TitlebarInstallWithoutAWindowAnswersTheFrameworksError) {
  Answer a;
  ASSERT_TRUE(call("titlebar_install", "{}", a));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "The window is closed.");
}

TEST_F(Commands, UpdateInPlaceFollowsTheAppImage) {
  const std::filesystem::path image = std::filesystem::path(std::getenv("HOME")) / "Orlix.AppImage";
  // The temporary stream closes at the end of this statement, so the file exists with its content
  // before the command looks at it.
  std::ofstream(image) << "image";
  Answer yes, no;
  {
    orlix_test::ScopedEnv env("APPIMAGE", image.string());
    ASSERT_TRUE(call("can_update_in_place", "{}", yes));
    // An empty APPIMAGE must count the same as not running from an image.
    env.set("APPIMAGE", "");
    ASSERT_TRUE(call("can_update_in_place", "{}", no));
  }
  EXPECT_TRUE(yes.ok);
  EXPECT_EQ(yes.text, "true");
  EXPECT_EQ(no.text, "false");
}

TEST_F(Commands, CaptionQuestionsAnswerTheirFixedValues) {
  Answer d, h, m;
  // An argument the command does not know is ignored, not refused.
  ASSERT_TRUE(call("titlebar_default", R"({"anything":1})", d));
  EXPECT_EQ(d.text, "true");
  ASSERT_TRUE(call("titlebar_max_hovered", "{}", h));
  EXPECT_EQ(h.text, "false");
  ASSERT_TRUE(call("titlebar_set_max_button", R"({"x":0,"y":0,"width":0,"height":0})", m));
  EXPECT_TRUE(m.ok);
  EXPECT_EQ(m.text, "null");
}

TEST_F(Commands, ArgumentErrorsNameTheKey) {
  // Rows cover a missing key, a value of the wrong type, and a well-formed url that the command
  // itself refuses. The string "1" is not converted to a number, and set_setting without value is
  // an error, unlike an explicit null.
  struct Case {
    const char* name;
    const char* args;
    const char* error;
  } cases[] = {
      {"titlebar_set_max_button", R"({"x":1,"y":2,"height":4})",
       "invalid args `width` for command `titlebar_set_max_button`: command "
       "titlebar_set_max_button missing required key width"},
      {"titlebar_set_max_button", R"({"x":"1","y":2,"width":3,"height":4})",
       "invalid args `x` for command `titlebar_set_max_button`: invalid type: a string `\"1\"`, "
       "expected a number"},
      {"set_setting", R"({"key":"theme"})",
       "invalid args `value` for command `set_setting`: command set_setting missing required key "
       "value"},
      {"get_setting", R"({"key":5})",
       "invalid args `key` for command `get_setting`: invalid type: an integer `5`, expected a "
       "string"},
      {"open_in_browser", "{}",
       "invalid args `url` for command `open_in_browser`: command open_in_browser missing "
       "required key url"},
      {"mail_open_link", "{}",
       "invalid args `url` for command `mail_open_link`: command mail_open_link missing "
       "required key url"},
      {"mail_open_link", R"({"url":"file:///etc/passwd"})",
       "Only web addresses can be opened from here."},
  };
  for (const auto& c : cases) {
    Answer a;
    // A call with bad arguments is still taken by its command: dispatch returns true and the error
    // comes as the one answer.
    ASSERT_TRUE(call(c.name, c.args, a)) << c.name;
    EXPECT_FALSE(a.ok) << c.name;
    EXPECT_EQ(a.text, c.error);
    EXPECT_EQ(a.times, 1);
  }
}

TEST_F(Commands, AboutAnswerHasItsKeysInOrder) {
  Answer first, second;
  ASSERT_TRUE(call("about_info", "{}", first));
  ASSERT_TRUE(call("about_info", "{}", second));
  // Two calls must give identical text, so no field may depend on the moment of the call.
  EXPECT_EQ(first.text, second.text);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(first.text.rfind(R"({"app":"Mail","version":"0.6.1","suiteVersion":"0.6.1",)", 0), 0u)
      << first.text;
  auto v = orlix_mail::json::parse(first.text);
  ASSERT_TRUE(v);
  std::string keys;
  // Joins the keys in the order members() yields them, each followed by a comma, hence the
  // trailing comma in the expected text.
  for (const auto& [k, value] : v->members()) keys += k + ",";
  EXPECT_EQ(keys,
            "app,version,suiteVersion,release,build,commit,commitDate,modified,gitState,built,"
            "target,profile,framework,");
  EXPECT_TRUE(v->find("modified")->is_bool());
  EXPECT_EQ(v->find("framework")->as_string(), "2.11.5");
}

TEST_F(Commands, SettingsGoThroughTheWindowRules) {
  Answer set, get, removed, after;
  // The steps depend on each other: store a value, read it back, remove it with null, then read
  // null for the absent key. Answers are JSON, so the string comes back with its quotes.
  ASSERT_TRUE(call("set_setting", R"({"key":"titlebar","value":"system"})", set));
  EXPECT_TRUE(set.ok) << set.text;
  ASSERT_TRUE(call("get_setting", R"({"key":"titlebar"})", get));
  EXPECT_EQ(get.text, "\"system\"");
  ASSERT_TRUE(call("set_setting", R"({"key":"titlebar","value":null})", removed));
  EXPECT_TRUE(removed.ok) << removed.text;
  ASSERT_TRUE(call("get_setting", R"({"key":"titlebar"})", after));
  EXPECT_EQ(after.text, "null");
  Answer secret;
  // This key is refused with an error, whereas the absent titlebar key above simply read as null.
  ASSERT_TRUE(call("get_setting", R"({"key":"accountToken"})", secret));
  EXPECT_FALSE(secret.ok);
}

}  // namespace
