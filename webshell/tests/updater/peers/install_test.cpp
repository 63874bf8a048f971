// Updates from a real HTTPS server, signed with Debian's minisign.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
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
  // The result has two layers: the outer one fails when the check itself fails, the inner optional
  // is empty when there is simply no update.
  auto none = check(settings_);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->has_value());
  EXPECT_NE(slurp(srv_ / "requests.log").find("/updates/mail/linux/"), std::string::npos);
  // The running version is the last segment of the requested path, hence the newline right after
  // it in the log.
  EXPECT_NE(slurp(srv_ / "requests.log").find("/0.6.1\n"), std::string::npos);

  spit(srv_ / "answer.status", "200");
  spit(srv_ / "answer.json",
       R"({"version":"0.7.0","url":"https://x/r","signature":"sig","notes":"n"})");
  auto found = check(settings_);
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ(**found, (Release{"0.7.0", "https://x/r", "sig", "n"}));

  // Offering the running version again is a successful check with nothing to install.
  spit(srv_ / "answer.json", R"({"version":"0.6.1","url":"https://x/r","signature":"sig"})");
  EXPECT_FALSE(check(settings_)->has_value());
  // A server error must surface as a failed check and not pass for "no update".
  spit(srv_ / "answer.status", "500");
  EXPECT_FALSE(check(settings_));
}

TEST_F(UpdateServer, CheckRefusesWhatItCannotOffer) {
  // The raw string is closed and reopened around url and notes, which go in unescaped, so they
  // must not contain quotes or backslashes.
  const auto answer = [](const std::string& url, const std::string& notes = "n") {
    return R"({"version":"0.7.0","url":")" + url + R"(","signature":"sig","notes":")" + notes +
           R"("})";
  };
  // In the last case the notes alone are 2 << 20 = 2097152 bytes, twice the 1 MiB limit, while the
  // address is acceptable, so only the size can cause the refusal.
  struct {
    const char* what;
    std::string json;
    std::string error;
  } cases[] = {
      {"http address", answer("http://127.0.0.1/r"),
       "The update server offered an address that is not secure."},
      {"file address", answer("file:///etc/passwd"),
       "The update server offered an address that is not secure."},
      {"no address", answer(""), "The update server offered an address that is not secure."},
      {"answer over 1 MiB", answer("https://x/r", std::string(2 << 20, 'n')),
       "The update server's answer is too large."},
  };
  spit(srv_ / "answer.status", "200");
  for (const auto& c : cases) {
    spit(srv_ / "answer.json", c.json);
    auto r = check(settings_);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

TEST_F(UpdateServer, GoodReleasesInstallWithProgressAndKeepTheMode) {
  // Both signature forms install over the same image. The fill letter differs between rounds, so
  // the second cannot pass on the file the first one left.
  for (bool legacy : {false, true}) {
    const std::string content = std::string(300000, legacy ? 'L' : 'N');
    const Release r = publish(content, "k", legacy);
    std::uint64_t announced = 0, received = 0;
    bool finished = false;
    // Started carries the total size and is stored, while Progress carries the size of one piece
    // and is summed; both must come to 300000.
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
    // The mask drops the file type bits that st_mode also holds. 0751 is not a mode that common
    // umasks give a new file, so finding it shows the mode was set on purpose.
    EXPECT_EQ(st.st_mode & 0777, 0751u);
    // Nothing but the image may remain beside it, so a temporary download left behind fails here.
    EXPECT_EQ(left_in_app_folder(), std::vector<std::string>{"OrlixMail.AppImage"});
  }
}

TEST_F(UpdateServer, NothingUnverifiedIsInstalled) {
  const Release good = publish("new image");
  struct Case {
    const char* what;
    Release release;
    std::string error = {};  // any error when empty
  };
  Release tampered_comment = good;
  // The trusted comment is readable text inside the signature. Both strings are 15 characters
  // long, so only the version digits change; if the text were not found, replace would throw.
  tampered_comment.signature.replace(tampered_comment.signature.find("OrlixMail 0.7.0"), 15,
                                     "OrlixMail 9.9.9");
  const std::string other_version = "The update's signature is for another version.";
  std::vector<Case> cases{
      {"edited trusted comment", tampered_comment},
      {"missing file", Release{"0.7.0", base() + "/nothing.bin", good.signature, ""}},
      {"cut download", Release{"0.7.0", base() + "/short/release.bin", good.signature, ""}},
      {"garbage signature", Release{"0.7.0", good.url, "nope", ""}}};
  // Same bytes as the good release, signed with a different key, so the key is the only reason to
  // refuse it.
  const Release other = publish("new image", "other");
  cases.push_back({"other key", other});
  // From here on the signatures are genuine and the refusal rests on the version named in the
  // trusted comment. Each build has its own file name so that it does not replace release.bin,
  // which earlier cases download.
  cases.push_back({"signed, comment names an older version",
                   publish("old build", "k", false, "old.bin", "OrlixMail 0.5.0"), other_version});
  cases.push_back({"signed, unrelated comment",
                   publish("some build", "k", false, "some.bin", "timestamp:1700000000"),
                   other_version});
  cases.push_back({"signed, legacy, comment names an older version",
                   publish("old build", "k", true, "old-legacy.bin", "OrlixMail 0.5.0"),
                   other_version});
  Release running = publish("same build", "k", false, "same.bin", "OrlixMail 0.6.1");
  // Comment and offered version now agree on 0.6.1, so the mismatch that stops the cases above is
  // absent; what remains is that 0.6.1 is already running.
  running.version = "0.6.1";
  cases.push_back({"signed, offered as the running version", running, other_version});
  for (const auto& c : cases) {
    auto r = download_and_install(settings_, c.release, image_, nullptr);
    ASSERT_FALSE(r) << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
    EXPECT_EQ(slurp(image_), "old image") << c.what;
    EXPECT_EQ(left_in_app_folder(), std::vector<std::string>{"OrlixMail.AppImage"}) << c.what;
  }
  // One byte changed after signing.
  const Release signed_release = publish("new image");
  // The replacement has the same length as the signed content, so a size comparison could not
  // notice it and the signature has to.
  spit(srv_ / "release.bin", "new imagf");
  EXPECT_FALSE(download_and_install(settings_, signed_release, image_, nullptr));
  EXPECT_EQ(slurp(image_), "old image");
}

TEST_F(UpdateServer, DownloadsAreBounded) {
  // The fixture is built anew for each test, so these tight limits do not reach the others.
  settings_.max_download_bytes = 1 << 20;
  settings_.download_time_limit = std::chrono::seconds(3);
  const Release good = publish("new image");
  // One byte over the ceiling of 1048576, under its own name so that release.bin still holds the
  // good release for the final install.
  const Release big = publish(std::string((1 << 20) + 1, 'B'), "k", false, "big.bin");
  // The first case sends no length, so the ceiling has to be applied to the bytes as they arrive;
  // the second can be judged by its announced length. In the third, data keeps trickling in, about
  // three bytes within the 3 s, so the limit must cover the whole transfer and not just idle time.
  struct {
    const char* what;
    Release release;
    std::string error;
  } cases[] = {
      {"endless bytes after the signed ones, no length",
       Release{"0.7.0", base() + "/flood/release.bin", good.signature, ""},
       "The download failed: the update is larger than allowed."},
      {"announced length over the ceiling", big,
       "The download failed: the update is larger than allowed."},
      {"one byte every 0.9 s", Release{"0.7.0", base() + "/slow/release.bin", good.signature, ""},
       "The download failed: Timeout was reached"},
  };
  for (const auto& c : cases) {
    auto r = download_and_install(settings_, c.release, image_, nullptr);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    EXPECT_EQ(slurp(image_), "old image") << c.what;
    EXPECT_EQ(left_in_app_folder(), std::vector<std::string>{"OrlixMail.AppImage"}) << c.what;
  }
  // The same release within the bounds installs.
  ASSERT_TRUE(download_and_install(settings_, good, image_, nullptr));
  EXPECT_EQ(slurp(image_), "new image");
}

}  // namespace
}  // namespace webshell::updater
