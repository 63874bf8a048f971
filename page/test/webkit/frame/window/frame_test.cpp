// The real page in the window framework under WebKitGTK: it opens whole, in both themes, and
// loads its state and lists through the adapter. The program's mail commands are answered
// from the page tests' mailbox; every other name gets the framework's own "not found".
#include <glib.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "orlix_base/json.hpp"
#include "page_driver.hpp"
#include "support/page_window.hpp"
#include "webshell/app.hpp"

namespace {

using orlix_base::json::Value;
namespace wt = webshell::testing;

const Value* member(const Value& v, std::string_view key) {
  return v.is_object() ? v.find(key) : nullptr;
}

bool scope_takes(const Value& scope, const Value& summary) {
  auto text = [](const Value* v) { return v && v->is_string() ? v->as_string() : std::string(); };
  const Value* role = member(scope, "role");
  if (role && !role->is_null() && text(member(summary, "role")) != role->as_string()) return false;
  const Value* folder = member(scope, "folder");
  if (folder && !folder->is_null() && text(member(summary, "folder")) != folder->as_string())
    return false;
  const Value* accounts = member(scope, "accounts");
  if (accounts && accounts->is_array()) {
    bool found = false;
    for (const auto& a : accounts->items())
      found = found || (a.is_string() && a.as_string() == text(member(summary, "account")));
    if (!found) return false;
  }
  return true;
}

// The program's side for the page: answers from the mailbox, remembering what was asked.
struct Mailbox {
  Value state;
  Value summaries;
  std::mutex lock;
  std::vector<std::string> asked;

  explicit Mailbox(const std::string& theme) {
    auto fixture = orlix_base::json::parse(
        page_test::read_file(ORLIX_SOURCE_DIR "/page/test/fixtures/mailbox.json"));
    if (!fixture) return;
    state = *member(*fixture, "state");
    summaries = *member(*fixture, "summaries");
    for (auto& [key, value] : state.members()) {
      if (key != "settings") continue;
      for (auto& [k, v] : value.members())
        if (k == "theme") v = Value::string(theme);
    }
  }

  std::size_t count(std::string_view name) {
    std::lock_guard g(lock);
    std::size_t n = 0;
    for (const auto& a : asked) n += a == name;
    return n;
  }

  bool handle(webshell::Invocation& inv) {
    {
      std::lock_guard g(lock);
      asked.push_back(inv.name);
    }
    if (inv.name == "mail_state") {
      inv.reply.ok(state.dump());
    } else if (inv.name == "mail_list") {
      const Value* scope = member(inv.args, "scope");
      std::vector<Value> out;
      for (const auto& s : summaries.items())
        if (scope && scope_takes(*scope, s)) out.push_back(s);
      inv.reply.ok(Value::array(std::move(out)).dump());
    } else if (inv.name == "mail_sync") {
      inv.reply.ok("null");
    } else {
      return false;
    }
    return true;
  }
};

class Page : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!wt::display_available()) GTEST_SKIP() << "no display";
  }

  // Opens the page, runs body in it once it has loaded and, once the page has also asked for
  // mail (its last start-up step), answers the body's JSON.
  Value open(Mailbox& box, const std::string& body) {
    webshell::Config c = page_test::page_config();
    c.windows[0].min_width = 900;
    c.windows[0].min_height = 600;
    auto page = page_test::run_page(
        c, [&](webshell::Invocation& inv) { return box.handle(inv); }, body,
        [&] { return box.count("mail_sync") > 0; });
    EXPECT_TRUE(page) << page.error();
    return page ? *page : Value();
  }
};

TEST_F(Page, OpensWholeAndLoadsThroughTheAdapter) {
  Mailbox box("system");
  Value report = open(box, page_test::read_file(ORLIX_SOURCE_DIR "/page/test/checks/page.js"));
  const Value* failures = member(report, "failures");
  ASSERT_NE(failures, nullptr) << report.dump();
  EXPECT_EQ(failures->dump(), "[]");
  const Value* facts = member(report, "facts");
  ASSERT_NE(facts, nullptr);
  EXPECT_EQ(member(*facts, "accounts")->dump(), "2");
  EXPECT_EQ(member(*facts, "rows")->dump(), "6");
  EXPECT_EQ(box.count("mail_sync"), 1u);
  EXPECT_GE(box.count("mail_list"), 1u);
}

TEST_F(Page, TheDarkSettingPaintsTheDarkPalette) {
  Mailbox box("dark");
  Value got = open(box, R"js(
    for (let i = 0; i < 200 && !window.OrlixMail; i++) await new Promise((r) => setTimeout(r, 25));
    for (let i = 0; i < 200 && document.documentElement.dataset.theme !== 'dark'; i++)
      await new Promise((r) => setTimeout(r, 25));
    return { theme: document.documentElement.dataset.theme,
             page: getComputedStyle(document.body).backgroundColor,
             scheme: getComputedStyle(document.documentElement).colorScheme };
  )js");
  EXPECT_EQ(got.dump(), R"j({"theme":"dark","page":"rgb(14, 19, 32)","scheme":"dark"})j");
}

}  // namespace
