// The browser sign-in and refresh against the test provider, with a stand-in browser that
// follows the provider's redirect to the loopback listener.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "orlix_mail/oauth.hpp"
#include "orlix_mail_testing/fake_oauth.hpp"
#include "orlix_testing/loopback.hpp"
#include "orlix_testing/scoped_env.hpp"

namespace orlix_mail::oauth {
namespace {

using namespace std::chrono_literals;
using orlix_mail::testing::Browser;
using orlix_mail::testing::FakeProvider;
using orlix_test::ScopedEnv;

// The third member, the clock, is left at its default here. Tests that must sit through a timeout
// copy this value and shorten `wait.deadline` in the copy.
const Timing kTiming{orlix_signin::WaitTiming{60s, 10ms, 5s}, 20s};

// Wall-clock milliseconds since the epoch, the unit `expires_at` is compared in.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class SignIn : public ::testing::Test {
 protected:
  // The order matters: the provider must be up before its base address goes into the environment,
  // and the variable must be set before the lookup of "test". A failed ASSERT here keeps the test
  // body from running with an empty `provider_`.
  void SetUp() override {
    ASSERT_TRUE(fake_.ready()) << "the test provider did not start";
    env_.set("ORLIX_MAIL_OAUTH_TEST", fake_.base());
    auto p = provider("test");
    ASSERT_TRUE(p.has_value()) << p.error();
    provider_ = *p;
  }
  FakeProvider fake_;
  ScopedEnv env_;
  Provider provider_;
};

TEST_F(SignIn, SignsInAndRefreshesWithRotatingTokens) {
  Browser browser;
  const std::int64_t before = now_ms();
  auto t = sign_in(provider_, "alice@example.com", browser.opener(), kTiming);
  ASSERT_TRUE(t.has_value()) << t.error();
  EXPECT_NE(browser.page().find("<h1>You are signed in</h1>"), std::string::npos);
  EXPECT_NE(browser.last_address().find("&login_hint=alice%40example.com"), std::string::npos);
  EXPECT_TRUE(t->access_token.starts_with("at-"));
  ASSERT_TRUE(t->refresh_token.has_value());
  // The token's hour is stored a minute short: 3,600,000 - 60,000 = 3,540,000 ms. The sign-in read
  // its clock somewhere between `before` and now, so those two readings bound the expiry from both
  // sides.
  EXPECT_GE(t->expires_at, before + 3'540'000);
  EXPECT_LE(t->expires_at, now_ms() + 3'540'000);

  auto r = refresh(provider_, *t->refresh_token, kTiming);
  ASSERT_TRUE(r.has_value()) << r.error();
  // Written as EXPECT_TRUE over a comparison because EXPECT_NE would print both tokens on failure.
  EXPECT_TRUE(r->access_token != t->access_token);
  ASSERT_TRUE(r->refresh_token.has_value());
  EXPECT_TRUE(*r->refresh_token != *t->refresh_token);

  // The rotated-out token is spent at the provider.
  auto spent = refresh(provider_, *t->refresh_token, kTiming);
  ASSERT_FALSE(spent.has_value());
  EXPECT_EQ(
      spent.error(),
      "Test has signed OrlixMail out of this account. Sign in again from the account's menu.");
}

TEST_F(SignIn, ARefreshTokenThatIsNotRotatedIsKept) {
  Browser browser;
  auto t = sign_in(provider_, "keep@example.com", browser.opener(), kTiming);
  ASSERT_TRUE(t.has_value()) << t.error();
  // The second round sends the same token again, which shows that the first refresh did not use it
  // up.
  for (int i = 0; i < 2; ++i) {
    auto r = refresh(provider_, *t->refresh_token, kTiming);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(r->refresh_token == t->refresh_token);
  }
}

// A refresh can fall back on the token it was called with when the answer brings none; a first
// sign-in has nothing to fall back on, so it has to fail.
TEST_F(SignIn, AFirstSignInWithoutRefreshTokenFails) {
  Browser browser;
  auto t = sign_in(provider_, "norefresh@example.com", browser.opener(), kTiming);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error(), "Test gave no refresh token, so OrlixMail could not stay signed in.");
}

TEST_F(SignIn, RedirectsThatEndTheSignIn) {
  // The tail is captured by value because the returned function outlives this call. It starts with
  // "&" since the redirect already carries a query.
  const auto append = [](std::string tail) {
    return [tail](std::string loc) { return loc + tail; };
  };
  const struct {
    const char* hint;
    Browser::Rewrite rewrite;
    std::string want;
    // Matched as the start of the heading. The page and the result are checked separately: a
    // redirect that holds a code shows "You are signed in" even where `sign_in` returns an error.
    const char* page_title;
  } cases[] = {
      {"deny@example.com", {}, "The sign-in was cancelled.", "Sign-in stopped"},
      // An error beside a code, with the right state, is still the user's refusal.
      {"a@example.com", append("&error=access_denied"), "The sign-in was cancelled.",
       "You are signed in"},
      {"a@example.com", append("&error=server_error"), "Test stopped the sign-in: server_error",
       "You are signed in"},
  };
  for (const auto& c : cases) {
    Browser browser(c.rewrite);
    auto t = sign_in(provider_, c.hint, browser.opener(), kTiming);
    ASSERT_FALSE(t.has_value()) << c.want;
    EXPECT_EQ(t.error(), c.want);
    EXPECT_NE(browser.page().find(std::string("<h1>") + c.page_title), std::string::npos) << c.want;
  }
}

TEST_F(SignIn, RedirectsWithAnotherStateAreIgnoredUntilTheWaitEnds) {
  // Keeps the "?" or "&" in front and swaps the value up to the next "&", so "?code=x&state=abc"
  // becomes "?code=x&state=forged".
  const auto replace_state = [](std::string loc) {
    return std::regex_replace(loc, std::regex("([?&])state=[^&]*"), "$1state=forged");
  };
  const struct {
    const char* hint;
    Browser::Rewrite rewrite;
  } cases[] = {
      {"a@example.com", replace_state},
      // With a wrong or missing state, an error is not believed either.
      {"deny@example.com", replace_state},
      {"a@example.com",
       [](std::string loc) { return loc + "&state=&error=Your%20account%20is%20locked"; }},
  };
  Timing quick = kTiming;
  // Each case runs until the deadline, so the three take about 15 seconds together.
  quick.wait.deadline = 5s;
  for (const auto& c : cases) {
    Browser browser(c.rewrite);
    auto t = sign_in(provider_, c.hint, browser.opener(), quick);
    ASSERT_FALSE(t.has_value()) << c.hint;
    EXPECT_EQ(t.error(), "Sign-in timed out. Nothing was changed.") << c.hint;
    // The browser is answered with the stop page at once, while `sign_in` goes on waiting for a
    // redirect with the right state.
    EXPECT_NE(browser.page().find("<h1>Sign-in stopped"), std::string::npos) << c.hint;
  }
}

TEST_F(SignIn, TheProvidersAnswerIsBounded) {
  Browser huge;
  auto t = sign_in(provider_, "huge@example.com", huge.opener(), kTiming);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error(), "Test's answer could not be read: it is larger than 1 MiB.");

  // 5000 two-byte characters, cut to 300 whole ones.
  Browser wordy;
  t = sign_in(provider_, "wordy@example.com", wordy.opener(), kTiming);
  ASSERT_FALSE(t.has_value());
  // During a sign-in, invalid_grant is reported as a refusal with the provider's text; only a
  // refresh turns it into the signed-out message. The limit counts characters, not bytes: 300
  // times two bytes is 600, followed by a three-byte ellipsis.
  std::string want = "The sign-in was refused: invalid_grant ";
  for (int i = 0; i < 300; ++i) want += "\xc3\xa9";
  EXPECT_EQ(t.error(), want + "\xe2\x80\xa6");
}

TEST_F(SignIn, AnotherLocalProcessCannotEndItWithItsOwnWords) {
  // Something on this machine reaches the listener first, with an error and no state; once it
  // has its answer, the browser comes back with the real redirect.
  Browser browser;
  // Written by the other thread, so it may be read only after the join.
  std::string answered;
  std::thread other;
  auto t = sign_in(
      provider_, "a@example.com",
      [&](const std::string& address) -> Status {
        std::smatch m;
        if (!std::regex_search(address, m, std::regex("127\\.0\\.0\\.1%3A([0-9]+)")))
          return fail("no redirect address");
        const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
        // The port and address are copied because they are gone once the opener returns; `browser`
        // and `answered` live in the test body and outlast the thread.
        other = std::thread([&, port, address] {
          const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_port = htons(port);
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          const std::string req =
              "GET /?error=Enter%20your%20password%20at%20evil.example HTTP/1.1\r\n\r\n";
          if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) > 0) {
            char buf[4096];
            // Reads until the listener closes the connection, so the stray request is fully
            // answered before the browser follows the real redirect.
            for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
              answered.append(buf, static_cast<std::size_t>(n));
          }
          ::close(fd);
          (void)browser.opener()(address);
        });
        return {};
      },
      kTiming);
  // Must come before the checks: it ends the writes to `answered` and `browser`, and a thread
  // destroyed while still joinable would terminate the program.
  other.join();
  ASSERT_TRUE(t.has_value()) << t.error();
  EXPECT_NE(answered.find("<h1>Sign-in stopped"), std::string::npos);
  EXPECT_NE(browser.page().find("<h1>You are signed in"), std::string::npos);
}

TEST_F(SignIn, OpenerAndWaitFailuresPassThrough) {
  auto opener_failed = sign_in(
      provider_, "",
      [](const std::string&) -> Status { return fail("No browser could be opened."); }, kTiming);
  ASSERT_FALSE(opener_failed.has_value());
  EXPECT_EQ(opener_failed.error(), "No browser could be opened.");

  Timing quick = kTiming;
  // The opener below reports success but never visits the address, so only the deadline can end
  // this wait.
  quick.wait.deadline = 200ms;
  auto timed_out = sign_in(
      provider_, "", [](const std::string&) -> Status { return {}; }, quick);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error(), "Sign-in timed out. Nothing was changed.");
}

TEST_F(SignIn, TheTokenEndpointDown) {
  const std::uint16_t port = orlix_test::just_free_port();
  ASSERT_NE(port, 0);
  // Only the token address changes in this copy. The browser step still reaches the running
  // provider, so the failure comes from exchanging the code.
  Provider p = provider_;
  p.token = "http://127.0.0.1:" + std::to_string(port) + "/token";
  Browser browser;
  auto t = sign_in(p, "a@example.com", browser.opener(), kTiming);
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(t.error().starts_with("Could not reach Test to sign in: ")) << t.error();
}

}  // namespace
}  // namespace orlix_mail::oauth
