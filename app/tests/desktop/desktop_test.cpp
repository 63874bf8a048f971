// The add-on setup against a fake bridge and real folders, and the caption hand-over without a
// window.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "lib/desktop.hpp"
#include "orlix_mail/json.hpp"
#include "orlix_testing/file_size_limit.hpp"
#include "orlix_testing/scoped_env.hpp"
#include "orlix_testing/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

using orlix_mail::fail;

// Checks how the Thunderbird add-on gets installed, which sentence the user is told, and that a
// caption hand-over to a closed window is refused. The setup finds the host program, registers it,
// takes the package, looks for a profile, and either installs there or saves the package in a
// folder for installing by hand. Most tests use a bridge that logs its calls and returns prepared
// answers, with real temporary folders for saving. Two run the real bridge inside a temporary
// home. The fixture's members are the inputs, so a test sets them before calling the setup.
constexpr char kHint[] =
    " Thunderbird's menu button (\xE2\x98\xB0, top right) shows a dot: open the menu and turn on "
    "OrlixMail.";

// Reads bytes as they are; a file that cannot be opened gives an empty string, which fails a
// comparison with expected contents.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Records the calls in order; each step answers what the test sets.
struct FakeBridge : orlixmail::AddonBridge {
  std::string calls;
  orlix_mail::Status host_answer;
  std::optional<fs::path> profile;
  std::string profile_name;  // set: Thunderbird lists several profiles, this is the one
  // True means Thunderbird is running, so the user is told to close and reopen it; false leads to
  // "Open Thunderbird."; an error is passed on as the answer.
  orlix_mail::Result<bool> addon_answer = false;
  std::string installed;

  orlix_mail::Status install_host(const fs::path& host) override {
    calls += "host(" + host.string() + ") ";
    return host_answer;
  }
  std::string package() override {
    calls += "package ";
    // Four signature bytes and seven characters make 11. The space ends the \x04 escape; a letter
    // a there would be read as another hex digit.
    return std::string("PK\x03\x04 add-on", 11);
  }
  std::optional<orlix_host::Profile> thunderbird_profile() override {
    calls += "profile ";
    if (!profile) return std::nullopt;
    // The last field is true when a name was set, and that is what makes the sentence mention the
    // profile.
    return orlix_host::Profile{*profile, profile_name, !profile_name.empty()};
  }
  orlix_mail::Result<bool> install_addon(const fs::path& p, std::string_view package) override {
    calls += "addon(" + p.string() + ") ";
    // The view is copied into a string, so a test can compare it after the package it pointed at
    // is gone.
    installed = package;
    return addon_answer;
  }
};

class AddonSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    // The lambdas read the fixture's members when they are called, so a test can still change the
    // folders and the host after SetUp.
    places_.host_path = [this]() -> orlix_mail::Result<fs::path> {
      // An empty host_ stands for a missing host program.
      if (!host_.empty()) return fs::path(host_);
      return fail("The bridge program is missing; it should be at /opt/x/orlix-mail-host.");
    };
    places_.download_dir = [this] { return download_; };
    places_.data_dir = [this]() -> orlix_mail::Result<fs::path> {
      if (data_) return *data_;
      return fail("unknown path");
    };
  }

 public:
  // Public because the case table's lambdas reach these through an AddonSetup reference, which
  // protected access would not allow from a test's own class. tmp_ must stay ahead of dir_, which
  // is initialised from it.
  orlix_test::TempDir tmp_{"orlixmail-addon"};
  fs::path dir_ = tmp_.path;
  std::string host_ = "/opt/x/orlix-mail-host";
  std::optional<fs::path> download_;
  std::optional<fs::path> data_;
  orlixmail::SetupPlaces places_;
  FakeBridge bridge_;
};

TEST_F(AddonSetup, IntoThunderbirdsProfile) {
  bridge_.profile = dir_ / "profile";
  for (bool running : {true, false}) {
    // The log builds up across calls, so it is emptied before each round.
    bridge_.calls.clear();
    bridge_.addon_answer = running;
    auto said = orlixmail::mail_thunderbird_setup(bridge_, places_);
    ASSERT_TRUE(said) << said.error();
    EXPECT_EQ(*said, std::string("The OrlixMail add-on is in Thunderbird. ") +
                         (running ? "Close Thunderbird and open it again." : "Open Thunderbird.") +
                         kHint);
    // The log fixes the order as well: the host is registered before the package is fetched and
    // the profile is looked up.
    EXPECT_EQ(bridge_.calls, "host(/opt/x/orlix-mail-host) package profile addon(" +
                                 bridge_.profile->string() + ") ");
    EXPECT_EQ(bridge_.installed, std::string("PK\x03\x04 add-on", 11));
  }
}

TEST_F(AddonSetup, AmongSeveralProfilesTheSentenceNamesTheOneUsed) {
  bridge_.profile = dir_ / "b.work";
  bridge_.profile_name = "work";
  bridge_.addon_answer = true;
  auto said = orlixmail::mail_thunderbird_setup(bridge_, places_);
  ASSERT_TRUE(said) << said.error();
  EXPECT_EQ(*said,
            std::string("The OrlixMail add-on is in Thunderbird, in its profile \"work\". Close "
                        "Thunderbird and open it again.") +
                kHint);
}

TEST_F(AddonSetup, TheFirstFailingStepIsTheAnswer) {
  // Each case gives the one thing that goes wrong, the error expected, and the calls made up to
  // that point; an empty log means the bridge was never touched.
  struct Case {
    const char* what;
    std::function<void(AddonSetup&)> arrange;
    const char* answer;
    const char* calls;
  } cases[] = {
      {"no host program", [](AddonSetup& t) { t.host_.clear(); },
       "The bridge program is missing; it should be at /opt/x/orlix-mail-host.", ""},
      {"manifest not written",
       [](AddonSetup& t) {
         t.bridge_.host_answer = fail("Could not write /h/x.json: Permission denied");
       },
       "Could not write /h/x.json: Permission denied", "host(/opt/x/orlix-mail-host) "},
      {"add-on not written",
       [](AddonSetup& t) {
         t.bridge_.profile = "/p";
         t.bridge_.addon_answer =
             fail("Could not put the add-on in Thunderbird: No space left on device");
       },
       "Could not put the add-on in Thunderbird: No space left on device",
       "host(/opt/x/orlix-mail-host) package profile addon(/p) "},
      {"no profile, no folder at all", [](AddonSetup&) {}, "unknown path",
       "host(/opt/x/orlix-mail-host) package profile "},
  };
  for (const auto& c : cases) {
    // The cases share one fixture, so each starts from the working state again before arrange
    // breaks one part. The two folders stay unset, which is how the last case ends in "unknown
    // path".
    bridge_.calls.clear();
    bridge_.host_answer = {};
    bridge_.profile.reset();
    bridge_.addon_answer = false;
    host_ = "/opt/x/orlix-mail-host";
    c.arrange(*this);
    auto said = orlixmail::mail_thunderbird_setup(bridge_, places_);
    ASSERT_FALSE(said) << c.what;
    EXPECT_EQ(said.error(), c.answer) << c.what;
    EXPECT_EQ(bridge_.calls, c.calls) << c.what;
  }
}

TEST_F(AddonSetup, WithoutAProfileThePackageIsSaved) {
  auto sentence = [](const fs::path& p) {
    return "Thunderbird's profile was not found, so the add-on is saved at " + p.string() +
           ". In Thunderbird, open Add-ons and Themes, choose Install Add-on From File, and pick "
           "it.";
  };
  // The download folder, created with its parents; an older copy is replaced.
  download_ = dir_ / "home" / "Downloads";
  data_ = dir_ / "data";
  auto said = orlixmail::mail_thunderbird_setup(bridge_, places_);
  ASSERT_TRUE(said) << said.error();
  const fs::path saved = *download_ / "orlixmail-thunderbird.xpi";
  EXPECT_EQ(*said, sentence(saved));
  EXPECT_EQ(slurp(saved), std::string("PK\x03\x04 add-on", 11));
  // The temporary stream is closed at the end of the statement, before the setup runs. The text is
  // longer than the 11-byte package, so leftover bytes at the end would show.
  std::ofstream(saved) << "an older, longer copy of the package";
  ASSERT_TRUE(orlixmail::mail_thunderbird_setup(bridge_, places_));
  EXPECT_EQ(slurp(saved), std::string("PK\x03\x04 add-on", 11));

  // No download folder: the application data folder.
  download_.reset();
  said = orlixmail::mail_thunderbird_setup(bridge_, places_);
  ASSERT_TRUE(said) << said.error();
  EXPECT_EQ(*said, sentence(*data_ / "orlixmail-thunderbird.xpi"));
  EXPECT_EQ(slurp(*data_ / "orlixmail-thunderbird.xpi"), std::string("PK\x03\x04 add-on", 11));
}

TEST_F(AddonSetup, FoldersThatCannotBeUsed) {
  // A file where the folder should be: the system's text.
  std::ofstream(dir_ / "blocked") << "x";
  // The parent is a regular file, so creating the folder fails with the "not a directory" error.
  download_ = dir_ / "blocked" / "Downloads";
  auto said = orlixmail::mail_thunderbird_setup(bridge_, places_);
  ASSERT_FALSE(said);
  EXPECT_EQ(said.error(), std::make_error_code(std::errc::not_a_directory).message());

  // A folder where the package should be written.
  download_ = dir_ / "dl";
  // The folder takes the package's own name, so the folder step succeeds and the saving step
  // fails.
  fs::create_directories(*download_ / "orlixmail-thunderbird.xpi");
  said = orlixmail::mail_thunderbird_setup(bridge_, places_);
  ASSERT_FALSE(said);
  EXPECT_EQ(said.error(), "Could not save the add-on: Is a directory");
}

TEST_F(AddonSetup, AFailedSaveLeavesTheOldPackageWhole) {
  download_ = dir_ / "dl";
  fs::create_directories(*download_);
  const fs::path saved = *download_ / "orlixmail-thunderbird.xpi";
  std::ofstream(saved) << "old";

  // The limit of 4 bytes is below the 11 of the package, so the write breaks off partway. The old
  // file is written before the limit applies.
  auto said = app_test::under_file_size_limit(
      4, [&] { return orlixmail::mail_thunderbird_setup(bridge_, places_); });

  ASSERT_FALSE(said);
  EXPECT_EQ(said.error(), "Could not save the add-on: File too large");
  EXPECT_EQ(slurp(saved), "old");
  // Listing the folder shows that the failed save left no partial or temporary file beside the old
  // package.
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(*download_)) left.push_back(e.path());
  EXPECT_EQ(left, std::vector<fs::path>{saved});
}

// The real bridge in a home of its own: the manifest and the package land where Thunderbird
// looks, and the package is the program's own.
TEST_F(AddonSetup, RealBridgeInstallsIntoTheDefaultProfile) {
  const fs::path home = dir_ / "home";
  const fs::path root = home / ".thunderbird";
  fs::create_directories(root / "abc.default");
  // With a single profile in the list, the sentence does not name it.
  std::ofstream(root / "profiles.ini") << "[Profile0]\nName=probe\nPath=abc.default\nDefault=1\n";
  // HOME leads the real bridge into the temporary folder; without it the test would write to the
  // home of whoever runs it.
  orlix_test::ScopedEnv env("HOME", home.string());
  orlixmail::ThunderbirdBridge real;

  auto said = orlixmail::mail_thunderbird_setup(real, places_);

  ASSERT_TRUE(said) << said.error();
  EXPECT_EQ(*said,
            std::string("The OrlixMail add-on is in Thunderbird. Open Thunderbird.") + kHint);
  const std::string manifest =
      slurp(home / ".mozilla" / "native-messaging-hosts" / "org.orlixoffice.mail.json");
  EXPECT_NE(manifest.find("\"path\": \"/opt/x/orlix-mail-host\""), std::string::npos) << manifest;
  EXPECT_EQ(slurp(root / "abc.default" / "extensions" / "bridge@mail.orlixoffice.org.xpi"),
            real.package());
  // These four bytes open a ZIP archive, the format of an .xpi.
  EXPECT_EQ(real.package().substr(0, 4), "PK\x03\x04");
}

// Two profiles, another marked default: the package goes where Thunderbird runs.
TEST_F(AddonSetup, RealBridgeInstallsIntoTheProfileThunderbirdRunsOn) {
  const fs::path home = dir_ / "home";
  const fs::path root = home / ".thunderbird";
  fs::create_directories(root / "a.default");
  fs::create_directories(root / "b.work");
  // The default profile is the first, so choosing by the Default mark would pick the wrong one.
  std::ofstream(root / "profiles.ini") << "[Profile0]\nName=default\nPath=a.default\nDefault=1\n["
                                          "Profile1]\nName=work\nPath=b.work\n";
  fs::create_symlink("127.0.0.1:+" + std::to_string(getpid()), root / "b.work" / "lock");
  orlix_test::ScopedEnv env("HOME", home.string());
  orlixmail::ThunderbirdBridge real;

  auto said = orlixmail::mail_thunderbird_setup(real, places_);

  ASSERT_TRUE(said) << said.error();
  EXPECT_EQ(*said,
            std::string("The OrlixMail add-on is in Thunderbird, in its profile \"work\". Close "
                        "Thunderbird and open it again.") +
                kHint);
  EXPECT_TRUE(fs::exists(root / "b.work" / "extensions" / "bridge@mail.orlixoffice.org.xpi"));
  // The default profile must stay untouched, down to not getting an extensions folder.
  EXPECT_FALSE(fs::exists(root / "a.default" / "extensions"));
}

TEST(TitlebarInstall, AWindowThatIsGoneIsRefused) {
  int calls = 0;
  // A default-made Window has no real window behind it, so the installing callback must not run.
  auto done = orlixmail::titlebar_install(webshell::Window(), [&](GtkWindow*) { ++calls; });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "The window is closed.");
  EXPECT_EQ(calls, 0);
}

}  // namespace
