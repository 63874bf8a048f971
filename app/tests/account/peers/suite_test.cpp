// The ten suite commands through the dispatcher, against the test account site
// (tests/peers/account_site.py), with the token in a store that the test holds.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <vector>

#include "account/account.hpp"
#include "account/pending.hpp"
#include "browse.hpp"
#include "lib/commands.hpp"
#include "lib/context.hpp"
#include "orlix_base/json.hpp"
#include "orlix_signin/settings.hpp"
#include "peer/account_site.hpp"
#include "run_tests.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
namespace secret = orlix_mail::secret;

namespace {

// Drives the account commands through the dispatcher, as a page would, and compares the text of
// each reply. A fresh fixture for each test sets up a temporary settings folder, registers the
// objects that the commands share with the app handle, and stores the address of a local test
// site. A test then scripts the site's answers by path, runs commands in order, and checks the
// reply, the site's request log, the settings file and the token store. Before Google Test starts,
// main tries to restart the program inside a private keyring session, which the last test needs.
class MemoryStore final : public secret::Store {
 public:
  // With refuse set, each operation fails before it touches the map, so a caller sees a store that
  // is present but cannot be used.
  explicit MemoryStore(bool refuse = false) : refuse_(refuse) {}
  orlix_mail::Result<std::optional<std::string>, secret::Fault> get(const std::string& k) override {
    if (refuse_) return orlix_base::fail_with(secret::Fault{secret::FaultKind::Refused, "no"});
    auto it = items.find(k);
    // A missing key is a success holding an empty optional, so "no token" stays distinct from a
    // store that refuses.
    if (it == items.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  orlix_mail::Result<void, secret::Fault> put(const std::string& k, const std::string& s) override {
    if (refuse_) return orlix_base::fail_with(secret::Fault{secret::FaultKind::Refused, "no"});
    items[k] = s;
    return {};
  }
  orlix_mail::Result<void, secret::Fault> remove(const std::string& k) override {
    if (refuse_) return orlix_base::fail_with(secret::Fault{secret::FaultKind::Refused, "no"});
    items.erase(k);
    return {};
  }
  // Public so that a test can plant a token or look at what is left without going through a
  // command.
  std::map<std::string, std::string> items;

 private:
  bool refuse_;
};

// The text is JSON when ok is true, for example {"id":7} or null, and a plain sentence for the
// user when a command fails.
struct Answer {
  bool ok = false;
  std::string text;
};

class Suite : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp writes the final name over the six X's, so it needs this writable string. An empty
    // TMPDIR counts as unset.
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/orlixmail-suite-XXXXXX";
    dir_ = mkdtemp(tmpl.data());
    // This must be set before a command runs: file_ below is built on the same folder, so the
    // tests and the commands read one settings file.
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    file_ = dir_ / "org.orlixoffice.mail" / "settings.json";
    fs::create_directories(file_.parent_path());
    // New for each test, so a sign-in begun in one test is not still pending in the next.
    app_.manage(std::make_shared<orlixmail::account::PendingSignIn>());
    use_store(store_);
    // The sign-in tests talk only to the local listener and can run without the site; tests that
    // need it assert ready() themselves.
    if (site_.ready()) set("accountSite", site_.base());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A later call replaces what SetUp registered. The 2 s request bound keeps the silent-site cases
  // short, and the 20 s sign-in bound ends before the 30 s that call() waits.
  void use_store(std::shared_ptr<secret::Store> store) {
    orlixmail::account::SuiteSecrets s;
    s.store = std::move(store);
    s.timing.request = 2s;
    s.timing.sign_in = 20s;
    app_.manage(std::make_shared<orlixmail::account::SuiteSecrets>(s));
  }
  // ASSERT in a helper leaves only the helper: the failure is recorded, but the calling test goes
  // on.
  void set(const std::string& key, const json& v) {
    ASSERT_TRUE(orlix_signin::settings::set_at(file_, key, v));
  }
  json settings() { return orlix_signin::settings::read_at(file_); }

  // Starts a call; its answer arrives on the future.
  std::future<Answer> start(const std::string& name, const std::string& args = "{}") {
    // The reply may come after start() has returned, so the callback shares ownership of the
    // promise. A promise cannot be copied, while a shared pointer to it can. It takes one answer
    // only: a second set_value would throw.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    auto parsed = orlix_base::json::parse(args);
    EXPECT_TRUE(parsed);
    webshell::Invocation inv{name, *parsed, webshell::Window(), app_,
                             webshell::Reply([promise](bool ok, std::string text) {
                               promise->set_value({ok, std::move(text)});
                             })};
    EXPECT_TRUE(orlixmail::dispatch(inv)) << name << " is not found";
    return future;
  }
  Answer call(const std::string& name, const std::string& args = "{}") {
    auto f = start(name, args);
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready) << name;
    return f.get();
  }
  // True means only that no answer came within 300 ms, so each check costs that long when it
  // passes.
  static bool still_waiting(std::future<Answer>& f) {
    return f.wait_for(300ms) == std::future_status::timeout;
  }

  fs::path dir_, file_;
  // The fixture keeps its own reference, so a test can still inspect the items after the commands
  // have used the store.
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  orlix_signin::testing::AccountSite site_;
  webshell::AppHandle app_ = webshell::AppHandle::detached(orlixmail::context());
};

// The query is appended as it stands, so the caller must already have encoded it.
std::string callback(int port, const std::string& query) {
  return "http://127.0.0.1:" + std::to_string(port) + "/callback?" + query;
}

TEST_F(Suite, AwaitWithNothingPending) {
  EXPECT_EQ(call("await_sign_in", R"({"state":"s"})").text, "the sign-in was not started");
  ASSERT_TRUE(call("begin_sign_in").ok);
  EXPECT_TRUE(call("cancel_sign_in").ok);
  // A cancel before any wait clears the pending sign-in, so the answer is the same as when none
  // was ever begun.
  EXPECT_EQ(call("await_sign_in", R"({"state":"s"})").text, "the sign-in was not started");
}

TEST_F(Suite, TheWaitIsOnTheLastBegunListener) {
  const int first = std::stoi(call("begin_sign_in").text);
  const int second = std::stoi(call("begin_sign_in").text);
  ASSERT_NE(first, second);
  // Started after both begins, so it waits on the second port. The first has been closed by then,
  // which is why the next request to it fails.
  auto wait = start("await_sign_in", R"({"state":"s1"})");
  EXPECT_FALSE(app_test::browse(callback(first, "code=c&state=s1")));
  // Neither code nor error, then another state: the wait goes on.
  EXPECT_TRUE(app_test::browse("http://127.0.0.1:" + std::to_string(second) + "/favicon.ico"));
  EXPECT_TRUE(app_test::browse(callback(second, "code=c&state=other")));
  EXPECT_TRUE(still_waiting(wait));
  // The query is decoded as form data: the plus becomes a space and %21 an exclamation mark, so
  // a+b%21 arrives as "a b!".
  EXPECT_TRUE(app_test::browse(callback(second, "code=a+b%21&state=s1")));
  ASSERT_EQ(wait.wait_for(10s), std::future_status::ready);
  const Answer a = wait.get();
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.text, R"({"code":"a b!","state":"s1","error":null})");
}

TEST_F(Suite, ACancelDuringTheWaitEndsIt) {
  const int port = std::stoi(call("begin_sign_in").text);
  auto wait = start("await_sign_in", R"({"state":"s1"})");
  EXPECT_TRUE(still_waiting(wait));
  // Two calls are answered here: the cancel itself with null, and the waiting call with a failure.
  EXPECT_EQ(call("cancel_sign_in").text, "null");
  ASSERT_EQ(wait.wait_for(10s), std::future_status::ready);
  const Answer a = wait.get();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "The sign-in was cancelled.");
  // The browser that comes back later is still answered, with the "stopped" page.
  EXPECT_TRUE(app_test::browse(callback(port, "code=c&state=s1")));
}

TEST_F(Suite, ACallbackWithAnErrorAndAState) {
  const int port = std::stoi(call("begin_sign_in").text);
  auto wait = start("await_sign_in", R"({"state":"s"})");
  EXPECT_TRUE(app_test::browse(callback(port, "error=access_denied&state=s")));
  ASSERT_EQ(wait.wait_for(10s), std::future_status::ready);
  // A refusal by the provider comes back in the same three fields as a success, with code null and
  // error filled in.
  EXPECT_EQ(wait.get().text, R"({"code":null,"state":"s","error":"access_denied"})");
}

TEST_F(Suite, TheWaitEndsAtItsDeadlineAndClosesThePort) {
  // No store is set, since neither sign-in command here needs a token. It is registered before
  // begin_sign_in so that both commands run with the short bound.
  orlixmail::account::SuiteSecrets quick;
  quick.timing.sign_in = 300ms;
  app_.manage(std::make_shared<orlixmail::account::SuiteSecrets>(quick));
  const int port = std::stoi(call("begin_sign_in").text);
  const Answer a = call("await_sign_in", R"({"state":"s"})");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "Sign-in timed out. Nothing was changed.");
  // Unlike after a cancel during the wait, the late browser gets no page: the port is closed.
  EXPECT_FALSE(app_test::browse(callback(port, "code=c&state=s")));
}

TEST_F(Suite, ArgumentsAreReadBeforeAnythingIsSent) {
  ASSERT_TRUE(site_.ready());
  EXPECT_FALSE(call("account_exchange", R"({"code":"c"})").ok);
  EXPECT_FALSE(call("await_sign_in").ok);
  // The priority 256 is too large, 2.5 is not whole, and the last task lacks notes, which must be
  // present even when empty.
  for (const char* args : {R"({"title":"t","notes":"","priority":256})",
                           R"({"title":"t","notes":"","priority":2.5})", R"({"title":"t"})"}) {
    const Answer a = call("mail_add_task", args);
    EXPECT_FALSE(a.ok) << args;
    EXPECT_NE(a.text.find("invalid args"), std::string::npos) << a.text;
  }
  // The failures alone would not show when the arguments were checked; the empty log shows that no
  // request went out first.
  EXPECT_TRUE(site_.log().empty());
}

TEST_F(Suite, AccountState) {
  ASSERT_TRUE(site_.ready());
  site_.expect_token("tok");
  const json remembered = {{"name", " Ada "}};
  // Only a 401 means signed out. A live answer decides the name even when it gives none, so the
  // 204 row yields null although " Ada " is remembered. The remembered name is used, trimmed, only
  // when the site is silent or answers 403 or 500, and those count as offline.
  struct {
    int status;  // 0: silence
    json body;
    bool remember;
    std::string state;
  } cases[] = {
      {200, {{"name", " Bo "}}, true, R"({"signedIn":true,"name":"Bo","offline":false})"},
      {200, "text", false, R"({"signedIn":true,"name":null,"offline":false})"},
      {204, nullptr, true, R"({"signedIn":true,"name":null,"offline":false})"},
      {401, nullptr, true, R"({"signedIn":false,"name":null,"offline":false})"},
      {403, nullptr, true, R"({"signedIn":true,"name":"Ada","offline":true})"},
      {500, nullptr, true, R"({"signedIn":true,"name":"Ada","offline":true})"},
      {500, nullptr, false, R"({"signedIn":true,"name":null,"offline":true})"},
      {0, nullptr, true, R"({"signedIn":true,"name":"Ada","offline":true})"},
      {0, nullptr, false, R"({"signedIn":true,"name":null,"offline":true})"},
  };
  for (const auto& c : cases) {
    // Planted again for each row, because the 401 row removes it and the rows after it need a
    // token.
    store_->items["suite"] = "tok";
    set("accountState", c.remember ? remembered : json());
    if (c.status == 0)
      site_.silent("/api/whoami/");
    else if (c.status == 204)
      site_.answer_text("/api/whoami/", 204, "");
    else
      site_.answer_json("/api/whoami/", c.status, c.body);
    EXPECT_EQ(call("mail_account_state").text, c.state) << c.status;
  }
  // After the 401 nothing was left; no token means no request.
  store_->items.clear();
  set("accountToken", "");
  // Clears the requests of the rows above, so that the empty log below speaks for the last call
  // alone.
  site_.reset();
  EXPECT_EQ(call("mail_account_state").text, R"({"signedIn":false,"name":null,"offline":false})");
  EXPECT_TRUE(site_.log().empty());
}

TEST_F(Suite, AddTaskSendsTheBodyAndReadsTheAnswer) {
  ASSERT_TRUE(site_.ready());
  store_->items["suite"] = "tok";
  site_.expect_token("tok");
  set("accountSite", "  " + site_.base() + "//");
  // Runs of white space in the title shrink to one space and its ends are trimmed, giving "Call
  // Bo". The notes keep their spaces. The date is trimmed but not checked against the calendar, so
  // 31 February is sent.
  const std::string task =
      R"({"title":"  Call\t\n Bo  ","notes":" a ","priority":2,"dueDate":" 2026-02-31 "})";
  // For a 400, a list of messages under a field is shown with the field's name, except under
  // non_field_errors; other shapes give the general sentence. A 403 shows its detail even when
  // that is empty, and falls back to a fixed sentence without a JSON body. Only 200 and 201 count
  // as success here: 204 is a failure.
  struct {
    int status;
    bool is_json;
    json body;
    bool ok;
    std::string answer;
  } cases[] = {
      {201, true, {{"id", 7}}, true, R"({"id":7})"},
      {201, false, nullptr, true, "null"},
      {200, false, nullptr, true, "null"},
      {400, true, {{"a", 1}, {"detail", "x"}}, false, "OrlixList did not accept that task."},
      {400, true, {{"title", {"Too long."}}}, false, "title: Too long."},
      {400, true, {{"non_field_errors", {"Twice."}}}, false, "Twice."},
      {400, true, json::array(), false, "OrlixList did not accept that task."},
      {401, true, nullptr, false, "Sign in again with your OrlixOffice account."},
      {403, true, {{"detail", ""}}, false, ""},
      {403, false, nullptr, false, "OrlixList would not accept this account."},
      {503, true, nullptr, false,
       "The OrlixOffice account service cannot be reached. Try again shortly."},
      {204, false, nullptr, false, "OrlixList answered with status 204."},
      {500, false, nullptr, false, "OrlixList answered with status 500."},
  };
  for (const auto& c : cases) {
    if (c.is_json)
      site_.answer_json("/api/todos/", c.status, c.body);
    else
      site_.answer_text("/api/todos/", c.status, "");
    const Answer a = call("mail_add_task", task);
    EXPECT_EQ(a.ok, c.ok) << c.status << " " << c.body.dump();
    EXPECT_EQ(a.text, c.answer) << c.status << " " << c.body.dump();
  }
  const json log = site_.log();
  // One request for each row: a failed answer is not tried again.
  ASSERT_EQ(log.size(), std::size(cases));
  EXPECT_EQ(log[0]["path"], "/api/todos/");
  // The site logs the body as text, so this also fixes the key order and the renaming of dueDate
  // to due_date.
  EXPECT_EQ(log[0]["body"],
            R"({"due_date":"2026-02-31","notes":" a ","priority":2,"title":"Call Bo"})");
  for (const auto& r : log) EXPECT_TRUE(r["faults"].empty()) << r.dump();
  EXPECT_TRUE(settings().contains("accountSite"));  // a 401 signs nobody out
  EXPECT_EQ(store_->items.count("suite"), 1u);
}

TEST_F(Suite, AddTaskLeavesOutBlankNotesAndCutsTheTitle) {
  ASSERT_TRUE(site_.ready());
  store_->items["suite"] = "tok";
  site_.expect_token("tok");
  site_.answer_json("/api/todos/", 201, nullptr);
  std::string title;
  // This letter takes two bytes in UTF-8, so the title is 300 characters but 600 bytes. The
  // expected cut is 255 characters, or 510 bytes; a limit counted in bytes would split a letter.
  for (int i = 0; i < 300; ++i) title += "é";
  // Notes of spaces alone are left out of the body, whereas notes with any text are sent
  // unchanged.
  json args = {{"title", title}, {"notes", "   "}};
  ASSERT_TRUE(call("mail_add_task", args.dump()).ok);
  std::string cut;
  for (int i = 0; i < 255; ++i) cut += "é";
  EXPECT_EQ(site_.log()[0]["body"], json({{"title", cut}}).dump());
}

TEST_F(Suite, NoTokenOrARefusedSiteSendsNoTask) {
  ASSERT_TRUE(site_.ready());
  const std::string task = R"({"title":"t","notes":""})";
  // The store is empty, so the settings value is the only possible token. An empty string, a
  // number and null must each count as none.
  for (const json& stored : {json(""), json(3), json()}) {
    set("accountToken", stored);
    EXPECT_EQ(call("mail_add_task", task).text,
              "Sign in with your OrlixOffice account to add tasks.");
  }
  store_->items["suite"] = "tok";
  const std::string port = std::to_string(site_.port());
  // Plain http to another host is refused, and so is an address with user information. In the
  // second, "localhost:1" is a user and password before the real host; in the third, the local
  // address is the user part and the host is example.invalid. Reading only the start of either
  // would take it for local.
  for (const std::string& site :
       {std::string("http://example.org"), "http://localhost:1@127.0.0.1:" + port,
        "http://127.0.0.1:" + port + "@example.invalid"}) {
    set("accountSite", site);
    EXPECT_EQ(call("mail_add_task", task).text,
              "The account site is not a secure address, so nothing was sent.");
  }
  // The second address does lead to the test site, so a task sent there would show up in this log.
  EXPECT_TRUE(site_.log().empty());
}

TEST_F(Suite, SignOutWithASilentSiteStillForgets) {
  ASSERT_TRUE(site_.ready());
  store_->items["suite"] = "tok";
  site_.expect_token("tok");
  site_.silent("/api/sign-out/");
  set("accountName", "Ada");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(call("account_sign_out").text, "null");
  // The sign-out's own 4 s bound, not the 30 s of the other requests.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  // Checked straight after the reply: the token and the name must be gone before the command
  // answers.
  EXPECT_TRUE(store_->items.empty());
  EXPECT_FALSE(settings().contains("accountName"));
  EXPECT_EQ(call("account_signed_in").text, "false");
}

TEST_F(Suite, ARefusingStoreKeepsTheTokenInTheSettingsFile) {
  ASSERT_TRUE(site_.ready());
  use_store(std::make_shared<MemoryStore>(true));
  site_.answer_json("/api/token/", 201, {{"token", "t"}});
  // Empty strings pass as arguments; only absent ones are refused.
  EXPECT_EQ(call("account_exchange", R"({"code":"","verifier":""})").text, "null");
  EXPECT_EQ(settings()["accountToken"], "t");
  EXPECT_EQ(call("account_signed_in").text, "true");
  site_.expect_token("t");
  site_.answer_json("/api/destinations/", 401, {{"d", 1}});
  // The status and body are handed on as they came. A 401 here does not remove the token, unlike a
  // 401 in mail_account_state.
  EXPECT_EQ(call("account_destinations").text, R"({"status":401,"body":{"d":1}})");
  EXPECT_EQ(call("account_signed_in").text, "true");
  EXPECT_EQ(call("account_sign_out").text, "null");
  EXPECT_FALSE(settings().contains("accountToken"));
  EXPECT_EQ(call("account_whoami").text, R"({"status":0,"body":null})");
}

// The whole road with the real Secret Service (tests/peers/secret-service.sh) holding the token.
TEST_F(Suite, RoadWithTheDesktopKeyring) {
  if (std::getenv("ORLIX_TEST_KEYRING_PASSWORD") == nullptr)
    GTEST_SKIP() << "no Secret Service session (tests/peers/secret-service.sh)";
  ASSERT_TRUE(site_.ready());
  // Otherwise a value inherited from the environment could choose another store than the keyring.
  unsetenv("ORLIX_MAIL_SECRET_STORE");
  app_.manage(std::shared_ptr<orlixmail::account::SuiteSecrets>());  // the program's own choice
  // A mail password is planted under the same key as the suite token. It is read again after the
  // exchange and after the sign-out, to show that neither touches it.
  secret::Keyring mail_items;
  ASSERT_TRUE(mail_items.put("suite", "a mail password"));

  const int port = std::stoi(call("begin_sign_in").text);
  auto wait = start("await_sign_in", R"({"state":"st"})");
  ASSERT_TRUE(app_test::browse(callback(port, "code=the-code&state=st")));
  ASSERT_EQ(wait.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(wait.get().text, R"({"code":"the-code","state":"st","error":null})");

  // The space and the check mark outside ASCII show that the token survives the keyring and the
  // requests unchanged.
  const std::string token = "road token \xe2\x9c\x93";
  site_.answer_json("/api/token/", 200, {{"token", token}});
  EXPECT_EQ(call("account_exchange", R"({"code":"the-code","verifier":"v"})").text, "null");
  secret::Keyring suite_items(secret::Items::SuiteAccount);
  auto kept = suite_items.get("suite");
  // This checks only that the lookup had no fault. The value is itself optional, and the
  // comparison below also fails when it is empty.
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, token);
  EXPECT_FALSE(settings().contains("accountToken"));
  std::ifstream in(file_);
  const std::string raw((std::istreambuf_iterator<char>(in)), {});
  // Searching the raw text finds the token under any key. Only its ASCII part is sought, since
  // JSON may write the check mark as an escape.
  EXPECT_EQ(raw.find("road token"), std::string::npos);
  // Neither kind of item is found by the other's lookup.
  EXPECT_EQ(*mail_items.get("suite"), "a mail password");

  site_.expect_token(token);
  site_.answer_json("/api/whoami/", 200, {{"username", "ada@example.org"}});
  EXPECT_EQ(call("mail_account_state").text, R"({"signedIn":true,"name":"ada","offline":false})");

  site_.answer_json("/api/todos/", 201, {{"id", 1}});
  // Empty notes and a null priority are both dropped, so the body checked below holds the title
  // alone.
  EXPECT_EQ(call("mail_add_task", R"({"title":"Reply to Bo","notes":"","priority":null})").text,
            R"({"id":1})");

  site_.answer_text("/api/sign-out/", 204, "");
  EXPECT_EQ(call("account_sign_out").text, "null");
  EXPECT_EQ(call("account_signed_in").text, "false");
  EXPECT_FALSE(*suite_items.get("suite"));
  EXPECT_EQ(*mail_items.get("suite"), "a mail password");
  // The sign-out leaves this item alone, so the test must remove it from the keyring itself.
  ASSERT_TRUE(mail_items.remove("suite"));

  const json log = site_.log();
  // In order: the exchange, whoami, the task and the sign-out. The indexes below rely on this, and
  // account_signed_in adds no request.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0]["body"], R"({"code":"the-code","verifier":"v"})");
  EXPECT_EQ(log[2]["body"], R"({"title":"Reply to Bo"})");
  EXPECT_EQ(log[3]["path"], "/api/sign-out/");
  for (const auto& r : log) EXPECT_TRUE(r["faults"].empty()) << r.dump();
}

// Runs this program again inside a private keyring session unless it is in one already; where
// that cannot be done the road test skips and the rest run as they are.
void reexec_in_keyring_session(char** argv) {
  // The first variable means a session is already there. The second is set just before the
  // restart, so a restarted program that finds no session runs its tests instead of restarting for
  // ever.
  if (std::getenv("ORLIX_TEST_KEYRING_PASSWORD") != nullptr ||
      std::getenv("ORLIX_NO_KEYRING_SESSION") != nullptr)
    return;
  const std::string script = std::string(ORLIX_SOURCE_DIR) + "/tests/peers/secret-service.sh";
  if (::access(script.c_str(), X_OK) != 0 || ::access("/usr/bin/gnome-keyring-daemon", X_OK) != 0)
    return;
  // The real path is needed, because /proc/self/exe would name whichever process opens it, and the
  // script is another one. readlink adds no terminator, hence the byte kept free for it.
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return;
  self[n] = '\0';
  // The script gets this program's path first and then the original arguments, so a test filter
  // still applies after the restart. execv returns only when it fails, and the tests then run in
  // this process.
  std::vector<char*> args{const_cast<char*>(script.c_str()), self};
  for (char** a = argv + 1; *a != nullptr; ++a) args.push_back(*a);
  args.push_back(nullptr);
  ::setenv("ORLIX_NO_KEYRING_SESSION", "1", 1);
  ::execv(script.c_str(), args.data());
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before InitGoogleTest, which takes its own flags out of argv; the restarted program
  // needs them all.
  reexec_in_keyring_session(argv);
  ::testing::InitGoogleTest(&argc, argv);
  return orlix_test::run_all_tests();
}
