// The road tests' page-side account (Dovecot's test user, added through the page's backend)
// the waiting their scripts share and a run of the program with one script.
#pragma once

#include <string>

#include "lib/context.hpp"
#include "lib/startup.hpp"
#include "page_driver.hpp"

namespace app_test {

// Defines `addAlice(imap, smtp)` in a page script: adds the user "alice" with its password as
// an IMAP account on the given servers and answers the new account's id.
inline constexpr char kAddAlice[] = R"js(
  const addAlice = (imap, smtp) => MailBackend.addAccount({
    email: "alice@example.org", name: "Alice", label: "Road", color: "#336699",
    backend: "imap", auth: "", provider: null, imap, smtp, user: "alice", password: "alicepw",
  });
)js";

// Defines `until(test, tries)`, which tries test every 100 ms, `tries` times (600 unless given),
// and answers whether it came true; and `$(id)`, the element of that id.
inline constexpr char kUntil[] = R"js(
  const until = async (test, tries = 600) => {
    for (let i = 0; i < tries; i++) {
      if (test()) return true;
      await new Promise((r) => setTimeout(r, 100));
    }
    return false;
  };
  const $ = (id) => document.getElementById(id);
)js";

// Runs the program with its own page, runs `script` once the page has loaded and ends the
// program; answers its status, with the script's JSON (or why it failed) in `result`.
inline int start_with_script(const std::string& script, std::string& result) {
  orlixmail::StartOptions options;
  options.ready = [&](webshell::AppHandle app) {
    webshell::testing::after_load(
        app, "main", script,
        [&](orlix_mail::Result<std::string> r, webshell::AppHandle a, webshell::Window) {
          result = r ? *r : "script failed: " + r.error();
          a.exit(0);
        });
  };
  return orlixmail::start(options);
}

}  // namespace app_test
