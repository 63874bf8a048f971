// The host manifest: its exact text, written once, rewritten on any difference, and its errors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "orlix_host/host_manifest.hpp"

namespace fs = std::filesystem;

namespace {

// Points HOME at a fresh temporary folder, so install_host works there and not in the real home.
// file() spells the expected path out by itself, so a manifest put anywhere else fails the tests.
class Manifest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orlix-host-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    const char* old = std::getenv("HOME");
    // getenv gives null for an unset variable, which a std::string cannot take. The value is
    // copied before setenv, which may change what the pointer refers to.
    old_home_ = old ? old : "";
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    setenv("HOME", old_home_.c_str(), 1);
    fs::permissions(home_, fs::perms::owner_all);
    fs::remove_all(home_);
  }
  fs::path file() const {
    return home_ / ".mozilla" / "native-messaging-hosts" / "org.orlixoffice.mail.json";
  }
  std::string read() const {
    std::ifstream in(file(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  fs::path home_;
  std::string old_home_;
};

TEST_F(Manifest, ExactTextInAFreshHome) {
  auto r = orlix_host::install_host("/opt/Orlix Mail/orlix-mail-host");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, file());
  EXPECT_EQ(read(),
            "{\n"
            "  \"allowed_extensions\": [\n"
            "    \"bridge@mail.orlixoffice.org\"\n"
            "  ],\n"
            "  \"description\": \"OrlixMail's bridge to Thunderbird\",\n"
            "  \"name\": \"org.orlixoffice.mail\",\n"
            "  \"path\": \"/opt/Orlix Mail/orlix-mail-host\",\n"
            "  \"type\": \"stdio\"\n"
            "}");
}

TEST_F(Manifest, SameTextIsNotWrittenAgain) {
  ASSERT_TRUE(orlix_host::install_host("/opt/a/orlix-mail-host"));
  // Both times are set to 1000 s after the epoch. A rewrite would move the modification time to
  // now, so finding 1000 again shows that the second call left the file alone.
  struct timespec old_time[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file().c_str(), old_time, 0), 0);
  ASSERT_TRUE(orlix_host::install_host("/opt/a/orlix-mail-host"));
  struct stat st {};
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000);
}

TEST_F(Manifest, AnyDifferenceIsRewritten) {
  const std::string good = orlix_host::host_manifest("/opt/a/orlix-mail-host");
  // The first text differs from the right one only by a final line feed, so a comparison that
  // forgave white space would fail here. The last is well formed but names another path.
  for (const std::string& stale : {good + "\n", std::string("{}"), std::string(""),
                                   orlix_host::host_manifest("/old/place/orlix-mail-host")}) {
    // An ofstream creates no folders, and in the first round install_host has not yet made them.
    fs::create_directories(file().parent_path());
    // The unnamed stream closes at the end of this statement, so the stale text is in the file
    // before install_host looks at it.
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << stale;
    ASSERT_TRUE(orlix_host::install_host("/opt/a/orlix-mail-host"));
    EXPECT_EQ(read(), good);
  }
}

TEST_F(Manifest, PathIsEscapedAndBadBytesReplaced) {
  // The path holds a quote, a backslash followed by the letter t (not a tab) and the byte FF,
  // which is never valid UTF-8. The quote and backslash each gain a backslash, and FF becomes
  // U+FFFD, the bytes EF BF BD.
  std::string text = orlix_host::host_manifest(std::string("/o\"p\\t/\xff/h"));
  EXPECT_NE(text.find(R"("path": "/o\"p\\t/)"
                      "\xEF\xBF\xBD"
                      "/h\""),
            std::string::npos)
      << text;
}

TEST_F(Manifest, Failures) {
  unsetenv("HOME");
  auto none = orlix_host::install_host("/x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No home folder");
  setenv("HOME", home_.c_str(), 1);
  // A file where the folder should be (works for root as well, unlike a read-only folder).
  std::ofstream(home_ / ".mozilla") << "not a folder";
  auto blocked = orlix_host::install_host("/x");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Could not create " +
                                 (home_ / ".mozilla" / "native-messaging-hosts").string() +
                                 ": Not a directory");
}

}  // namespace
