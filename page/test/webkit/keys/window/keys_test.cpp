// Keys as the window hands them to WebKitGTK: key events put on the GTK window the way the X
// server's come, so the page sees what WebKitGTK makes of them (Shift+Tab comes as key
// "Unidentified" with code "Tab"), and WebKitGTK's own context-menu keys reach the page.
#include <gtest/gtest.h>

#include <string>

#include "page_driver.hpp"
#include "support/generated_mailbox.hpp"
#include "support/page_window.hpp"
#include "webshell/app.hpp"

namespace {

using orlix_base::json::Value;
namespace wt = webshell::testing;

// The generated mailbox of `rows` messages; test_key presses a key on the window, mail_people
// offers two people.
struct Keys {
  explicit Keys(int rows) : box(page_test::generate(rows, page_test::local_midnight_ms())) {}
  page_test::Mailbox box;

  // Input commands are tried first, then the people, then the mailbox. Unlike a handler that
  // answers everything, this one returns false for a name that none of them takes.
  bool handle(webshell::Invocation& inv) {
    if (page_test::answer_input(inv)) return true;
    // The same two people are offered whatever was typed. The suggestion test waits for exactly
    // two entries and expects the first to be accepted, so both the number and the order matter.
    if (inv.name == "mail_people") {
      inv.reply.ok(Value::array({page_test::person("Ann Lee", "ann@x.org"),
                                 page_test::person("Anna Bell", "anna@y.org")})
                       .dump());
      return true;
    }
    return box.handle(inv);
  }
};

// focused() gives the focused element a short name: "body", its id with "#", or else its
// data-filter, aria-label or text, whichever comes first. The wait at the end stands at the top
// level of the joined script, so its return ends the whole run with {"error":"no list"} and the
// test's own steps are not reached.
constexpr char kHelpers[] = R"js(
  const key = (name) => webshell.invoke("test_key", { key: name });
  const focused = () => {
    const el = document.activeElement;
    if (!el || el === document.body) return "body";
    return el.id ? "#" + el.id : el.dataset.filter || el.getAttribute("aria-label") || el.textContent.trim();
  };
  const menuOpen = () => !$("menu").hidden;
  if (!(await until(() => window.OrlixMail && document.querySelector('#message-list .row[aria-selected="true"]')))) {
    return { error: "no list" };
  }
)js";

// Runs a script against a fresh mailbox and returns its result as JSON text, so a test compares
// everything in one string and the order of members in the script's returned object counts.
std::string run(const std::string& script, int rows = 12) {
  Keys keys(rows);
  auto got = page_test::run_page(
      page_test::page_config(), [&](webshell::Invocation& inv) { return keys.handle(inv); },
      page_test::script_waits(400) + kHelpers + script);
  // A failed run gives text beginning with "error: ", which no expected JSON can equal, so the
  // comparison fails and shows the reason.
  return got ? got->dump() : "error: " + got.error();
}

// The key is pressed only once focus is inside the menu. Closing and moving on are waited for
// separately, because focus read right after the menu closed could still be on the sort button.
TEST(PageKeys, ShiftTabClosesAMenuAndMovesBackFromItsAnchor) {
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  EXPECT_EQ(run(R"js(
    $("sort-button").click();
    const opened = await until(() => menuOpen() && $("menu").contains(document.activeElement));
    await key("Shift+Tab");
    await until(() => !menuOpen());
    await until(() => document.activeElement !== $("sort-button"));
    return { opened, open: menuOpen(), focused: focused() };
  )js"),
            R"({"opened":true,"open":false,"focused":"attachments"})");
}

TEST(PageKeys, ShiftTabAcceptsTheChosenSuggestion) {
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  // Setting value from a script fires no input event, so one is dispatched to bring up the
  // suggestions. Accepting leaves the address followed by a comma and a space, with focus still in
  // the field instead of on the control before it.
  EXPECT_EQ(
      run(R"js(
    $("compose").click();
    await until(() => !$("composer").hidden);
    const to = $("compose-to");
    to.focus();
    to.value = "ann";
    to.dispatchEvent(new Event("input", { bubbles: true }));
    const offered = await until(() => !$("suggest").hidden && $("suggest").children.length === 2);
    await key("Shift+Tab");
    await until(() => $("suggest").hidden);
    return { offered, value: to.value, focused: focused(), open: !$("suggest").hidden };
  )js"),
      R"({"offered":true,"value":"\"Ann Lee\" <ann@x.org>, ","focused":"#compose-to","open":false})");
}

// A full list, the chosen row scrolled to its top: the keys open that row's More at it and keep
// the choice; Escape gives the list back.
TEST(PageKeys, TheContextMenuKeysOpenMoreAtTheChosenRow) {
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  // Forty messages leave enough below row 15 for it to be scrolled to the top. The menu may open
  // on either side of the row, 6 pixels away with less than 2 pixels of slack: for a row from 160
  // to 200, a menu top near 206 or a menu bottom near 154 passes. Escape is sent as a page event,
  // not through the window, and the menu must have closed before the next key is tried, or that
  // key would find it already open.
  EXPECT_EQ(
      run(R"js(
    const out = [];
    const list = $("message-list");
    const rows = () => [...list.querySelectorAll(".row")];
    rows()[15].click();
    await until(() => rows()[15].getAttribute("aria-selected") === "true");
    const chosen = rows()[15];
    list.scrollTop += chosen.getBoundingClientRect().top - list.getBoundingClientRect().top;
    for (const name of ["Shift+F10", "Menu"]) {
      list.focus();
      await key(name);
      const opened = await until(() => menuOpen(), 20);
      const items = [...$("menu").querySelectorAll("button")].map((b) => b.textContent.trim());
      const m = $("menu").getBoundingClientRect();
      const r = chosen.getBoundingClientRect();
      out.push({ key: name, opened, more: items.includes("Mark as unread") || items.includes("Mark as read"),
                 atRow: Math.abs(m.top - r.bottom - 6) < 2 || Math.abs(m.bottom - r.top + 6) < 2,
                 inMenu: $("menu").contains(document.activeElement),
                 kept: chosen.getAttribute("aria-selected") === "true" && list.querySelectorAll('.row[aria-selected="true"]').length === 1 });
      document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
      await until(() => !menuOpen());
      out.push({ back: focused() });
    }
    return out;
  )js",
          40),
      R"([{"key":"Shift+F10","opened":true,"more":true,"atRow":true,"inMenu":true,"kept":true},)"
      R"({"back":"#message-list"},)"
      R"({"key":"Menu","opened":true,"more":true,"atRow":true,"inMenu":true,"kept":true},)"
      R"({"back":"#message-list"}])");
}

}  // namespace
