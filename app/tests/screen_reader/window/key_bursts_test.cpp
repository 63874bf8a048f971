// Bursts of the list's keys typed through X faster than a message opens: each key acts once, so
// the folders and flags on the server, and the list a screen reader hears, are those of the
// same keys typed slowly from the same start.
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
#include "real_window.hpp"

namespace {

using orlix_mail::json::Value;

// Turns the main loop until test holds or about `seconds` have passed, asking test at most
// every 250 ms (each asks the server); whether it held.
bool pump_until_asking_slowly(const std::function<bool()>& test, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  auto next = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < end) {
    if (std::chrono::steady_clock::now() >= next) {
      if (test()) return true;
      next = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
    }
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return test();
}

// The rows a screen reader hears, in order, and the one the list points at.
std::string heard(const real_window::Reading& r) {
  if (!r.value) return "no reading: " + r.text;
  std::string out;
  for (const auto& row : r.value->find("rows")->items()) {
    const std::string name = real_window::text_at(&row, "name");
    const auto at = name.find("Filler ");
    out += (at == std::string::npos ? name : name.substr(at, 9)) + ",";
  }
  const Value* active = r.value->find("list")->find("active");
  const std::string name = active && !active->is_null() ? real_window::text_at(active, "name") : "";
  const auto at = name.find("Filler ");
  return out + " active: " + (at == std::string::npos ? name : name.substr(at, 9));
}

struct Burst {
  std::string from;               // the chosen row's subject when the burst starts
  std::vector<std::string> keys;  // xdotool's names
  std::string done;               // JS: true once the slow run's keys have all acted
};

struct Outcome {
  std::vector<std::string> server, list;
  std::vector<std::string> keys;  // the keys the page was given, for the messages
  std::string why;
};

// The bursts one after another on a fresh Dovecot of 25 messages, keys `delay_ms` apart; after
// each, what the server holds and the list reads, once `settled` (given the burst's index and
// the server's state) holds or its bound passes.
Outcome run_bursts(const std::vector<Burst>& bursts, int delay_ms,
                   const std::function<bool(size_t, const std::string&)>& settled) {
  Outcome o;
  orlix_test::Dovecot dovecot;
  if (!dovecot.ready()) {
    o.why = "Dovecot did not start";
    return o;
  }
  for (int i = 1; i <= 25; i++)
    dovecot.deliver("INBOX", real_window::bob_mail("Filler " + std::to_string(100 + i).substr(1), i,
                                                   "Text " + std::to_string(i) + ".\r\n"));
  const bool ran = real_window::with_window(
      dovecot.port(), 0, 25,
      [&](webshell::Window w) {
        for (size_t b = 0; b < bursts.size(); b++) {
          // The burst's first row chosen, opened and read, and the list holding the focus.
          const std::string start = real_window::page_now(w, R"js(
            const list = document.getElementById("message-list");
            const row = () => [...list.querySelectorAll(".row")].find((r) => r.querySelector(".subject").textContent === ")js" +
                                                                 bursts[b].from + R"js(");
            if (!row()) return "no row";
            row().click();
            for (let i = 0; i < 200 && !(document.getElementById("message-subject").textContent === ")js" +
                                                                 bursts[b].from + R"js(" &&
                 row() && !row().querySelector(".unread-dot")); i++)
              await new Promise((r) => setTimeout(r, 50));
            list.focus();
            if (!window.keysSeen) document.addEventListener("keydown", (ev) => window.keysSeen.push(ev.key), true);
            window.keysSeen = [];
            return "ready";)js");
          if (start != "\"ready\"") o.why += bursts[b].from + ": " + start + "; ";
          orlix_test::press_keys(bursts[b].keys, getpid(), delay_ms);
          pump_until_asking_slowly([&] { return settled(b, real_window::held(dovecot)); }, 30);
          o.keys.push_back(real_window::page_now(w, "return window.keysSeen;"));
          o.server.push_back(real_window::held(dovecot));
          o.list.push_back(heard(real_window::read_until([](const Value&) { return true; })));
        }
      },
      o.why);
  if (!ran) o.why += " (the window did not run)";
  return o;
}

TEST(ScreenReader, BurstsOfKeysFasterThanAMessageOpensLoseNone) {
  ASSERT_TRUE(real_window::desktop().ready()) << "Xvfb or dbus-daemon did not start";
  if (!webshell::testing::display_available()) GTEST_SKIP() << "no display";
  const std::vector<Burst> bursts = {
      {"Filler 19", {"e", "e", "j", "e", "k", "e"}, "4 Archive"},
      {"Filler 10", {"numbersign", "numbersign", "numbersign"}, "3 Trash"},
      {"Filler 03", {"s", "u", "s"}, "Filler 03: INBOX\n"},
  };
  // The slow run, 300 ms apart, is done when each burst's last effect is on the server: so many
  // messages in that folder, or the row as the keys leave it (neither read nor starred).
  auto slow_done = [&](size_t b, const std::string& state) {
    const std::string& want = bursts[b].done;
    if (want.find(": ") != std::string::npos) return state.find(want) != std::string::npos;
    const int n = want[0] - '0';
    const std::string folder = want.substr(2);
    int count = 0;
    std::istringstream lines(state);
    for (std::string line; std::getline(lines, line);) {
      const auto at = line.find(": ");
      if (at != std::string::npos && line.substr(at + 2, line.find(' ', at + 2) - at - 2) == folder)
        count++;
    }
    return count == n;
  };
  const Outcome oracle = run_bursts(bursts, 300, slow_done);
  ASSERT_EQ(oracle.server.size(), bursts.size()) << oracle.why;
  for (size_t b = 0; b < bursts.size(); b++)
    ASSERT_TRUE(slow_done(b, oracle.server[b]))
        << "the slow run itself, burst " << b << " (keys " << oracle.keys[b] << "; " << oracle.why
        << "): " << oracle.server[b];
  for (const int delay : {40, 20}) {
    const Outcome fast = run_bursts(bursts, delay, [&](size_t b, const std::string& state) {
      return state == oracle.server[b];
    });
    ASSERT_EQ(fast.server.size(), bursts.size()) << delay << " ms: " << fast.why;
    for (size_t b = 0; b < bursts.size(); b++) {
      EXPECT_EQ(fast.server[b], oracle.server[b])
          << "burst " << b << " at " << delay << " ms, keys " << fast.keys[b];
      EXPECT_EQ(fast.list[b], oracle.list[b]) << "burst " << b << " at " << delay << " ms";
    }
  }
}

}  // namespace
