// Saving a file where the user chose: the suggested name and the replace-by-rename write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "lib/save_file.hpp"
#include "mail/mail_support.hpp"
#include "orlix_testing/file_size_limit.hpp"

namespace {

namespace fs = std::filesystem;

// A file that can't be opened reads as "", the same as an empty one, so a check against "" needs
// another check that the file exists.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Uses lstat, so a link left at the path would show its own mode and not its target's. The mask
// drops the file type bits: 0100644 becomes 0644. If lstat fails, the zeroed struct gives 0, which
// matches no mode expected here.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Nothing but the expected entries: no temporary file stays behind.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no set order, so the names are sorted to compare with a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

// Both kinds of slash separate folders, and a trailing one is dropped, so "/tmp/x/" gives "x".
// Control characters go before leading dots do: "\x01.profile" ends as "profile", not ".profile".
// The C1 literal is split because a hex escape would otherwise take in the "c" of "control".
TEST(SuggestedName, KeepsOnlyASafeLastComponent) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"résumé 2026.pdf", "résumé 2026.pdf"},
      {"../../etc/passwd", "passwd"},
      {"/tmp/x/", "x"},
      {"C:\\Users\\bob\\plan.doc", "plan.doc"},
      {".bashrc", "bashrc"},
      {"...hidden", "hidden"},
      {"a.b.c", "a.b.c"},
      {"na\x1bme\x7f.txt\n", "name.txt"},
      {"\x01.profile", "profile"},
      {"c1\xc2\x85"
       "control",
       "c1control"},
      {"", "attachment"},
      {"..", "attachment"},
      {"/", "attachment"},
      {"\x01\x02", "attachment"},
  };
  for (const auto& c : cases) EXPECT_EQ(orlixmail::suggested_name(c.in), c.out) << c.in;
}

TEST(SaveFile, NewFileTakesTheUsualModeAndAnExistingOneKeepsItsOwn) {
  mail_test::TempDir dir;
  // The umask belongs to the whole process, so it is pinned for this one save: 0666 without 022 is
  // 0644, whatever the caller's mask was.
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(orlixmail::save_file(dir.path / "new.txt", "fresh"));
  ::umask(old_mask);
  EXPECT_EQ(read(dir.path / "new.txt"), "fresh");
  EXPECT_EQ(mode_of(dir.path / "new.txt"), 0644u);

  // Longer than the replacement, so a leftover tail would show if the old bytes were overwritten
  // in place.
  write(dir.path / "kept.txt", "old contents that are longer");
  fs::permissions(dir.path / "kept.txt", fs::perms(0600));
  ASSERT_TRUE(orlixmail::save_file(dir.path / "kept.txt", "new"));
  EXPECT_EQ(read(dir.path / "kept.txt"), "new");
  EXPECT_EQ(mode_of(dir.path / "kept.txt"), 0600u);

  ASSERT_TRUE(orlixmail::save_file(dir.path / "empty.txt", ""));
  EXPECT_EQ(read(dir.path / "empty.txt"), "");
  // Shows that empty.txt really exists, which the read above can't tell, and that three saves left
  // no temporary behind.
  EXPECT_EQ(entries(dir.path), (std::vector<std::string>{"empty.txt", "kept.txt", "new.txt"}));
}

TEST(SaveFile, SymlinkAtThePathIsReplacedNotFollowed) {
  mail_test::TempDir dir;
  write(dir.path / "target.txt", "do not touch");
  fs::create_symlink(dir.path / "target.txt", dir.path / "link.txt");
  ASSERT_TRUE(orlixmail::save_file(dir.path / "link.txt", "saved"));
  EXPECT_FALSE(fs::is_symlink(dir.path / "link.txt"));
  EXPECT_EQ(read(dir.path / "link.txt"), "saved");
  EXPECT_EQ(read(dir.path / "target.txt"), "do not touch");
  // A dangling link is replaced too, and nothing appears where it pointed.
  fs::create_symlink(dir.path / "nowhere.txt", dir.path / "dangling.txt");
  ASSERT_TRUE(orlixmail::save_file(dir.path / "dangling.txt", "saved"));
  EXPECT_FALSE(fs::exists(dir.path / "nowhere.txt"));
  // The listing would also show a nowhere.txt created through the link.
  EXPECT_EQ(entries(dir.path),
            (std::vector<std::string>{"dangling.txt", "link.txt", "target.txt"}));
}

// The mode of the temporary file holding the new contents, taken while a write is refused
// (the file size limit): the temporary is found by its open descriptor's path.
mode_t g_mode_while_written = 0;
// Starts after the three standard streams and reads each descriptor's link in /proc. If no
// temporary is found, the global stays 0 and the 0600 check fails.
void note_temporary_mode(int) {
  char target[4096];
  for (int fd = 3; fd < 1024; ++fd) {
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // readlink adds no terminator, so one byte is kept free for it.
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    struct stat st {};
    if (std::strstr(target, "/.orlix-save-") && ::fstat(fd, &st) == 0)
      g_mode_while_written = st.st_mode & 07777;
  }
}

// With umask 022 a newly created file could be 0644, so 0600 has to be set before the contents go
// in, not after the rename. The 8192 bytes exceed the 1024 limit, which stops the save while the
// temporary is still open and its mode can be seen.
TEST(SaveFile, NewContentsOfAPrivateFileAreNeverOpenToOthers) {
  mail_test::TempDir dir;
  write(dir.path / "private.txt", "old");
  fs::permissions(dir.path / "private.txt", fs::perms(0600));
  const mode_t old_mask = ::umask(022);
  auto saved = app_test::under_file_size_limit(
      1024, [&] { return orlixmail::save_file(dir.path / "private.txt", std::string(8192, 's')); },
      note_temporary_mode);
  ::umask(old_mask);
  ASSERT_FALSE(saved);
  EXPECT_EQ(g_mode_while_written, 0600u);
  EXPECT_EQ(read(dir.path / "private.txt"), "old");
}

TEST(SaveFile, FailuresLeaveTheExistingFileAndNoTemporary) {
  mail_test::TempDir dir;
  fs::create_directory(dir.path / "folder");
  write(dir.path / "folder" / "inside.txt", "x");
  // A file can't be renamed over a folder, and the error carries the system's reason after the
  // path.
  auto over_folder = orlixmail::save_file(dir.path / "folder", "data");
  ASSERT_FALSE(over_folder);
  EXPECT_EQ(over_folder.error(),
            "Could not save " + (dir.path / "folder").string() + ": Is a directory");

  // The parent folder is missing, and a save does not create it.
  auto no_folder = orlixmail::save_file(dir.path / "none" / "x.txt", "data");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), "Could not save " + (dir.path / "none" / "x.txt").string() +
                                   ": No such file or directory");

  // A write that fails half-way (the file size limit) leaves the old file whole.
  write(dir.path / "old.txt", "old");
  auto too_big = app_test::under_file_size_limit(
      1024, [&] { return orlixmail::save_file(dir.path / "old.txt", std::string(8192, 'n')); });
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(),
            "Could not save " + (dir.path / "old.txt").string() + ": File too large");
  EXPECT_EQ(read(dir.path / "old.txt"), "old");
  // One listing covers all three failures: no temporary, and no "none" folder.
  EXPECT_EQ(entries(dir.path), (std::vector<std::string>{"folder", "old.txt"}));
}

}  // namespace
