// The self-update and restart plug-ins driven as the page drives them, against a real HTTPS
// update server and releases signed with Debian's minisign.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "orlix_base/json.hpp"
#include "updater/update_server.hpp"
#include "webshell/plugins.hpp"

namespace fs = std::filesystem;

namespace webshell {
namespace {

using orlix_base::json::Value;
using testing::slurp;
using testing::spit;

// Calls the updater and process plug-ins' command handlers directly, with no window or page, and
// judges them by their replies, the image on disk and the server's request log. The fixture starts
// the server through the base SetUp, then builds the plug-in from a config that holds the server's
// endpoint and public key. A test publishes a release, offers it, gets an rid from check and hands
// that rid to install. What the server answers lives in files and can change between calls, while
// one plug-in object serves the whole test.
struct Answer {
  bool ok = false;
  std::string text;
};

class UpdaterPlugin : public testing::UpdateServer {
 protected:
  void SetUp() override {
    UpdateServer::SetUp();
    // A skip or fatal failure only returns from the base SetUp, so without this check the code
    // below would run on settings_ that were never filled in.
    if (IsSkipped() || HasFatalFailure()) return;
    env_.set("APPIMAGE", image_.string());
    Config c;
    // The running version: the published 0.7.0 counts as newer, while an offer of 0.6.1 does not.
    c.version = "0.6.1";
    c.plugins = Value::object(
        {{"updater",
          Value::object({{"endpoints", Value::array({Value::string(settings_.endpoints[0])})},
                         {"pubkey", Value::string(settings_.pubkey)}})}});
    app_ = AppHandle::detached(std::move(c));
    plugin_ = updater_plugin(UpdaterOptions{settings_.extra_ca_file});
  }

  // Makes a handler look synchronous: it finds the command by its bare name, runs it and waits on
  // the future that the reply fills. The handler must reply exactly once; with no reply the test
  // hangs, and a second set_value would throw.
  Answer call(const std::string& command, const std::string& args) {
    for (auto& [name, fn] : plugin_.commands) {
      if (name != command) continue;
      std::promise<Answer> done;
      auto parsed = orlix_base::json::parse(args);
      EXPECT_TRUE(parsed);
      Invocation inv{"plugin:updater|" + command, *parsed, Window(), app_,
                     Reply([&done](bool ok, std::string text) {
                       done.set_value({ok, std::move(text)});
                     })};
      fn(inv);
      return done.get_future().get();
    }
    // An unknown command fails the test here, and the caller gets ok == false with empty text.
    ADD_FAILURE() << "no command " << command;
    return {};
  }
  // The rid of the update that check offers, or -1 when it offers none.
  std::int64_t check() {
    Answer a = call("check", "{}");
    EXPECT_TRUE(a.ok) << a.text;
    auto v = orlix_base::json::parse(a.text);
    if (!v || v->is_null()) return -1;
    // Both versions are fixed, so this helper suits only releases offered as 0.7.0, which is what
    // publish makes.
    EXPECT_EQ(v->find("version")->as_string(), "0.7.0");
    EXPECT_EQ(v->find("currentVersion")->as_string(), "0.6.1");
    return v->find("rid")->as_int();
  }
  Answer install(std::int64_t rid) {
    return call("download_and_install", "{\"rid\":" + std::to_string(rid) + "}");
  }

  AppHandle app_;
  Plugin plugin_;
};

TEST_F(UpdaterPlugin, InstallsOnlyTheNewerReleaseItOffered) {
  // No update, and a release that is not newer: nothing is offered and nothing downloaded.
  EXPECT_EQ(check(), -1);
  const updater::Release good = publish("new image");
  updater::Release same = good;
  // File and signature stay valid and only the announced version changes, so the refusal can come
  // only from comparing versions.
  same.version = "0.6.1";
  offer(same);
  EXPECT_EQ(check(), -1);
  Answer refused = install(1);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "This update is no longer offered; check for updates again.");
  EXPECT_EQ(requests().find("release.bin"), std::string::npos) << requests();
  EXPECT_EQ(slurp(image_), "old image");

  offer(good);
  const std::int64_t rid = check();
  ASSERT_GE(rid, 0);
  // The wrong rid must not use up the real offer, which the next call still installs.
  EXPECT_FALSE(install(rid + 1).ok) << "an rid that was never offered";
  Answer done = install(rid);
  ASSERT_TRUE(done.ok) << done.text;
  EXPECT_EQ(done.text, "null");
  EXPECT_EQ(slurp(image_), "new image");
  struct stat st {};
  stat(image_.c_str(), &st);
  // 0751 is the mode SetUp gave the old image; the new file has to take it over.
  EXPECT_EQ(st.st_mode & 0777, 0751u);
  EXPECT_EQ(left_in_app_folder(), std::vector<std::string>{"OrlixMail.AppImage"});
  // Success uses up the offer, whereas a failed install keeps it.
  EXPECT_FALSE(install(rid).ok) << "an installed update is not installed again";

  Answer bad_args = call("download_and_install", R"({"rid":"1"})");
  EXPECT_FALSE(bad_args.ok);
  EXPECT_NE(bad_args.text.find("invalid args `rid`"), std::string::npos) << bad_args.text;
}

// Every case passes check and must fail in install, leaving the image as it was and no extra file
// beside it.
TEST_F(UpdaterPlugin, AFaultyReleaseLeavesTheOldImageAndCanBeRetried) {
  const updater::Release good = publish("new image");
  updater::Release comment = good;
  // The text replaced is 15 characters long, as is its substitute. The trusted comment is itself
  // covered by the signature, so this edit has to be noticed although the file is intact.
  comment.signature.replace(comment.signature.find("OrlixMail 0.7.0"), 15, "OrlixMail 9.9.9");
  updater::Release missing = good, cut = good;
  missing.url = base() + "/nothing.bin";
  cut.url = base() + "/short/release.bin";
  // Separate file names keep these two from overwriting release.bin, which the cases above still
  // use.
  const updater::Release other = publish("new image", "other", false, "other.bin");
  const updater::Release tampered = publish("new image", "k", false, "tampered.bin");
  // Written after signing and with the same length as the signed content, so a size check could
  // not tell them apart.
  spit(srv_ / "tampered.bin", "new imagf");
  struct Case {
    const char* what;
    updater::Release release;
  } cases[] = {{"edited trusted comment", comment},
               {"404", missing},
               {"cut download", cut},
               {"other key", other},
               {"one byte changed", tampered}};
  for (const auto& c : cases) {
    offer(c.release);
    const std::int64_t rid = check();
    ASSERT_GE(rid, 0) << c.what;
    Answer a = install(rid);
    EXPECT_FALSE(a.ok) << c.what;
    EXPECT_FALSE(a.text.empty()) << c.what;
    EXPECT_EQ(slurp(image_), "old image") << c.what;
    EXPECT_EQ(left_in_app_folder(), std::vector<std::string>{"OrlixMail.AppImage"}) << c.what;
  }
  // The failed offer stays: once the server serves the right file, the same rid installs.
  offer(tampered);
  const std::int64_t rid = check();
  EXPECT_FALSE(install(rid).ok);
  // Puts back the very bytes that were signed; install then reuses the rid without another check.
  spit(srv_ / "tampered.bin", "new image");
  Answer again = install(rid);
  EXPECT_TRUE(again.ok) << again.text;
  EXPECT_EQ(slurp(image_), "new image");
}

TEST_F(UpdaterPlugin, RestartRunsTheInstalledImage) {
  const fs::path record = dir_ / "ran";
  // The release is a shell script that leaves its arguments in the record file, which proves that
  // the new image really ran.
  const updater::Release r =
      publish("#!/bin/sh\nprintf 'new %s\\n' \"$*\" > " + record.string() + "\n");
  offer(r);
  Answer done = install(check());
  ASSERT_TRUE(done.ok) << done.text;

  Plugin process = process_plugin();
  FrameworkCommand restart;
  for (auto& [name, fn] : process.commands)
    if (name == "restart") restart = fn;
  ASSERT_TRUE(restart);
  // A successful restart replaces the calling process, so it happens in a child and the test
  // program lives on to check the result.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Becomes the new image; reaching the next line means the restart failed. Should it run
    // this test program again instead, that program runs no test.
    setenv("GTEST_FILTER", "-*", 1);
    Invocation inv{"plugin:process|restart", Value::object(), Window(), app_, Reply()};
    restart(inv);
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // 0 is the script's own exit status; 3 would mean that restart returned.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string ran = slurp(record);
  EXPECT_TRUE(ran.starts_with("new ")) << ran;
}

}  // namespace
}  // namespace webshell
