// The whole browser sign-in with headless Chromium as the browser: it opens extra connections
// of its own (a silent one beside its GET, an icon request after it), which must not disturb it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "orlix_mail/oauth.hpp"
#include "orlix_mail_testing/fake_oauth.hpp"
#include "orlix_testing/scoped_env.hpp"
#include "orlix_testing/temp_dir.hpp"

namespace orlix_mail::oauth {
namespace {

using namespace std::chrono_literals;

const char kChromium[] = "/usr/bin/chromium";

// One headless Chromium showing an address; what it rendered is read when it has ended.
class Chromium {
 public:
  ~Chromium() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  Status open(const std::string& address) {
    const auto& dir = profile_.emplace("orlix-chromium");
    if (dir.path.empty()) return fail("no profile folder");
    int fds[2];
    if (::pipe(fds) != 0) return fail("no pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    // Its own log lines may carry the redirect's code.
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {kChromium,        "--headless",
                                     "--no-sandbox",   "--disable-gpu",
                                     "--no-first-run", "--user-data-dir=" + profile_->path.string(),
                                     "--dump-dom",     address};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, kChromium, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    out_ = fds[0];
    if (rc != 0) return fail("Chromium could not be started.");
    return {};
  }
  std::string rendered() {
    std::string dom;
    char buf[4096];
    for (ssize_t n; (n = ::read(out_, buf, sizeof buf)) > 0;)
      dom.append(buf, static_cast<std::size_t>(n));
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return dom;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::optional<orlix_test::TempDir> profile_;  // removed once the browser has stopped
};

TEST(Browser, ChromiumSignsInThroughTheListener) {
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "no Chromium";
  orlix_mail::testing::FakeProvider fake;
  ASSERT_TRUE(fake.ready());
  orlix_test::ScopedEnv env;
  env.set("ORLIX_MAIL_OAUTH_TEST", fake.base());
  auto p = provider("test");
  ASSERT_TRUE(p.has_value()) << p.error();

  Chromium chromium;
  auto t = sign_in(
      *p, "alice@example.com", [&](const std::string& address) { return chromium.open(address); },
      Timing{orlix_signin::WaitTiming{120s, 120ms, 5s}, 30s});
  ASSERT_TRUE(t.has_value()) << t.error();
  EXPECT_TRUE(t->refresh_token.has_value());
  EXPECT_NE(chromium.rendered().find("<h1>You are signed in</h1>"), std::string::npos);
}

}  // namespace
}  // namespace orlix_mail::oauth
