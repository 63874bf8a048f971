// A real HTTPS update server (tests/peers/update_server.py with a fresh test CA) and releases
// signed with Debian's minisign, for the updater's peer and window tests.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "orlix_testing/scoped_env.hpp"
#include "orlix_testing/temp_dir.hpp"
#include "webshell/updater.hpp"

namespace webshell::testing {

// Gives the updater tests a throwaway release site. SetUp creates a certificate and two signing
// key pairs under dir_, starts the Python server as a child process, learns its port over a pipe
// and fills settings_ to match. From then on the tests steer the server through files in srv_:
// publish writes a release and its signature, offer writes the answer to an update check, and
// requests reads the log. A file that can't be opened reads as an empty string, so a log not yet
// written means no requests.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the whole file. The stream is a temporary, so it is flushed and closed before the call
// returns and the next request sees the full content.
inline void spit(const std::filesystem::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}

// True only for exit status 0; a program that isn't installed makes the shell fail, so it also
// gives false.
inline bool run_quietly(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::string base64(const std::string& s) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap round for inputs shorter than two bytes.
  for (; i + 2 < s.size(); i += 3) {
    // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46 and gives "TWFu". The casts keep bytes
    // above 127 from turning negative and spoiling the index.
    const unsigned n =
        (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
    out += {t[n >> 18], t[(n >> 12) & 63], t[(n >> 6) & 63], t[n & 63]};
  }
  // One byte left over gives two characters and two pads, "M" to "TQ=="; two bytes give three and
  // one pad, "Ma" to "TWE=".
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
    ASSERT_FALSE(dir_.empty());
    srv_ = dir_ / "srv";
    std::filesystem::create_directories(srv_);
    const std::string d = dir_.string();
    if (!run_quietly("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/key.pem -out " +
                     d +
                     "/cert.pem -days 2 -subj /CN=localhost -addext "
                     "subjectAltName=DNS:localhost,IP:127.0.0.1") ||
        !run_quietly("minisign -G -W -p " + d + "/k.pub -s " + d + "/k.key") ||
        !run_quietly("minisign -G -W -p " + d + "/other.pub -s " + d + "/other.key"))
      GTEST_SKIP() << "openssl or minisign is missing";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      const std::string script = std::string(ORLIX_SOURCE_DIR) + "/tests/peers/update_server.py";
      execl("/usr/bin/python3", "python3", script.c_str(), "--dir", srv_.c_str(), "--cert",
            (d + "/cert.pem").c_str(), "--key", (d + "/key.pem").c_str(), nullptr);
      // Reached only if exec fails; _exit keeps the child from running the rest of the test
      // program.
      _exit(127);
    }
    // With the parent's write end open, fgets would wait forever if the server died before
    // printing its line.
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    // Waits for the server to report its port: "READY 43127" gives 43127, read from after the
    // six-character prefix. Any other line, or none, leaves port_ at 0 and fails the assertion
    // below.
    char line[128] = {};
    if (f && fgets(line, sizeof line, f) && std::string_view(line).starts_with("READY "))
      port_ = std::atoi(line + 6);
    if (f) fclose(f);
    ASSERT_NE(port_, 0);
    // The placeholders stay as they are here; filling them in is left to the updater.
    settings_.endpoints = {base() + "/updates/mail/{{target}}/{{arch}}/{{current_version}}"};
    // The key setting is the whole public key file in base64, not just its key line.
    settings_.pubkey = base64(slurp(dir_ / "k.pub"));
    settings_.current_version = "0.6.1";
    settings_.extra_ca_file = (dir_ / "cert.pem").string();
    image_ = dir_ / "app" / "OrlixMail.AppImage";
    std::filesystem::create_directories(image_.parent_path());
    spit(image_, "old image");
    chmod(image_.c_str(), 0751);
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped before the fork. pid_ is then still -1, and kill(-1)
    // would signal every process the user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }

  // A release file and its signature, signed with `key` ("k" or "other"); legacy form with -l.
  // The trusted comment names the signed version; the release is offered as 0.7.0.
  updater::Release publish(const std::string& content, const std::string& key = "k",
                           bool legacy = false, const std::string& name = "release.bin",
                           const std::string& comment = "OrlixMail 0.7.0") {
    // The content has to be on disk first, since minisign signs the file and puts the signature
    // beside it as name.minisig.
    spit(srv_ / name, content);
    const std::string d = dir_.string();
    EXPECT_TRUE(run_quietly("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + d + "/" +
                            key + ".key -m " + (srv_ / name).string() + " -t '" + comment + "'"));
    return updater::Release{"0.7.0", base() + "/" + name, slurp(srv_ / (name + ".minisig")),
                            "notes"};
  }

  // Makes the update endpoint answer this release.
  void offer(const updater::Release& r) {
    std::string json =
        "{\"version\":\"" + r.version + "\",\"url\":\"" + r.url + "\",\"signature\":\"";
    // A minisign signature spans several lines, so its newlines must be escaped to fit a JSON
    // string. Version, url and notes go in as they are and must not need escaping.
    for (char c : r.signature) {
      if (c == '\n')
        json += "\\n";
      else if (c == '"' || c == '\\')
        json += std::string("\\") + c;
      else
        json += c;
    }
    json += "\",\"notes\":\"" + r.notes + "\"}";
    spit(srv_ / "answer.status", "200");
    spit(srv_ / "answer.json", json);
  }

  std::vector<std::string> left_in_app_folder() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(image_.parent_path()))
      names.push_back(e.path().filename());
    return names;
  }
  std::string requests() { return slurp(srv_ / "requests.log"); }

  orlix_test::TempDir tmp_{"orlix-update"};
  orlix_test::ScopedEnv env_;  // what a test sets (APPIMAGE) comes back as it was
  // Initialised from tmp_, so tmp_ has to stay declared above it.
  std::filesystem::path dir_ = tmp_.path, srv_, image_;
  pid_t pid_ = -1;
  int port_ = 0;
  updater::Settings settings_;
};

}  // namespace webshell::testing
