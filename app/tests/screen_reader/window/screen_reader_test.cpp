// The real window as a screen reader reads it: the program with the real page on a desktop of
// the test's own (X server, runtime folder, session bus and so its own accessibility bus),
// against a Dovecot with a seeded inbox; its tree read over AT-SPI and real keys sent with
// xdotool (orlix_testing/screen_reader.hpp).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/startup.hpp"
#include "orlix_mail/json.hpp"
#include "orlix_mail_testing/dovecot.hpp"
#include "orlix_testing/scoped_env.hpp"
#include "orlix_testing/screen_reader.hpp"
#include "orlix_testing/temp_dir.hpp"
#include "page_driver.hpp"
#include "real_window.hpp"
#include "road_account.hpp"

namespace {

namespace wt = webshell::testing;
using orlix_mail::json::Value;

// The desktop comes before GTK starts, for the whole program (shared with the suite's other
// files).
using real_window::desktop;

// A message from Bob at the given minute of one morning; `head` adds header lines, `body` is
// the whole body after the header.
std::string mail(const std::string& subject, int minute, const std::string& text,
                 const std::string& head = "Content-Type: text/plain; charset=utf-8\r\n") {
  const std::string at = (minute < 10 ? "0" : "") + std::to_string(minute);
  return "From: Bob <bob@example.org>\r\nTo: Alice <alice@example.org>\r\nSubject: " + subject +
         "\r\nMessage-ID: <" + at + "@example.org>\r\nDate: Mon, 14 Dec 2026 10:" + at +
         ":00 +0000\r\nMIME-Version: 1.0\r\n" + head + "\r\n" + text;
}

using real_window::page_now;
using real_window::read_until;
using real_window::Reading;

// The program on a desktop of the test's own against a Dovecot holding `inbox` (raw
// messages), with Alice's account added and the list drawn; `steps` then runs on its main
// loop with the window, and the program ends after it. `shown`, when given, gets what each row
// showed, part by part, as the page drew it (a JSON array of [who, when, subject, preview]).
void with_window(orlix_test::Dovecot& dovecot, size_t rows,
                 const std::function<void(webshell::Window)>& steps,
                 std::string* shown_rows = nullptr) {
  const orlix_test::TempDir data("orlixmail-reader");
  ASSERT_FALSE(data.path.empty());
  orlix_test::ScopedEnv env;
  env.set("XDG_DATA_HOME", data.path.string()).set("ORLIX_MAIL_SECRET_STORE", "file");
  const std::string port = std::to_string(dovecot.port());
  const std::string body = std::string(app_test::kAddAlice) + R"js(
    const server = { host: "127.0.0.1", port: )js" +
                           port + R"js(, security: "none" };
    await addAlice(server, server);
    await MailBackend.sync();
    for (let i = 0; i < 600 && document.querySelectorAll("#message-list .row").length < )js" +
                           std::to_string(rows) + R"js(; i++)
      await new Promise((r) => setTimeout(r, 100));
    return [...document.querySelectorAll("#message-list .row")].map((r) =>
      ["who", "when", "subject", "preview"].map((c) => r.querySelector("." + c)?.textContent ?? ""));
  )js";
  std::string shown;
  auto drawn = [&] {
    auto v = orlix_mail::json::parse(shown);
    return v && v->is_array() ? v->items().size() : size_t{0};
  };
  orlixmail::StartOptions options;
  options.ready = [&](webshell::AppHandle app) {
    wt::after_load(
        app, "main", body,
        [&](orlix_mail::Result<std::string> r, webshell::AppHandle a, webshell::Window w) {
          shown = r ? *r : "script failed: " + r.error();
          if (drawn() == rows) steps(w);
          a.exit(0);
        });
  };
  EXPECT_EQ(orlixmail::start(options), 0);
  EXPECT_EQ(drawn(), rows) << shown;
  if (shown_rows) *shown_rows = shown;
}

std::string text_at(const Value* v, const std::string& key) {
  const Value* f = v ? v->find(key) : nullptr;
  return f && f->is_string() ? f->as_string() : "";
}

const Value* row_with(const Value& rows, const std::string& subject) {
  for (const auto& r : rows.items())
    if (r.find("name")->as_string().find(subject) != std::string::npos) return &r;
  return nullptr;
}

TEST(ScreenReader, ReadsTheListsRowsByTheirPartsAndTheStarFromTheirDescription) {
  ASSERT_TRUE(desktop().ready()) << "Xvfb or dbus-daemon did not start";
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  orlix_test::Dovecot dovecot;
  ASSERT_TRUE(dovecot.ready());
  dovecot.deliver("INBOX", orlix_test::message("Quarterly figures", "<q1@example.org>",
                                               "The numbers are in.\r\n"));
  dovecot.deliver("INBOX", orlix_test::message("Lunch on Friday", "<l1@example.org>",
                                               "Shall we try the new place?\r\n"));
  dovecot.doveadm("flags add -u alice '\\Flagged' mailbox INBOX uid 1");

  std::string shown, before, after;
  bool pressed = false;
  with_window(
      dovecot, 2,
      [&](webshell::Window) {
        before = orlix_test::read_screen(getpid(), {"--wait-rows", "2"});
        // A real key from the keyboard: j chooses the next row, here the first.
        pressed = orlix_test::press_keys({"j"}, getpid());
        after = orlix_test::read_screen(getpid(), {"--wait-rows", "2"});
      },
      &shown);
  auto parts = orlix_mail::json::parse(shown);
  ASSERT_TRUE(parts && parts->is_array() && parts->items().size() == 2) << shown;

  auto v = orlix_mail::json::parse(before);
  ASSERT_TRUE(v && v->is_object()) << before;
  ASSERT_EQ(v->find("error"), nullptr) << before;
  const Value& rows = *v->find("rows");
  ASSERT_EQ(rows.items().size(), 2u) << before;
  // Each row reads its sender, time, subject and preview; the star comes as its description.
  const Value* starred = row_with(rows, "Quarterly figures");
  const Value* plain = row_with(rows, "Lunch on Friday");
  ASSERT_NE(starred, nullptr) << before;
  ASSERT_NE(plain, nullptr) << before;
  for (const auto& shown_row : parts->items()) {
    std::string words;
    for (const auto& part : shown_row.items())
      words += (words.empty() ? "" : " ") + part.as_string();
    const Value* read = row_with(rows, shown_row.items()[2].as_string());
    ASSERT_NE(read, nullptr) << words;
    EXPECT_EQ(read->find("name")->as_string(), words);
  }
  EXPECT_NE(starred->find("name")->as_string().find("Bob"), std::string::npos);
  EXPECT_NE(starred->find("name")->as_string().find("The numbers are in."), std::string::npos);
  EXPECT_NE(plain->find("name")->as_string().find("Shall we try the new place?"),
            std::string::npos);
  EXPECT_NE(starred->find("description")->as_string().find("Starred"), std::string::npos) << before;
  EXPECT_EQ(plain->find("description")->as_string().find("Starred"), std::string::npos) << before;

  for (const Value* row : {starred, plain})
    EXPECT_EQ(row->find("states")->dump().find("\"selected\""), std::string::npos) << before;

  // The real key reached the page: the first row, the newest, is chosen, and says so.
  EXPECT_TRUE(pressed) << "xdotool did not send the key";
  auto w = orlix_mail::json::parse(after);
  ASSERT_TRUE(w && w->is_object()) << after;
  ASSERT_EQ(w->find("error"), nullptr) << after;
  const Value& later = *w->find("rows");
  ASSERT_EQ(later.items().size(), 2u) << after;
  EXPECT_NE(later.items()[0].find("states")->dump().find("\"selected\""), std::string::npos)
      << after;
  EXPECT_EQ(later.items()[1].find("states")->dump().find("\"selected\""), std::string::npos)
      << after;
}

// Each row says what its marks show, in its description: unread, attachments, replied, starred
// (the marks themselves are hidden from the reader, so nothing is read twice); reading the
// unread message takes its "Unread" away.
TEST(ScreenReader, HearsARowsUnreadAttachmentsRepliedAndStarFromItsDescription) {
  ASSERT_TRUE(desktop().ready()) << "Xvfb or dbus-daemon did not start";
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  orlix_test::Dovecot dovecot;
  ASSERT_TRUE(dovecot.ready());
  dovecot.deliver("INBOX", mail("Minutes of Monday", 1, "As agreed.\r\n"));
  dovecot.deliver("INBOX", mail("Lunch on Friday", 2, "Shall we try the new place?\r\n"));
  dovecot.deliver("INBOX",
                  mail("Quarterly figures", 3,
                       "--b1\r\nContent-Type: text/plain\r\n\r\nThe numbers are in.\r\n"
                       "--b1\r\nContent-Type: application/pdf; name=q3.pdf\r\n"
                       "Content-Disposition: attachment; filename=q3.pdf\r\n"
                       "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n--b1--\r\n",
                       "Content-Type: multipart/mixed; boundary=b1\r\n"));
  dovecot.doveadm("flags add -u alice '\\Seen \\Flagged' mailbox INBOX uid 1");
  dovecot.doveadm("flags add -u alice '\\Seen \\Answered' mailbox INBOX uid 2");

  struct Case {
    const char* subject;
    std::vector<std::string> notes;  // what the description holds, after the row's day
  };
  const std::vector<Case> before = {{"Quarterly figures", {"Unread", "Has attachments"}},
                                    {"Lunch on Friday", {"Replied"}},
                                    {"Minutes of Monday", {"Starred"}}};
  const std::vector<std::string> all = {"Unread", "Has attachments", "Replied", "Starred"};
  // The notes a row's description holds, in the order it says them.
  auto notes_of = [&](const Value* row) {
    std::vector<std::string> got;
    const std::string d = text_at(row, "description");
    for (const auto& n : all)
      if (d.find(n) != std::string::npos) got.push_back(n);
    return got;
  };
  Reading first, read;
  bool pressed = false;
  with_window(dovecot, 3, [&](webshell::Window) {
    first = read_until([](const Value& v) { return v.find("rows")->items().size() == 3; },
                       {"--wait-rows", "3"});
    // j opens the newest, the unread one; the reader marks it read shortly after.
    pressed = orlix_test::press_keys({"j"}, getpid());
    // The list is drawn again when the read mark lands: a reading taken while its rows come
    // back may hold only some of them.
    read = read_until(
        [&](const Value& v) {
          const Value* row = row_with(*v.find("rows"), "Quarterly figures");
          return v.find("rows")->items().size() == 3 && row &&
                 text_at(row, "description").find("Unread") == std::string::npos;
        },
        {"--wait-rows", "3"});
  });
  ASSERT_TRUE(first.value) << first.text;
  for (const auto& c : before) {
    const Value* row = row_with(*first.value->find("rows"), c.subject);
    ASSERT_NE(row, nullptr) << first.text;
    EXPECT_EQ(notes_of(row), c.notes) << c.subject << ": " << first.text;
    // The name is the row's words alone: no mark's tooltip comes into it.
    for (const auto& n : {"attachment", "Replied", "Unread", "Starred"})
      EXPECT_EQ(text_at(row, "name").find(n), std::string::npos) << c.subject << ": " << first.text;
  }
  EXPECT_TRUE(pressed) << "xdotool did not send the key";
  ASSERT_TRUE(read.value) << read.text;
  const Value* opened = row_with(*read.value->find("rows"), "Quarterly figures");
  EXPECT_EQ(notes_of(opened), std::vector<std::string>{"Has attachments"}) << read.text;
  EXPECT_EQ(notes_of(row_with(*read.value->find("rows"), "Lunch on Friday")),
            std::vector<std::string>{"Replied"})
      << read.text;
}

// The subject of the row the page has chosen, and whether the list box has the focus.
constexpr char kChosen[] = R"js(
  const row = document.querySelector('#message-list .row[aria-selected="true"] .subject');
  return [row ? row.textContent : null, document.activeElement.id];
)js";

// The subject in the list's active descendant, as the reader heard it ("" when none).
std::string active_subject(const Value& v, const std::vector<std::string>& subjects) {
  const Value* list = v.find("list");
  const Value* active = list ? list->find("active") : nullptr;
  if (!active || active->is_null()) return "";
  for (const auto& s : subjects)
    if (text_at(active, "name").find(s) != std::string::npos) return s;
  return "another row: " + text_at(active, "name");
}

// The list box keeps the focus while j and k move the choice: its active descendant is the
// chosen row, which a screen reader follows; a redraw after a change on the server keeps it, and
// it goes when the chosen message leaves the list.
TEST(ScreenReader, FollowsTheChosenRowAsTheListsActiveDescendant) {
  ASSERT_TRUE(desktop().ready()) << "Xvfb or dbus-daemon did not start";
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  orlix_test::Dovecot dovecot;
  ASSERT_TRUE(dovecot.ready());
  const std::vector<std::string> subjects = {"Minutes of Monday", "Lunch on Friday",
                                             "Quarterly figures", "A new arrival"};
  for (int i = 0; i < 3; i++)
    dovecot.deliver("INBOX", mail(subjects[static_cast<size_t>(i)], i + 1, "Text.\r\n"));

  struct Step {
    std::string key;
    std::string page;   // the subject the page chose, and its focus
    std::string heard;  // the subject in the active descendant
  };
  std::vector<Step> steps;
  std::string redrawn_page, redrawn, gone_page, gone;
  Reading arrived, left;
  with_window(dovecot, 3, [&](webshell::Window w) {
    page_now(w, R"js(document.getElementById("message-list").focus(); return true;)js");
    for (const std::string key : {"j", "j", "k"}) {
      orlix_test::press_keys({key}, getpid());
      const std::string page = page_now(w, kChosen);
      auto p = orlix_mail::json::parse(page);
      const std::string want =
          p && p->is_array() && p->items()[0].is_string() ? p->items()[0].as_string() : "none";
      const Reading r =
          read_until([&](const Value& v) { return active_subject(v, subjects) == want; });
      steps.push_back({key, page, r.value ? active_subject(*r.value, subjects) : r.text});
    }
    // A message arrives: the watcher's change draws the list again.
    dovecot.deliver("INBOX", mail(subjects[3], 4, "Text.\r\n"));
    arrived = read_until([](const Value& v) { return v.find("rows")->items().size() == 4; });
    redrawn_page = page_now(w, kChosen);
    redrawn = arrived.value ? active_subject(*arrived.value, subjects) : arrived.text;
    // The chosen message leaves the inbox on the server.
    auto p = orlix_mail::json::parse(redrawn_page);
    const std::string chosen =
        p && p->is_array() && p->items()[0].is_string() ? p->items()[0].as_string() : "";
    size_t uid = 0;
    for (size_t i = 0; i < subjects.size(); i++)
      if (subjects[i] == chosen) uid = i + 1;
    dovecot.doveadm("expunge -u alice mailbox INBOX uid " + std::to_string(uid));
    left = read_until([&](const Value& v) {
      return v.find("rows")->items().size() == 3 && !row_with(*v.find("rows"), chosen);
    });
    gone_page = page_now(w, kChosen);
    gone = left.value ? active_subject(*left.value, subjects) : left.text;
  });
  ASSERT_EQ(steps.size(), 3u);
  std::vector<std::string> chosen;
  for (const auto& s : steps) {
    auto p = orlix_mail::json::parse(s.page);
    ASSERT_TRUE(p && p->is_array()) << s.page;
    ASSERT_TRUE(p->items()[0].is_string()) << s.key << ": " << s.page;
    EXPECT_EQ(p->items()[1].as_string(), "message-list") << s.key << ": the list lost the focus";
    EXPECT_EQ(s.heard, p->items()[0].as_string()) << "after " << s.key;
    chosen.push_back(p->items()[0].as_string());
  }
  // j, j and k moved the choice down twice and back once.
  EXPECT_NE(chosen[0], chosen[1]);
  EXPECT_EQ(chosen[0], chosen[2]);
  ASSERT_TRUE(arrived.value) << arrived.text;
  ASSERT_EQ(arrived.value->find("rows")->items().size(), 4u) << arrived.text;
  EXPECT_EQ(redrawn, chosen[2]) << "after the redraw: " << arrived.text;
  EXPECT_NE(redrawn_page.find(chosen[2]), std::string::npos) << redrawn_page;
  ASSERT_TRUE(left.value) << left.text;
  EXPECT_EQ(row_with(*left.value->find("rows"), chosen[2]), nullptr) << left.text;
  EXPECT_EQ(gone, "") << "the row is gone, not its pointer: " << left.text;
}

// Real keys typed quickly: s and j in turn, 25 ms apart, star each row the choice comes to,
// once, whether or not its message has opened when its s comes, and no other.
TEST(ScreenReader, TypedSAndJStarTheRowsOneByOneWithoutGaps) {
  ASSERT_TRUE(desktop().ready()) << "Xvfb or dbus-daemon did not start";
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  orlix_test::Dovecot dovecot;
  ASSERT_TRUE(dovecot.ready());
  // As many rows as the page was seen to drop keys with: each redraw and open takes longer than
  // the keys' gap.
  constexpr int kRows = 500;
  constexpr int kPairs = 50;
  const auto two = [](int n) { return std::to_string(100 + n).substr(1); };
  const auto subject = [](int i) { return "Row " + std::to_string(1000 + i).substr(1); };
  for (int i = 0; i < kRows; i++)
    dovecot.deliver(
        "INBOX", "From: Bob <bob@example.org>\r\nTo: Alice <alice@example.org>\r\nSubject: " +
                     subject(i) + "\r\nMessage-ID: <row" + std::to_string(i) +
                     "@example.org>\r\nDate: Mon, 14 Dec 2026 " + two(i / 60) + ":" + two(i % 60) +
                     ":00 +0000\r\n\r\nText.\r\n");

  bool pressed = false;
  std::string starred, chosen;
  with_window(dovecot, kRows, [&](webshell::Window w) {
    // The first row chosen, as by a click, and the list holding the focus.
    page_now(w, R"js(
      document.querySelector("#message-list .row").click();
      document.getElementById("message-list").focus();
      return true;
    )js");
    std::vector<std::string> keys;
    for (int i = 0; i < kPairs; i++) keys.insert(keys.end(), {"s", "j"});
    pressed = orlix_test::press_keys(keys, getpid(), 25);
    // X hands the keys on after xdotool has sent them: the page is read once its stars and its
    // choice are as the keys leave them (bounded), so a missing star shows as a gap, an extra one
    // as a row too many and a lost j as the choice short of its row.
    starred = page_now(w, R"js(
      const starred = () => [...document.querySelectorAll("#message-list .row")]
        .filter((r) => r.querySelector(".star-button")?.getAttribute("aria-pressed") === "true")
        .map((r) => r.querySelector(".subject").textContent);
      const chosen = () => document.querySelector('#message-list .row[aria-selected="true"] .subject')?.textContent;
      for (let i = 0; i < 100 && (starred().length < )js" +
                              std::to_string(kPairs) + R"js( || chosen() !== ")js" +
                              subject(kRows - 1 - kPairs) + R"js("); i++)
        await new Promise((r) => setTimeout(r, 100));
      return starred();
    )js");
    chosen = page_now(w, kChosen);
  });
  EXPECT_TRUE(pressed) << "xdotool did not send the keys";
  // Newest first: the first rows are the latest minutes.
  std::string want = "[";
  for (int i = 0; i < kPairs; i++)
    want += std::string(i ? "," : "") + "\"" + subject(kRows - 1 - i) + "\"";
  want += "]";
  EXPECT_EQ(starred, want);
  EXPECT_NE(chosen.find(subject(kRows - 1 - kPairs)), std::string::npos) << chosen;
}

// Each field of the account dialog is heard by its label alone: not with the value typed in it,
// its placeholder or its chosen option.
TEST(ScreenReader, HearsEachAccountFieldByItsLabelAlone) {
  ASSERT_TRUE(desktop().ready()) << "Xvfb or dbus-daemon did not start";
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  orlix_test::Dovecot dovecot;
  ASSERT_TRUE(dovecot.ready());
  dovecot.deliver("INBOX", mail("Minutes of Monday", 1, "As agreed.\r\n"));
  std::string labels;
  Reading read;
  with_window(dovecot, 1, [&](webshell::Window w) {
    labels = page_now(w, R"js(
      document.getElementById("add-account").click();
      for (let i = 0; i < 100 && !document.getElementById("account-dialog").open; i++)
        await new Promise((r) => setTimeout(r, 50));
      document.getElementById("server-details").open = true;
      for (const [id, value] of [["acct-imap-host", "imap.localhost"], ["acct-user", "alice"]]) {
        const field = document.getElementById(id);
        field.value = value;
        field.dispatchEvent(new Event("input", { bubbles: true }));
      }
      return [...document.querySelectorAll("#account-dialog label.field")].map((l) =>
        [l.querySelector("input, select, textarea").id, l.querySelector("span").textContent]);
    )js");
    read = read_until([](const Value& v) {
      for (const auto& f : v.find("fields")->items())
        if (text_at(&f, "id") == "acct-user") return true;
      return false;
    });
  });
  auto want = orlix_mail::json::parse(labels);
  ASSERT_TRUE(want && want->is_array()) << labels;
  ASSERT_TRUE(read.value) << read.text;
  std::map<std::string, std::string> heard;
  for (const auto& f : read.value->find("fields")->items())
    heard[text_at(&f, "id")] = text_at(&f, "name");
  // The fields the issue was seen with, then every other field of the dialog.
  const std::vector<std::pair<std::string, std::string>> seen = {
      {"acct-user", "User name"},
      {"acct-imap-host", "IMAP server"},
      {"acct-imap-security", "Encryption"},
      {"acct-label", "Label"}};
  for (const auto& [id, name] : seen) EXPECT_EQ(heard[id], name) << id << ": " << read.text;
  EXPECT_GE(want->items().size(), 11u) << labels;
  for (const auto& pair : want->items()) {
    const std::string id = pair.items()[0].as_string();
    EXPECT_EQ(heard[id], pair.items()[1].as_string()) << id << ": " << read.text;
  }
}

// In the tree read with --tree ([role, name, description, states, [children]]), the first
// object of that role ("" for any) and name, or null.
const Value* in_tree(const Value& node, const std::string& role, const std::string& name) {
  if (!node.is_array() || node.items().size() < 5) return nullptr;
  const auto& n = node.items();
  if (n[0].is_string() && (role.empty() || n[0].as_string() == role) && n[1].is_string() &&
      n[1].as_string() == name)
    return &node;
  if (n[4].is_array())
    for (const auto& child : n[4].items())
      if (const Value* found = in_tree(child, role, name)) return found;
  return nullptr;
}

// The name of the page's button that holds the focus, or "".
std::string focused_button(const Value& v) {
  for (const auto& b : v.find("buttons")->items())
    for (const auto& st : b.find("states")->items())
      if (st.as_string() == "focused") return text_at(&b, "name");
  return "";
}

// Real keys: Settings, the second account's Edit, then Escape or the dialog's Cancel: Settings
// is back with the focus on that account's Edit; and the built-in view is described in words.
TEST(ScreenReader, ADialogOpenedFromSettingsClosesBackToItsOpenerInSettings) {
  ASSERT_TRUE(desktop().ready()) << "Xvfb or dbus-daemon did not start";
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  orlix_test::Dovecot dovecot;
  ASSERT_TRUE(dovecot.ready());
  dovecot.deliver("INBOX", mail("Minutes of Monday", 1, "As agreed.\r\n"));
  struct Row {
    std::string way;
    std::vector<std::string> keys;  // after Edit's dialog is open
    Reading read;
    std::string row;  // the page's account of the focused control
  };
  std::vector<Row> rows = {{"Escape", {"Escape"}, {}, ""},
                           {"Cancel", {"shift+Tab", "Return"}, {}, ""}};
  Reading views;
  const std::string port = std::to_string(dovecot.port());
  with_window(dovecot, 1, [&](webshell::Window w) {
    const std::string added = page_now(w, R"js(
      const server = { host: "127.0.0.1", port: )js" +
                                              port + R"js(, security: "none" };
      await MailBackend.addAccount({
        email: "alice@work.example", name: "Alice", label: "Work", color: "#993366",
        backend: "imap", auth: "", provider: null, imap: server, smtp: server, user: "alice",
        password: "alicepw",
      });
      for (let i = 0; i < 100 && document.querySelectorAll("#account-list .account-row").length < 2; i++)
        await new Promise((r) => setTimeout(r, 100));
      return document.querySelectorAll("#account-list .account-row").length;)js");
    ASSERT_EQ(added, "2");
    views = read_until(
        [](const Value& v) {
          return v.find("tree") && in_tree(*v.find("tree"), "", "Newsletters") != nullptr;
        },
        {"--tree"});
    for (auto& r : rows) {
      // Settings, then the focus on the second account's Edit, pressed with Return.
      page_now(w, R"js(
        document.getElementById("account-stack").click();
        for (let i = 0; i < 100 && !document.getElementById("settings-dialog").open; i++)
          await new Promise((r) => setTimeout(r, 50));
        document.querySelectorAll('#settings-accounts [data-action="edit"]')[1].focus();
        return true;)js");
      orlix_test::press_keys({"Return"}, getpid());
      page_now(w, R"js(
        for (let i = 0; i < 100 && !document.getElementById("edit-dialog").open; i++)
          await new Promise((r) => setTimeout(r, 50));
        document.getElementById("edit-save").focus();
        return true;)js");
      orlix_test::press_keys(r.keys, getpid());
      r.read = read_until(
          [](const Value& v) {
            return focused_button(v) == "Edit" && v.find("tree") &&
                   in_tree(*v.find("tree"), "dialog", "Settings") != nullptr;
          },
          {"--tree"});
      r.row = page_now(w, R"js(
        const li = document.activeElement.closest("#settings-accounts li[data-account]");
        const email = li ? li.querySelector("small").textContent.split(" · ")[0] : null;
        document.getElementById("settings-dialog").close();
        return email;)js");
    }
  });
  for (const auto& r : rows) {
    ASSERT_TRUE(r.read.value) << r.way << ": " << r.read.text;
    EXPECT_EQ(focused_button(*r.read.value), "Edit") << r.way << ": " << r.read.text;
    EXPECT_NE(in_tree(*r.read.value->find("tree"), "dialog", "Settings"), nullptr) << r.way;
    EXPECT_EQ(r.row, "\"alice@work.example\"") << r.way;
  }
  ASSERT_TRUE(views.value && views.value->find("tree")) << views.text;
  const Value* newsletters = in_tree(*views.value->find("tree"), "", "Newsletters");
  ASSERT_NE(newsletters, nullptr) << views.text;
  EXPECT_EQ(newsletters->items()[2].as_string(), "Mail sent through mailing lists");
}

// A button that opens a menu says whether it is open: expandable, and expanded while its menu
// is open, which is named after it; not expanded once the menu has closed.
TEST(ScreenReader, HearsAMenuButtonOpenAndClosedAndTheMenuByItsName) {
  ASSERT_TRUE(desktop().ready()) << "Xvfb or dbus-daemon did not start";
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  orlix_test::Dovecot dovecot;
  ASSERT_TRUE(dovecot.ready());
  dovecot.deliver("INBOX", mail("Minutes of Monday", 1, "As agreed.\r\n"));
  dovecot.deliver("INBOX", mail("Lunch on Friday", 2, "Shall we?\r\n"));
  struct Case {
    std::string name;               // the button's name, and its menu's
    std::vector<std::string> keys;  // real keys that open its menu ("" : a press from the page)
    std::string press;              // the page's press, when no key opens it
    Reading closed, open, after;
  };
  std::vector<Case> cases = {{"Sort",
                              {},
                              R"js(document.getElementById("sort-button").click(); return true;)js",
                              {},
                              {},
                              {}},
                             {"Move to folder (V)", {"v"}, "", {}, {}, {}}};
  auto button = [](const Value& v, const std::string& name) -> const Value* {
    for (const auto& b : v.find("buttons")->items())
      if (text_at(&b, "name") == name) return &b;
    return nullptr;
  };
  auto expanded = [&](const Value& v, const std::string& name) {
    const Value* b = button(v, name);
    const Value* e = b ? b->find("expanded") : nullptr;
    return !e ? "absent" : e->is_null() ? "no state" : e->as_bool() ? "expanded" : "collapsed";
  };
  auto open_menu = [](const Value& v) {
    const auto& menus = v.find("menus")->items();
    return menus.empty() ? std::string("none") : text_at(&menus[0], "name");
  };
  with_window(dovecot, 2, [&](webshell::Window w) {
    // j opens a message, so that the toolbar's buttons work.
    orlix_test::press_keys({"j"}, getpid());
    page_now(w, R"js(
      for (let i = 0; i < 100 && document.querySelector('.toolbar [data-action="move"]').disabled; i++)
        await new Promise((r) => setTimeout(r, 50));
      return true;)js");
    for (auto& c : cases) {
      c.closed = read_until([&](const Value& v) { return button(v, c.name) != nullptr; });
      if (c.keys.empty())
        page_now(w, c.press);
      else
        orlix_test::press_keys(c.keys, getpid());
      c.open = read_until([&](const Value& v) { return open_menu(v) != "none"; });
      orlix_test::press_keys({"Escape"}, getpid());
      c.after = read_until([&](const Value& v) { return open_menu(v) == "none"; });
    }
  });
  for (auto& c : cases) {
    ASSERT_TRUE(c.closed.value && c.open.value && c.after.value) << c.name;
    EXPECT_EQ(expanded(*c.closed.value, c.name), std::string("collapsed"))
        << c.name << ": " << c.closed.text;
    EXPECT_EQ(expanded(*c.open.value, c.name), std::string("expanded"))
        << c.name << ": " << c.open.text;
    EXPECT_EQ(open_menu(*c.open.value), c.name) << c.open.text;
    EXPECT_EQ(expanded(*c.after.value, c.name), std::string("collapsed"))
        << c.name << ": " << c.after.text;
    EXPECT_EQ(open_menu(*c.after.value), "none") << c.after.text;
  }
}

}  // namespace
