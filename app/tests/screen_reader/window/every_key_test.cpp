// Every key of the page pressed once through X, each after the chosen message has loaded: the
// list's keys, Ctrl+K, Escape in a menu, the composer and the search box, Shift+Tab in a menu,
// Ctrl+Enter in the composer and the quick reply, and Ctrl+B/I/U in the body. Each row reads
// its effect on the page (the menus also over AT-SPI), and the moves, flags and sends on
// Dovecot and the SMTP sink.
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "orlix_mail/json.hpp"
#include "orlix_mail_testing/dovecot.hpp"
#include "orlix_mail_testing/smtp_sink.hpp"
#include "real_window.hpp"

namespace {

using orlix_mail::json::Value;

// What every row's scripts share: waits, the list's rows, the choice, the focus, the menu.
constexpr char kKit[] = R"js(
  const $ = (id) => document.getElementById(id);
  const list = $("message-list");
  const until = async (test, tries = 100) => {
    for (let i = 0; i < tries && !test(); i++) await new Promise((r) => setTimeout(r, 50));
    return test();
  };
  const rowOf = (s) => [...list.querySelectorAll(".row")].find((r) => r.querySelector(".subject").textContent === s);
  const chosen = () => list.querySelector('.row[aria-selected="true"] .subject')?.textContent ?? null;
  const focusName = () => {
    const el = document.activeElement;
    return el === list ? "list" : el.id || el.getAttribute("aria-label") || el.tagName;
  };
  const menuName = () => $("menu").hidden ? "none" : $("menu").getAttribute("aria-label");
  const composer = () => $("composer").hidden ? "closed" : "open:" + $("compose-subject").value;
  // The composer closed, the row chosen, its message loaded and marked read, the list focused.
  const choose = async (s) => {
    if (!$("composer").hidden) $("composer-close").click();
    await until(() => $("composer").hidden);
    if (!$("menu").hidden) document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    rowOf(s).click();
    await until(() => $("message-subject").textContent === s && !rowOf(s).querySelector(".unread-dot"));
    list.focus();
  };
  const compose = async () => {
    if ($("composer").hidden) $("compose").click();
    await until(() => !$("composer").hidden);
  };
  const set = (id, value) => {
    $(id).value = value;
    $(id).dispatchEvent(new Event("input", { bubbles: true }));
  };
)js";

// One case of the table. The cases share one window and one mailbox and run in order, so a row
// starts from whatever the rows before it left behind.
struct Row {
  std::string name;
  // Runs as a script of its own and is awaited before the keys go out, so it may use await;
  // "return true;" is appended to it.
  std::string setup;              // a page script after kKit
  std::vector<std::string> keys;  // xdotool's names
  // Evaluated over and over while waiting and once more for the answer, so it must change nothing
  // on the page. The comparison is ===, so it has to give a string.
  std::string effect;             // a JS expression read once it equals `want` (bounded)
  std::string want;
  bool heard_menu = false;  // the menu `want` names is also heard over AT-SPI
};

// Runs each row as setup, real keys, then a bounded wait for the effect. The window's callback
// only collects answers; the checks come after the program has ended, by index into the same
// table.
TEST(ScreenReader, EveryKeyOfThePageActsOnceThroughX) {
  ASSERT_TRUE(real_window::desktop().ready()) << "Xvfb or dbus-daemon did not start";
  if (!webshell::testing::display_available()) GTEST_SKIP() << "no display";
  orlix_test::Dovecot dovecot;
  ASSERT_TRUE(dovecot.ready());
  orlix_test::SmtpSink sink({"--auth", "alice:alicepw"});
  // with_window takes an SMTP port of 0 to mean the Dovecot's port, so a sink that did not start
  // has to stop the test here.
  ASSERT_NE(sink.port(), 0);
  // Ten minutes apart, Mail 1 is at 00:10 and Mail 8 at 01:20. With the newest on top, j from Mail
  // 5 goes down to Mail 4 and k up to Mail 6. The minutes also make the Message-IDs distinct.
  for (int i = 1; i <= 8; i++)
    dovecot.deliver("INBOX", real_window::bob_mail("Mail " + std::to_string(i), i * 10,
                                                   "Body " + std::to_string(i) + ".\r\n"));
  const std::string five = R"js(await choose("Mail 5");)js";
  // Order matters from "e" on. Archiving Mail 5 moves the choice to Mail 4, "#" puts that in the
  // Trash and moves it to Mail 3, and Delete does the same and ends on Mail 2, which s and u then
  // mark. A row that chooses Mail 5 must therefore stand before "e", and a new row that moves or
  // flags a message also changes the server state expected below.
  const std::vector<Row> rows = {
      {"j", five, {"j"}, "chosen()", "Mail 4"},
      {"ArrowDown", five, {"Down"}, "chosen()", "Mail 4"},
      {"k", five, {"k"}, "chosen()", "Mail 6"},
      {"ArrowUp", five, {"Up"}, "chosen()", "Mail 6"},
      {"/", five, {"slash"}, "focusName()", "search"},
      {"Ctrl+K", five, {"ctrl+k"}, "focusName()", "search"},
      {"Escape in the search box",
       five + R"js($("search").focus(); set("search", "Mail");)js",
       {"Escape"},
       R"js(focusName() + "," + $("search").value)js",
       "list,"},
      {"c", five, {"c"}, "composer()", "open:"},
      {"n", five, {"n"}, "composer()", "open:"},
      {"Escape in the composer",
       five + R"js(await compose(); $("compose-to").focus();)js",
       {"Escape"},
       "composer()",
       "closed"},
      {"r", five, {"r"}, "composer()", "open:Re: Mail 5"},
      {"a", five, {"a"}, "composer()", "open:Re: Mail 5"},
      {"f", five, {"f"}, "composer()", "open:Fwd: Mail 5"},
      {"v", five, {"v"}, "menuName()", "Move to folder (V)", true},
      {"l", five, {"l"}, "menuName()", "Label (L)"},
      {"b", five, {"b"}, "menuName()", "Snooze (B)", true},
      {"Escape in a menu",
       five,
       {"v", "Escape"},
       R"js(menuName() + "," + focusName())js",
       "none,Move to folder (V)"},
      {"Shift+Tab in a menu", five, {"v", "shift+Tab"}, "menuName()", "none"},
      {"Ctrl+B, I and U in the body",
       R"js(await compose(); $("compose-body").textContent = ""; $("compose-body").focus();)js",
       {"ctrl+b", "x", "ctrl+b", "ctrl+i", "y", "ctrl+i", "ctrl+u", "z", "ctrl+u"},
       R"js(["b", "i", "u"].map((t) => $("compose-body").querySelector(t)?.textContent ?? "").join(","))js",
       "x,y,z"},
      {"Ctrl+Enter in the composer",
       R"js(await compose(); set("compose-to", "carol@example.org");
         set("compose-subject", "Keyed send"); $("compose-body").textContent = "By the keys.";
         $("compose-body").dispatchEvent(new Event("input", { bubbles: true })); $("compose-body").focus();)js",
       {"ctrl+Return"},
       "composer()",
       "closed"},
      {"e", five, {"e"}, "chosen()", "Mail 4"},
      {"#", R"js(await choose("Mail 4");)js", {"numbersign"}, "chosen()", "Mail 3"},
      {"Delete", R"js(await choose("Mail 3");)js", {"Delete"}, "chosen()", "Mail 2"},
      {"s",
       R"js(await choose("Mail 2");)js",
       {"s"},
       R"js(rowOf("Mail 2").querySelector(".star-button").getAttribute("aria-pressed"))js",
       "true"},
      {"u",
       R"js(await choose("Mail 2");)js",
       {"u"},
       R"js(rowOf("Mail 2").querySelector(".unread-dot") ? "unread" : "read")js",
       "unread"},
      {"Ctrl+Enter in the quick reply",
       R"js(await choose("Mail 1"); set("quick-reply-text", "Quick one."); $("quick-reply-text").focus();)js",
       {"ctrl+Return"},
       R"js($("quick-reply-text").value)js",
       ""},
  };
  // Both get one entry per row, in the table's order, so index i means the same row in all three.
  std::vector<std::string> got;
  std::vector<real_window::Reading> heard;
  std::string server, why;
  size_t sent = 0;
  const bool ran = real_window::with_window(
      dovecot.port(), sink.port(), 8,
      [&](webshell::Window w) {
        for (const auto& r : rows) {
          // The setup and the effect are separate scripts, so each brings kKit along.
          real_window::page_now(w, std::string(kKit) + r.setup + "\nreturn true;");
          orlix_test::press_keys(r.keys, getpid(), 60);
          // The dumped string serves twice: as the JavaScript literal the effect is compared with,
          // and as the JSON text the page is expected to answer.
          const std::string want = Value::string(r.want).dump();
          // Waits up to 100 tries of 50 ms, about 5 seconds, then returns the effect whether or
          // not it matched, so a failure shows what the page really held.
          got.push_back(real_window::page_now(w, std::string(kKit) + "await until(() => (" +
                                                     r.effect + ") === " + want +
                                                     ", 100);\nreturn " + r.effect + ";"));
          // Rows without a heard menu add an empty reading, which keeps the indexes in step. The
          // menu is still open during the reading; the next row's choose() closes it.
          heard.push_back(r.heard_menu ? real_window::read_until([&](const Value& v) {
            return real_window::open_menu(v) == r.want;
          })
                                       : real_window::Reading{});
        }
        // held() sorts by subject, so these five lines stand together. Mail 6 to 8 come after them
        // and are left unchecked. Mail 2 has no "read" because u took it away.
        const std::string want =
            "Mail 1: INBOX read\nMail 2: INBOX starred\nMail 3: Trash read\n"
            "Mail 4: Trash read\nMail 5: Archive read\n";
        // The program runs on this process's main loop, so the loop has to keep turning for the
        // last moves and sends to finish.
        real_window::pump_until(
            [&] {
              // Kept outside the callback, so the last state asked for is still there to check and
              // print when the wait runs out.
              server = real_window::held(dovecot);
              sent = sink.messages().size();
              return server.find(want) != std::string::npos && sent == 2;
            },
            30);
      },
      why);
  ASSERT_TRUE(ran) << why;
  // Guards the indexing below; heard grows together with got.
  ASSERT_EQ(got.size(), rows.size());
  for (size_t i = 0; i < rows.size(); i++) {
    EXPECT_EQ(got[i], Value::string(rows[i].want).dump()) << rows[i].name;
    if (rows[i].heard_menu) {
      // Has to be an ASSERT, as the next line dereferences the reading.
      ASSERT_TRUE(heard[i].value) << rows[i].name << ": " << heard[i].text;
      // read_until hands back its last reading even when the menu never came, so the name is
      // compared again.
      EXPECT_EQ(real_window::open_menu(*heard[i].value), rows[i].want) << rows[i].name;
    }
  }
  // The moves and flags on the server (Mail 1 read by its opening, the rest as the keys left
  // them), and the two sends: the composer's and the quick reply's.
  EXPECT_NE(server.find("Mail 1: INBOX read\nMail 2: INBOX starred\nMail 3: Trash read\n"
                        "Mail 4: Trash read\nMail 5: Archive read\n"),
            std::string::npos)
      << server;
  EXPECT_EQ(sent, 2u);
  std::string subjects;
  for (const auto& m : sink.messages())
    subjects += m.find("Subject: Keyed send") != std::string::npos   ? "composer;"
                : m.find("Subject: Re: Mail 1") != std::string::npos ? "quick reply;"
                                                                     : "other;";
  // Either order passes: the composer's row waits for the composer to close, not for its message
  // to reach the sink. An "other;" or a repeated send fails.
  EXPECT_TRUE(subjects == "composer;quick reply;" || subjects == "quick reply;composer;")
      << subjects;
}

}  // namespace
