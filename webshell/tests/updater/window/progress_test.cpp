// The page's side of self-update in a real WebKitGTK window: the injected updater finds the
// release, and its download reports Started, Progress and Finished to the page.
#include <gtest/gtest.h>

#include <cstdlib>

#include "orlix_base/json.hpp"
#include "page_driver.hpp"
#include "updater/update_server.hpp"
#include "webshell/app.hpp"
#include "webshell/plugins.hpp"

// Exercises self-update from page script in a real window, through the same grants and commands a
// page needs. Each test decides what the server offers, then run builds an app around one window,
// injects a script once the page has loaded and blocks until that script's result ends the app.
// The tests compare the returned JSON with the image on disk or the server's log.
extern const webshell::AssetTable webshell_test_page;

namespace webshell {
namespace {

using orlix_base::json::Value;
namespace wt = webshell::testing;
using testing::slurp;

class UpdaterPage : public testing::UpdateServer {
 protected:
  void SetUp() override {
    // Checked before the base SetUp, so a machine without a display skips without making keys or
    // starting a server.
    if (!wt::display_available()) GTEST_SKIP() << "no display";
    UpdateServer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    env_.set("APPIMAGE", image_.string());
  }

  // Runs body in the page of a window that may call the updater; the script's JSON.
  Value run(const std::string& body) {
    Config c;
    c.product_name = "Test";
    c.version = "0.6.1";
    c.identifier = "org.example.webshell-test";
    c.windows.push_back(WindowConfig{});
    c.assets = webshell_test_page;
    // Grants go to the window "main", the same label after_load is given below; the two have to
    // agree.
    for (const char* key : {"plugin:event|listen", "plugin:event|unlisten", "plugin:updater|check",
                            "plugin:updater|download_and_install"})
      c.grants.push_back({key, {"main"}});
    c.plugins = Value::object(
        {{"updater",
          Value::object({{"endpoints", Value::array({Value::string(settings_.endpoints[0])})},
                         {"pubkey", Value::string(settings_.pubkey)}})}});
    Builder b;
    b.plugin(updater_plugin(UpdaterOptions{settings_.extra_ca_file}));
    // Starts as valid JSON, so the parse below still works when the script fails and only error is
    // set. The callbacks hold both by reference, which is sound because b.run returns before they
    // go out of scope.
    std::string result = "null", error;
    b.setup([&](AppHandle app) -> Status {
      wt::after_load(app, "main", body, [&](Result<std::string> r, AppHandle a, Window) {
        if (r)
          result = *r;
        else
          error = r.error();
        // Needed after success and failure alike, since this exit is what lets b.run return.
        a.exit(0);
      });
      return {};
    });
    auto code = b.run(std::move(c));
    EXPECT_TRUE(code) << (code ? "" : code.error());
    EXPECT_EQ(error, "");
    auto v = orlix_base::json::parse(result);
    EXPECT_TRUE(v) << result;
    return v ? *v : Value();
  }
};

// Catches a failed install and returns it as data, so a test sees the error text together with the
// events that came before it.
constexpr char kInstall[] = R"js(
  const update = await webshell.updater.check();
  if (!update) return { found: false };
  const events = [];
  let error = null;
  try {
    await update.downloadAndInstall((e) => events.push(e));
  } catch (e) {
    error = String(e);
  }
  return { found: true, version: update.version, current: update.currentVersion, events, error };
)js";

TEST_F(UpdaterPage, ProgressReachesThePageInOrder) {
  const std::string content(200000, 'n');
  offer(publish(content));
  Value v = run(kInstall);
  // Also guards the lookups below, which use the result of find without checking it.
  ASSERT_TRUE(v.find("found") && v.find("found")->as_bool()) << v.dump();
  EXPECT_EQ(v.find("version")->as_string(), "0.7.0");
  EXPECT_EQ(v.find("current")->as_string(), "0.6.1");
  EXPECT_TRUE(v.find("error")->is_null()) << v.dump();
  const auto& events = v.find("events")->items();
  // Three is the least possible: Started, one Progress and Finished.
  ASSERT_GE(events.size(), 3u) << v.dump();
  EXPECT_EQ(events.front().find("event")->as_string(), "Started");
  EXPECT_EQ(events.front().find("data")->find("contentLength")->as_int(),
            static_cast<std::int64_t>(content.size()));
  // Sums the chunks instead of counting them, as their sizes may vary: 65536 three times and then
  // 3392 would also make 200000. The loop leaves out the first and last events.
  std::int64_t received = 0;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].find("event")->as_string(), "Progress");
    received += events[i].find("data")->find("chunkLength")->as_int();
  }
  EXPECT_EQ(received, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(events.back().find("event")->as_string(), "Finished");
  EXPECT_EQ(slurp(image_), content);
}

TEST_F(UpdaterPage, ABadSignatureRejectsAndInstallsNothing) {
  // Signed with the second key pair, while the config carries the public key of "k".
  updater::Release r = publish("new image", "other");
  offer(r);
  Value v = run(kInstall);
  ASSERT_TRUE(v.find("found") && v.find("found")->as_bool()) << v.dump();
  // String(e) yields the bare message, so the page's promise rejects with the text itself; an
  // Error object would add an "Error: " prefix.
  EXPECT_EQ(v.find("error")->as_string(), "The update was signed with another key.");
  EXPECT_EQ(slurp(image_), "old image");
  EXPECT_EQ(left_in_app_folder(), std::vector<std::string>{"OrlixMail.AppImage"});
}

// Nothing has been offered, so check gives the page a falsy value and the script returns before
// any download.
TEST_F(UpdaterPage, NoUpdateAnswersNull) {
  Value v = run(kInstall);
  EXPECT_FALSE(v.find("found")->as_bool()) << v.dump();
  EXPECT_EQ(requests().find("release.bin"), std::string::npos);
}

}  // namespace
}  // namespace webshell
