// The reader's actions on real peers: the program in its window with the real page and a
// Dovecot. A message opened in the reader is starred and archived from its toolbar, both reach
// the server, and Undo on the toast brings it back to the inbox, on the server too. Every wait
// is for a state, on the page or on the server, never for a set time.
#include <glib.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "lib/context.hpp"
#include "lib/startup.hpp"
#include "orlix_mail/json.hpp"
#include "orlix_mail_testing/dovecot.hpp"
#include "orlix_testing/scoped_env.hpp"
#include "orlix_testing/temp_dir.hpp"
#include "page_driver.hpp"
#include "road_account.hpp"

extern const webshell::AssetTable orlixmail_page;

namespace {

namespace wt = webshell::testing;
using orlix_mail::json::Value;

constexpr char kMessageId[] = "<road-undo@example.org>";

// Where the server holds the message now: each folder's name, and whether every copy is starred.
struct Held {
  std::set<std::string> folders;
  bool flagged = false;
};

Held held_on(const orlix_test::Dovecot& dovecot) {
  std::istringstream out(dovecot.doveadm("fetch -u alice 'mailbox flags' mailbox '*' header " +
                                         std::string("message-id '") + kMessageId + "'"));
  Held h;
  bool all = true;
  for (std::string line; std::getline(out, line);) {
    if (line.rfind("mailbox: ", 0) == 0) h.folders.insert(line.substr(9));
    if (line.rfind("flags:", 0) == 0) all = all && line.find("\\Flagged") != std::string::npos;
  }
  h.flagged = all && !h.folders.empty();
  return h;
}

bool only_in(const Held& h, const std::string& folder) {
  return h.flagged && h.folders == std::set<std::string>{folder};
}

// Checks test on the main loop every 100 ms, so the page and the program run meanwhile, and
// calls then with whether it came true within about 30 s.
void when(std::function<bool()> test, std::function<void(bool)> then) {
  struct Poll {
    std::function<bool()> test;
    std::function<void(bool)> then;
    int left = 300;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 100,
      [](gpointer p) -> gboolean {
        auto* poll = static_cast<Poll*>(p);
        const bool ok = poll->test();
        if (!ok && --poll->left > 0) return G_SOURCE_CONTINUE;
        poll->then(ok);
        return G_SOURCE_REMOVE;
      },
      new Poll{std::move(test), std::move(then)}, [](gpointer p) { delete static_cast<Poll*>(p); });
}

// Shared by every step: bounded waits on the page and the seeded message's row.
constexpr char kHelpers[] = R"js(
  const until = async (test) => {
    for (let i = 0; i < 300; i++) {
      if (test()) return true;
      await new Promise((r) => setTimeout(r, 100));
    }
    return false;
  };
  const row = () => [...document.querySelectorAll("#message-list .row")]
    .find((r) => r.querySelector(".subject").textContent === "Road undo") || null;
  const subject = () => document.getElementById("message-subject").textContent;
  const toast = document.getElementById("toast");
)js";

// The account, the sync, and the message opened and starred in the reader.
std::string open_and_star(std::uint16_t port) {
  return std::string(app_test::kAddAlice) +
         "const server = { host: \"127.0.0.1\", port: " + std::to_string(port) +
         ", security: \"none\" };" + R"js(
    await addAlice(server, server);
    await MailBackend.sync();
    if (!(await until(() => row() !== null))) return { error: "the list never showed the message" };
    row().click();
    if (!(await until(() => subject() === "Road undo"))) return { error: "the reader never opened it" };
    const star = document.getElementById("message-star");
    star.click();
    return { star: star.getAttribute("aria-pressed") };
  )js";
}

// The toast comes once the engine has answered; the list and the reader follow it.
constexpr char kArchive[] = R"js(
  document.querySelector('.toolbar [data-action="archive"]').click();
  const shown = await until(() => !toast.hidden && toast.querySelector("button") !== null);
  window.roadToastAt = performance.now();
  const text = toast.textContent;
  const gone = await until(() => row() === null);
  const next = await until(() => subject() === "Road keep");
  return { shown, toast: text, gone, next };
)js";

constexpr char kUndo[] = R"js(
  const button = toast.hidden ? null : toast.querySelector("button");
  const waited = Math.round(performance.now() - window.roadToastAt);
  if (!button) return { error: "the toast had gone before the archive reached the server", waited };
  button.click();
  const back = await until(() => row() !== null);
  const listed = await MailBackend.list({ role: "inbox", folder: null, accounts: null });
  return { back, hidden: toast.hidden, waited,
           inbox: listed.filter((m) => m.subject === "Road undo").map((m) => m.flagged) };
)js";

std::string describe(const Held& h) {
  std::string out = h.flagged ? "flagged in" : "not flagged in";
  for (const auto& f : h.folders) out += " " + f;
  return out;
}

// One step of the road: a script run in the page, or else the state awaited on the server
// (the message in that one folder only, starred). Each starts once the one before came true.
struct Step {
  const char* name;
  std::string script;
  std::string folder;
};

struct Road {
  webshell::AppHandle app;
  webshell::Window window;
  const orlix_test::Dovecot* dovecot = nullptr;
  std::vector<Step> steps;
  std::vector<Value> answers;  // each script's answer, in order
  std::string failed;          // the step that did not come true, and why
  bool done = false;           // every step came true before the program ended
  std::string last_held;
};

bool answered(const Value& v) {
  return v.is_object() && !v.find("error");
}

void walk(std::shared_ptr<Road> road, std::size_t i) {
  if (i == road->steps.size()) {
    road->done = true;
    return road->app.exit(0);
  }
  const Step& step = road->steps[i];
  auto stop = [road](std::string why) {
    road->failed = std::move(why);
    road->app.exit(0);
  };
  if (!step.script.empty()) {
    wt::run_script(road->window, kHelpers + step.script,
                   [road, i, stop](orlix_mail::Result<std::string> r) {
                     const std::string text = r ? *r : r.error();
                     auto v = orlix_mail::json::parse(text);
                     if (!r || !v || !answered(*v))
                       return stop(std::string(road->steps[i].name) + ": " + text);
                     road->answers.push_back(std::move(*v));
                     walk(road, i + 1);
                   });
    return;
  }
  when(
      [road, folder = step.folder] {
        const Held h = held_on(*road->dovecot);
        road->last_held = describe(h);
        return only_in(h, folder);
      },
      [road, i, stop](bool ok) {
        if (!ok) return stop(std::string(road->steps[i].name) + ": " + road->last_held);
        walk(road, i + 1);
      });
}

TEST(Road, StarAndArchiveFromTheReaderReachTheServerAndUndoBringsItBack) {
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  if (orlixmail_page.count == 0) GTEST_SKIP() << "no page";
  orlix_test::Dovecot dovecot;
  ASSERT_TRUE(dovecot.ready());
  dovecot.deliver("INBOX", orlix_test::message("Road keep", "<road-keep@example.org>"));
  dovecot.deliver("INBOX", orlix_test::message("Road undo", kMessageId));
  ASSERT_EQ(describe(held_on(dovecot)), "not flagged in INBOX");

  orlix_test::TempDir data("orlixmail-road");
  orlix_test::ScopedEnv env;
  env.set("XDG_DATA_HOME", data.path.string()).set("ORLIX_MAIL_SECRET_STORE", "file");

  auto road = std::make_shared<Road>();
  road->dovecot = &dovecot;
  road->steps = {
      {"open and star", open_and_star(dovecot.port()), ""},
      {"the star on the server", "", "INBOX"},
      {"archive", kArchive, ""},
      {"the archive on the server", "", "Archive"},
      {"undo", kUndo, ""},
      {"the undo on the server", "", "INBOX"},
  };
  orlixmail::StartOptions options;
  options.ready = [&](webshell::AppHandle app) {
    wt::after_load(app, "main", "return null;",
                   [&](orlix_mail::Result<std::string>, webshell::AppHandle a, webshell::Window w) {
                     road->app = a;
                     road->window = w;
                     walk(road, 0);
                   });
  };
  EXPECT_EQ(orlixmail::start(options), 0);
  ASSERT_EQ(road->failed, "");
  ASSERT_TRUE(road->done) << "the program ended before the last step";
  ASSERT_EQ(road->answers.size(), 3u);

  EXPECT_EQ(road->answers[0].find("star")->dump(), R"("true")") << "the star shows at once";
  const Value& archived = road->answers[1];
  EXPECT_EQ(archived.find("shown")->dump(), "true") << archived.dump();
  EXPECT_EQ(archived.find("toast")->dump(), R"("ArchivedUndo")") << archived.dump();
  EXPECT_EQ(archived.find("gone")->dump(), "true") << archived.dump();
  EXPECT_EQ(archived.find("next")->dump(), "true") << "the next message is chosen";
  const Value& undone = road->answers[2];
  EXPECT_EQ(undone.find("back")->dump(), "true") << undone.dump();
  EXPECT_EQ(undone.find("hidden")->dump(), "true") << undone.dump();
  EXPECT_EQ(undone.find("inbox")->dump(), "[true]") << undone.dump();
}

}  // namespace
