// Web links through a stand-in browser, and the in-place update rule on real files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "lib/links.hpp"
#include "orlix_testing/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(OpenUrl, OpensOnlyWebAddressesAsGiven) {
  const orlix_test::TempDir tmp("orlixmail-links");
  const fs::path& dir = tmp.path;
  const fs::path log = dir / "args";
  // One line per argument, one call after another; "--" marks the end of a call.
  std::ofstream(dir / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" -- >> " << log.string()
                                  << "\n";
  // A file made through ofstream is not executable, and the PATH search would pass it over.
  fs::permissions(dir / "xdg-open", fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH");
  // The folder goes first, so this xdg-open is found before an installed one. PATH belongs to the
  // whole process and is put back before the log is compared.
  setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);

  // The entries cover other schemes, a single slash, empty and blank text, a space or control
  // character inside, and a letter before the scheme. The bytes c2 85 are U+0085, a control
  // character that a check of single ASCII bytes would miss.
  for (const char* bad :
       {"mailto:a@example.org", "file:///etc/passwd", "ftp://example.org/", "https:/example.org",
        "", "   ", "javascript:alert(1)", "https://exa mple.org/", "https://example.org/\ta",
        "https://example.org/\nb",
        "https://example.org/\x7f"
        "x",
        "https://example.org/\xc2\x85"
        "x",
        "xhttps://a.org/"}) {
    auto r = orlixmail::open_url(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "Only web addresses can be opened from here.") << bad;
  }
  // The browsers are not waited for: let the first write its line before starting the second.
  auto wait_for = [&](std::size_t size) {
    // At most 1000 rounds of 10 ms, about 10 s. Running out is no failure here; the comparison at
    // the end then shows what the log lacks.
    for (int i = 0; i < 1000 && slurp(log).size() < size; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  const std::string first = "HTTPS://Example.org/A?b=C\n--\n";
  // The outer blanks, here U+2003 in front and a space and newline behind, are cut off, while the
  // capitals in scheme and host reach the browser unchanged.
  ASSERT_TRUE(orlixmail::open_url("\xe2\x80\x83 HTTPS://Example.org/A?b=C \n"));
  wait_for(first.size());
  // The letter c is written \x63 because a plain c after \xbc would be read as another hex digit.
  // Unlike an ASCII space, the U+00A0 in the path is accepted and passed on.
  ASSERT_TRUE(orlixmail::open_url("http://b\xc3\xbc\x63her.example/\xc2\xa0x"));
  const std::string want = first + "http://b\xc3\xbc\x63her.example/\xc2\xa0x\n--\n";
  wait_for(want.size());
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(slurp(log), want) << "refused addresses must open nothing";
}

TEST(OpenUrl, BrowserThatCannotStart) {
  const std::string old_path = std::getenv("PATH");
  const orlix_test::TempDir tmp("orlixmail-links");
  const fs::path& dir = tmp.path;
  // PATH now names one empty folder, so no xdg-open can be found. It is restored before the
  // assertions, so a failed one cannot leave it changed.
  setenv("PATH", dir.c_str(), 1);
  auto r = orlixmail::open_url("https://example.org/");
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Could not open the browser: ")) << r.error();
}

TEST(CanUpdateInPlace, OnlyAFileTheUpdaterCanReplace) {
  const orlix_test::TempDir tmp("orlixmail-links");
  const fs::path& dir = tmp.path;
  const fs::path image = dir / "OrlixMail.AppImage";
  std::ofstream(image) << "image";
  fs::create_directories(dir / "usr" / "bin");
  const fs::path exe = dir / "usr" / "bin" / "orlix-mail";
  std::ofstream(exe) << "exe";
  const fs::path missing = dir / "gone";
  using P = std::optional<fs::path>;
  // A null appimage stands for an unset variable, which the table keeps apart from an empty one:
  // with the same exe, null gives true and empty gives false.
  struct {
    const char* appimage;
    P exe;
    bool want;
  } cases[] = {
      {image.c_str(), P{"/usr/bin/env"}, true},  // the AppImage wins over an installed copy
      {"", P{exe}, false},                       // set but empty names no file
      {"OrlixMail.AppImage", P{exe}, false},     // relative
      {missing.c_str(), P{exe}, false},
      {dir.c_str(), P{exe}, false},  // a folder is not an image
      {nullptr, P{exe}, true},       // a folder named usr elsewhere is not /usr
      {nullptr, P{"/usr/bin/env"}, false},
      {nullptr, P{"/usr/../usr/bin/env"}, false},
      {nullptr, P{missing}, false},
      {nullptr, std::nullopt, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(orlixmail::can_update_in_place(c.appimage, c.exe), c.want)
        << (c.appimage ? c.appimage : "(unset)") << " / " << (c.exe ? c.exe->string() : "(none)");

  if (geteuid() != 0) {  // root writes into any folder
    // Read and execute stay, so the files can still be reached and only the right to write into
    // the folder is gone. The files' own modes do not change.
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(orlixmail::can_update_in_place(image.c_str(), std::nullopt));
    fs::permissions(dir / "usr" / "bin", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(orlixmail::can_update_in_place(nullptr, exe));
    // Write permission comes back so that the temporary folder can be deleted.
    fs::permissions(dir, fs::perms::owner_all);
    fs::permissions(dir / "usr" / "bin", fs::perms::owner_all);
  }
}

}  // namespace
