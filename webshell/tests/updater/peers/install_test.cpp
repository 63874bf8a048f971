// Updates from a real HTTPS server, signed with Debian's minisign.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "webshell/updater.hpp"

namespace fs = std::filesystem;

namespace webshell::updater {
namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

std::string base64(const std::string& s) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    const unsigned n = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
    out += {t[n >> 18], t[(n >> 12) & 63], t[(n >> 6) & 63], t[n & 63]};
  }
  if (i + 1 == s.size()) {
    const unsigned n = (unsigned char)s[i] << 16;
    out += {t[n >> 18], t[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == s.size()) {
    const unsigned n = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
    out += {t[n >> 18], t[(n >> 12) & 63], t[(n >> 6) & 63], '='};
  }
  return out;
}

class UpdateServer : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orlix-update-XXXXXX";
    dir_ = mkdtemp(tmpl);
    srv_ = dir_ / "srv";
    fs::create_directories(srv_);
    const std::string d = dir_.string();
    if (!run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/key.pem -out " + d +
             "/cert.pem -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1") ||
        !run("minisign -G -W -p " + d + "/k.pub -s " + d + "/k.key") ||
        !run("minisign -G -W -p " + d + "/other.pub -s " + d + "/other.key"))
      GTEST_SKIP() << "openssl or minisign is missing";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      const std::string script = std::string(ORLIX_SOURCE_DIR) + "/tests/peers/update_server.py";
      execl("/usr/bin/python3", "python3", script.c_str(), "--dir", srv_.c_str(), "--cert",
            (d + "/cert.pem").c_str(), "--key", (d + "/key.pem").c_str(), nullptr);
      _exit(127);
    }
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[128] = {};
    if (f && fgets(line, sizeof line, f) && std::string_view(line).starts_with("READY "))
      port_ = std::atoi(line + 6);
    if (f) fclose(f);
    ASSERT_NE(port_, 0);
    settings_.endpoints = {base() + "/updates/mail/{{target}}/{{arch}}/{{current_version}}"};
    settings_.pubkey = base64(slurp(dir_ / "k.pub"));
    settings_.current_version = "0.6.1";
    settings_.extra_ca_file = (dir_ / "cert.pem").string();
    image_ = dir_ / "app" / "OrlixMail.AppImage";
    fs::create_directories(image_.parent_path());
    spit(image_, "old image");
    chmod(image_.c_str(), 0751);
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }

  // A release file and its signature, signed with `key` ("k" or "other"); legacy form with -l.
  Release publish(const std::string& content, const std::string& key = "k", bool legacy = false) {
    spit(srv_ / "release.bin", content);
    const std::string d = dir_.string();
    EXPECT_TRUE(run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + d + "/" + key +
                    ".key -m " + srv_.string() + "/release.bin -t 'OrlixMail 0.7.0'"));
    return Release{"0.7.0", base() + "/release.bin", slurp(srv_ / "release.bin.minisig"), "notes"};
  }
  std::vector<std::string> left_in_app_folder() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(image_.parent_path())) names.push_back(e.path().filename());
    return names;
  }

  fs::path dir_, srv_, image_;
  pid_t pid_ = -1;
  int port_ = 0;
  Settings settings_;
};

TEST_F(UpdateServer, CheckReadsTheAnswer) {
  auto none = check(settings_);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->has_value());
  EXPECT_NE(slurp(srv_ / "requests.log").find("/updates/mail/linux/"), std::string::npos);
  EXPECT_NE(slurp(srv_ / "requests.log").find("/0.6.1\n"), std::string::npos);

  spit(srv_ / "answer.status", "200");
  spit(srv_ / "answer.json", R"({"version":"0.7.0","url":"https://x/r","signature":"sig","notes":"n"})");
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
    struct stat st{};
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
  tampered_comment.signature.replace(tampered_comment.signature.find("OrlixMail 0.7.0"), 15, "OrlixMail 9.9.9");
  std::vector<Case> cases{{"edited trusted comment", tampered_comment},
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
