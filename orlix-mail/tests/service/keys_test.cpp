/*
 * Drives Keys against fakes and checks which login it offers, when it renews an access token, and
 * which failures it notes so that later sign-ins fail without asking the server. A test puts
 * secrets or tokens in place, scripts the answers of the server or the provider, and only then
 * calls login, connect or send_signed_in. It then compares the result with what the fakes
 * recorded: users, logins, the number of connects and the refresh tokens used. The two tests at
 * the end hold one thread at a closed gate to show that a second thread waits for it.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <thread>

#include "orlix_mail_testing/eventually.hpp"
#include "orlix_mail_testing/fakes.hpp"
#include "orlix_testing/temp_dir.hpp"
#include "service/keys.hpp"

using namespace orlix_mail;
using namespace orlix_mail::service;
using orlix_mail::testing_support::eventually;
using orlix_mail::testing_support::waits_on_futex;
using orlix_test::TempDir;

namespace {

// Ends without a full stop on purpose, so the one that Keys adds before its own sentence shows up
// in the expected text.
const char* kRefused =
    "imap.example.org refused the user name or password. [AUTHENTICATIONFAILED] no";

// Members are destroyed in reverse order, so keys goes first, while the clock value its timing
// callback reads and the folder holding its secrets still exist.
struct KeysFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<fakes::Peer> server = std::make_shared<fakes::Peer>();
  std::shared_ptr<fakes::OAuthFake> oauth = std::make_shared<fakes::OAuthFake>();
  // Atomic because login threads read it through the clock callback. Starting at 1,000,000 puts an
  // expiry of 0 in the past and one of 5,000,000 in the future.
  std::atomic<std::int64_t> now{1'000'000};
  std::unique_ptr<Keys> keys;

  // Some tests call this again by hand to get new Keys. The fakes are handed over here, so a test
  // that replaces server or oauth must do so before the call. The folder stays the same, so
  // secrets already stored survive.
  void SetUp() override {
    Timing t = Timing::standard();
    t.wall_ms = [this] { return now.load(); };
    keys = std::make_unique<Keys>(secret::Secrets::with(dir.path, nullptr), oauth,
                                  std::make_shared<fakes::ImapConnectorFake>(server), t);
  }
  static AccountConfig password_account() { return fakes::imap_account(); }
  static AccountConfig oauth_account() {
    AccountConfig c = password_account();
    c.auth = "oauth";
    c.provider = "test";
    return c;
  }
  // Flattens the stored secrets into one string for comparison: a single entry reads
  // "a1=rotated;", and an empty store gives an empty string.
  std::string file() {
    auto m = keys->secrets().file().read();
    std::string out;
    for (auto& [k, v] : m) out += k + "=" + v + ";";
    return out;
  }
};

TEST_F(KeysFixture, RefusedPasswordIsNotedAndNotTriedAgain) {
  ASSERT_TRUE(keys->secrets().put_or("a1", "pw", false));
  // Only one failure is scripted, so a second attempt that did reach the server would succeed; its
  // failure below can only come from the note.
  server->fail_next("connect", kRefused);
  auto first = keys->connect("a1", password_account());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), kRefused);
  auto second = keys->connect("a1", password_account());
  ASSERT_FALSE(second);
  // The server's words end with a full stop before the program's sentence.
  EXPECT_EQ(second.error(), std::string(kRefused) + ". Enter the password again.");
  EXPECT_EQ(server->connects, 1);  // the note answered without asking the server

  // The password has not changed; dropping the note alone lets the next sign-in reach the server,
  // which makes the second connect.
  ASSERT_TRUE(keys->forget_note("a1"));
  EXPECT_TRUE(keys->connect("a1", password_account()));
  EXPECT_EQ(server->connects, 2);
}

// Only a refused reading login is noted; a refused sending login leaves reading to go on.
TEST_F(KeysFixture, TheNoteIsForReadingAndEndsTheServersWordsWithAFullStop) {
  struct Case {
    const char* sentence;
    std::optional<std::string> note;
  };
  // "no" gains a full stop, while "Bad login!  " loses its trailing spaces and keeps its own mark.
  // The sending refusal differs by "for sending" and must leave no note.
  const Case cases[] = {
      {"imap.x refused the user name or password. no",
       "imap.x refused the user name or password. "
       "no. Enter the password again."},
      {"imap.x refused the user name or password. Bad login!  ",
       "imap.x refused the user name or password. Bad login! Enter the password again."},
      {"smtp.x refused the user name or password for sending. 535 5.7.8 invalid", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentence);
    // The rows share one account, so without this the last row would find the note of the row
    // before it.
    ASSERT_TRUE(keys->forget_note("a1"));
    keys->note("a1", password_account(), c.sentence);
    auto note = keys->note_of("a1");
    // Two layers: the outer value says that the lookup worked, the inner one whether there is a
    // note.
    ASSERT_TRUE(note);
    EXPECT_EQ(*note, c.note);
  }
}

TEST_F(KeysFixture, OtherFailuresAndOtherAccountKindsLeaveNoNote) {
  ASSERT_TRUE(keys->secrets().put_or("a1", "pw", false));
  // An unreachable server says nothing about the password, so the next connect has to go through.
  server->fail_next("connect", "Could not reach imap.example.org: timed out.");
  EXPECT_FALSE(keys->connect("a1", password_account()));
  EXPECT_TRUE(keys->connect("a1", password_account()));

  AccountConfig tb = password_account();
  tb.backend = "thunderbird";
  // The same sentence that is noted for a password account, given for a Thunderbird and an OAuth
  // account, each under its own id so neither result can hide the other.
  keys->note("a2", tb, kRefused);
  keys->note("a3", oauth_account(), kRefused);
  EXPECT_FALSE(*keys->note_of("a2"));
  EXPECT_FALSE(*keys->note_of("a3"));
}

TEST_F(KeysFixture, PasswordLoginReadsTheStoreEachTimeAndSignsInAsTheAddressWhenNoUser) {
  auto missing = keys->login("a1", password_account());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "The password for this account is missing. Enter it again.");
  ASSERT_TRUE(keys->secrets().put_or("a1", "pw1", false));
  ASSERT_TRUE(keys->connect("a1", password_account()));
  // Replaces the password between two sign-ins; if Keys held on to the first one, the recorded
  // logins would show pw1 twice.
  ASSERT_TRUE(keys->secrets().put_or("a1", "pw2", false));
  AccountConfig with_user = password_account();
  with_user.user = "ann";
  ASSERT_TRUE(keys->connect("a1", with_user));
  EXPECT_EQ(server->users, (std::vector<std::string>{"ann@example.org", "ann"}));
  EXPECT_EQ(server->logins, (std::vector<Login>{Login::password("pw1"), Login::password("pw2")}));
}

TEST_F(KeysFixture, AccessTokenIsRenewedAtItsExpiryExactly) {
  ASSERT_TRUE(keys->put_tokens("a1", {"old-access", "refresh-1", 2'000'000}));
  // One millisecond before the expiry the cached token still serves; at 2,000,000 itself it counts
  // as expired.
  now = 1'999'999;
  EXPECT_EQ(keys->login("a1", oauth_account())->secret, "old-access");
  EXPECT_TRUE(oauth->used.empty());

  now = 2'000'000;
  oauth->answers.push_back(oauth::Tokens{"new-access", std::nullopt, 5'000'000});
  auto renewed = keys->login("a1", oauth_account());
  ASSERT_TRUE(renewed);
  EXPECT_EQ(*renewed, Login::access_token("new-access"));
  EXPECT_EQ(oauth->used, (std::vector<std::string>{"refresh-1"}));
  EXPECT_EQ(file(), "");  // no new refresh token: nothing written

  // The cache kept the refresh token that was used.
  now = 5'000'000;
  oauth->answers.push_back(oauth::Tokens{"third", "refresh-1", 9'000'000});
  EXPECT_EQ(keys->login("a1", oauth_account())->secret, "third");
  EXPECT_EQ(oauth->used, (std::vector<std::string>{"refresh-1", "refresh-1"}));
  EXPECT_EQ(file(), "");  // the same refresh token: nothing written either
}

// No tokens are put in the cache, as after a start, so login has to begin from the stored refresh
// token. The rotated one must replace it in the file, or the next start would offer a token
// already exchanged.
TEST_F(KeysFixture, RotatedRefreshTokenIsKeptAndStoredTokenUsedAfterStart) {
  ASSERT_TRUE(keys->secrets().put_or("a1", "stored-refresh", false));
  oauth->answers.push_back(oauth::Tokens{"access", "rotated", 9'000'000});
  EXPECT_EQ(keys->login("a1", oauth_account())->secret, "access");
  EXPECT_EQ(oauth->used, (std::vector<std::string>{"stored-refresh"}));
  EXPECT_EQ(file(), "a1=rotated;");
}

TEST_F(KeysFixture, MissingSignInAndProviderFailuresPassThrough) {
  auto missing = keys->login("a1", oauth_account());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "This account's sign-in is missing. Remove it and add it again.");
  ASSERT_TRUE(keys->secrets().put_or("a1", "r", false));
  AccountConfig other = oauth_account();
  other.provider = "elsewhere";
  EXPECT_EQ(keys->login("a1", other).error(), "OrlixMail cannot sign in to elsewhere yet.");
  // No answer is queued for the provider here, and its failure sentence has to come out of login
  // unchanged.
  EXPECT_EQ(keys->login("a1", oauth_account()).error(), "The test provider signed you out.");
}

// A server that turns an access token down: a cached one is renewed once and tried again; a
// token renewed for this very sign-in is not renewed a second time.
TEST_F(KeysFixture, ARefusedAccessTokenIsRenewedOnceAtMost) {
  const std::string refused = "imap.example.org did not accept the sign-in. [AUTHENTICATIONFAILED]";
  struct Case {
    const char* name;
    bool cached;
    int refusals;
    bool connected;
    std::vector<std::string> tokens;  // the access tokens offered to the server, in order
  };
  const Case cases[] = {
      {"a cached token refused", true, 1, true, {"cached", "renewed"}},
      {"the renewed token refused too", true, 2, false, {"cached", "renewed"}},
      {"a token renewed for this sign-in refused", false, 1, false, {"renewed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Recorded logins and leftover scripted failures would spill into the next row, so each gets
    // new fakes, followed by SetUp to build Keys on them.
    server = std::make_shared<fakes::Peer>();
    oauth = std::make_shared<fakes::OAuthFake>();
    SetUp();
    // Either a token that is still current, or one that has run out and is renewed first.
    ASSERT_TRUE(keys->put_tokens(
        "a1", {c.cached ? "cached" : "spent", "refresh-1", c.cached ? 5'000'000 : 0}));
    oauth->answers.push_back(oauth::Tokens{"renewed", std::nullopt, 5'000'000});
    // With two refusals both the cached and the renewed token are turned down, so connect ends
    // with the server's own words.
    for (int i = 0; i < c.refusals; ++i) server->fail_next("connect", refused);
    auto r = keys->connect("a1", oauth_account());
    EXPECT_EQ(r.has_value(), c.connected);
    if (!c.connected) {
      EXPECT_EQ(r.error(), refused);
    }
    std::vector<std::string> offered;
    for (const auto& l : server->logins) offered.push_back(l.secret);
    EXPECT_EQ(offered, c.tokens);
    EXPECT_EQ(oauth->used, (std::vector<std::string>{"refresh-1"}));
  }
}

// The same over SMTP: nothing was sent when the login was refused, so it is sent again once.
TEST_F(KeysFixture, ASendingRefusalRenewsACachedTokenOnce) {
  const std::string refused =
      "smtp.example.org refused the user name or password for sending. 535 no";
  struct Case {
    const char* name;
    bool oauth;
    int refusals;
    std::vector<std::string> secrets;  // what each try signed in with
  };
  const Case cases[] = {
      {"a cached token refused", true, 1, {"cached", "renewed"}},
      {"the renewed token refused too", true, 2, {"cached", "renewed"}},
      {"a password is not tried twice", false, 1, {"pw"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    oauth = std::make_shared<fakes::OAuthFake>();
    SetUp();
    // The token and the password sit under the same account id; the configuration passed to
    // send_signed_in decides which is used.
    ASSERT_TRUE(keys->put_tokens("a1", {"cached", "refresh-1", 5'000'000}));
    ASSERT_TRUE(keys->secrets().put_or("a1", "pw", false));
    oauth->answers.push_back(oauth::Tokens{"renewed", std::nullopt, 5'000'000});
    std::vector<std::string> tried;
    int left = c.refusals;
    auto sent = keys->send_signed_in("a1", c.oauth ? oauth_account() : password_account(),
                                     [&](const Login& login) -> Status {
                                       tried.push_back(login.secret);
                                       if (left-- > 0) return fail(refused);
                                       return ok();
                                     });
    // The list length is the number of tries expected, so sending succeeds only if a try is left
    // after the refusals: 1 of 2 succeeds, 2 of 2 and 1 of 1 fail.
    EXPECT_EQ(sent.has_value(), c.refusals < static_cast<int>(c.secrets.size()));
    EXPECT_EQ(tried, c.secrets);
  }
}

// A renewal the provider refuses as a lost grant is noted: later sign-ins fail at once with it.
TEST_F(KeysFixture, ASignedOutAccountIsNotRenewedAgain) {
  const std::string out =
      "Test has signed OrlixMail out of this account. Sign in again from the account's menu.";
  ASSERT_TRUE(keys->secrets().put_or("a1", "refresh-1", false));
  oauth->answers.push_back(fail(out));
  EXPECT_EQ(keys->connect("a1", oauth_account()).error(), out);
  EXPECT_EQ(keys->connect("a1", oauth_account()).error(), out);
  // Two connects but one use of the refresh token: the second was answered by the note. Neither
  // reached the server, since no login could be made.
  EXPECT_EQ(oauth->used, (std::vector<std::string>{"refresh-1"}));
  EXPECT_EQ(server->connects, 0);
  ASSERT_TRUE(keys->forget_note("a1"));
  oauth->answers.push_back(oauth::Tokens{"renewed", std::nullopt, 5'000'000});
  EXPECT_TRUE(keys->connect("a1", oauth_account()));
}

TEST_F(KeysFixture, ConcurrentLoginsShareOneRenewal) {
  // An expiry of 0 is already past, so both threads find the token stale. Just one answer is
  // queued for them to share.
  ASSERT_TRUE(keys->put_tokens("a1", {"expired", "refresh-1", 0}));
  oauth->gate = std::make_shared<fakes::Gate>();
  oauth->gate->close();
  oauth->answers.push_back(oauth::Tokens{"fresh", std::nullopt, 9'000'000});
  std::vector<std::string> got(2);
  std::thread first([&] { got[0] = keys->login("a1", oauth_account())->secret; });
  // Ensures the first thread is inside the renewal before the second starts.
  oauth->gate->wait_arrived(1);
  // Stays 0 until the thread has stored its id, so the check below does not look up a thread that
  // has not started.
  std::atomic<pid_t> second_tid{0};
  std::thread second([&] {
    second_tid = ::gettid();
    got[1] = keys->login("a1", oauth_account())->secret;
  });
  // The second login found the token stale and queues behind the renewal under way.
  EXPECT_TRUE(eventually([&] { return second_tid && waits_on_futex(second_tid); }));
  // Opened only once the second thread is seen waiting; otherwise it might arrive after the
  // renewal and simply find the fresh token in the cache, proving nothing about sharing.
  oauth->gate->open();
  first.join();
  second.join();
  EXPECT_EQ(got, (std::vector<std::string>{"fresh", "fresh"}));
  EXPECT_EQ(oauth->used.size(), 1u);
}

TEST_F(KeysFixture, LoginsOfOneAccountAreSerialised) {
  ASSERT_TRUE(keys->secrets().put_or("a1", "pw", false));
  auto gate = server->gate("connect");
  gate->close();
  std::thread worker([&] { EXPECT_TRUE(keys->connect("a1", password_account())); });
  gate->wait_arrived(1);
  std::atomic<pid_t> watcher_tid{0};
  std::thread watcher([&] {
    watcher_tid = ::gettid();
    EXPECT_TRUE(keys->connect("a1", password_account()));
  });
  // The second sign-in waits for the first, before it reaches the server.
  EXPECT_TRUE(eventually([&] { return watcher_tid && waits_on_futex(watcher_tid); }));
  // Still 1 while the first sign-in is held: the second waits inside Keys and not at the server.
  // It becomes 2 after the gate opens, as each connect makes its own connection.
  EXPECT_EQ(gate->arrived(), 1);
  gate->open();
  worker.join();
  watcher.join();
  EXPECT_EQ(gate->arrived(), 2);
}

}  // namespace
