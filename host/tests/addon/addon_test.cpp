// The add-on package: its files, the ZIP bytes, the profile it goes into and the install.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "orlix_about/identifier.hpp"
#include "orlix_base/json.hpp"
#include "orlix_host/addon.hpp"
#include "orlix_testing/file_size_limit.hpp"

namespace fs = std::filesystem;
using orlix_host::XpiEntry;

namespace {

// Reads two bytes low byte first, as ZIP stores its numbers: 50 4B gives 0x4B50. Where char is
// signed, a byte from 0x80 up would spread ones over the high bits without the casts.
std::uint32_t u16(const std::string& s, std::size_t at) {
  return static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8;
}
// Two halves, the low one first: 50 4B 03 04 gives 0x4B50 | 0x0403 << 16, which is 0x04034B50.
std::uint32_t u32(const std::string& s, std::size_t at) {
  return u16(s, at) | u16(s, at + 2) << 16;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// Makes the parent folders, so a test can name a deep path at once. The stream is a temporary that
// closes at the end of its statement, so the bytes are in the file before the caller's next line.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Gives each test a new folder of its own and removes it with all its contents afterwards, so no
// test sees another's files.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the name it chose over the X's, so this has to be an array and not a pointer
    // to a literal.
    char tmpl[] = "/tmp/orlix-addon-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST(Crc32, KnownValues) {
  EXPECT_EQ(orlix_host::crc32(""), 0u);
  // The nine digits are the customary check input for CRC-32, and this is its published result.
  EXPECT_EQ(orlix_host::crc32("123456789"), 0xCBF43926u);
}

// With no entries, the end record is its 4-byte signature and 18 bytes of counts, size, offset and
// comment length, all zero: 22 in total.
TEST(Xpi, EmptyListIsTheEndRecordAlone) {
  const std::string z = orlix_host::xpi({});
  ASSERT_EQ(z.size(), 22u);
  EXPECT_EQ(u32(z, 0), 0x06054B50u);
  EXPECT_EQ(z.substr(4), std::string(18, '\0'));
}

// Walks the archive with an offset computed from the expected sizes, not from a search for
// signatures. A stray or lacking byte shifts the reads that follow, so the next signature check
// fails.
TEST(Xpi, LayoutOfTheAddonPackage) {
  const auto files = orlix_host::addon_files();
  ASSERT_EQ(files.size(), 5u);
  const char* names[] = {"manifest.json", "background.js", "icons/icon-32.png", "icons/icon-48.png",
                         "icons/icon-96.png"};
  const std::string z = orlix_host::xpi(files);
  // local part: each header, name, data in order
  std::size_t at = 0;
  // Where each local header began; the central directory must repeat these numbers.
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(files[i].name, names[i]);
    offsets.push_back(at);
    EXPECT_EQ(u32(z, at), 0x04034B50u);
    EXPECT_EQ(u16(z, at + 4), 20u);
    EXPECT_EQ(u16(z, at + 6), 0u);
    // Method 0 is stored data: nothing is compressed, which is why the two sizes below are equal
    // and the file's bytes can be compared as they stand.
    EXPECT_EQ(u16(z, at + 8), 0u);
    EXPECT_EQ(u16(z, at + 10), 0u);
    // An MS-DOS date: day 1, month 1 << 5 and year 0 counted from 1980, so 1 January 1980. A
    // package stamped with the current time would fail here.
    EXPECT_EQ(u16(z, at + 12), 0x0021u);
    EXPECT_EQ(u32(z, at + 14), orlix_host::crc32(files[i].bytes));
    EXPECT_EQ(u32(z, at + 18), files[i].bytes.size());
    EXPECT_EQ(u32(z, at + 22), files[i].bytes.size());
    const std::size_t n = u16(z, at + 26);
    EXPECT_EQ(z.substr(at + 30, n), names[i]);
    EXPECT_EQ(z.substr(at + 30 + n, files[i].bytes.size()), files[i].bytes);
    // The fixed header is 30 bytes. An extra field is not counted, so one would put the next
    // header out of place.
    at += 30 + n + files[i].bytes.size();
  }
  // 13 is the length of "manifest.json", so this checks the second offset without the name length
  // read from the archive.
  EXPECT_EQ(offsets[1], 30 + 13 + files[0].bytes.size());
  const std::size_t central = at;
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(u32(z, at), 0x02014B50u);
    EXPECT_EQ(u16(z, at + 14), 0x0021u);
    EXPECT_EQ(u32(z, at + 16), orlix_host::crc32(files[i].bytes));
    // The local header's offset from the start of the archive, by which a reader finds the data.
    EXPECT_EQ(u32(z, at + 42), offsets[i]);
    const std::size_t n = u16(z, at + 28);
    EXPECT_EQ(z.substr(at + 46, n), names[i]);
    // A central header has 46 fixed bytes and then the name; here too an extra field or a comment
    // would break the walk.
    at += 46 + n;
  }
  EXPECT_EQ(u32(z, at), 0x06054B50u);
  EXPECT_EQ(u16(z, at + 8), 5u);
  EXPECT_EQ(u16(z, at + 10), 5u);
  // at now stands on the end record, so the distance from central is the size of the directory.
  EXPECT_EQ(u32(z, at + 12), at - central);
  EXPECT_EQ(u32(z, at + 16), central);
  // Offset, directory and the 22-byte end record must add up to the whole archive, which leaves no
  // room for a trailing comment.
  EXPECT_EQ(u32(z, at + 16) + u32(z, at + 12) + 22, z.size());
}

TEST_F(TempDir, UnzipReadsThePackageBack) {
  if (std::system("command -v unzip >/dev/null 2>&1") != 0) GTEST_SKIP() << "no unzip";
  const auto files = orlix_host::addon_files();
  write(dir_ / "a.xpi", orlix_host::xpi(files));
  // The first unzip tests the checksums and the second extracts. Joined by &&, a failure of either
  // gives a status other than 0.
  const std::string cmd =
      "cd " + dir_.string() + " && unzip -tq a.xpi >/dev/null && unzip -q a.xpi -d out";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  for (const auto& f : files) EXPECT_EQ(read(dir_ / "out" / f.name), f.bytes) << f.name;
}

// The ids that must agree with the program's own constants.
TEST(AddonFiles, NamesAgreeWithTheProgram) {
  const auto files = orlix_host::addon_files();
  auto manifest = orlix_base::json::parse(files[0].bytes);
  ASSERT_TRUE(manifest);
  const auto* gecko = manifest->find("browser_specific_settings");
  // The condition moves gecko from the outer object to the inner one as it goes; && stops at the
  // first null, before it is followed.
  ASSERT_TRUE(gecko && (gecko = gecko->find("gecko")) && gecko->find("id"));
  EXPECT_EQ(gecko->find("id")->as_string(), orlix_about::kAddonId);
  ASSERT_TRUE(manifest->find("version"));
  EXPECT_EQ(manifest->find("version")->as_string(), "0.1.0");
  // The script must hold this text to the letter, spaces and quotes included. host_manifest writes
  // the same constant as the manifest's name, and Thunderbird finds the host by that name.
  const std::string host = std::string("const HOST = \"") + orlix_about::kApplicationId + "\";";
  EXPECT_NE(std::string(files[1].bytes).find(host), std::string::npos);
}

TEST(AddonFiles, IconsAreRgbaPngsOfTheirSize) {
  const auto files = orlix_host::addon_files();
  const std::uint32_t sizes[] = {32, 48, 96};
  for (int i = 0; i < 3; ++i) {
    const std::string png(files[2 + i].bytes);
    SCOPED_TRACE(files[2 + i].name);
    // 8 bytes of signature and 25 of the IHDR chunk (length, type, 13 of data, checksum), so the
    // reads below, up to index 25, stay inside.
    ASSERT_GE(png.size(), 33u);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    // PNG stores numbers high byte first, so u32 does not serve here: 00 00 00 30 gives 48.
    auto be32 = [&](std::size_t at) {
      std::uint32_t v = 0;
      for (int k = 0; k < 4; ++k) v = v << 8 | static_cast<unsigned char>(png[at + k]);
      return v;
    };
    EXPECT_EQ(be32(16), sizes[i]);
    EXPECT_EQ(be32(20), sizes[i]);
    EXPECT_EQ(png[24], 8);  // bit depth
    EXPECT_EQ(png[25], 6);  // RGBA
  }
}

// One row of the table: a profiles.ini, the folders that exist beside it and the profile expected
// from them.
struct IniCase {
  const char* what;
  std::string ini;
  std::vector<std::string> dirs;  // folders made under the root
  std::string want;               // "" none; "ROOT/" prefix for under the root
};

TEST_F(TempDir, ProfileFromIniTable) {
  // An install section's default counts when its folder exists, so rows that expect it list that
  // folder. A path from a profile section is taken as written, and rows such as "ROOT/p0" have no
  // folder made for it.
  const IniCase cases[] = {
      {"install default wins over Default=1",
       "[Profile0]\nPath=other\nDefault=1\n[Install1A2B3C]\nDefault=Profiles/abc.default-release\n",
       {"Profiles/abc.default-release"},
       "ROOT/Profiles/abc.default-release"},
      {"install default missing folder falls through",
       "[Install1]\nDefault=gone\n[Profile0]\nPath=p0\n",
       {},
       "ROOT/p0"},
      {"only the first install section",
       "[Install1]\nLocked=1\n[Install2]\nDefault=x\n[Profile0]\nPath=p0\n",
       {"x"},
       "ROOT/p0"},
      {"Default=1 chooses",
       "[Profile0]\nPath=first\n[Profile1]\nDefault=1\nPath=other\nIsRelative=1\n",
       {},
       "ROOT/other"},
      {"Default=true is not 1",
       "[Profile0]\nPath=first\n[Profile1]\nDefault=true\nPath=other\n",
       {},
       "ROOT/first"},
      {"absolute with IsRelative=0",
       "[Profile0]\nIsRelative=0\nPath=/data/tb/profile\n",
       {},
       "/data/tb/profile"},
      {"no Path", "[Profile0]\nName=x\n", {}, ""},
      {"no profile section", "[General]\nStartWithLastProfile=1\n", {}, ""},
      {"keys are case-sensitive", "[Profile0]\npath=a\n[profile1]\nPath=b\n", {}, ""},
      {"CRLF", "[Profile0]\r\nPath=crlf\r\nDefault=1\r\n", {}, "ROOT/crlf"},
      {"keys before the first section", "Path=early\n[Profile0]\nPath=late\n", {}, "ROOT/late"},
      {"[] is a section of its own", "[Profile0]\n[]\nPath=lost\n", {}, ""},
      {"later key wins, repeated sections stay two",
       "[Profile0]\nPath=a\nPath=b\n[Profile0]\nPath=c\nDefault=1\n",
       {},
       "ROOT/c"},
      {"spaces around keys and values", "  [Profile0]  \n  Path =  sp  \n", {}, "ROOT/sp"},
      {"not UTF-8", "[Profile0]\nPath=\xff\xfe\n", {}, ""},
  };
  int n = 0;
  for (const IniCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A numbered root for each row keeps the folders of one from satisfying another.
    const fs::path root = dir_ / std::to_string(n++);
    write(root / "profiles.ini", c.ini);
    for (const auto& d : c.dirs) fs::create_directories(root / d);
    auto got = orlix_host::profile_from_ini(root);
    if (c.want.empty()) {
      // The message is evaluated when the check fails, which is when got holds a value to follow.
      EXPECT_FALSE(got) << got->string();
      continue;
    }
    std::string want = c.want;
    // The root is known at run time alone, so the table marks it: "ROOT/p0" loses its first 5
    // characters and becomes p0 under this row's root.
    if (want.rfind("ROOT/", 0) == 0) want = (root / want.substr(5)).string();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->string(), want);
  }
  EXPECT_FALSE(orlix_host::profile_from_ini(dir_ / "missing"));
}

TEST_F(TempDir, FirstRunOfThunderbirdUsesItsInstallDefault) {
  fs::copy_file(fs::path(ORLIX_TEST_DATA) / "first-run-profiles.ini", dir_ / "profiles.ini");
  // Both folders exist, so the choice must come from the file's contents and not from which folder
  // is there.
  fs::create_directories(dir_ / "evuas0e4.default-default");
  fs::create_directories(dir_ / "bya1tbai.default");
  EXPECT_EQ(orlix_host::profile_from_ini(dir_), dir_ / "evuas0e4.default-default");
}

TEST_F(TempDir, UnreadableIniGivesNone) {
  if (geteuid() == 0) {
    // root reads through permissions: a folder in the file's place stands for unreadable
    fs::create_directories(dir_ / "profiles.ini");
  } else {
    write(dir_ / "profiles.ini", "[Profile0]\nPath=p\n");
    // Removal needs rights on the folder, not on the file, so TearDown can still delete it.
    fs::permissions(dir_ / "profiles.ini", fs::perms::none);
  }
  EXPECT_FALSE(orlix_host::profile_from_ini(dir_));
}

// Points HOME at the temporary folder, so the profile search stays off the real one of whoever
// runs the tests, and puts the old value back afterwards.
class Home : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    const char* old = std::getenv("HOME");
    // Copied, because setenv may make the pointer from getenv invalid.
    old_ = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (old_)
      setenv("HOME", old_->c_str(), 1);
    else
      unsetenv("HOME");
    TempDir::TearDown();
  }
  // Empty when HOME was not set at all, which TearDown restores by unsetting it; a HOME set to ""
  // is kept apart from that.
  std::optional<std::string> old_;
};

TEST_F(Home, FirstRootWinsThenFlatpakThenNone) {
  EXPECT_FALSE(orlix_host::thunderbird_profile());
  write(dir_ / ".var/app/org.mozilla.Thunderbird/.thunderbird/profiles.ini",
        "[Profile0]\nPath=f\n");
  EXPECT_EQ(orlix_host::thunderbird_profile(),
            dir_ / ".var/app/org.mozilla.Thunderbird/.thunderbird/f");
  // The Flatpak profile is still there, so this shows the order of the two roots and not just that
  // each is found.
  write(dir_ / ".thunderbird/profiles.ini", "[Profile0]\nPath=d\n");
  EXPECT_EQ(orlix_host::thunderbird_profile(), dir_ / ".thunderbird/d");
  unsetenv("HOME");
  EXPECT_FALSE(orlix_host::thunderbird_profile());
}

// Thunderbird's "lock" link reads "address:+pid"; the profile it runs on wins over any default,
// in whichever root it lies, and a lock left by a process that is gone counts for nothing.
TEST_F(Home, TheProfileThunderbirdRunsOnWinsOverTheDefault) {
  const fs::path root = dir_ / ".thunderbird";
  const fs::path flatpak = dir_ / ".var/app/org.mozilla.Thunderbird/.thunderbird";
  write(root / "profiles.ini",
        "[Profile0]\nName=default-release\nPath=a.default-release\nDefault=1\n"
        "[Profile1]\nName=work\nPath=b.work\n");
  write(flatpak / "profiles.ini", "[Profile0]\nPath=c.sandboxed\n");
  for (const fs::path& p : {root / "a.default-release", root / "b.work", flatpak / "c.sandboxed"})
    fs::create_directories(p);
  // A pid that was just in use and has ended names no live process.
  const pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  // Until it is waited for, an ended child keeps its pid as a zombie, and the pid would not yet
  // count as gone.
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  // The test's own process stands in for a running Thunderbird, as it surely lives until the
  // checks are done.
  const std::string live = "127.0.0.1:+" + std::to_string(getpid());
  const std::string dead = "127.0.0.1:+" + std::to_string(gone);

  // Puts folder, name and the several mark into one string, so one comparison covers the three and
  // a failure prints them.
  auto chosen = [] {
    auto p = orlix_host::choose_profile();
    return p ? p->folder.string() + " " + p->name + (p->one_of_several ? " several" : "")
             : std::string("none");
  };
  EXPECT_EQ(chosen(), (root / "a.default-release").string() + " default-release several");

  // The dead link lies on the profile that is not the default, so taking it for a live one would
  // change the answer below.
  fs::create_symlink(dead, root / "b.work" / "lock");
  write(root / "a.default-release" / ".parentlock", "");
  EXPECT_EQ(chosen(), (root / "a.default-release").string() + " default-release several");
  EXPECT_FALSE(orlix_host::thunderbird_runs_on(root / "b.work"));

  fs::create_symlink(live, flatpak / "c.sandboxed" / "lock");
  EXPECT_TRUE(orlix_host::thunderbird_runs_on(flatpak / "c.sandboxed"));
  // This root has one profile, yet the mark is set: profiles are counted over both roots. Its
  // section has no Name, so the name comes from the path.
  EXPECT_EQ(chosen(), (flatpak / "c.sandboxed").string() + " c.sandboxed several");
  EXPECT_EQ(orlix_host::thunderbird_profile(), flatpak / "c.sandboxed");

  fs::remove(flatpak / "c.sandboxed" / "lock");
  // create_symlink throws when the name exists, so the dead link has to go before the live one
  // takes its place.
  fs::remove(root / "b.work" / "lock");
  fs::create_symlink(live, root / "b.work" / "lock");
  EXPECT_EQ(chosen(), (root / "b.work").string() + " work several");
}

TEST_F(Home, OneProfileIsNotOneOfSeveral) {
  write(dir_ / ".thunderbird/profiles.ini", "[Profile0]\nPath=only\n");
  auto p = orlix_host::choose_profile();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->folder, dir_ / ".thunderbird/only");
  EXPECT_EQ(p->name, "only");
  EXPECT_FALSE(p->one_of_several);
}

// The value install_addon gives back is whether the profile has a lock: false at first, true once
// the link is there. The package is written in both cases.
TEST_F(TempDir, InstallCreatesTheFolderRewritesAndSeesTheLock) {
  const std::string pkg = orlix_host::xpi(orlix_host::addon_files());
  const fs::path file = dir_ / "p" / "extensions" / "bridge@mail.orlixoffice.org.xpi";
  auto first = orlix_host::install_addon(dir_ / "p", pkg);
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(*first);
  EXPECT_EQ(read(file), pkg);
  fs::create_symlink("127.0.0.1:+99999", dir_ / "p" / "lock");  // dangling, as Thunderbird's
  auto second = orlix_host::install_addon(dir_ / "p", pkg);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(*second);
  EXPECT_EQ(read(file), pkg);
  // One entry after two installs: the second replaced the first, and no temporary file stayed
  // beside it.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_ / "p" / "extensions"))
    ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(TempDir, ExtensionsThatIsAFileIsRefused) {
  write(dir_ / "extensions", "x");
  auto r = orlix_host::install_addon(dir_, "pkg");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Could not open Thunderbird's add-on folder: ", 0), 0u) << r.error();
  // Something must follow the fixed beginning, so the reason for the failure is not lost.
  EXPECT_GT(r.error().size(), std::string("Could not open Thunderbird's add-on folder: ").size());
}

// A write that fails half-way keeps the installed package whole and leaves nothing behind.
TEST_F(TempDir, FailedWriteKeepsTheOldPackage) {
  const std::string old(1000, 'o');
  const fs::path ext = dir_ / "extensions";
  write(ext / "bridge@mail.orlixoffice.org.xpi", old);
  // 64 KiB against a limit of 4096 bytes, so the write cannot finish; the 1000 bytes of the old
  // package are below the limit and differ in every byte.
  const std::string big(64 * 1024, 'n');
  auto r =
      app_test::under_file_size_limit(4096, [&] { return orlix_host::install_addon(dir_, big); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Could not put the add-on in Thunderbird: ", 0), 0u) << r.error();
  EXPECT_EQ(read(ext / "bridge@mail.orlixoffice.org.xpi"), old);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(ext)) ++entries;
  EXPECT_EQ(entries, 1);
}

}  // namespace
