// What the real-key window tests share: the desktop of the suite's own (made once, before GTK
// starts), the program against a Dovecot (and an SMTP sink when given) with its list drawn, the
// page's answers to a script, and the screen reader's reading waited for.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "lib/startup.hpp"
#include "orlix_mail/json.hpp"
#include "orlix_mail_testing/dovecot.hpp"
#include "orlix_testing/scoped_env.hpp"
#include "orlix_testing/screen_reader.hpp"
#include "orlix_testing/temp_dir.hpp"
#include "page_driver.hpp"
#include "road_account.hpp"

namespace real_window {

// One desktop for the whole program: GTK opens its display once.
inline orlix_test::OwnDesktop& desktop() {
  static orlix_test::OwnDesktop d("1280x800");
  return d;
}

// Runs body in the page now and waits, turning the main loop, for its JSON answer (bounded).
inline std::string page_now(webshell::Window window, const std::string& body) {
  std::optional<std::string> out;
  webshell::testing::run_script(window, body, [&](orlix_mail::Result<std::string> r) {
    out = r ? *r : "script failed: " + r.error();
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!out && std::chrono::steady_clock::now() < end)
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  return out ? *out : "the script did not answer";
}

// The screen reader's reading, taken again until `ok` holds of it (at most 20 readings); the
// last one either way, as text and parsed.
struct Reading {
  std::string text;
  std::optional<orlix_mail::json::Value> value;
};
inline Reading read_until(const std::function<bool(const orlix_mail::json::Value&)>& ok,
                          std::vector<std::string> more = {}) {
  Reading r;
  for (int i = 0; i < 20; i++) {
    r.text = orlix_test::read_screen(getpid(), more);
    auto v = orlix_mail::json::parse(r.text);
    r.value.reset();
    if (v && v->is_object()) r.value = std::move(*v);
    if (r.value && r.value->find("error") == nullptr && ok(*r.value)) break;
    g_usleep(200000);
  }
  return r;
}

// The program on the suite's desktop with Alice's account on the Dovecot at `imap_port` (and
// the sink at `smtp_port`, else the Dovecot's port for both), once its list shows `rows` rows;
// `steps` runs on its main loop with the window, and the program ends after it. False, with
// why in `why`, when the list never showed them.
inline bool with_window(std::uint16_t imap_port, std::uint16_t smtp_port, size_t rows,
                        const std::function<void(webshell::Window)>& steps, std::string& why) {
  const orlix_test::TempDir data("orlixmail-keys");
  if (data.path.empty()) {
    why = "no data folder";
    return false;
  }
  orlix_test::ScopedEnv env;
  env.set("XDG_DATA_HOME", data.path.string()).set("ORLIX_MAIL_SECRET_STORE", "file");
  const std::string body =
      std::string(app_test::kAddAlice) +
      "const imap = { host: \"127.0.0.1\", port: " + std::to_string(imap_port) +
      ", security: \"none\" };\nconst smtp = { host: \"127.0.0.1\", port: " +
      std::to_string(smtp_port ? smtp_port : imap_port) + ", security: \"none\" };" + R"js(
    await addAlice(imap, smtp);
    await MailBackend.sync();
    for (let i = 0; i < 600 && document.querySelectorAll("#message-list .row").length < )js" +
      std::to_string(rows) + R"js(; i++)
      await new Promise((r) => setTimeout(r, 100));
    return document.querySelectorAll("#message-list .row").length;
  )js";
  bool ran = false;
  orlixmail::StartOptions options;
  options.ready = [&](webshell::AppHandle app) {
    webshell::testing::after_load(
        app, "main", body,
        [&](orlix_mail::Result<std::string> r, webshell::AppHandle a, webshell::Window w) {
          why = r ? "the list showed " + *r + " rows" : "script failed: " + r.error();
          if (r && *r == std::to_string(rows)) {
            ran = true;
            steps(w);
          }
          a.exit(0);
        });
  };
  const int status = orlixmail::start(options);
  if (status != 0) why += "; the program ended with " + std::to_string(status);
  return ran && status == 0;
}

inline std::string text_at(const orlix_mail::json::Value* v, const std::string& key) {
  const orlix_mail::json::Value* f = v ? v->find(key) : nullptr;
  return f && f->is_string() ? f->as_string() : "";
}

// The name of the first open menu the reader sees, or "none".
inline std::string open_menu(const orlix_mail::json::Value& v) {
  const auto& menus = v.find("menus")->items();
  return menus.empty() ? std::string("none") : text_at(&menus[0], "name");
}

// A message from Bob, `minutes` after midnight of 12 Dec 2026 (so a large number spreads them
// over days), with its own Message-ID.
inline std::string bob_mail(const std::string& subject, int minutes, const std::string& text) {
  auto two = [](int n) { return std::string(n < 10 ? "0" : "") + std::to_string(n); };
  const int day = 12 + minutes / (24 * 60);
  const int hour = minutes / 60 % 24, minute = minutes % 60;
  return "From: Bob <bob@example.org>\r\nTo: Alice <alice@example.org>\r\nSubject: " + subject +
         "\r\nMessage-ID: <m" + std::to_string(minutes) + "@example.org>\r\nDate: " + two(day) +
         " Dec 2026 " + two(hour) + ":" + two(minute) +
         ":00 +0000\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + text;
}

// Each message on the server, by subject (in order): its folder, and whether it is read and
// starred.
inline std::string held(const orlix_test::Dovecot& dovecot) {
  std::istringstream out(dovecot.doveadm("fetch -u alice 'mailbox flags hdr.subject' mailbox '*'"));
  std::map<std::string, std::string> by_subject;
  std::string folder, flags;
  for (std::string line; std::getline(out, line);) {
    if (line.rfind("mailbox: ", 0) == 0) folder = line.substr(9);
    if (line.rfind("flags:", 0) == 0) flags = line;
    if (line.rfind("hdr.subject: ", 0) == 0 && flags.find("\\Deleted") == std::string::npos)
      by_subject[line.substr(13)] =
          folder + (flags.find("\\Seen") != std::string::npos ? " read" : "") +
          (flags.find("\\Flagged") != std::string::npos ? " starred" : "");
  }
  std::string all;
  for (const auto& [subject, where] : by_subject) all += subject + ": " + where + "\n";
  return all;
}

// Turns the main loop until test holds or about `seconds` have passed; whether it held.
inline bool pump_until(const std::function<bool()>& test, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (test()) return true;
    for (int i = 0; i < 100; i++)
      if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return test();
}

}  // namespace real_window
