// The window's Close in the real program against Dovecot and the SMTP sink: what is written in
// the composer or the quick reply is in Drafts after the program has ended, a save that fails
// lets the window close with the draft kept in the store, which the next start saves, and a
// message being sent to a slow server is delivered, once, before the window goes. SIGTERM,
// SIGINT and SIGHUP end the program the same way, with status 0. What is written also outlives
// ends that never ask the page: a kill, and the display going away.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/context.hpp"
#include "lib/startup.hpp"
#include "orlix_about/identifier.hpp"
#include "orlix_mail/json.hpp"
#include "orlix_mail/oauth.hpp"
#include "orlix_mail/service.hpp"
#include "orlix_mail/wiring.hpp"
#include "orlix_mail_testing/dovecot.hpp"
#include "orlix_mail_testing/fake_oauth.hpp"
#include "orlix_mail_testing/kept_rows.hpp"
#include "orlix_mail_testing/smtp_sink.hpp"
#include "orlix_testing/own_screen.hpp"
#include "orlix_testing/scoped_env.hpp"
#include "orlix_testing/temp_dir.hpp"
#include "page_driver.hpp"
#include "road_account.hpp"

extern const webshell::AssetTable orlixmail_page;
extern char** environ;

namespace {

namespace wt = webshell::testing;
using orlix_mail::json::Value;

// Besides app_test::kUntil's `until` and `$`: `composer()`, what the composer shows.
constexpr char kComposer[] = R"js(
  const composer = () => ({ open: !$("composer").hidden, status: $("compose-status").textContent,
                            marked: $("compose-status").classList.contains("error") });
)js";

// Adds the account on the given servers, and defines `write(subject, text)`, which opens the
// composer on a new message to Ann and types into it.
std::string account_on(std::uint16_t imap, std::uint16_t smtp) {
  return std::string(app_test::kAddAlice) +
         "const imap = { host: \"127.0.0.1\", port: " + std::to_string(imap) +
         ", security: \"none\" };\nconst smtp = { host: \"127.0.0.1\", " +
         "port: " + std::to_string(smtp) + ", security: \"none\" };" + R"js(
    await addAlice(imap, smtp);
    if (!(await until(() => $("account-list").children.length > 0))) return { error: "no account" };
    const write = async (subject, text) => {
      $("compose").click();
      if (!(await until(() => !$("composer").hidden))) return false;
      $("compose-to").value = "ann@example.org";
      $("compose-subject").value = subject;
      $("compose-body").focus();
      document.execCommand("insertText", false, text);
      return true;
    };
  )js";
}

// The program's run as steps: each script runs in the page after its `before` (given the
// window); after the last one `after` runs. A step that fails or answers {error} ends the
// program with status 1.
struct Walk {
  struct Step {
    std::function<void(webshell::Window)> before;
    std::string script;
  };
  std::vector<Step> steps;
  std::function<void(webshell::Window)> after;
  std::vector<Value> answers;
  std::string failed;
  webshell::AppHandle app;
  webshell::Window window;
};

void walk(std::shared_ptr<Walk> w, std::size_t i) {
  if (i == w->steps.size()) {
    if (w->after) w->after(w->window);
    return;
  }
  if (w->steps[i].before) w->steps[i].before(w->window);
  wt::run_script(w->window, app_test::kUntil + (kComposer + w->steps[i].script),
                 [w, i](orlix_mail::Result<std::string> r) {
                   const std::string text = r ? *r : r.error();
                   auto v = orlix_mail::json::parse(text);
                   if (!r || !v || !v->is_object() || v->find("error")) {
                     w->failed = "step " + std::to_string(i) + ": " + text;
                     return w->app.exit(1);
                   }
                   w->answers.push_back(std::move(*v));
                   walk(w, i + 1);
                 });
}

// Runs the program on a data folder of its own through the walk; answers its exit status (0
// when its window closed), calling at_close when the window goes.
int run_walk(const std::filesystem::path& data, std::shared_ptr<Walk> w,
             std::function<void()> at_close = {}) {
  orlix_test::ScopedEnv env;
  env.set("XDG_DATA_HOME", data.string()).set("ORLIX_MAIL_SECRET_STORE", "file");
  auto closing = std::make_shared<std::function<void()>>(std::move(at_close));
  orlixmail::StartOptions options;
  options.ready = [w, closing](webshell::AppHandle app) {
    g_signal_connect_swapped(app.window("main").gtk_window(), "destroy",
                             G_CALLBACK(+[](std::function<void()>* f) {
                               if (*f) (*f)();
                             }),
                             closing.get());
    wt::after_load(
        app, "main", "return null;",
        [w](orlix_mail::Result<std::string>, webshell::AppHandle a, webshell::Window win) {
          w->app = a;
          w->window = win;
          walk(w, 0);
        },
        280);
  };
  return orlixmail::start(options);
}

std::string text_of(const Value& v, const char* key) {
  const Value* m = v.find(key);
  if (!m) return "<absent>";
  return m->is_string() ? m->as_string() : m->dump();
}

// A start on a data folder whose account is stored already: waits until the account's notices
// hold `notice` and answers them as { notices }.
std::string notice_awaited(const std::string& notice) {
  return "const want = " + orlix_mail::json::Value::string(notice).dump() + ";" + R"js(
    for (let i = 0; i < 600; i++) {
      const st = await MailBackend.state();
      const notices = (st.accounts || []).flatMap((a) => (a.notices || []).map((n) => n.text));
      if (notices.includes(want)) return { notices };
      await new Promise((r) => setTimeout(r, 100));
    }
    return { error: "no notice: " + JSON.stringify((await MailBackend.state()).accounts) };
  )js";
}

// How many messages of alice's Drafts have this subject.
int in_drafts(const orlix_test::Dovecot& dovecot, const std::string& subject) {
  const std::string found =
      dovecot.doveadm("search -u alice mailbox Drafts HEADER Subject '" + subject + "'");
  int n = 0;
  for (char c : found) n += c == '\n';
  return n;
}

std::string kept_notice(const std::string& subject) {
  return "A message you were writing when OrlixMail stopped is in Drafts: \"" + subject + "\".";
}

// Each way of closing leaves what was written in Drafts: the window manager's delete event and
// the integrated caption's Close with the composer open, and the delete event with text in the
// quick reply under an open message (kept as a draft reply to it).
TEST(CloseRoad, WhatIsWrittenIsInDraftsAfterTheWindowClosed) {
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  if (orlixmail_page.count == 0) GTEST_SKIP() << "no page";
  orlix_test::Dovecot dovecot;
  ASSERT_TRUE(dovecot.ready());
  dovecot.deliver("INBOX", orlix_test::message("Quick one", "<quick1@example.org>"));
  struct Case {
    const char* name;
    std::string script;  // after the account is added; leaves the work open
    bool caption;        // the caption's Close, else the delete event
    std::vector<std::string> in_drafts;
  };
  const Case cases[] = {
      {"the delete event, the composer",
       R"js(return { written: await write("Closed by the frame", "Dear Ann, the plan.") };)js",
       false,
       {"Subject: Closed by the frame", "Dear Ann, the plan."}},
      {"the caption's Close, the composer",
       R"js(
         const written = await write("Closed by the caption", "Dear Ann, the caption.");
         const root = document.documentElement;
         if (!(await until(() => root.dataset.titlebar === "integrated" &&
                                 document.querySelector(".orx-caption-close"))))
           return { error: "no integrated caption" };
         document.querySelector(".orx-caption-close").click();
         return { written };
       )js",
       true,
       {"Subject: Closed by the caption", "Dear Ann, the caption."}},
      {"the delete event, the quick reply",
       R"js(
         await MailBackend.sync();
         const row = () => [...document.querySelectorAll("#message-list .row")]
           .find((r) => r.textContent.includes("Quick one"));
         if (!(await until(() => row()))) return { error: "not listed" };
         row().click();
         if (!(await until(() => $("message-subject").textContent === "Quick one" &&
                                 !$("message").classList.contains("loading"))))
           return { error: "not opened" };
         const box = $("quick-reply-text");
         box.focus();
         box.value = "Yes, Thursday suits me.";
         box.dispatchEvent(new Event("input"));
         return { written: true };
       )js",
       false,
       {"Subject: Re: Quick one", "Yes, Thursday suits me."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const orlix_test::TempDir data("orlixmail-close-road");
    ASSERT_FALSE(data.path.empty());
    auto w = std::make_shared<Walk>();
    w->steps = {{nullptr, account_on(dovecot.port(), dovecot.port()) + c.script}};
    if (!c.caption) w->after = [](webshell::Window win) { wt::send_delete(win); };
    EXPECT_EQ(run_walk(data.path, w), 0) << "the window closed";
    ASSERT_EQ(w->failed, "");
    ASSERT_EQ(w->answers.size(), 1u);
    EXPECT_EQ(text_of(w->answers[0], "written"), "true");
    const std::string drafts = dovecot.doveadm("fetch -u alice text mailbox Drafts all");
    for (const std::string& part : c.in_drafts)
      EXPECT_NE(drafts.find(part), std::string::npos) << part << " in " << drafts;
    EXPECT_EQ(orlix_test::kept_rows(data.path), std::vector<std::string>{})
        << "a draft saved to the server is kept nowhere else";
  }
}

// With the server gone, the save on Close fails: the composer comes back with the engine's
// sentence, and the window closes all the same, since what the composer held was handed to the
// engine first and stays in the store; the next start, with the server back, saves it to Drafts
// once with the notice. (This Close once kept the window open until a save succeeded or the
// draft was discarded.)
TEST(CloseRoad, AFailedSaveLetsTheWindowCloseAndTheNextStartSavesTheDraft) {
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  if (orlixmail_page.count == 0) GTEST_SKIP() << "no page";
  orlix_test::Dovecot dovecot;
  ASSERT_TRUE(dovecot.ready());
  const orlix_test::TempDir data("orlixmail-close-road");
  ASSERT_FALSE(data.path.empty());

  auto w = std::make_shared<Walk>();
  w->steps = {
      {nullptr,
       account_on(dovecot.port(), dovecot.port()) +
           R"js(return { written: await write("Not saved", "Dear Ann,"), ...composer() };)js"},
      {[&](webshell::Window win) {
         ASSERT_TRUE(dovecot.stop());
         wt::send_delete(win);
       },
       // The window goes by itself once the save has failed.
       R"js(return {};)js"},
  };
  EXPECT_EQ(run_walk(data.path, w), 0) << "the window closed";
  ASSERT_EQ(w->failed, "");
  EXPECT_EQ(orlix_test::kept_rows(data.path),
            std::vector<std::string>{"written:composer:Not saved"});

  ASSERT_TRUE(dovecot.start_again());
  EXPECT_EQ(in_drafts(dovecot, "Not saved"), 0);
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    auto again = std::make_shared<Walk>();
    again->steps = {{nullptr, start == 0 ? notice_awaited(kept_notice("Not saved"))
                                         : std::string("return {};")}};
    again->after = [](webshell::Window win) { wt::send_delete(win); };
    EXPECT_EQ(run_walk(data.path, again), 0);
    ASSERT_EQ(again->failed, "");
    EXPECT_EQ(orlix_test::kept_rows(data.path), std::vector<std::string>{});
    EXPECT_EQ(in_drafts(dovecot, "Not saved"), 1) << "saved once";
  }
}

// The program as a process of its own, for the kill tests: adds the account, writes the
// composer, says "written" on standard output and waits to be ended.
[[noreturn]] void written_then_wait(const std::string& data, std::uint16_t imap) {
  auto w = std::make_shared<Walk>();
  w->steps = {{nullptr, account_on(imap, imap) + R"js(
    return { written: await write("Written before the end", "Dear Ann, kept.") };
  )js"}};
  w->after = [](webshell::Window) {
    std::printf("written\n");
    std::fflush(stdout);
  };
  std::fflush(stdout);
  ::_exit(run_walk(data, w) == 0 ? 3 : 4);  // it was to be ended, not to end
}

// A composer written, then the program ended without a word to the page, 3 s later: by kill -9,
// and by its X server going away (as at a logout, where GTK ends the process by itself). The
// next start saves the draft to Drafts once with the notice, and keeps nothing more.
TEST(CloseRoad, AComposerOutlivesAKillAndTheDisplayGoingAway) {
  if (const char* child = std::getenv("ORLIX_CLOSE_ROAD_CHILD"))
    written_then_wait(child,
                      static_cast<std::uint16_t>(std::atoi(std::getenv("ORLIX_CLOSE_ROAD_IMAP"))));
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  if (orlixmail_page.count == 0) GTEST_SKIP() << "no page";
  orlix_test::Dovecot dovecot;
  ASSERT_TRUE(dovecot.ready());
  for (const bool display_goes : {false, true}) {
    SCOPED_TRACE(display_goes ? "the display goes" : "kill -9");
    const orlix_test::TempDir data("orlixmail-close-road");
    ASSERT_FALSE(data.path.empty());
    std::optional<orlix_test::OwnScreen> screen;
    if (display_goes) {
      screen.emplace("1280x800");
      ASSERT_FALSE(screen->display().empty());
    }

    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string_view v(*e);
      if (!(display_goes && v.starts_with("DISPLAY="))) env.emplace_back(v);
    }
    env.push_back("ORLIX_CLOSE_ROAD_CHILD=" + data.path.string());
    env.push_back("ORLIX_CLOSE_ROAD_IMAP=" + std::to_string(dovecot.port()));
    if (display_goes) env.push_back("DISPLAY=" + screen->display());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=CloseRoad.AComposerOutlivesAKillAndTheDisplayGoingAway";
    char* argv[] = {self.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, self.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    FILE* in = ::fdopen(out[0], "r");
    bool written = false;
    char line[512];
    while (!written && std::fgets(line, sizeof line, in))
      written = std::string_view(line).starts_with("written");
    if (!written) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      std::fclose(in);
      FAIL() << "the child did not write the composer";
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    if (display_goes)
      screen->end_now();
    else
      ::kill(child, SIGKILL);
    // GTK ends the program when its display goes; one that stays is ended, and fails.
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 300 && !ended; ++i) {
      ended = ::waitpid(child, &status, WNOHANG) == child;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!ended) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
    std::fclose(in);
    EXPECT_TRUE(ended) << "the program outlived its display";
    EXPECT_TRUE(display_goes ? !WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL
                             : WIFSIGNALED(status))
        << status;
    EXPECT_EQ(orlix_test::kept_rows(data.path),
              std::vector<std::string>{"written:composer:Written before the end"});

    auto again = std::make_shared<Walk>();
    again->steps = {{nullptr, notice_awaited(kept_notice("Written before the end"))}};
    again->after = [](webshell::Window win) { wt::send_delete(win); };
    EXPECT_EQ(run_walk(data.path, again), 0);
    ASSERT_EQ(again->failed, "");
    EXPECT_EQ(orlix_test::kept_rows(data.path), std::vector<std::string>{});
    EXPECT_EQ(in_drafts(dovecot, "Written before the end"), display_goes ? 2 : 1)
        << "each run's draft once";
    const std::string drafts = dovecot.doveadm("fetch -u alice text mailbox Drafts all");
    EXPECT_NE(drafts.find("Dear Ann, kept."), std::string::npos) << drafts;
  }
}

// A Close while the slow server holds the message's final dot: the composer keeps showing
// "Sending…", the window closes only once the server has answered, and the message is
// delivered once.
TEST(CloseRoad, ACloseDuringASendWaitsForTheServersAnswer) {
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  if (orlixmail_page.count == 0) GTEST_SKIP() << "no page";
  orlix_test::Dovecot dovecot;
  ASSERT_TRUE(dovecot.ready());
  orlix_test::SmtpSink sink({"--auth", "alice:alicepw", "--data-delay", "15"});
  ASSERT_NE(sink.port(), 0);
  const orlix_test::TempDir data("orlixmail-close-road");
  ASSERT_FALSE(data.path.empty());

  auto w = std::make_shared<Walk>();
  w->steps = {
      {nullptr, account_on(dovecot.port(), sink.port()) + R"js(
         await write("Slow one", "Dear Ann, slowly.");
         $("compose-send").click();
         if (!(await until(() => composer().status === "Sending…"))) return { error: "not sending" };
         return composer();
       )js"},
      {[](webshell::Window win) { wt::send_delete(win); },
       // The question reached the page before this script: both run in the order given.
       R"js(return composer();)js"},
  };
  std::size_t delivered_at_close = 99;
  EXPECT_EQ(run_walk(data.path, w, [&] { delivered_at_close = sink.messages().size(); }), 0);
  ASSERT_EQ(w->failed, "");
  ASSERT_EQ(w->answers.size(), 2u);
  EXPECT_EQ(text_of(w->answers[1], "open"), "true");
  EXPECT_EQ(text_of(w->answers[1], "status"), "Sending…");
  EXPECT_EQ(delivered_at_close, 1u) << "the window closed before the server answered";
  EXPECT_EQ(sink.messages().size(), 1u);
}

// ---- The program in a process of its own, ended by a signal as a desktop ends it ----

// The child's side: this test program started again on this one test, which runs the program
// on the data folder of its environment through the script it was given, says so on fd 3 and
// ends with the program's own status.
TEST(CloseRoadChild, DISABLED_RunsTheProgramUntilItEnds) {
  const char* script = std::getenv("ORLIX_CLOSE_CHILD_SCRIPT");
  const char* data = std::getenv("ORLIX_CLOSE_CHILD_DATA");
  if (!script || !data || !wt::display_available()) std::exit(90);
  auto w = std::make_shared<Walk>();
  w->steps = {{nullptr, script}};
  w->after = [](webshell::Window) {
    if (write(3, "r", 1) != 1) std::exit(91);
    close(3);
  };
  const int status = run_walk(data, w);
  if (!w->failed.empty()) std::fprintf(stderr, "the walk failed: %s\n", w->failed.c_str());
  std::fflush(nullptr);
  std::exit(status);
}

class Child {
 public:
  Child(const std::filesystem::path& data, const std::string& script) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    ready_ = fds[0];
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("ORLIX_CLOSE_CHILD_SCRIPT=" + script);
    env.push_back("ORLIX_CLOSE_CHILD_DATA=" + data.string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=CloseRoadChild.DISABLED_RunsTheProgramUntilItEnds";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    if (posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (ready_ >= 0) close(ready_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // True once the script has run in the child's window.
  bool ready() const {
    pollfd p{ready_, POLLIN, 0};
    char c = 0;
    return pid_ > 0 && poll(&p, 1, 120000) == 1 && read(ready_, &c, 1) == 1;
  }
  void signal(int sig) const { kill(pid_, sig); }
  // The wait status if the child has ended by now; it is then reaped.
  std::optional<int> ended() {
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    pid_ = -1;
    return status;
  }
  // The child's wait status once it has ended, with the seconds it took from this call; a
  // child still running after a minute is killed.
  int end(double& seconds, const std::function<void()>& at_end = {}) {
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    for (;;) {
      const pid_t got = waitpid(pid_, &status, WNOHANG);
      if (got == pid_) break;
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(60)) kill(pid_, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (at_end) at_end();
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int ready_ = -1;
};

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// ---- A sign-in renewal on its way as the program ends ----

// The test provider, a Dovecot that asks it whether a token is active, and a profile whose one
// account signs in there with OAuth: added through the service with the stand-in browser, so
// the program finds a refresh token and no access token, and renews at once when it starts.
struct OAuthProfile {
  orlix_mail::testing::FakeProvider fake;
  std::optional<orlix_test::Dovecot> dovecot;
  orlix_test::ScopedEnv env;
  orlix_test::TempDir data{"orlixmail-close-renewal"};

  // Empty when all is ready, else what is not.
  std::string start() {
    using namespace std::chrono_literals;
    if (!fake.ready()) return "the test provider did not start";
    dovecot.emplace(
        orlix_test::Dovecot::Config{.oauth_url = fake.base() + "/introspect",
                                    .extra = "auth_failure_delay = 0\nauth_username_format = %n",
                                    .cert_name = ""});
    if (!dovecot->ready()) return "Dovecot did not start";
    dovecot->deliver("INBOX", orlix_test::message("Renewed", "<renewed@x>"));
    env.set("ORLIX_MAIL_OAUTH_TEST", fake.base())
        .set("ORLIX_MAIL_OAUTH_TEST_IMAP_PORT", std::to_string(dovecot->port()))
        .set("ORLIX_MAIL_SECRET_STORE", "file");
    orlix_mail::service::Options options;
    options.backends = orlix_mail::service::real_backends(
        {}, orlix_mail::oauth::Timing{orlix_signin::WaitTiming{60s, 10ms, 5s}, 20s});
    options.keyring = std::shared_ptr<orlix_mail::secret::Store>();
    auto mail = orlix_mail::service::Mail::open(
        data.path / orlix_about::kApplicationId, [](const Value&) {}, std::move(options));
    if (!mail) return mail.error();
    orlix_mail::AccountConfig config;
    config.email = "alice@example.com";
    config.backend = "imap";
    config.auth = "oauth";
    config.provider = "test";
    orlix_mail::testing::Browser browser;
    auto added = (*mail)->add_account(config, browser.opener());
    if (!added) return added.error();
    return "";
  }

  // Waits until the program's renewal has reached the provider.
  bool renewal_sent() {
    for (int i = 0; i < 600; ++i) {
      if (fake.grants().find("refresh_token") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

// A start on the profile: waits until the inbox lists the message and answers the account's
// error then, or its error if the inbox never comes.
constexpr char kInboxAndError[] = R"js(
  for (let i = 0; i < 300; i++) {
    const st = await MailBackend.state();
    const a = (st.accounts || [])[0];
    const inbox = await MailBackend.list({ role: "inbox", folder: null, accounts: null });
    if (a && inbox.some((m) => m.subject === "Renewed")) return { error_of_account: a.error || "" };
    if (a && a.error && a.needsSignIn) return { error_of_account: a.error };
    await new Promise((r) => setTimeout(r, 100));
  }
  return { error: "the inbox never came: " + JSON.stringify((await MailBackend.state()).accounts) };
)js";

// The window's Close and SIGTERM while the provider's answer to the renewal is on its way (8 s
// and 14 s, the latter past the service's own wait for its threads, both within the ending's
// 20 s): the program ends once the rotated token is stored, so the next start signs in with it
// and syncs, with no browser sign-in; no mark is left. A kill -9 cannot wait: the provider
// spent the stored token, and the next start says OrlixMail lost the sign-in.
TEST(CloseRoad, AnEndingWaitsForASignInRenewalOnItsWay) {
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  if (orlixmail_page.count == 0) GTEST_SKIP() << "no page";
  enum class End { Close, Term, Kill };
  struct Row {
    const char* name;
    End end;
    int answer_after;  // seconds
  };
  const Row rows[] = {{"Close, 8 s", End::Close, 8},
                      {"SIGTERM, 8 s", End::Term, 8},
                      {"Close, 14 s", End::Close, 14},
                      {"SIGTERM, 14 s", End::Term, 14},
                      {"kill -9, 8 s", End::Kill, 8}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OAuthProfile profile;
    ASSERT_EQ(profile.start(), "");
    ASSERT_TRUE(profile.fake.slow(row.answer_after));
    if (row.end == End::Close) {
      auto w = std::make_shared<Walk>();
      w->steps = {{nullptr, "return {};"}};
      w->after = [&](webshell::Window win) {
        EXPECT_TRUE(profile.renewal_sent());
        std::this_thread::sleep_for(std::chrono::seconds(1));
        wt::send_delete(win);
      };
      EXPECT_EQ(run_walk(profile.data.path, w), 0);
      ASSERT_EQ(w->failed, "");
    } else {
      Child child(profile.data.path, "return {};");
      ASSERT_TRUE(child.ready());
      ASSERT_TRUE(profile.renewal_sent());
      std::this_thread::sleep_for(std::chrono::seconds(1));
      child.signal(row.end == End::Term ? SIGTERM : SIGKILL);
      double seconds = 0;
      const int status = child.end(seconds);
      if (row.end == End::Term) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
      }
    }
    const bool lost = row.end == End::Kill;
    EXPECT_EQ(orlix_test::renewal_marks(profile.data.path).size(), lost ? 1u : 0u);

    ASSERT_TRUE(profile.fake.slow(0));
    auto again = std::make_shared<Walk>();
    again->steps = {{nullptr, kInboxAndError}};
    again->after = [](webshell::Window win) { wt::send_delete(win); };
    EXPECT_EQ(run_walk(profile.data.path, again), 0);
    ASSERT_EQ(again->failed, "");
    ASSERT_EQ(again->answers.size(), 1u);
    EXPECT_EQ(text_of(again->answers[0], "error_of_account"),
              lost ? "OrlixMail could not renew its sign-in to alice@example.com. Sign in again "
                     "from the account's menu."
                   : "");
    EXPECT_EQ(profile.fake.grants().find("authorization_code", 20), std::string::npos)
        << "one browser sign-in only, when the account was added: " << profile.fake.grants();
  }
}

// Each of the signals a desktop ends a program with, in each state of the work: the program
// ends with status 0 and what was written is in Drafts on the server; a send under way is
// delivered before the program ends, once, with one copy in Sent (at the latest once the next
// start has filed it); with nothing open nothing is saved.
TEST(CloseRoad, ASignalKeepsWhatIsWrittenAndWaitsForWhatIsUnderWay) {
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  if (orlixmail_page.count == 0) GTEST_SKIP() << "no page";
  orlix_test::Dovecot dovecot;
  ASSERT_TRUE(dovecot.ready());
  dovecot.deliver("INBOX", orlix_test::message("Quick one", "<quick1@example.org>"));
  orlix_test::SmtpSink sink({"--auth", "alice:alicepw", "--data-delay", "5"});
  ASSERT_NE(sink.port(), 0);

  enum class State { Composer, QuickReply, Send, Save, Nothing };
  const char* const quick_reply = R"js(
    await MailBackend.sync();
    const row = () => [...document.querySelectorAll("#message-list .row")]
      .find((r) => r.textContent.includes("Quick one"));
    if (!(await until(() => row()))) return { error: "not listed" };
    row().click();
    if (!(await until(() => $("message-subject").textContent === "Quick one" &&
                            !$("message").classList.contains("loading"))))
      return { error: "not opened" };
    const box = $("quick-reply-text");
    box.focus();
    box.value = TEXT;
    box.dispatchEvent(new Event("input"));
    return {};
  )js";
  struct Row {
    const char* name;
    State state;
  };
  const Row rows[] = {{"a written composer", State::Composer},
                      {"a written quick reply", State::QuickReply},
                      {"a send under way", State::Send},
                      {"a draft save under way", State::Save},
                      {"nothing open", State::Nothing}};
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    for (const Row& row : rows) {
      const std::string name = std::string(sigabbrev_np(sig)) + ", " + row.name;
      SCOPED_TRACE(name);
      const std::string subject = "Ended by " + name;
      const std::string text = "Dear Ann, " + name + ".";
      std::uint16_t smtp = dovecot.port();
      std::string script;
      switch (row.state) {
        case State::Composer:
          script = "await write(SUBJECT, TEXT); return {};";
          break;
        case State::QuickReply:
          script = quick_reply;
          break;
        case State::Send:
          smtp = sink.port();
          script = R"js(
            await write(SUBJECT, TEXT);
            $("compose-send").click();
            if (!(await until(() => composer().status === "Sending…"))) return { error: "not sending" };
            return {};
          )js";
          break;
        case State::Save:
          // The composer's own Close starts the save; the signal comes as soon as it has begun.
          script = R"js(
            await write(SUBJECT, TEXT);
            $("composer-close").click();
            return {};
          )js";
          break;
        case State::Nothing:
          script = "return {};";
          break;
      }
      const std::string before = dovecot.doveadm("fetch -u alice text mailbox Drafts all");
      const std::size_t delivered_before = sink.messages().size();
      const orlix_test::TempDir data("orlixmail-close-signal");
      ASSERT_FALSE(data.path.empty());
      Child child(data.path, account_on(dovecot.port(), smtp) +
                                 "const SUBJECT = " + Value::string(subject).dump() +
                                 ", TEXT = " + Value::string(text).dump() + ";\n" + script);
      ASSERT_TRUE(child.ready()) << "the program did not reach its state";
      child.signal(sig);
      double seconds = 0;
      std::size_t delivered_at_end = 0;
      const int status = child.end(seconds, [&] { delivered_at_end = sink.messages().size(); });
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
      std::printf("%s: ended %.2f s after the signal\n", name.c_str(), seconds);
      const std::string drafts = dovecot.doveadm("fetch -u alice text mailbox Drafts all");
      const std::string sent = dovecot.doveadm("fetch -u alice text mailbox Sent all");
      switch (row.state) {
        case State::Composer:
        case State::Save:
          EXPECT_EQ(count_of(drafts, "Subject: " + subject), 1u) << drafts;
          EXPECT_NE(drafts.find(text), std::string::npos) << drafts;
          break;
        case State::QuickReply:
          EXPECT_NE(drafts.find(text), std::string::npos) << drafts;
          break;
        case State::Send: {
          EXPECT_EQ(delivered_at_end, delivered_before + 1) << "delivered before the end";
          EXPECT_EQ(count_of(drafts, "Subject: " + subject), 0u) << drafts;
          // The copy for Sent was kept in the store before the send answered; what the worker
          // had not filed by the end it files at the next start.
          Child next(data.path, "return {};");
          ASSERT_TRUE(next.ready());
          std::string filed = sent;
          for (int i = 0; i < 100 && count_of(filed, "Subject: " + subject) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            filed = dovecot.doveadm("fetch -u alice text mailbox Sent all");
          }
          next.signal(SIGTERM);
          double next_seconds = 0;
          const int next_status = next.end(next_seconds);
          EXPECT_TRUE(WIFEXITED(next_status) && WEXITSTATUS(next_status) == 0);
          EXPECT_EQ(count_of(dovecot.doveadm("fetch -u alice text mailbox Sent all"),
                             "Subject: " + subject),
                    1u)
              << filed;
          EXPECT_EQ(sink.messages().size(), delivered_before + 1) << "delivered once";
          break;
        }
        case State::Nothing:
          EXPECT_EQ(drafts, before) << "nothing saved";
          break;
      }
    }
  }
}

// Ctrl+C twice during a send to a slow server: the second one ends the program at once, as a
// signal does without handling, before the server has answered.
TEST(CloseRoad, ASecondInterruptDuringTheEndingEndsTheProgramAtOnce) {
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  if (orlixmail_page.count == 0) GTEST_SKIP() << "no page";
  orlix_test::Dovecot dovecot;
  ASSERT_TRUE(dovecot.ready());
  orlix_test::SmtpSink sink({"--auth", "alice:alicepw", "--data-delay", "15"});
  ASSERT_NE(sink.port(), 0);
  const orlix_test::TempDir data("orlixmail-close-signal");
  ASSERT_FALSE(data.path.empty());
  Child child(data.path, account_on(dovecot.port(), sink.port()) + R"js(
    await write("Interrupted twice", "Dear Ann, twice.");
    $("compose-send").click();
    if (!(await until(() => composer().status === "Sending…"))) return { error: "not sending" };
    return {};
  )js");
  ASSERT_TRUE(child.ready());
  child.signal(SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  child.signal(SIGINT);
  double seconds = 0;
  std::size_t delivered_at_end = 99;
  const int status = child.end(seconds, [&] { delivered_at_end = sink.messages().size(); });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "wait status " << status;
  EXPECT_EQ(delivered_at_end, 0u) << "it waited for the server";
  std::printf("The second interrupt ended the program %.2f s after it came\n", seconds);
}

// A start of the same profile while the program ends (a send to a slow server under way at
// SIGTERM, about 5 s): the new copy waits, unseen, for the old one to end, then runs, instead of
// asking the ending copy to raise a window that is about to go.
TEST(CloseRoad, AStartWhileTheProgramEndsRunsOnceItHasEnded) {
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  if (orlixmail_page.count == 0) GTEST_SKIP() << "no page";
  orlix_test::Dovecot dovecot;
  ASSERT_TRUE(dovecot.ready());
  orlix_test::SmtpSink sink({"--auth", "alice:alicepw", "--data-delay", "5"});
  ASSERT_NE(sink.port(), 0);
  const orlix_test::TempDir data("orlixmail-close-signal");
  ASSERT_FALSE(data.path.empty());
  Child first(data.path, account_on(dovecot.port(), sink.port()) + R"js(
    await write("Ending slowly", "Dear Ann, slowly.");
    $("compose-send").click();
    if (!(await until(() => composer().status === "Sending…"))) return { error: "not sending" };
    return {};
  )js");
  ASSERT_TRUE(first.ready());
  first.signal(SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Child second(data.path, "return {};");
  const bool second_ran = second.ready();
  const std::optional<int> first_then = first.ended();
  EXPECT_TRUE(second_ran) << "the second start did not run";
  ASSERT_TRUE(first_then.has_value()) << "the second copy ran while the first was ending";
  EXPECT_TRUE(WIFEXITED(*first_then) && WEXITSTATUS(*first_then) == 0);
  EXPECT_EQ(sink.messages().size(), 1u) << "the first copy's send";
  second.signal(SIGTERM);
  double seconds = 0;
  const int status = second.end(seconds);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

}  // namespace
