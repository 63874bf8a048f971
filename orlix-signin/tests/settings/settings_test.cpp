// The settings file on real files: rules, exact bytes, broken files, concurrent writers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "orlix_signin/launch.hpp"
#include "orlix_signin/settings.hpp"
#include "orlix_testing/scoped_env.hpp"
#include "orlix_testing/temp_dir.hpp"

namespace fs = std::filesystem;

namespace orlix_signin::settings {
namespace {

// Reads in binary mode for exact comparison. A file that cannot be opened gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class SettingsTest : public ::testing::Test {
 protected:
  // Points the configuration folder at a temporary one, so the user's own settings stay untouched.
  // The file is not created here; tests that need it damaged make its folder first.
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    env_.set("XDG_CONFIG_HOME", dir_.string());
    file_ = dir_ / "org.orlixoffice.mail" / "settings.json";
  }
  // Must stay ahead of dir_, whose initialiser reads tmp_.path; members are built in the order
  // they are declared.
  orlix_test::TempDir tmp_{"orlix-settings"};
  orlix_test::ScopedEnv env_;
  fs::path dir_ = tmp_.path, file_;
};

TEST(WindowRules, Table) {
  // Sixty-four characters after "ui." is the longest name allowed; the table adds one more to show
  // that 65 is refused.
  const std::string ok64 = "ui." + std::string(64, 'a');
  // Reading and writing are judged apart: the window may read accountSite but not change it, and
  // may do neither with accountToken. Names match by exact case, with no trimming.
  struct {
    std::string key;
    bool read, write;
  } cases[] = {
      {"uiTheme", true, true},      {"titlebar", true, true},
      {"viewPrefs", true, true},    {"accountName", true, true},
      {"accountSite", true, false}, {"accountState", true, true},
      {"accountCache", true, true}, {"accountToken", false, false},
      {"ui.", false, false},        {"ui.a-B_9.x", true, true},
      {ok64, true, true},           {ok64 + "a", false, false},
      {"ui. x", false, false},      {"ui.\xc3\xa9", false, false},
      {"UI.x", false, false},       {"uitheme", false, false},
      {"uiTheme ", false, false},   {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(window_may_read(c.key), c.read) << c.key;
    EXPECT_EQ(window_may_write(c.key), c.write) << c.key;
  }
}

TEST_F(SettingsTest, ExactBytesModeAndRemoval) {
  ASSERT_TRUE(set("uiTheme", "dark"));
  ASSERT_TRUE(set("accountToken", "t0k"));
  // Given as "b" then "a" but expected in the file as "a" then "b": keys are written sorted, with
  // two spaces of indent and no newline at the end.
  ASSERT_TRUE(set("viewPrefs", Map{{"b", {1, 2}}, {"a", Map::object()}}));
  EXPECT_EQ(slurp(file_),
            "{\n  \"accountToken\": \"t0k\",\n  \"uiTheme\": \"dark\",\n  \"viewPrefs\": {\n"
            "    \"a\": {},\n    \"b\": [\n      1,\n      2\n    ]\n  }\n}");
  struct stat st {};
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  // The file holds the account token, so its owner alone may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The token was stored just above through set, which has no such limit; the refusal belongs to
  // the window functions.
  EXPECT_EQ(window_get("accountToken").error(), "That setting is not available to the window.");
  EXPECT_EQ(window_set("accountSite", "x").error(), "That setting is not available to the window.");
  EXPECT_EQ(*window_get("uiTheme"), "dark");
  // A permitted setting that was never stored reads as null, not as an error.
  EXPECT_TRUE(window_get("titlebar")->is_null());
  // Storing null removes the key. Once all three are gone the file remains, as an empty object.
  ASSERT_TRUE(set("uiTheme", nullptr));
  ASSERT_TRUE(set("accountToken", nullptr));
  ASSERT_TRUE(set("viewPrefs", nullptr));
  EXPECT_EQ(slurp(file_), "{}");
  for (const auto& e : fs::directory_iterator(file_.parent_path()))
    EXPECT_TRUE(e.path().filename() == "settings.json" ||
                e.path().filename() == "settings.json.lock")
        << "temporary left behind: " << e.path();
}

TEST_F(SettingsTest, BrokenFileIsKeptAsideThenReplaced) {
  fs::create_directories(file_.parent_path());
  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // next step. The missing bracket makes the text invalid JSON.
  std::ofstream(file_) << "[1,2";
  // The kept copy may hold the token: it is private, whatever mode the damaged file had.
  ASSERT_EQ(::chmod(file_.c_str(), 0644), 0);
  // Reading treats a damaged file as empty; the write that follows is what moves it aside.
  EXPECT_TRUE(read().empty());
  ASSERT_TRUE(set("uiTheme", "light"));
  EXPECT_EQ(slurp(file_), "{\n  \"uiTheme\": \"light\"\n}");
  const fs::path kept = file_.parent_path() / "settings.json.bad";
  EXPECT_EQ(slurp(kept), "[1,2");
  struct stat st {};
  // lstat does not follow links, so a symbolic link in the copy's place would fail the regular
  // file check.
  ASSERT_EQ(::lstat(kept.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SettingsTest, EachDamagedFileGetsAKeptCopyOfItsOwn) {
  fs::create_directories(file_.parent_path());
  const fs::path dir = file_.parent_path();
  std::ofstream(file_) << "{\"accountToken\": \"first\"";
  ASSERT_TRUE(set("uiTheme", "light"));
  // Damages the file again after a good write, so a second copy is needed while the first name is
  // taken. It must go to ".bad.1" and leave the first copy alone.
  std::ofstream(file_) << "second";
  ASSERT_TRUE(set("uiTheme", "dark"));
  EXPECT_EQ(slurp(dir / "settings.json.bad"), "{\"accountToken\": \"first\"");
  EXPECT_EQ(slurp(dir / "settings.json.bad.1"), "second");
  EXPECT_EQ(read()["uiTheme"], "dark");
}

TEST_F(SettingsTest, TenKeptCopiesAreNeverReplaced) {
  const fs::path dir = file_.parent_path();
  fs::create_directories(dir);
  std::ofstream(dir / "settings.json.bad") << "kept 0";
  // Together with the plain ".bad" this fills all ten names, up to ".bad.9".
  for (int i = 1; i < 10; ++i)
    std::ofstream(dir / ("settings.json.bad." + std::to_string(i))) << "kept " << i;
  std::ofstream(file_) << "eleventh";
  // With no name free the write has to fail, since going on would destroy either the damaged file
  // or an older copy.
  EXPECT_FALSE(set("uiTheme", "dark"));
  EXPECT_EQ(slurp(file_), "eleventh");
  EXPECT_EQ(slurp(dir / "settings.json.bad"), "kept 0");
  for (int i = 1; i < 10; ++i)
    EXPECT_EQ(slurp(dir / ("settings.json.bad." + std::to_string(i))), "kept " + std::to_string(i));
}

TEST_F(SettingsTest, WritersInTwoProcessesLoseNothing) {
  ASSERT_TRUE(set("accountToken", "t"));
  constexpr int kKeys = 200;
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kKeys; ++i)
        if (!set("ui.p" + std::to_string(p) + "k" + std::to_string(i), i)) _exit(1);
      // Leaves without running exit handlers or destructors, so the child neither goes on with the
      // test nor cleans up what the parent still uses.
      _exit(0);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const Map m = read();
  // Two writers of 200 keys plus the token make 401. If one process wrote back a map it had read
  // before the other's change, keys would be missing.
  EXPECT_EQ(m.size(), 2u * kKeys + 1);
  EXPECT_EQ(m["accountToken"], "t");
  for (int p = 0; p < 2; ++p)
    for (int i = 0; i < kKeys; ++i)
      EXPECT_EQ(m["ui.p" + std::to_string(p) + "k" + std::to_string(i)], i);
}

TEST_F(SettingsTest, ReadErrorOtherThanMissingFailsTheWrite) {
  // A folder in the file's place cannot be read (EISDIR), even by root.
  fs::create_directories(file_ / "inside");
  auto r = set("uiTheme", "dark");
  ASSERT_FALSE(r);
  // The message has to carry the system's reason. Taking the unreadable path for a missing file
  // would instead start afresh and lose what is there.
  EXPECT_NE(r.error().find("directory"), std::string::npos) << r.error();
  EXPECT_TRUE(fs::is_directory(file_ / "inside"));
}

TEST_F(SettingsTest, ConcurrentWritersLoseNothing) {
  ASSERT_TRUE(set("accountToken", "t"));
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w)
    writers.emplace_back([w] {
      // Each thread rewrites a key of its own, so the value left at the end must be its last, 19,
      // whatever the order of the threads.
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(set("ui.k" + std::to_string(w), i));
    });
  std::thread reader([&] {
    // Reads while the writers run. As a damaged or half-written file reads as empty, a token
    // missing even once would show that a write was visible before it was complete.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(read()["accountToken"], "t");
  });
  for (auto& t : writers) t.join();
  reader.join();
  const Map m = read();
  EXPECT_EQ(m["accountToken"], "t");
  for (int w = 0; w < 8; ++w) EXPECT_EQ(m["ui.k" + std::to_string(w)], 19);
}

TEST(OpenInBrowser, RefusesWhatIsNotASecureAddress) {
  for (const char* bad :
       {"http://example.org/", "HTTPS://example.org/", "ftp://x", "https://",
        "http://127.0.0.1:@evil.example/", "https://user@example.org/", "http://127.0.0.1/",
        "http://127.0.0.1:80x/", "https://exa mple.org/", "https://example.org/\x01",
        "http://127.0.0.10:80/", "http://127.0.0.1:99999/cb", "http://127.0.0.1:65536/cb",
        "http://127.0.0.1:0/cb", "http://127.0.0.1:00000/cb", "http://127.0.0.1:123456/cb"})
    EXPECT_EQ(open_in_browser(bad).error(), "Only a secure web address can be opened") << bad;
}

TEST(OpenInBrowser, StartsTheBrowserWithTheTrimmedAddress) {
  const orlix_test::TempDir tmp("orlix-xdg");
  const fs::path& dir = tmp.path;
  const fs::path log = dir / "args";
  // Written aside and moved into place, so the test never reads a half-written file.
  std::ofstream(dir / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << log.string()
                                  << ".part && mv " << log.string() << ".part " << log.string()
                                  << "\n";
  fs::permissions(dir / "xdg-open", fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH");
  setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
  // The first address is wrapped in an em space (U+2003), plain spaces and a newline, all of which
  // must go. The newline at the end of each expected text comes from the script's printf.
  const std::pair<const char*, const char*> cases[] = {
      {"\xe2\x80\x83 https://sign.example.org/a?b=c \n", "https://sign.example.org/a?b=c\n"},
      {"http://127.0.0.1:1/cb", "http://127.0.0.1:1/cb\n"},
      {"http://127.0.0.1:65535/cb?code=x", "http://127.0.0.1:65535/cb?code=x\n"},
  };
  for (const auto& [address, launched] : cases) {
    // Otherwise the wait below would end at once on the file left by the previous case.
    fs::remove(log);
    ASSERT_TRUE(open_in_browser(address)) << address;
    // The stand-in runs on its own; give a loaded machine time to start it.
    for (int i = 0; i < 3000 && !fs::exists(log); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(slurp(log), launched);
  }
  // The variable belongs to the whole process, so later tests would inherit the changed search
  // path.
  setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
}  // namespace orlix_signin::settings
