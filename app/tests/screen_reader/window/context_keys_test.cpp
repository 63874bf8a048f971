// Shift+F10 and the Menu key as a keyboard gives them through X, from every place the focus can
// be, on a list fuller than the window: each opens the focused place's own menu at it (the
// chosen row's More from the list), never another row's, and Escape gives the focus back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "orlix_mail/json.hpp"
#include "orlix_mail_testing/dovecot.hpp"
#include "real_window.hpp"

namespace {

using orlix_mail::json::Value;
using real_window::text_at;

// What the page shows once a key has reached it: the open menu's name (or null), whether it
// sits at the chosen row, the chosen row's subject, where the focus is, and the place shown.
constexpr char kFacts[] = R"js(
  const list = document.getElementById("message-list");
  const menu = document.getElementById("menu");
  for (let i = 0; i < 50 && window.keyedMenus === window.keyedMenusRead; i++)
    await new Promise((r) => setTimeout(r, 50));
  window.keyedMenusRead = window.keyedMenus;
  // The native menu, when there is one, comes after the page's keydown.
  for (let i = 0; i < 10 && menu.hidden; i++) await new Promise((r) => setTimeout(r, 50));
  const chosen = list.querySelector('.row[aria-selected="true"]');
  const near = (a, b) => Math.abs(a.top - b.bottom - 6) < 2 || Math.abs(a.bottom - b.top + 6) < 2;
  const l = list.getBoundingClientRect();
  const el = document.activeElement;
  return {
    menu: menu.hidden ? null : menu.getAttribute("aria-label"),
    items: menu.hidden ? [] : [...menu.querySelectorAll("button")].map((b) => b.textContent.trim()),
    atChosen: !menu.hidden && chosen !== null && near(menu.getBoundingClientRect(), chosen.getBoundingClientRect()),
    chosenShown: chosen !== null && chosen.getBoundingClientRect().top >= l.top - 1 && chosen.getBoundingClientRect().bottom <= l.bottom + 1,
    chosen: chosen ? chosen.querySelector(".subject").textContent : null,
    inMenu: menu.contains(el),
    focus: el === list ? "list" : el && el.tagName === "IFRAME" ? "frame" : el ? (el.getAttribute("aria-label") || el.textContent.trim()) : null,
    place: document.querySelector('.nav-list [aria-current="page"]')?.dataset.name || null,
  };
)js";

TEST(ScreenReader, TheContextMenuKeysOpenTheFocusedPlacesOwnMenuOnAFullList) {
  ASSERT_TRUE(real_window::desktop().ready()) << "Xvfb or dbus-daemon did not start";
  if (!webshell::testing::display_available()) GTEST_SKIP() << "no display";
  orlix_test::Dovecot dovecot;
  ASSERT_TRUE(dovecot.ready());
  // 40 rows over three days: the list runs past the window, with day headings between rows.
  constexpr int kRows = 40;
  for (int i = 0; i < kRows; i++)
    dovecot.deliver("INBOX",
                    real_window::bob_mail("Filler " + std::to_string(100 + i).substr(1), i * 100,
                                          "Text of filler " + std::to_string(i) + ".\r\n"));
  // The chosen row: "Filler 20".
  const std::string kChosen = "Filler 20";
  constexpr char kChoose[] = R"js(
    const list = document.getElementById("message-list");
    const row = () => [...list.querySelectorAll(".row")].find((r) => r.querySelector(".subject").textContent === "Filler 20");
    if (list.querySelector('.row[aria-selected="true"]') !== row()) row().click();
    for (let i = 0; i < 100 && document.getElementById("message-subject").textContent !== "Filler 20"; i++)
      await new Promise((r) => setTimeout(r, 50));
  )js";
  constexpr char kToTop[] = R"js(
    list.scrollTop += row().getBoundingClientRect().top - list.getBoundingClientRect().top;
    list.focus();
  )js";

  struct Case {
    std::string focus;
    std::string setup;  // page script putting the focus there
    // Expected: the page's menu (empty: none), at the chosen row, the chosen row, the focus
    // after Escape.
    std::string menu;
    bool at_chosen;
    std::string chosen;
    std::string back;
  };
  const std::string count = R"js(
    if (!window.keyedMenus) {
      window.keyedMenus = 0;
      const seen = (ev) => { if (ev.key === "ContextMenu" || ev.key === "F10") window.keyedMenus++; };
      document.addEventListener("keydown", seen, true);
      window.seeFrameKeys = (doc) => doc.addEventListener("keydown", seen, true);
    }
    window.keyedMenusRead = window.keyedMenus;
  )js";
  const std::vector<Case> cases = {
      {"the list, nothing chosen", R"js(document.getElementById("message-list").focus();)js", "",
       false, "", "list"},
      {"the list, the chosen row at its top", std::string(kChoose) + kToTop, "More", true, kChosen,
       "list"},
      {"the list, the chosen row scrolled out of view",
       std::string(kChoose) + "list.scrollTop = list.scrollHeight; list.focus();", "More", true,
       kChosen, "list"},
      {"the reader's Reply",
       std::string(kChoose) +
           R"js(document.querySelector('.reply-actions [data-action="reply"]').focus();)js",
       "", false, kChosen, "Reply"},
      {"the message's text", std::string(kChoose) + R"js(
         const frame = document.querySelector("#message-body iframe");
         window.seeFrameKeys(frame.contentDocument);
         frame.focus();
         frame.contentWindow.focus();)js",
       "", false, kChosen, "frame"},
      {"a folder in the sidebar",
       R"js(document.querySelector('#inbox-tree [aria-current="page"]').focus();)js", "", false,
       kChosen, "inbox"},
      {"a view in the sidebar",
       R"js(document.querySelector('#view-list [data-view="v-newsletters"]').focus();)js",
       "Newsletters", false, kChosen, "Newsletters"},
      {"the rail", R"js(document.querySelector(".rail button").focus();)js", "", false, kChosen,
       "rail"},
  };
  struct Got {
    std::string page, after;
    real_window::Reading open, closed;
  };
  std::vector<std::pair<std::string, std::string>> presses;
  std::vector<Got> got;
  std::string rail_button, why;
  const bool ran = real_window::with_window(
      dovecot.port(), 0, kRows,
      [&](webshell::Window w) {
        auto name = orlix_mail::json::parse(
            real_window::page_now(w, R"js(const b = document.querySelector(".rail button");
                    return b.getAttribute("aria-label") || b.textContent.trim();)js"));
        if (name && name->is_string()) rail_button = name->as_string();
        for (const auto& c : cases)
          for (const std::string key : {"shift+F10", "Menu"}) {
            presses.emplace_back(c.focus, key);
            Got g;
            real_window::page_now(w, count + c.setup + "return true;");
            orlix_test::press_keys({key}, getpid());
            g.page = real_window::page_now(w, kFacts);
            g.open = real_window::read_until([&](const Value& v) {
              return (real_window::open_menu(v) != "none") == !c.menu.empty();
            });
            orlix_test::press_keys({"Escape"}, getpid());
            g.closed = real_window::read_until(
                [&](const Value& v) { return real_window::open_menu(v) == "none"; });
            g.after = real_window::page_now(w, kFacts);
            got.push_back(std::move(g));
          }
      },
      why);
  ASSERT_TRUE(ran) << why;
  ASSERT_EQ(got.size(), cases.size() * 2);
  for (size_t i = 0; i < got.size(); i++) {
    const Case& c = cases[i / 2];
    const Got& g = got[i];
    const std::string where = presses[i].second + " on " + c.focus + ": ";
    auto page = orlix_mail::json::parse(g.page);
    auto after = orlix_mail::json::parse(g.after);
    ASSERT_TRUE(page && page->is_object()) << where << g.page;
    ASSERT_TRUE(after && after->is_object()) << where << g.after;
    const Value* menu = page->find("menu");
    EXPECT_EQ(menu->is_null() ? "" : menu->as_string(), c.menu) << where << g.page;
    const Value* chosen = page->find("chosen");
    EXPECT_EQ(chosen->is_null() ? "" : chosen->as_string(), c.chosen) << where << g.page;
    ASSERT_TRUE(g.open.value) << where << g.open.text;
    // Heard as the page shows it: the menu by its name, the focus on its first item; and no
    // other menu at all (neither another row's nor an empty native one).
    EXPECT_EQ(real_window::open_menu(*g.open.value), c.menu.empty() ? "none" : c.menu)
        << where << g.open.text;
    if (!c.menu.empty()) {
      EXPECT_TRUE(page->find("inMenu")->as_bool()) << where << g.page;
      std::string role;
      for (const auto& b : g.open.value->find("buttons")->items())
        if (b.find("states")->dump().find("\"focused\"") != std::string::npos)
          role = text_at(&b, "role");
      EXPECT_EQ(role, "menu item") << where << g.open.text;
    }
    if (c.at_chosen) {
      EXPECT_TRUE(page->find("atChosen")->as_bool()) << where << g.page;
      EXPECT_TRUE(page->find("chosenShown")->as_bool()) << where << g.page;
      EXPECT_NE(page->find("items")->dump().find("Mark as"), std::string::npos) << where;
    }
    // Escape closes it and gives the focus back where it was; the choice and the place stay.
    ASSERT_TRUE(g.closed.value) << where << g.closed.text;
    EXPECT_EQ(real_window::open_menu(*g.closed.value), "none") << where << g.closed.text;
    EXPECT_TRUE(after->find("menu")->is_null()) << where << g.after;
    const std::string back = text_at(&*after, "focus");
    if (c.back == "rail")
      EXPECT_EQ(back, rail_button) << where << g.after;
    else if (c.back == "inbox")
      EXPECT_EQ(back.find("Inbox"), 0u) << where << g.after;
    else
      EXPECT_EQ(back, c.back) << where << g.after;
    EXPECT_EQ(after->find("chosen")->is_null() ? "" : after->find("chosen")->as_string(), c.chosen)
        << where << g.after;
    EXPECT_EQ(text_at(&*after, "place").find("Inbox"), 0u) << where << g.after;
  }
}

}  // namespace
