// The window's Close in the real program against Dovecot and the SMTP sink: what is written in
// the composer or the quick reply is in Drafts after the program has ended, a save that fails
// lets the window close with the draft kept in the store, which the next start saves, and a
// message being sent to a slow server is delivered, once, before the window goes. What is
// written also outlives ends that never ask the page: a kill, and the display going away.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/context.hpp"
#include "lib/startup.hpp"
#include "orlix_mail/json.hpp"
#include "orlix_mail_testing/dovecot.hpp"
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

}  // namespace
