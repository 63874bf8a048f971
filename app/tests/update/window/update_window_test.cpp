// The update offer and the About fold in the real program: the real page, the real updater
// plug-in against the local update server (a release signed with minisign, installed onto a
// copy of an image in a temporary folder) and a Dovecot account for the half-written message.
// The relaunch is recorded in place of the process plug-in, whose execv would replace this
// test program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/context.hpp"
#include "lib/startup.hpp"
#include "orlix_about/about.hpp"
#include "orlix_mail/json.hpp"
#include "orlix_mail_testing/dovecot.hpp"
#include "orlix_testing/temp_dir.hpp"
#include "page_driver.hpp"
#include "road_account.hpp"
#include "updater/update_server.hpp"
#include "webshell/plugins.hpp"

extern const webshell::AssetTable orlixmail_page;

namespace {

namespace wt = webshell::testing;
using orlix_mail::json::Value;
using wt::slurp;

// What the stand-in process plug-in heard: how often a relaunch was asked, and the image's
// bytes at that moment.
struct Restarts {
  int asked = 0;
  std::string image_then;
};

webshell::Plugin recording_process(std::shared_ptr<Restarts> restarts,
                                   std::filesystem::path image) {
  webshell::Plugin p;
  p.name = "process";
  p.commands.emplace_back("restart", [restarts, image](webshell::Invocation& inv) {
    ++restarts->asked;
    restarts->image_then = slurp(image);
    inv.reply.ok("null");
  });
  p.script = webshell::process_plugin().script;  // the page side as the program has it
  return p;
}

constexpr char kHelpers[] = R"js(
  const until = async (test, tenths = 300) => {
    for (let i = 0; i < tenths; i++) {
      if (test()) return true;
      await new Promise((r) => setTimeout(r, 100));
    }
    return false;
  };
  const $ = (id) => document.getElementById(id);
  const barText = () => $("update-text").textContent;
  // Checks for updates unasked; answers whether the bar then offers one.
  const offerShown = async () => {
    await checkForUpdates({ interactive: false });
    return until(() => !$("update-bar").hidden);
  };
  // Presses Install; answers whether the download then shows its progress.
  const downloading = async () => {
    $("update-install").click();
    return until(() => barText().startsWith("Downloading..."));
  };
  const composer = () => ({ open: !$("composer").hidden, subject: $("compose-subject").value,
                            body: $("compose-body").textContent });
)js";

// The account, the About fold, and a half-written message.
std::string about_and_compose(std::uint16_t port) {
  return std::string(app_test::kAddAlice) +
         "const server = { host: \"127.0.0.1\", port: " + std::to_string(port) +
         ", security: \"none\" };" + R"js(
    await addAlice(server, server);
    if (!(await until(() => $("account-list").children.length > 0))) return { error: "no account" };
    $("account-stack").click();
    document.querySelector(".about-fold").open = true;
    if (!(await until(() => document.querySelector("#about-body .about-app")))) return { error: "no facts" };
    const body = $("about-body");
    const rows = {};
    for (const dt of body.querySelectorAll("dt")) rows[dt.textContent] = dt.nextElementSibling.textContent;
    const about = { head: body.querySelector(".about-app").textContent, rows,
                    heads: body.querySelectorAll(".about-app").length };
    $("settings-dialog").close();

    $("compose").click();
    if (!(await until(() => composer().open))) return { error: "the composer did not open" };
    $("compose-to").value = "ann@example.org";
    $("compose-subject").value = "Half written";
    $("compose-body").textContent = "Dear Ann,";
    return { about, inPlace: await webshell.invoke("can_update_in_place", {}) };
  )js";
}

// The draft cannot be saved (the server has gone): nothing restarts and the message stays.
constexpr char kFailedSave[] = R"js(
  if (!(await offerShown())) return { error: "no offer" };
  const offered = barText();
  $("update-install").click();
  if (!(await until(() => barText() === "That update could not be installed.", 1200)))
    return { error: "the install did not fail: " + barText() };
  return { offered, toast: $("toast").textContent, enabled: !$("update-install").disabled,
           composer: composer() };
)js";

// With nothing left to save, the second press relaunches.
constexpr char kRetry[] = R"js(
  $("compose-to").value = "";
  $("compose-subject").value = "";
  $("compose-body").textContent = "";
  $("update-install").click();
  if (!(await until(() => barText() === "Restarting into the new version...")))
    return { error: "no relaunch: " + barText() };
  return { text: barText() };
)js";

// Runs the scripts one after the other, each after its `before` action; stops at the first
// that fails or answers an error, and ends the program.
struct Road {
  struct Step {
    std::function<void()> before;
    std::string script;
  };
  webshell::AppHandle app;
  webshell::Window window;
  std::vector<Step> steps;
  std::vector<Value> answers;
  std::string failed;
  std::function<void(webshell::Window)> end;  // after the last step, in place of the exit
};

void walk(std::shared_ptr<Road> road, std::size_t i) {
  if (i == road->steps.size()) return road->end ? road->end(road->window) : road->app.exit(0);
  if (road->steps[i].before) road->steps[i].before();
  wt::run_script(road->window, kHelpers + road->steps[i].script,
                 [road, i](orlix_mail::Result<std::string> r) {
                   const std::string text = r ? *r : r.error();
                   auto v = orlix_mail::json::parse(text);
                   if (!r || !v || !v->is_object() || v->find("error")) {
                     road->failed = "step " + std::to_string(i) + ": " + text;
                     return road->app.exit(0);
                   }
                   road->answers.push_back(std::move(*v));
                   walk(road, i + 1);
                 });
}

std::string text_of(const Value& v, std::initializer_list<const char*> path) {
  const Value* at = &v;
  for (const char* key : path) {
    at = at->find(key);
    if (!at) return "<absent>";
  }
  return at->is_string() ? at->as_string() : at->dump();
}

class UpdateRoad : public wt::UpdateServer {
 protected:
  void SetUp() override {
    if (!wt::display_available()) GTEST_SKIP() << "no display";
    if (orlixmail_page.count == 0) GTEST_SKIP() << "no page";
    UpdateServer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    env_.set("APPIMAGE", image_.string())
        .set("XDG_DATA_HOME", (dir_ / "data").string())
        .set("ORLIX_MAIL_SECRET_STORE", "file");
  }

  // The real program with the updater pointed at the local server and the relaunch recorded;
  // the road walks once the page has loaded.
  int start(std::shared_ptr<Restarts> restarts, std::shared_ptr<Road> road) {
    orlixmail::StartOptions options;
    const std::string endpoint = settings_.endpoints[0], pubkey = settings_.pubkey;
    const std::string ca = settings_.extra_ca_file;
    options.context = [&] {
      webshell::Config c = orlixmail::context();
      c.assets = orlixmail_page;
      c.plugins = Value::object(
          {{"updater", Value::object({{"endpoints", Value::array({Value::string(endpoint)})},
                                      {"pubkey", Value::string(pubkey)}})}});
      return c;
    };
    options.plugins = [&] {
      std::vector<webshell::Plugin> plugins;
      plugins.push_back(webshell::dialog_plugin());
      plugins.push_back(recording_process(restarts, image_));
      plugins.push_back(webshell::updater_plugin(webshell::UpdaterOptions{ca}));
      return plugins;
    };
    options.ready = [&](webshell::AppHandle app) {
      wt::after_load(
          app, "main", "return null;",
          [&](orlix_mail::Result<std::string>, webshell::AppHandle a, webshell::Window w) {
            road->app = a;
            road->window = w;
            walk(road, 0);
          });
    };
    return orlixmail::start(options);
  }

  // A release of `content` on offer, which the server sends one byte every 0.9 s.
  void offer_slowly(const std::string& content) {
    auto release = publish(content);
    release.url = base() + "/slow/release.bin";
    offer(release);
  }
};

TEST_F(UpdateRoad, AboutShowsTheBuildAndTheUpdateInstallsThenRelaunchesOnceTheWorkIsSaved) {
  auto dovecot = std::make_unique<orlix_test::Dovecot>();
  ASSERT_TRUE(dovecot->ready());
  const std::string content(150000, 'u');
  offer(publish(content));

  auto restarts = std::make_shared<Restarts>();
  auto road = std::make_shared<Road>();
  road->steps = {
      {nullptr, about_and_compose(dovecot->port())},
      {[&] { dovecot.reset(); }, kFailedSave},
      {[&] { EXPECT_EQ(restarts->asked, 0) << "relaunched with the work unsaved"; }, kRetry},
  };

  EXPECT_EQ(start(restarts, road), 0);
  ASSERT_EQ(road->failed, "");
  ASSERT_EQ(road->answers.size(), 3u);

  const Value& first = road->answers[0];
  const orlix_about::About facts = orlix_about::about("Mail", "0.6.1", "2.11.5");
  EXPECT_EQ(text_of(first, {"about", "head"}), "Mail 0.6.1");
  EXPECT_EQ(text_of(first, {"about", "heads"}), "1");
  EXPECT_EQ(text_of(first, {"about", "rows", "Suite"}), "OrlixOffice " + facts.suite_version);
  EXPECT_EQ(text_of(first, {"about", "rows", "Release"}),
            facts.release.empty() ? "Development build" : facts.release);
  EXPECT_EQ(text_of(first, {"about", "rows", "Build"}), facts.build);
  EXPECT_EQ(text_of(first, {"about", "rows", "Framework"}), "2.11.5");
  EXPECT_EQ(text_of(first, {"about", "rows", "Engine"}).rfind("AppleWebKit ", 0), 0u)
      << first.dump();
  EXPECT_EQ(text_of(first, {"inPlace"}), "true");

  const Value& failed = road->answers[1];
  EXPECT_EQ(text_of(failed, {"offered"}), "Mail 0.7.0 is available.");
  EXPECT_EQ(text_of(failed, {"toast"}),
            "Could not install the update: Error: Could not save your work, so the update was "
            "not applied");
  EXPECT_EQ(text_of(failed, {"enabled"}), "true");
  EXPECT_EQ(text_of(failed, {"composer", "open"}), "true");
  EXPECT_EQ(text_of(failed, {"composer", "subject"}), "Half written");
  EXPECT_EQ(text_of(failed, {"composer", "body"}), "Dear Ann,");

  EXPECT_EQ(restarts->asked, 1);
  EXPECT_EQ(restarts->image_then, content) << "the relaunch was asked before the install";
  // The retry did not download the installed release again.
  const std::string log = requests();
  EXPECT_EQ(log.find("release.bin"), log.rfind("release.bin")) << log;
}

// Later cannot stop a download under way, so the bar offers none while one runs (a press on it
// changes nothing): the progress stays on screen until the relaunch the user asked for.
TEST_F(UpdateRoad, TheBarOffersNoLaterWhileASlowDownloadRuns) {
  const std::string content = "slowly";
  offer_slowly(content);

  auto restarts = std::make_shared<Restarts>();
  auto road = std::make_shared<Road>();
  road->steps = {{nullptr, R"js(
    if (!(await offerShown())) return { error: "no offer" };
    const before = !$("update-later").hidden;
    if (!(await downloading())) return { error: "no download: " + barText() };
    const during = !$("update-later").hidden;
    $("update-later").click();
    const after = { shown: !$("update-bar").hidden, text: barText() };
    if (!(await until(() => barText() === "Restarting into the new version...", 600)))
      return { error: "no relaunch: " + barText() };
    return { before, during, after };
  )js"}};

  EXPECT_EQ(start(restarts, road), 0);
  ASSERT_EQ(road->failed, "");
  ASSERT_EQ(road->answers.size(), 1u);
  const Value& a = road->answers[0];
  EXPECT_EQ(text_of(a, {"before"}), "true");
  EXPECT_EQ(text_of(a, {"during"}), "false") << "Later offered during the download";
  EXPECT_EQ(text_of(a, {"after", "shown"}), "true") << "Later hid the download's progress";
  EXPECT_EQ(text_of(a, {"after", "text"}).rfind("Downloading...", 0), 0u) << a.dump();
  EXPECT_EQ(restarts->asked, 1);
  EXPECT_EQ(restarts->image_then, content);
}

// The partial files of downloads beside the image.
std::vector<std::string> partial_files(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names)
    if (n.find(".update-") != std::string::npos) out.push_back(n);
  std::sort(out.begin(), out.end());
  return out;
}

// A Close during a slow download abandons it, and its partial file goes before the program
// ends; the image stays as it was.
TEST_F(UpdateRoad, ACloseDuringTheDownloadLeavesNoPartialFile) {
  offer_slowly("slowly");
  auto restarts = std::make_shared<Restarts>();
  auto road = std::make_shared<Road>();
  road->steps = {{nullptr, R"js(
    if (!(await offerShown())) return { error: "no offer" };
    if (!(await downloading())) return { error: "no download: " + barText() };
    return {};
  )js"}};
  std::vector<std::string> during;
  road->end = [&](webshell::Window w) {
    during = partial_files(left_in_app_folder());
    wt::send_delete(w);
  };
  EXPECT_EQ(start(restarts, road), 0);
  ASSERT_EQ(road->failed, "");
  EXPECT_EQ(during.size(), 1u) << "a partial file while the download ran";
  EXPECT_EQ(partial_files(left_in_app_folder()), std::vector<std::string>{});
  EXPECT_EQ(slurp(image_), "old image");
  EXPECT_EQ(restarts->asked, 0);
}

// A start removes the partial files a program left when it could not remove its own (a kill),
// but not one whose lock a download of another profile or user holds, nor another image's.
TEST_F(UpdateRoad, AStartRemovesOnlyThePartialFilesNoDownloadHolds) {
  const auto folder = image_.parent_path();
  for (const char* name : {"OrlixMail.AppImage.update-Left01", "OrlixMail.AppImage.update-Held01",
                           "Other.AppImage.update-Left02"}) {
    wt::spit(folder / name, "part");
    chmod((folder / name).c_str(), 0600);
  }
  const int held = open((folder / "OrlixMail.AppImage.update-Held01").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  auto restarts = std::make_shared<Restarts>();
  auto road = std::make_shared<Road>();
  road->steps = {{nullptr, "return {};"}};
  EXPECT_EQ(start(restarts, road), 0);
  ASSERT_EQ(road->failed, "");
  EXPECT_EQ(partial_files(left_in_app_folder()),
            (std::vector<std::string>{"OrlixMail.AppImage.update-Held01",
                                      "Other.AppImage.update-Left02"}));
  close(held);
}

}  // namespace
