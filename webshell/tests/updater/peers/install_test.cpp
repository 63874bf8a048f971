// Updates from a real HTTPS server, signed with Debian's minisign.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "updater/update_server.hpp"
#include "webshell/updater.hpp"

namespace fs = std::filesystem;

namespace webshell::updater {
namespace {

using testing::slurp;
using testing::spit;
using testing::UpdateServer;

TEST_F(UpdateServer, CheckReadsTheAnswer) {
  auto none = check(settings_);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->has_value());
  EXPECT_NE(slurp(srv_ / "requests.log").find("/updates/mail/linux/"), std::string::npos);
  EXPECT_NE(slurp(srv_ / "requests.log").find("/0.6.1\n"), std::string::npos);

  spit(srv_ / "answer.status", "200");
  spit(srv_ / "answer.json",
       R"({"version":"0.7.0","url":"https://x/r","signature":"sig","notes":"n"})");
  auto found = check(settings_);
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ(**found, (Release{"0.7.0", "https://x/r", "sig", "n"}));

  spit(srv_ / "answer.json", R"({"version":"0.6.1","url":"https://x/r","signature":"sig"})");
  EXPECT_FALSE(check(settings_)->has_value());
  spit(srv_ / "answer.status", "500");
  EXPECT_FALSE(check(settings_));
}

TEST_F(UpdateServer, GoodReleasesInstallWithProgressAndKeepTheMode) {
  for (bool legacy : {false, true}) {
    const std::string content = std::string(300000, legacy ? 'L' : 'N');
    const Release r = publish(content, "k", legacy);
    std::uint64_t announced = 0, received = 0;
    bool finished = false;
    auto ok = download_and_install(settings_, r, image_, [&](Event e, std::uint64_t n) {
      if (e == Event::Started) announced = n;
      if (e == Event::Progress) received += n;
      if (e == Event::Finished) finished = true;
    });
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(slurp(image_), content);
    EXPECT_EQ(announced, content.size());
    EXPECT_EQ(received, content.size());
    EXPECT_TRUE(finished);
    struct stat st {};
    stat(image_.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0751u);
    EXPECT_EQ(left_in_app_folder(), std::vector<std::string>{"OrlixMail.AppImage"});
  }
}

TEST_F(UpdateServer, NothingUnverifiedIsInstalled) {
  const Release good = publish("new image");
  struct Case {
    const char* what;
    Release release;
  };
  Release tampered_comment = good;
  tampered_comment.signature.replace(tampered_comment.signature.find("OrlixMail 0.7.0"), 15,
                                     "OrlixMail 9.9.9");
  std::vector<Case> cases{
      {"edited trusted comment", tampered_comment},
      {"missing file", Release{"0.7.0", base() + "/nothing.bin", good.signature, ""}},
      {"cut download", Release{"0.7.0", base() + "/short/release.bin", good.signature, ""}},
      {"garbage signature", Release{"0.7.0", good.url, "nope", ""}}};
  const Release other = publish("new image", "other");
  cases.push_back({"other key", other});
  for (const auto& c : cases) {
    EXPECT_FALSE(download_and_install(settings_, c.release, image_, nullptr)) << c.what;
    EXPECT_EQ(slurp(image_), "old image") << c.what;
    EXPECT_EQ(left_in_app_folder(), std::vector<std::string>{"OrlixMail.AppImage"}) << c.what;
  }
  // One byte changed after signing.
  const Release signed_release = publish("new image");
  spit(srv_ / "release.bin", "new imagf");
  EXPECT_FALSE(download_and_install(settings_, signed_release, image_, nullptr));
  EXPECT_EQ(slurp(image_), "old image");
}

}  // namespace
}  // namespace webshell::updater
