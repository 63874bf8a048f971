// The build-facts step run on throw-away source trees: with and without git, clean, modified,
// an untracked build folder, and the header rewritten only when a fact changes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "orlix_about/about.hpp"
#include "orlix_about/build_facts.hpp"
#include "orlix_testing/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

class BuildInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty root_, src_ and out_ would be relative paths and the tests would run git and
    // write files in the current directory.
    ASSERT_FALSE(root_.empty());
    src_ = root_ / "src";
    fs::create_directories(src_);
    // Outside src_, so the header never counts as a change in the tree; its folder is not created
    // here, so the script must do that.
    out_ = root_ / "out" / "build_facts.hpp";
  }

  int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

  // Makes one commit of one tracked file. The identity is set in the repository itself, so no
  // global git configuration is needed, and the fixed committer date is what kCommitDate is
  // checked against.
  void git_init() {
    ASSERT_EQ(sh("cd " + src_.string() +
                 " && git init -q && git config user.email t@example.org && git config user.name t"
                 " && echo one > file.txt && git add file.txt"
                 " && GIT_COMMITTER_DATE='2026-10-29T13:57:05-05:00' git commit -q -m first"),
              0);
  }

  // Runs the script and returns the header's text. `env` goes in front of the command as a shell
  // assignment, so it holds for that one process. A missing header gives an empty text, in which
  // fact() finds nothing.
  std::string run(const std::string& env = "") {
    std::string cmd = env + " " ORLIX_CMAKE_COMMAND " -DSOURCE_DIR=" + src_.string() +
                      " -DOUT=" + out_.string() +
                      " -DSUITE_VERSION=0.6.1 -DRELEASE_BATCH=14 -DPROFILE=release"
                      " -DPROCESSOR=x86_64 -P " ORLIX_BUILD_INFO_SCRIPT;
    EXPECT_EQ(sh(cmd), 0) << cmd;
    std::ifstream in(out_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static std::string fact(const std::string& text, const std::string& name) {
    std::smatch m;
    // The optional brackets and quotes let one pattern read strings, numbers and booleans. " = "
    // must follow the name, so "kCommit" does not match kCommitDate.
    std::regex re(name + R"re((?:\[\])? = "?([^";]*)"?;)re");
    return std::regex_search(text, m, re) ? m[1].str() : "<absent>";
  }

  // tmp_ must stay declared before root_, which is initialised from its path.
  orlix_test::TempDir tmp_{"orlix-about"};
  fs::path root_ = tmp_.path, src_, out_;
};

TEST_F(BuildInfo, CleanTreeWithGit) {
  git_init();
  fs::create_directories(src_ / "build");  // an untracked build folder inside the tree
  std::ofstream(src_ / "build" / "junk.o") << "x";
  std::string h = run();
  EXPECT_TRUE(std::regex_match(fact(h, "kCommit"), std::regex("[0-9a-f]{10}"))) << h;
  EXPECT_EQ(fact(h, "kCommitDate"), "2026-10-29T13:57:05-05:00");
  EXPECT_EQ(fact(h, "kGitState"), "clean");
  EXPECT_EQ(fact(h, "kModified"), "false");
  EXPECT_EQ(fact(h, "kBuild"), "1");
  // SUITE_VERSION 0.6.1 and RELEASE_BATCH 14 from run() are joined as 0.6.1-r14.
  EXPECT_EQ(fact(h, "kRelease"), "0.6.1-r14");
  EXPECT_EQ(fact(h, "kTarget"), "x86_64-unknown-linux-gnu");
  EXPECT_TRUE(
      std::regex_match(fact(h, "kBuilt"), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
}

TEST_F(BuildInfo, ModifiedTrackedFileMarksTheBuild) {
  git_init();
  std::ofstream(src_ / "file.txt") << "changed\n";
  std::string h = run();
  EXPECT_EQ(fact(h, "kGitState"), "modified");
  EXPECT_EQ(fact(h, "kModified"), "true");
}

TEST_F(BuildInfo, TreeWithoutGitStillBuilds) {
  // Without git_init() there is no repository here, and GIT_DIR keeps git from finding one in a
  // parent folder.
  std::string h = run("GIT_DIR=/nonexistent");
  EXPECT_EQ(fact(h, "kGitState"), "git failed");
  EXPECT_EQ(fact(h, "kCommit"), "unknown");
  EXPECT_EQ(fact(h, "kModified"), "false");
}

TEST_F(BuildInfo, SourceDateEpochFixesTheBuildTime) {
  git_init();
  std::string h = run("SOURCE_DATE_EPOCH=1761770716");
  EXPECT_EQ(fact(h, "kBuilt"), "2025-10-29T20:45:16Z");
}

TEST_F(BuildInfo, UnchangedFactsLeaveTheHeaderAlone) {
  git_init();
  std::string first = run();
  // An old time on the header, so that a rewrite shows however soon it comes.
  const struct timespec old[2] = {{978307200, 0}, {978307200, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, out_.c_str(), old, 0), 0);
  std::string second = run();
  struct stat after {};
  ASSERT_EQ(stat(out_.c_str(), &after), 0);
  // Neither run fixes the build time, so equal texts mean that the first run's kBuilt was kept
  // even if the clock moved on.
  EXPECT_EQ(first, second);
  EXPECT_EQ(after.st_mtim.tv_sec, 978307200);
  EXPECT_EQ(after.st_mtim.tv_nsec, 0);

  // Committing changes kCommit and raises the commit count from 1 to 2, so this time the header
  // must be rewritten.
  ASSERT_EQ(sh("cd " + src_.string() + " && echo two > file.txt && git commit -qam second"), 0);
  std::string third = run();
  EXPECT_NE(fact(third, "kCommit"), fact(first, "kCommit"));
  EXPECT_EQ(fact(third, "kBuild"), "2");
}

TEST(About, CarriesTheCallersTextsAndTheBuildFacts) {
  auto a = orlix_about::about("Mail", "0.6.1", "2.11.5");
  EXPECT_EQ(a.app, "Mail");
  EXPECT_EQ(a.version, "0.6.1");
  EXPECT_EQ(a.framework, "2.11.5");
  // Compared with the compiled-in constants, not literals, so the test holds at whatever commit it
  // is built.
  EXPECT_EQ(a.suite_version, orlix_about::facts::kSuiteVersion);
  EXPECT_EQ(a.commit, orlix_about::facts::kCommit);
  EXPECT_EQ(a.modified, orlix_about::facts::kModified);
  EXPECT_EQ(a, orlix_about::about("Mail", "0.6.1", "2.11.5"));
}

}  // namespace
