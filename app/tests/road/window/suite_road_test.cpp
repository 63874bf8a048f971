// The suite account's whole road in the real program: a message from Dovecot becomes a task.
// The task form is first sent with nobody signed in and reaches the command whole (a title
// cut inside an emoji would be refused before it); then the person signs in from the task
// dialog, the browser being an xdg-open stand-in that records the authorise address and this
// test coming back to the loopback listener with its state and a code; the task reaches the
// test account site's to-do service, Settings names the account, and signing out empties it.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "browse.hpp"
#include "lib/context.hpp"
#include "lib/startup.hpp"
#include "orlix_mail_testing/dovecot.hpp"
#include "orlix_signin/settings.hpp"
#include "orlix_testing/scoped_env.hpp"
#include "orlix_testing/temp_dir.hpp"
#include "page_driver.hpp"
#include "peer/account_site.hpp"
#include "road_account.hpp"

extern const webshell::AssetTable orlixmail_page;

namespace {

namespace fs = std::filesystem;
namespace wt = webshell::testing;
using nlohmann::json;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The decoded query of an address, key by key.
std::map<std::string, std::string> query_of(const std::string& address) {
  std::map<std::string, std::string> out;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  char* query = nullptr;
  if (curl_url_set(u.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_QUERY, &query, 0) != CURLUE_OK)
    return out;
  const std::string q = query;
  curl_free(query);
  std::size_t start = 0;
  while (start <= q.size()) {
    std::size_t end = q.find('&', start);
    if (end == std::string::npos) end = q.size();
    const std::string pair = q.substr(start, end - start);
    const std::size_t eq = pair.find('=');
    const std::string value = eq == std::string::npos ? "" : pair.substr(eq + 1);
    int n = 0;
    char* plain = curl_easy_unescape(nullptr, value.c_str(), static_cast<int>(value.size()), &n);
    out[pair.substr(0, eq)] = std::string(plain, static_cast<std::size_t>(n));
    curl_free(plain);
    start = end + 1;
  }
  return out;
}

// Plays the system browser: once the stand-in has recorded an address, approves the device at
// once and comes back to the address's redirect with its state and a code.
class Browser {
 public:
  explicit Browser(fs::path log)
      : thread_([this, log = std::move(log)](std::stop_token stop) { run(stop, log); }) {}

  std::string address() {
    std::lock_guard<std::mutex> hold(lock_);
    return address_;
  }
  bool came_back() {
    std::lock_guard<std::mutex> hold(lock_);
    return came_back_;
  }

 private:
  void run(std::stop_token stop, const fs::path& log) {
    while (!stop.stop_requested() && !fs::exists(log)) std::this_thread::sleep_for(20ms);
    if (stop.stop_requested()) return;
    std::string address = slurp(log);
    while (!address.empty() && address.back() == '\n') address.pop_back();
    auto q = query_of(address);
    const bool back = app_test::browse(q["redirect"] + "?code=the-code&state=" + q["state"]);
    std::lock_guard<std::mutex> hold(lock_);
    address_ = address;
    came_back_ = back;
  }

  std::mutex lock_;
  std::string address_;
  bool came_back_ = false;
  std::jthread thread_;  // last: it stops and joins before the fields it writes go
};

const char kScript[] = R"js(
  const toastIs = (text) => until(() => !$("toast").hidden && $("toast").textContent === text);
  const out = {
    crypto: typeof crypto.getRandomValues === "function" && !!crypto.subtle && typeof crypto.subtle.digest === "function",
  };
  const server = { host: "127.0.0.1", port: PORT, security: "none" };
  await addAlice(server, server);
  await MailBackend.sync();
  out.listed = await until(() => document.querySelector("#message-list .row"));
  if (!out.listed) return out;
  document.querySelector("#message-list .row").click();
  out.read = await until(() => $("message-subject").textContent.endsWith("more") && !$("message").classList.contains("loading"));
  document.querySelector('[data-action="task"]').click();
  out.dialog = await until(() => $("task-dialog").open);
  out.title = $("task-title").value;
  out.signedOut = { hint: !$("task-hint").hidden, signIn: !$("task-signin").hidden, saveDisabled: $("task-save").disabled };

  // Add task is disabled while nobody is signed in; the form is sent all the same.
  $("task-form").requestSubmit();
  await until(() => $("task-error").textContent !== "");
  out.refused = $("task-error").textContent;

  $("task-signin").click();
  out.welcomed = await toastIs("Signed in to OrlixOffice as Ada Lovelace.");
  out.signedIn = await until(() => $("task-hint").hidden && $("task-signin").hidden && !$("task-save").disabled);
  $("task-save").click();
  out.added = await toastIs("Added to your tasks.");
  out.closed = !$("task-dialog").open;

  $("open-settings").click();
  await until(() => $("settings-account-text").textContent.startsWith("Signed in"));
  out.panel = $("settings-account-text").textContent;
  out.panelButton = $("settings-account-button").textContent;
  $("settings-account-button").click();
  await until(() => $("settings-account-button").textContent === "Sign in");
  out.after = $("settings-account-text").textContent;
  return out;
)js";

TEST(Road, AMessageBecomesATaskOnTheSuiteSiteAfterSigningInThroughTheBrowser) {
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  if (orlixmail_page.count == 0) GTEST_SKIP() << "no page";
  orlix_test::Dovecot dovecot;
  ASSERT_TRUE(dovecot.ready());
  const std::string letters(254, 'a');
  dovecot.deliver("INBOX",
                  orlix_test::message(letters + "\xf0\x9f\x98\x80more", "<task1@example.org>"));

  orlix_signin::testing::AccountSite site;
  ASSERT_TRUE(site.ready());
  site.expect_token("tok-1");
  site.answer_json("/api/token/", 200, {{"token", "tok-1"}});
  site.answer_json("/api/whoami/", 200,
                   {{"username", "ada@example.org"}, {"name", "Ada Lovelace"}});
  site.answer_json("/api/todos/", 201, {{"id", 7}});
  site.answer_json("/api/sign-out/", 200, json::object());

  const orlix_test::TempDir dir("orlixmail-suite-road");
  ASSERT_FALSE(dir.path.empty());
  const fs::path bin = dir.path / "bin";
  const fs::path opened = dir.path / "opened";
  fs::create_directories(bin);
  // Written aside and moved into place, so the browser never reads half an address.
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" > " << opened.string()
                                  << ".part && mv " << opened.string() << ".part "
                                  << opened.string() << "\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);

  orlix_test::ScopedEnv env;
  env.set("XDG_DATA_HOME", (dir.path / "data").string())
      .set("XDG_CONFIG_HOME", (dir.path / "config").string())
      .set("ORLIX_MAIL_SECRET_STORE", "file")
      .set("PATH", bin.string() + ":" + std::getenv("PATH"));
  auto settings = orlix_signin::settings::settings_path();
  ASSERT_TRUE(settings);
  ASSERT_TRUE(orlix_signin::settings::set_at(*settings, "accountSite", site.base()));

  std::string script = std::string(app_test::kAddAlice) + app_test::kUntil + kScript;
  script.replace(script.find("PORT"), 4, std::to_string(dovecot.port()));
  std::string result;
  Browser browser(opened);
  EXPECT_EQ(app_test::start_with_script(script, result), 0);

  const json v = json::parse(result, nullptr, false);
  ASSERT_TRUE(v.is_object()) << result;
  EXPECT_TRUE(v["crypto"].get<bool>()) << "the program's scheme is a secure context";
  ASSERT_TRUE(v["listed"].get<bool>()) << result;
  ASSERT_TRUE(v["dialog"].get<bool>()) << result;
  EXPECT_EQ(v["title"], letters) << "the cut leaves no half of the emoji";
  EXPECT_EQ(v["signedOut"], json({{"hint", true}, {"signIn", true}, {"saveDisabled", true}}));
  EXPECT_EQ(v["refused"], "Sign in with your OrlixOffice account to add tasks.") << result;
  EXPECT_TRUE(browser.came_back());
  EXPECT_TRUE(v["welcomed"].get<bool>()) << result;
  EXPECT_TRUE(v["signedIn"].get<bool>()) << result;
  EXPECT_TRUE(v["added"].get<bool>()) << result;
  EXPECT_TRUE(v["closed"].get<bool>()) << result;
  EXPECT_EQ(v["panel"],
            "Signed in as Ada Lovelace. Messages you add to tasks go to your list in OrlixList.");
  EXPECT_EQ(v["panelButton"], "Sign out");
  EXPECT_EQ(v["after"], "Sign in to send messages to your tasks in OrlixList.");

  const std::string address = browser.address();
  EXPECT_EQ(
      address.rfind(site.base() + "/account/authorize/?redirect=http%3A%2F%2F127.0.0.1%3A", 0), 0u)
      << address;
  auto q = query_of(address);
  EXPECT_EQ(q["app"], "mail");
  EXPECT_EQ(q["state"].size(), 22u);
  EXPECT_EQ(q["challenge"].size(), 43u);

  // What the site saw, in order, each request as the real site wants it.
  std::vector<std::string> paths;
  json task, exchange;
  for (const auto& r : site.log()) {
    EXPECT_EQ(r["faults"], json::array()) << r.dump();
    paths.push_back(r["path"].get<std::string>());
    if (r["path"] == "/api/todos/") task = json::parse(r["body"].get<std::string>());
    if (r["path"] == "/api/token/") exchange = json::parse(r["body"].get<std::string>());
  }
  EXPECT_EQ(paths.front(), "/api/token/");
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/api/todos/"), 1) << json(paths).dump();
  // Sign-out comes last, but for a who-am-I that Settings asked as it opened: a loaded machine
  // can deliver that one after it.
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/api/sign-out/"), 1) << json(paths).dump();
  const auto out = std::find(paths.begin(), paths.end(), "/api/sign-out/");
  EXPECT_TRUE(std::all_of(out == paths.end() ? out : std::next(out), paths.end(),
                          [](const std::string& p) { return p == "/api/whoami/"; }))
      << json(paths).dump();
  EXPECT_EQ(exchange["code"], "the-code");
  EXPECT_EQ(exchange["verifier"].get<std::string>().size(), 43u);
  EXPECT_EQ(task["title"], letters);
  EXPECT_EQ(task["priority"], 2);
  EXPECT_FALSE(task.contains("due_date"));
  EXPECT_NE(task["notes"].get<std::string>().find("Message-ID: <task1@example.org>"),
            std::string::npos);
  // Signing out left no token behind.
  EXPECT_FALSE(orlix_signin::settings::read_at(*settings).contains("accountToken"));
}

}  // namespace
