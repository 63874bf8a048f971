// The whole bridge on a real Thunderbird: the setup command writes the host manifest and the
// package into a fresh profile, Thunderbird loads the add-on, starts the host from that
// manifest, and the program talks to the add-on through the socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "lib/desktop.hpp"
#include "orlix_mail/bridge_socket.hpp"
#include "orlix_testing/scoped_env.hpp"
#include "orlix_testing/temp_dir.hpp"

extern char** environ;

namespace fs = std::filesystem;
namespace json = orlix_mail::json;
using namespace std::chrono_literals;

namespace {

std::string command_output(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

constexpr char kUserJs[] = R"(user_pref("extensions.autoDisableScopes", 0);
user_pref("extensions.webextensions.background-delayed-startup", false);
user_pref("mail.accountmanager.accounts", "account1");
user_pref("mail.accountmanager.localfoldersserver", "server1");
user_pref("mail.account.account1.server", "server1");
user_pref("mail.server.server1.type", "none");
user_pref("mail.server.server1.hostname", "Local Folders");
user_pref("mail.server.server1.userName", "nobody");
user_pref("mail.server.server1.directory-rel", "[ProfD]Mail/Local Folders");
)";

constexpr char kMbox[] =
    "From - Mon Jan  1 00:00:00 2024\nFrom: A <a@example.test>\nTo: b@example.test\n"
    "Subject: One\nDate: Mon, 1 Jan 2024 00:00:00 +0000\nMessage-ID: <one@example.test>\n\nHi\n\n";

// Thunderbird on one profile, stopped by its own pid.
class Thunderbird {
 public:
  // Its chatter goes to `log`.
  Thunderbird(const fs::path& profile, const fs::path& log) {
    std::string p = profile.string();
    const char* argv[] = {"thunderbird", "--headless", "-profile", p.c_str(), nullptr};
    posix_spawn_file_actions_t io;
    ::posix_spawn_file_actions_init(&io);
    ::posix_spawn_file_actions_addopen(&io, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn_file_actions_adddup2(&io, 1, 2);
    if (::posix_spawnp(&pid_, "thunderbird", &io, nullptr, const_cast<char**>(argv), environ) != 0)
      pid_ = -1;
    ::posix_spawn_file_actions_destroy(&io);
  }
  ~Thunderbird() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Thunderbird(const Thunderbird&) = delete;
  Thunderbird& operator=(const Thunderbird&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

std::optional<orlix_mail::bridge::Bridge> connect_within(std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (auto b = orlix_mail::bridge::Bridge::connect()) return std::move(*b);
    std::this_thread::sleep_for(200ms);
  }
  return std::nullopt;
}

TEST(RealThunderbird, SetupThenTheBridgeAnswers) {
  if (std::system("command -v thunderbird >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "thunderbird is not installed";
  orlix_test::TempDir tmp{"orlix-tb"};
  const fs::path home = tmp.path;
  orlix_test::ScopedEnv env;
  env.set("HOME", home.string());
  env.set("ORLIX_MAIL_BRIDGE_SOCKET", (home / "bridge.sock").string());
  env.set("DISPLAY", std::nullopt);
  env.set("MOZ_HEADLESS", "1");
  const fs::path profile = home / "profile";
  ASSERT_EQ(std::system(("thunderbird --headless -CreateProfile \"probe " + profile.string() +
                         "\" >/dev/null 2>&1")
                            .c_str()),
            0);
  std::ofstream(profile / "user.js") << kUserJs;
  fs::create_directories(profile / "Mail" / "Local Folders");
  std::ofstream(profile / "Mail" / "Local Folders" / "Probe") << kMbox;

  orlixmail::SetupPlaces places;
  places.host_path = []() -> orlix_mail::Result<fs::path> { return fs::path(ORLIX_HOST_EXE); };
  places.download_dir = [] { return std::optional<fs::path>(); };
  places.data_dir = [&]() -> orlix_mail::Result<fs::path> { return home; };
  orlixmail::ThunderbirdBridge real;
  auto said = orlixmail::mail_thunderbird_setup(real, places);
  ASSERT_TRUE(said) << said.error();
  EXPECT_EQ(said->rfind("The OrlixMail add-on is in Thunderbird. Open Thunderbird.", 0), 0u)
      << *said;
  ASSERT_TRUE(fs::exists(profile / "extensions" / "bridge@mail.orlixoffice.org.xpi"));

  Thunderbird tb(profile, home / "thunderbird.log");
  ASSERT_GT(tb.pid(), 0);
  auto bridge = connect_within(60s);
  ASSERT_TRUE(bridge) << "the host did not open the socket";

  auto hello = bridge->call_checked("hello", json::Value::object());
  ASSERT_TRUE(hello) << hello.error().message;
  EXPECT_EQ(hello->find("addon")->as_string(), "0.1.0");
  const std::string version = command_output("thunderbird --version");
  // --version adds the release channel ("153.9.0esr") to the number the add-on is given.
  const std::string reported = "Mozilla Thunderbird " + hello->find("thunderbird")->as_string();
  EXPECT_TRUE(version == reported || version == reported + "esr") << reported << " / " << version;

  auto unknown = bridge->call_checked("fly", json::Value::object());
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message.find("does not do: fly"), std::string::npos)
      << unknown.error().message;

  auto accounts = bridge->call_checked("accounts", json::Value::object());
  ASSERT_TRUE(accounts) << accounts.error().message;
  ASSERT_TRUE(accounts->is_array());
  ASSERT_FALSE(accounts->items().empty()) << accounts->dump();
  EXPECT_EQ(accounts->items()[0].find("id")->as_string(), "account1");

  // The local folders show only a few seconds after start.
  json::Value params = json::Value::object({{"accountId", json::Value::string("account1")}});
  std::string shown;
  bool probe = false, trash = false, root = false;
  for (int i = 0; i < 60 && !(probe && trash); ++i) {
    auto folders = bridge->call_checked("folders", params);
    ASSERT_TRUE(folders) << folders.error().message;
    shown = folders->dump();
    probe = trash = root = false;
    for (const auto& f : folders->items()) {
      const std::string id = f.find("id")->as_string();
      probe |= id == "account1://Probe";
      root |= id == "account1://";
      if (id == "account1://Trash") trash = f.find("specialUse")->dump() == R"(["trash"])";
    }
    if (!(probe && trash)) std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(probe) << shown;
  EXPECT_TRUE(trash) << shown;
  EXPECT_FALSE(root) << shown;
}

}  // namespace
