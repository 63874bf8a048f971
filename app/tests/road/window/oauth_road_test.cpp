// An OAuth account's road in the real program, with the project's stand-in provider, Dovecot
// over XOAUTH2 and an xdg-open stand-in that records each address the program opens; this test
// plays the browser. A sign-in cancelled while the browser is open adds nothing, and the
// browser's later return there is told the sign-in stopped; the next sign-in adds the account.
// Then the provider drops the grant: the account says so, a flag set meanwhile waits in the
// queue, and "Sign in again" from the account's menu brings the same account back, whose next
// sync sends the flag.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/context.hpp"
#include "lib/startup.hpp"
#include "orlix_mail/json.hpp"
#include "orlix_mail_testing/dovecot.hpp"
#include "orlix_testing/peer_process.hpp"
#include "orlix_testing/scoped_env.hpp"
#include "orlix_testing/temp_dir.hpp"
#include "page_driver.hpp"
#include "road_account.hpp"
#include "webshell/main_loop.hpp"

extern const webshell::AssetTable orlixmail_page;

namespace {

namespace fs = std::filesystem;
namespace wt = webshell::testing;
using namespace std::chrono_literals;
using orlix_mail::json::Value;

// libcurl may hand over one body in several pieces, so each is appended. Returning the full size
// says that the bytes were taken; a different number would end the transfer with a write error.
std::size_t collect(char* d, std::size_t s, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(d, s * n);
  return s * n;
}

// One request as a browser makes it: the body, and where a redirect points.
std::string get(const std::string& url, std::string* location = nullptr, bool post = false) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> c(curl_easy_init(), curl_easy_cleanup);
  std::string body;
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  // The star turns proxies off for every host, so a proxy set in the environment cannot catch
  // these loopback requests.
  curl_easy_setopt(c.get(), CURLOPT_NOPROXY, "*");
  // The requests run on a second thread, and libcurl's timeouts may otherwise use signals, which
  // do not suit a program with several threads.
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT, 30L);
  // Empty fields still turn the request into a POST, with a body of length zero.
  if (post) curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, static_cast<void*>(&body));
  // Redirects are not followed, since libcurl does that only when asked; it reports the target
  // instead. After a failed transfer `location` keeps the value the caller gave it, and the body
  // returned is whatever had arrived by then.
  if (curl_easy_perform(c.get()) == CURLE_OK && location) {
    // The pointer belongs to the curl handle, so the text is copied out before the handle is freed
    // on return.
    char* loc = nullptr;
    curl_easy_getinfo(c.get(), CURLINFO_REDIRECT_URL, &loc);
    *location = loc ? loc : "";
  }
  return body;
}

// The provider's page, then the loopback address it sends the browser to: what the program's
// listener answered there.
std::string finish_in_browser(const std::string& address) {
  std::string location;
  get(address, &location);
  // Both a failed request and an answer without a redirect end here. The sentence holds no
  // heading, so the checks on the page fail and print it.
  if (location.empty()) return "(the provider did not send the browser back)";
  return get(location);
}

// The addresses the xdg-open stand-in recorded, one a line; waits until there are `count`.
std::vector<std::string> opened(const fs::path& log, std::size_t count) {
  std::vector<std::string> lines;
  // Sleeps add up to at most 60 seconds (600 times 100 ms). When time runs out the shorter list is
  // returned, so a caller must check the size before it takes a line by index.
  for (int i = 0; i < 600 && lines.size() < count; ++i) {
    // The log is read from its start on each round; without clearing, the lines of earlier rounds
    // would be counted again. A log that does not exist yet simply gives no lines.
    lines.clear();
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) lines.push_back(line);
    if (lines.size() < count) std::this_thread::sleep_for(100ms);
  }
  return lines;
}

// Runs a script in the window's page from the test's own thread and waits for its answer.
class Page {
 public:
  explicit Page(webshell::Window window) : window_(std::move(window)) {}
  Value run(const std::string& body) {
    // The callbacks share ownership of the promise, so it still exists if an answer comes after
    // the wait below has given up.
    auto done = std::make_shared<std::promise<std::string>>();
    auto answer = done->get_future();
    // The script is handed to the main thread and this thread blocks until the answer is set.
    // Calling run() from the main thread would block the loop that has to deliver that answer.
    webshell::on_main([this, done, script = std::string(app_test::kUntil) + kPrelude + body] {
      wt::run_script(window_, script, [done](orlix_mail::Result<std::string> r) {
        done->set_value(r ? *r : R"({"script":")" + r.error() + "\"}");
      });
    });
    // The limit is longer than the 60 seconds that the 600-round loops in the scripts can sleep.
    // No answer and unreadable JSON both come back as a plain string, not an object.
    if (answer.wait_for(120s) != std::future_status::ready) return Value::string("no answer");
    auto v = orlix_mail::json::parse(answer.get());
    return v ? *v : Value::string("not JSON");
  }

 private:
  // `outcome` turns a rejected promise into a value with an `error` key. A script can therefore
  // leave the promise in window.__add and a later one can await it without a throw.
  static constexpr char kPrelude[] = R"js(
    const config = { email: "alice@example.com", name: "Alice", label: "Road", color: "#336699",
      backend: "imap", auth: "oauth", provider: "test", imap: { host: "", port: 993, security: "" },
      smtp: { host: "", port: 465, security: "" }, user: "", password: "" };
    const outcome = (p) => p.then((id) => ({ id }), (e) => ({ error: String(e && e.message || e) }));
  )js";
  webshell::Window window_;
};

// A missing key or a value that is not a string gives the whole value in parentheses, so a failed
// comparison prints what really came back.
std::string text(const Value& v, const char* key) {
  const Value* f = v.find(key);
  return f && f->is_string() ? f->as_string() : "(" + v.dump() + ")";
}

TEST(Road, AnOAuthSignInThatIsCancelledAddsNothingAndSigningInAgainKeepsTheAccount) {
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  if (orlixmail_page.count == 0) GTEST_SKIP() << "no page";
  // The provider starts first because Dovecot's settings below contain its address.
  orlix_test::PeerProcess provider(
      {"/usr/bin/python3", std::string(ORLIX_SOURCE_DIR) + "/tests/peers/fake_oauth.py"});
  ASSERT_TRUE(provider.ready());
  orlix_test::Dovecot dovecot({.oauth_url = provider.base() + "/introspect",
                               .extra = "auth_failure_delay = 0\nauth_username_format = %n",
                               .cert_name = ""});
  ASSERT_TRUE(dovecot.ready());
  dovecot.deliver("INBOX", orlix_test::message("Road one", "<oauth-road1@example.org>"));

  const orlix_test::TempDir dir("orlixmail-oauth-road");
  ASSERT_FALSE(dir.path.empty());
  const fs::path bin = dir.path / "bin";
  const fs::path log = dir.path / "opened";
  fs::create_directories(bin);
  // One line per address, written whole.
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << log.string() << "\n";
  // The temporary stream above closed at the end of its statement, so the script is complete by
  // now. It needs the execute bit to be run from PATH.
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  orlix_test::ScopedEnv env;
  // The new directory goes ahead of the old PATH, so xdg-open is found there first while the other
  // programs are still found where they were.
  env.set("XDG_DATA_HOME", (dir.path / "data").string())
      .set("XDG_CONFIG_HOME", (dir.path / "config").string())
      .set("ORLIX_MAIL_SECRET_STORE", "file")
      .set("ORLIX_MAIL_OAUTH_TEST", provider.base())
      .set("ORLIX_MAIL_OAUTH_TEST_IMAP_PORT", std::to_string(dovecot.port()))
      .set("PATH", bin.string() + ":" + std::getenv("PATH"));

  struct Seen {
    Value cancelled, added, signed_out, again;
    std::string stopped_page, signed_in_page, again_page, grants_after_cancel;
    bool flag_reached = false;
  } seen;
  std::thread road;
  orlixmail::StartOptions options;
  options.ready = [&](webshell::AppHandle app) {
    wt::after_load(
        app, "main", "return true;",
        [&](orlix_mail::Result<std::string>, webshell::AppHandle a, webshell::Window w) {
          // The callback returns as soon as the thread has started, which leaves the main loop
          // free to run the scripts the thread waits for. The thread uses the test's locals by
          // reference, so they must live until the join.
          road = std::thread([&, a, w] {
            Page page(w);
            // The person gives up while the browser is open: what Cancel does.
            page.run("window.__add = outcome(MailBackend.addAccount(config)); return 1;");
            (void)opened(log, 1);
            // The kept promise is awaited after the cancel and before the accounts are counted, so
            // the count shows the state once the sign-in has settled.
            seen.cancelled = page.run(R"js(
                         await MailBackend.cancelSignIn();
                         const r = await window.__add;
                         return { ...r, accounts: (await MailBackend.state()).accounts.length };
                       )js");
            // The script returns without awaiting the promise: it can settle only after this same
            // thread has played the browser.
            page.run("window.__add = outcome(MailBackend.addAccount(config)); return 1;");
            const auto second = opened(log, 2);
            // The browser finishes the first sign-in only now, then the second.
            if (second.size() == 2) {
              seen.stopped_page = finish_in_browser(second[0]);
              // Read between the two returns, since the second sign-in gets a grant of its own and
              // the log would no longer show the first alone.
              seen.grants_after_cancel = get(provider.base() + "/control/log");
              seen.signed_in_page = finish_in_browser(second[1]);
            }
            // Adding the account does not mean its mail is listed yet, so the script asks until
            // the first message appears. That message's id is kept for the flag check at the end.
            seen.added = page.run(R"js(
                         const r = await window.__add;
                         const scope = { role: "inbox", folder: null, accounts: [r.id] };
                         let list = [];
                         for (let i = 0; i < 600 && list.length < 1; i++) {
                           list = await MailBackend.list(scope);
                           if (list.length < 1) await new Promise((res) => setTimeout(res, 100));
                         }
                         const accounts = (await MailBackend.state()).accounts.length;
                         return { ...r, accounts, message: list[0] ? list[0].id : null };
                       )js");

            // The provider drops the grant and the server the sessions.
            get(provider.base() + "/control/revoke", nullptr, true);
            // A session that is already signed in does not present its token again, so it has to
            // be dropped for the revoked grant to matter. The kick is repeated until no row of the
            // listing starts with alice, whether it follows another line or comes first.
            for (int i = 0; i < 20; ++i) {
              (void)dovecot.doveadm("kick alice");
              const std::string who = dovecot.doveadm("who alice");
              if (who.find("\nalice") == std::string::npos && who.rfind("alice", 0) != 0) break;
              std::this_thread::sleep_for(100ms);
            }
            // The flag is set only after needsSignIn is true; set earlier, it could be sent at
            // once and would show nothing about the queue. The final click starts the third
            // sign-in and is not awaited, as the browser's part follows here.
            seen.signed_out = page.run(R"js(
                         await MailBackend.sync();
                         let a = {};
                         for (let i = 0; i < 600 && a.needsSignIn !== true; i++) {
                           a = (await MailBackend.state()).accounts[0] || {};
                           if (a.needsSignIn !== true) await new Promise((r) => setTimeout(r, 100));
                         }
                         // A change made meanwhile waits in the queue.
                         const list = await MailBackend.list({ role: "inbox", folder: null, accounts: [a.id] });
                         if (list[0]) await MailBackend.setFlags([list[0].id], { flagged: true });
                         // Settings, once the page has read the account's new state.
                         const again = () => [...$("settings-accounts").querySelectorAll("button")].some((b) => b.textContent === "Sign in again");
                         for (let i = 0; i < 100 && !again(); i++) {
                           $("open-settings").click();
                           if (!again()) {
                             $("settings-dialog").close();
                             await new Promise((r) => setTimeout(r, 100));
                           }
                         }
                         const line = $("settings-accounts").querySelector("small").textContent;
                         const button = again();
                         $("settings-dialog").close();
                         document.querySelector("#account-list .account-row").click();
                         const item = () => [...$("menu").querySelectorAll("button")].find((b) => b.textContent === "Sign in again");
                         await until(() => item());
                         item().click();
                         return { id: a.id, error: a.error ?? null, line, button };
                       )js");
            const auto third = opened(log, 3);
            if (third.size() == 3) seen.again_page = finish_in_browser(third[2]);
            // The toast is awaited first, so the ids, the error and needsSignIn are read after the
            // sign-in has finished.
            seen.again = page.run(R"js(
                         const done = await until(() => !$("toast").hidden && $("toast").textContent === "Signed in to alice@example.com.");
                         const a = (await MailBackend.state()).accounts;
                         return { done, ids: a.map((x) => x.id), error: (a[0] || {}).error ?? null,
                                  needsSignIn: (a[0] || {}).needsSignIn ?? false };
                       )js");
            // The queued flag reaches the server on the same account's next sync.
            const std::string message = text(seen.added, "message");
            // What follows the last colon is taken as the IMAP uid: an id ending in ":7" gives
            // "7". Without a colon, npos + 1 wraps to 0 and the whole text is used.
            const std::string uid = message.substr(message.rfind(':') + 1);
            // Dovecot is asked rather than the page, because only the server can show that the
            // change left the queue.
            for (int i = 0; i < 600 && !seen.flag_reached; ++i) {
              seen.flag_reached = dovecot.doveadm("fetch -u alice flags mailbox INBOX uid " + uid)
                                      .find("\\Flagged") != std::string::npos;
              if (!seen.flag_reached) std::this_thread::sleep_for(100ms);
            }
            // Ending the program goes through the main thread as the scripts do, and comes last,
            // since the steps above need the running page.
            webshell::on_main([a] { a.exit(0); });
          });
        });
  };
  EXPECT_EQ(orlixmail::start(options), 0);
  // The thread exists only if the page loaded. Joining one that never started would throw, and
  // destroying one that is still joinable would end the test program.
  if (road.joinable()) road.join();

  EXPECT_EQ(text(seen.cancelled, "error"), "The sign-in was cancelled.") << seen.cancelled.dump();
  EXPECT_EQ(seen.cancelled.find("accounts")->dump(), "0") << seen.cancelled.dump();
  EXPECT_NE(seen.stopped_page.find("<h1>Sign-in stopped</h1>"), std::string::npos)
      << seen.stopped_page;
  EXPECT_EQ(seen.grants_after_cancel, "[]") << "the cancelled sign-in's code was never traded";
  EXPECT_NE(seen.signed_in_page.find("<h1>You are signed in</h1>"), std::string::npos)
      << seen.signed_in_page;
  const std::string id = text(seen.added, "id");
  EXPECT_EQ(seen.added.find("accounts")->dump(), "1") << seen.added.dump();
  EXPECT_NE(seen.added.find("message")->dump(), "null") << seen.added.dump();

  EXPECT_EQ(text(seen.signed_out, "error"),
            "Test has signed OrlixMail out of this account. Sign in again from the account's menu.")
      << seen.signed_out.dump();
  EXPECT_EQ(text(seen.signed_out, "line"), "alice@example.com · not signed in with test");
  EXPECT_EQ(seen.signed_out.find("button")->dump(), "true");
  EXPECT_NE(seen.again_page.find("<h1>You are signed in</h1>"), std::string::npos)
      << seen.again_page;
  EXPECT_EQ(seen.again.find("done")->dump(), "true") << seen.again.dump();
  // Comparing the whole list shows two things at once: there is exactly one account, and it has
  // the id the first successful sign-in gave.
  EXPECT_EQ(seen.again.find("ids")->dump(), "[\"" + id + "\"]") << "the same account";
  EXPECT_EQ(seen.again.find("error")->dump(), "null") << seen.again.dump();
  EXPECT_EQ(seen.again.find("needsSignIn")->dump(), "false");
  EXPECT_TRUE(seen.flag_reached) << "the flag set while signed out reached Dovecot";
}

}  // namespace
