/*
 * Tests replacing a file through a temporary one in the same folder, on a real file system. Each
 * case works in its own Folder, which is deleted when it goes out of scope, and looks at contents,
 * permission bits and the names left behind. Some tests call replace_file() as a whole; others
 * take a Replacement through its steps to look at the state between them.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orlix_base/fd.hpp"
#include "orlix_base/file.hpp"

namespace orlix_base {
namespace {

namespace fs = std::filesystem;

struct Folder {
  Folder() {
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp writes the unique name over the X characters, so it needs a modifiable string.
    std::string tmpl = (tmp && *tmp ? std::string(tmp) : std::string("/tmp")) + "/replace-XXXXXX";
    path = ::mkdtemp(tmpl.data());
  }
  ~Folder() { fs::remove_all(path); }
  fs::path path;
};

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Sorted because directory_iterator promises no order; a temporary file left behind shows up as an
// extra name.
std::vector<std::string> names(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Each rule's final mode, over a file already there with a loose mode and over no file, with
// the umask at 022: the three callers differ on purpose.
struct ModeCase {
  const char* name;
  FileMode mode;
  // Without a value, no file exists before the call.
  std::optional<mode_t> existing;
  mode_t expected;
};

TEST(ReplaceFile, EachModeRuleEndsWhereItsCallerNeedsIt) {
  const ModeCase cases[] = {
      {"private over a loose file", FileMode::private_file(), 0666, 0600},
      {"private, new", FileMode::private_file(), std::nullopt, 0600},
      {"keep over a private file", FileMode::keep_existing(0666), 0600, 0600},
      {"keep over a loose file", FileMode::keep_existing(0644), 0666, 0666},
      {"keep, new, under the umask", FileMode::keep_existing(0666), std::nullopt, 0644},
      {"when complete over any file", FileMode::when_complete(0755), 0600, 0755},
      {"when complete, new", FileMode::when_complete(0700), std::nullopt, 0700},
  };
  // The umask acts on open() but not on fchmod(): a new file under keep_existing(0666) ends as
  // 0666 & ~022 = 0644, while when_complete(0755) gets its exact bits. It belongs to the whole
  // process, so it is put back after the loop.
  const mode_t old_mask = ::umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder dir;
    const fs::path target = dir.path / "file";
    if (c.existing) {
      std::ofstream(target) << "old";
      // Set explicitly, since the umask would have cut the new file's 0666 down to 0644.
      ASSERT_EQ(::chmod(target.c_str(), *c.existing), 0);
    }
    ASSERT_TRUE(replace_file(target, "new", c.mode, ".file-"));
    EXPECT_EQ(read(target), "new");
    EXPECT_EQ(mode_of(target), c.expected);
    EXPECT_EQ(names(dir.path), std::vector<std::string>{"file"});
  }
  ::umask(old_mask);
}

TEST(ReplaceFile, SymlinkAtThePathIsReplacedNotFollowed) {
  Folder dir;
  std::ofstream(dir.path / "target") << "untouched";
  fs::create_symlink(dir.path / "target", dir.path / "link");
  // rename() acts on the link's own name, so the file it points to keeps its contents.
  ASSERT_TRUE(replace_file(dir.path / "link", "new", FileMode::private_file(), ".link-"));
  EXPECT_FALSE(fs::is_symlink(dir.path / "link"));
  EXPECT_EQ(read(dir.path / "link"), "new");
  EXPECT_EQ(read(dir.path / "target"), "untouched");
}

TEST(ReplaceFile, ReplacementNotRenamedLeavesTheOldFileAndNoTemporary) {
  Folder dir;
  std::ofstream(dir.path / "file") << "old";
  {
    // r ends with this block without rename_over(), and its destructor unlinks the temporary file.
    auto r = Replacement::begin(dir.path / "file", FileMode::when_complete(0644), "file.part-");
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->write("half"));
    EXPECT_EQ(names(dir.path).size(), 2u);
  }
  EXPECT_EQ(read(dir.path / "file"), "old");
  EXPECT_EQ(names(dir.path), std::vector<std::string>{"file"});
}

// A lock a writer holds on the temporary file (a download's) lasts until the file has its
// final name, so no one that honours it can take the finished file away before the rename.
TEST(ReplaceFile, ALockOnTheTemporaryFileLastsUntilTheRename) {
  Folder dir;
  auto r = Replacement::begin(dir.path / "file", FileMode::when_complete(0644), "file.part-");
  ASSERT_TRUE(r);
  ASSERT_EQ(::flock(r->fd(), LOCK_EX | LOCK_NB), 0);
  ASSERT_TRUE(r->write("whole"));
  ASSERT_TRUE(r->finish());
  std::string temp;
  // The name has a random part, so the file is found by its prefix.
  for (const auto& name : names(dir.path))
    if (name.rfind("file.part-", 0) == 0) temp = name;
  ASSERT_FALSE(temp.empty());
  // flock locks belong to an open file description, so a second open() conflicts with the first
  // even within one process.
  Fd other(::open((dir.path / temp).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(other.valid());
  EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0) << "the lock ended before the rename";
  ASSERT_TRUE(r->rename_over());
  EXPECT_EQ(read(dir.path / "file"), "whole");
  // rename_over() closed the descriptor that held the lock; other still refers to the same file,
  // now under its final name.
  EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0) << "the lock outlived the rename";
}

TEST(ReplaceFile, MissingFolderFailsWithTheSystemsText) {
  Folder dir;
  auto r = replace_file(dir.path / "no" / "file", "x", FileMode::private_file(), ".file-");
  ASSERT_FALSE(r);
  // The strerror() text for ENOENT, from the failed open() of the temporary file in the missing
  // folder.
  EXPECT_EQ(r.error(), "No such file or directory");
}

}  // namespace
}  // namespace orlix_base
