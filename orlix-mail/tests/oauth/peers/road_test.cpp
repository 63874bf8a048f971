// The whole road on real servers: a browser sign-in at the test provider, then XOAUTH2 to
// Dovecot, which asks the same provider whether the token is active; then a refreshed token.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "orlix_mail/oauth.hpp"
#include "orlix_mail/remote.hpp"
#include "orlix_mail/service.hpp"
#include "orlix_mail/wiring.hpp"
#include "orlix_mail_testing/dovecot.hpp"
#include "orlix_mail_testing/fake_oauth.hpp"
#include "orlix_mail_testing/kept_rows.hpp"
#include "orlix_mail_testing/smtp_sink.hpp"
#include "orlix_testing/scoped_env.hpp"
#include "orlix_testing/temp_dir.hpp"
#include "service/core.hpp"
#include "service/keys.hpp"

namespace orlix_mail::oauth {
namespace {

using namespace std::chrono_literals;

// The test provider and a Dovecot that asks it whether a token is active, with the "test"
// provider pointed at both.
struct ProviderAndDovecot {
  orlix_mail::testing::FakeProvider fake;
  std::optional<orlix_test::Dovecot> dovecot;
  orlix_test::ScopedEnv env;

  // Empty when both came up, else what did not.
  std::string start(const std::string& extra = "auth_failure_delay = 0") {
    if (!fake.ready()) return "the test provider did not start";
    dovecot.emplace(orlix_test::Dovecot::Config{
        .oauth_url = fake.base() + "/introspect", .extra = extra, .cert_name = ""});
    if (!dovecot->ready()) return "Dovecot did not start";
    env.set("ORLIX_MAIL_OAUTH_TEST", fake.base())
        .set("ORLIX_MAIL_OAUTH_TEST_IMAP_PORT", std::to_string(dovecot->port()));
    return "";
  }
};

TEST(Road, SignedInTokensOpenDovecotWithXoauth2) {
  ProviderAndDovecot servers;
  ASSERT_EQ(servers.start(), "");
  auto p = provider("test");
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->imap, (Server{"127.0.0.1", servers.dovecot->port(), "none"}));

  orlix_mail::testing::Browser browser;
  auto t = sign_in(*p, "alice@example.com", browser.opener(),
                   Timing{orlix_signin::WaitTiming{60s, 10ms, 5s}, 20s});
  ASSERT_TRUE(t.has_value()) << t.error();

  auto r = remote::Remote::connect(p->imap, "alice", remote::Login::access_token(t->access_token));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->folders().has_value());
  remote::Remote::logout(std::move(*r));

  auto renewed = refresh(*p, *t->refresh_token, Timing{{}, 20s});
  ASSERT_TRUE(renewed.has_value()) << renewed.error();
  auto again =
      remote::Remote::connect(p->imap, "alice", remote::Login::access_token(renewed->access_token));
  ASSERT_TRUE(again.has_value()) << again.error();
  remote::Remote::logout(std::move(*again));

  // A token the provider never gave out is refused.
  auto forged = remote::Remote::connect(p->imap, "alice", remote::Login::access_token("at-forged"));
  EXPECT_FALSE(forged.has_value());
}

TEST(Road, TheSignInKeysRefreshThroughTheProvider) {
  ProviderAndDovecot servers;
  ASSERT_EQ(servers.start(), "");
  auto p = provider("test");
  ASSERT_TRUE(p.has_value()) << p.error();
  const Timing timing{orlix_signin::WaitTiming{60s, 10ms, 5s}, 20s};
  auto oauth = service::real_backends({}, timing).oauth;
  orlix_mail::testing::Browser browser;
  auto t = oauth->sign_in(*p, "alice@example.com", browser.opener(), {});
  ASSERT_TRUE(t.has_value()) << t.error();

  const orlix_test::TempDir dir("orlix-keys");
  ASSERT_FALSE(dir.path.empty());
  auto secrets = secret::Secrets::with(dir.path, nullptr);
  ASSERT_TRUE(secrets.put_or("a1", *t->refresh_token, true).has_value());
  service::Keys keys(std::move(secrets), oauth, nullptr, service::Timing::standard());
  AccountConfig config;
  config.email = "alice@example.com";
  config.auth = "oauth";
  config.provider = "test";

  // Nothing cached: the stored refresh token buys a new access token, and the rotated refresh
  // token is kept in its place.
  auto login = keys.login("a1", config);
  ASSERT_TRUE(login.has_value()) << login.error();
  EXPECT_TRUE(login->is_token());
  EXPECT_TRUE(login->secret != t->access_token);
  auto kept = keys.secrets().get("a1");
  ASSERT_TRUE(kept.has_value() && kept->has_value());
  EXPECT_TRUE(**kept != *t->refresh_token);

  auto r = remote::Remote::connect(p->imap, "alice", remote::Login::access_token(login->secret));
  ASSERT_TRUE(r.has_value()) << r.error();
  remote::Remote::logout(std::move(*r));
}

// What the page does: an OAuth account added through the service with the browser opener. The
// sign-in goes through the provider and the loopback listener, the account's worker signs in to
// Dovecot with the cached access token and syncs the inbox.
TEST(Road, AnAccountAddedThroughTheServiceSignsInAndSyncs) {
  ProviderAndDovecot servers;
  // Dovecot knows the user by the part before "@"; the account signs in as its address.
  ASSERT_EQ(servers.start("auth_failure_delay = 0\nauth_username_format = %n"), "");
  orlix_test::Dovecot& dovecot = *servers.dovecot;
  dovecot.deliver("INBOX", orlix_test::message("Hello from Dovecot", "<road@x>"));

  orlix_test::TempDir dir;
  struct Seen {
    std::mutex mu;
    std::vector<std::string> events;
  };
  auto seen = std::make_shared<Seen>();
  service::Options options;
  options.backends =
      service::real_backends({}, Timing{orlix_signin::WaitTiming{60s, 10ms, 5s}, 20s});
  options.keyring = std::shared_ptr<secret::Store>();
  auto mail = service::Mail::open(
      dir.path,
      [seen](const json::Value& v) {
        std::lock_guard l(seen->mu);
        seen->events.push_back(v.dump());
      },
      std::move(options));
  ASSERT_TRUE(mail) << mail.error();

  AccountConfig config;
  config.email = "alice@example.com";
  config.backend = "imap";
  config.auth = "oauth";
  config.provider = "test";
  orlix_mail::testing::Browser browser;
  auto id = (*mail)->add_account(config, browser.opener());
  ASSERT_TRUE(id) << id.error();
  EXPECT_NE(browser.page().find("You are signed in"), std::string::npos) << browser.page();
  EXPECT_NE(browser.last_address().find("login_hint=alice%40example.com"), std::string::npos);

  auto stored = (*mail)->config(*id);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->imap, (Server{"127.0.0.1", dovecot.port(), "none"}));
  EXPECT_EQ(stored->user, "alice@example.com");
  auto secret = (*mail)->core().keys->secrets().get(*id);
  ASSERT_TRUE(secret && *secret);
  EXPECT_TRUE((*secret)->starts_with("rt-")) << "the refresh token is kept";

  std::vector<Summary> inbox;
  for (int i = 0; i < 400 && inbox.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    auto listed = (*mail)->list(Scope{"inbox", std::nullopt, std::nullopt});
    ASSERT_TRUE(listed) << listed.error();
    inbox = *listed;
  }
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0].subject, "Hello from Dovecot");
  auto state = (*mail)->state();
  ASSERT_TRUE(state) << state.error();
  ASSERT_EQ(state->accounts.size(), 1u);
  EXPECT_FALSE(state->accounts[0].error) << *state->accounts[0].error;
  EXPECT_EQ(state->accounts[0].provider, "test");

  // Once the cached access token runs out, the service's sign-in keys renew it at the provider
  // and keep the rotated refresh token; Dovecot would refuse the old one.
  auto& keys = *(*mail)->core().keys;
  ASSERT_TRUE(keys.put_tokens(*id, Tokens{"at-run-out", **secret, 0}));
  auto session = keys.connect(*id, *stored);
  ASSERT_TRUE(session) << session.error();
  (*session)->logout();
  auto rotated = keys.secrets().get(*id);
  ASSERT_TRUE(rotated && *rotated);
  EXPECT_NE(**rotated, **secret);
  mail->reset();
}

// An OAuth account added through the service, signed in to Dovecot and its inbox synced once.
struct SignedInAccount : ProviderAndDovecot {
  orlix_test::TempDir dir;
  std::shared_ptr<service::Mail> mail;
  std::string id;
  AccountConfig config;
  std::uint16_t smtp_port = 0;  // the provider's SMTP server, when the test starts one
  std::chrono::milliseconds close_wait = service::Timing{}.close_wait;

  // Empty when everything came up, else what did not.
  std::string start() {
    const std::string up =
        ProviderAndDovecot::start("auth_failure_delay = 0\nauth_username_format = %n");
    if (!up.empty()) return up;
    dovecot->deliver("INBOX", orlix_test::message("First", "<first@x>"));
    if (smtp_port != 0) env.set("ORLIX_MAIL_OAUTH_TEST_SMTP_PORT", std::to_string(smtp_port));
    service::Options options;
    options.backends =
        service::real_backends({}, Timing{orlix_signin::WaitTiming{60s, 10ms, 5s}, 20s});
    options.keyring = std::shared_ptr<secret::Store>();
    options.timing.close_wait = close_wait;
    auto opened = service::Mail::open(
        dir.path, [](const json::Value&) {}, std::move(options));
    if (!opened) return opened.error();
    mail = std::move(*opened);
    config.email = "alice@example.com";
    config.backend = "imap";
    config.auth = "oauth";
    config.provider = "test";
    orlix_mail::testing::Browser browser;
    auto added = mail->add_account(config, browser.opener());
    if (!added) return added.error();
    id = *added;
    auto stored = mail->config(id);
    if (!stored) return stored.error();
    config = *stored;
    if (!listed(1)) return "the inbox was never synced";
    return "";
  }

  bool listed(std::size_t count) {
    for (int i = 0; i < 400; ++i) {
      auto inbox = mail->list(Scope{"inbox", std::nullopt, std::nullopt});
      if (inbox && inbox->size() == count) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::optional<std::string> error() {
    auto state = mail->state();
    if (!state || state->accounts.empty()) return "no state";
    return state->accounts[0].error;
  }

  // The account's error once the jobs in flight have ended: a sync that a kick broke keeps its
  // sentence until the next one finishes, which can be after that one has listed the inbox.
  std::optional<std::string> settled_error() {
    std::optional<std::string> e = error();
    for (int i = 0; i < 400 && e; ++i) {
      std::this_thread::sleep_for(50ms);
      e = error();
    }
    return e;
  }

  // Drops the sessions that signed in before; a kick can miss one that is signing in.
  void kick() {
    for (int i = 0; i < 20; ++i) {
      (void)dovecot->doveadm("kick alice");
      const std::string who = dovecot->doveadm("who alice");
      if (who.find("\nalice") == std::string::npos && who.rfind("alice", 0) != 0) return;
      std::this_thread::sleep_for(100ms);
    }
  }
};

// The server stops taking the cached access token before it expires: the next sign-in renews
// it once with the refresh token and goes on.
TEST(Road, AnAccessTokenTheServerRefusesIsRenewedOnceAndTheSyncGoesOn) {
  SignedInAccount a;
  const std::string started = a.start();
  ASSERT_EQ(started, "");
  ASSERT_EQ(a.fake.grants(), R"(["authorization_code"])");

  ASSERT_TRUE(a.fake.forget());
  a.kick();
  a.dovecot->deliver("INBOX", orlix_test::message("Second", "<second@x>"));
  a.mail->sync();
  EXPECT_TRUE(a.listed(2));
  EXPECT_EQ(a.settled_error(), std::nullopt);
  EXPECT_EQ(a.fake.grants(), R"(["authorization_code", "refresh_token"])");
  a.mail.reset();
}

// The provider refuses the renewal too: the account is signed out, and later sign-ins say so at
// once instead of asking the provider again and again.
TEST(Road, ARefusedRenewalSignsTheAccountOutWithOneTokenRequest) {
  SignedInAccount a;
  const std::string started = a.start();
  ASSERT_EQ(started, "");

  ASSERT_TRUE(a.fake.revoke());
  a.kick();
  a.mail->sync();
  const std::string out =
      "Test has signed OrlixMail out of this account. Sign in again from the account's menu.";
  // A sync that the kick broke may say so first.
  std::optional<std::string> error;
  for (int i = 0; i < 400 && error != out; ++i) {
    std::this_thread::sleep_for(50ms);
    error = a.error();
  }
  EXPECT_EQ(error, out);
  auto again = a.mail->core().keys->connect(a.id, a.config);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), out);
  EXPECT_EQ(a.fake.grants(), R"(["authorization_code", "refresh_token"])");
  a.mail.reset();
}

// The SMTP server refuses the token, the renewed one too: nothing left, the send says the
// server's refusal, and an account that signs in with its provider is never told to enter a
// password it does not have.
TEST(Road, AnAccessTokenTheSmtpServerRefusesAgainGivesTheServersAnswer) {
  orlix_test::SmtpSink sink({"--xoauth2", "alice@example.com:a-token-never-issued"});
  ASSERT_NE(sink.port(), 0);
  SignedInAccount a;
  a.smtp_port = sink.port();
  const std::string started = a.start();
  ASSERT_EQ(started, "");

  Draft d;
  d.account = a.id;
  d.to = {{"", "bob@example.org"}};
  d.subject = "Hello";
  auto sent = a.mail->send(d);
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().find("refused"), std::string::npos) << sent.error();
  EXPECT_EQ(sent.error().find("password again"), std::string::npos) << sent.error();
  EXPECT_TRUE(sink.messages().empty());
  EXPECT_EQ(a.fake.grants(), R"(["authorization_code", "refresh_token"])");
  const auto error = a.error();
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, sent.error());
  auto state = a.mail->state();
  ASSERT_TRUE(state && !state->accounts.empty());
  EXPECT_FALSE(state->accounts[0].needs_password);
  a.mail.reset();
}

// The stored refresh token, spent at the provider as an answer lost on its way spends it: the
// provider rotated it, and its new one reached no store.
bool spend_stored_token(SignedInAccount& a) {
  auto stored = a.mail->core().keys->secrets().get(a.id);
  auto p = provider("test");
  if (!stored || !*stored || !p) return false;
  return refresh(*p, **stored, Timing{{}, 20s}).has_value();
}

// The renewal through the account's worker: its cached access token has run out and the server
// no longer takes it.
void renew_at_next_sync(SignedInAccount& a) {
  auto stored = a.mail->core().keys->secrets().get(a.id);
  ASSERT_TRUE(stored && *stored);
  ASSERT_TRUE(a.mail->core().keys->put_tokens(a.id, Tokens{"at-run-out", **stored, 0}));
  ASSERT_TRUE(a.fake.forget());
  a.kick();
  a.mail->sync();
}

// A renewal is marked in the store while its request is on its way, and the handled answer
// clears the mark, a success and a refusal alike; the rotated token is stored.
TEST(Road, ARenewalIsMarkedInTheStoreUntilItsAnswerIsHandled) {
  SignedInAccount a;
  ASSERT_EQ(a.start(), "");
  EXPECT_EQ(orlix_test::renewal_marks(a.dir.path), std::vector<std::string>{});
  auto before = a.mail->core().keys->secrets().get(a.id);
  ASSERT_TRUE(before && *before);

  ASSERT_TRUE(a.fake.slow(3));
  renew_at_next_sync(a);
  for (int i = 0; i < 200 && a.fake.grants().find("refresh_token") == std::string::npos; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(orlix_test::renewal_marks(a.dir.path), std::vector<std::string>{a.id})
      << "while the request is on its way";
  a.dovecot->deliver("INBOX", orlix_test::message("Second", "<second@x>"));
  a.mail->sync();
  EXPECT_TRUE(a.listed(2));
  EXPECT_EQ(a.settled_error(), std::nullopt);
  EXPECT_EQ(orlix_test::renewal_marks(a.dir.path), std::vector<std::string>{}) << "a success";
  auto after = a.mail->core().keys->secrets().get(a.id);
  ASSERT_TRUE(after && *after);
  EXPECT_NE(**after, **before);

  ASSERT_TRUE(a.fake.slow(0));
  ASSERT_TRUE(a.fake.revoke());
  renew_at_next_sync(a);
  const std::string out =
      "Test has signed OrlixMail out of this account. Sign in again from the account's menu.";
  std::optional<std::string> error;
  for (int i = 0; i < 400 && error != out; ++i) {
    std::this_thread::sleep_for(50ms);
    error = a.error();
  }
  EXPECT_EQ(error, out);
  EXPECT_EQ(orlix_test::renewal_marks(a.dir.path), std::vector<std::string>{}) << "a refusal";
  a.mail.reset();
}

// A renewal still on its way when the service ends: the end waits, within the bound it was
// given, for the answer and the new token to be stored, so the next start signs in with it.
TEST(Road, TheServicesEndWaitsForARenewalOnItsWayAndKeepsItsToken) {
  SignedInAccount a;
  a.close_wait = 1s;  // shorter than the answer takes: the bound given is what counts
  ASSERT_EQ(a.start(), "");
  auto before = a.mail->core().keys->secrets().get(a.id);
  ASSERT_TRUE(before && *before);
  ASSERT_TRUE(a.fake.slow(3));
  renew_at_next_sync(a);
  for (int i = 0; i < 200 && a.fake.grants().find("refresh_token") == std::string::npos; ++i)
    std::this_thread::sleep_for(20ms);
  ASSERT_NE(a.fake.grants().find("refresh_token"), std::string::npos);
  a.mail->end_by(std::chrono::steady_clock::now() + 20s);
  a.mail.reset();
  auto stored = secret::Secrets::with(a.dir.path, nullptr).get(a.id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_NE(**stored, **before) << "the rotated token is stored when the end is over";
  EXPECT_EQ(orlix_test::renewal_marks(a.dir.path), std::vector<std::string>{});

  // The next start with the stored token: the provider takes it, no sign-in is needed.
  ASSERT_TRUE(a.fake.slow(0));
  service::Options options;
  options.backends =
      service::real_backends({}, Timing{orlix_signin::WaitTiming{60s, 10ms, 5s}, 20s});
  options.keyring = std::shared_ptr<secret::Store>();
  auto opened = service::Mail::open(
      a.dir.path, [](const json::Value&) {}, std::move(options));
  ASSERT_TRUE(opened) << opened.error();
  a.mail = std::move(*opened);
  a.dovecot->deliver("INBOX", orlix_test::message("Second", "<second@x>"));
  a.mail->sync();
  EXPECT_TRUE(a.listed(2));
  EXPECT_EQ(a.settled_error(), std::nullopt);
  EXPECT_EQ(a.fake.grants(), R"(["authorization_code", "refresh_token", "refresh_token"])");
  a.mail.reset();
}

// A renewal on a command's own thread (a send's), which the service's end does not join, still
// unanswered at the ending's bound: it ends there unanswered, and its mark stays for the next
// start's sentence.
TEST(Road, ARenewalOnACommandsThreadEndsUnansweredAtTheEndingsBound) {
  SignedInAccount a;
  ASSERT_EQ(a.start(), "");
  auto stored = a.mail->core().keys->secrets().get(a.id);
  ASSERT_TRUE(stored && *stored);
  ASSERT_TRUE(a.mail->core().keys->put_tokens(a.id, Tokens{"at-run-out", **stored, 0}));
  ASSERT_TRUE(a.fake.forget());
  ASSERT_TRUE(a.fake.slow(25));
  Draft d;
  d.account = a.id;
  d.to = {{"", "bob@example.org"}};
  d.subject = "Hello";
  std::optional<std::string> said;
  std::thread sender([mail = a.mail, &d, &said] {
    auto sent = mail->send(d);
    said = sent ? "sent" : sent.error();
  });
  for (int i = 0; i < 200 && a.fake.grants().find("refresh_token") == std::string::npos; ++i)
    std::this_thread::sleep_for(20ms);
  ASSERT_NE(a.fake.grants().find("refresh_token"), std::string::npos);
  a.mail->end_by(std::chrono::steady_clock::now() + 1s);
  sender.join();
  EXPECT_EQ(said, "Could not reach Test to sign in: OrlixMail stopped waiting as it ended.");
  EXPECT_EQ(orlix_test::renewal_marks(a.dir.path), std::vector<std::string>{a.id});
  a.mail.reset();
}

// A refused renewal after an earlier run left its request's mark (it ended while the request
// was on its way, and the provider rotated the token) says OrlixMail lost the sign-in, at this
// start and the next, until a new sign-in; without the mark the refusal is the provider's.
TEST(Road, ARefusalAfterARenewalLeftOnItsWaySaysTheSignInWasLost) {
  const std::string lost =
      "OrlixMail could not renew its sign-in to alice@example.com. Sign in again from the "
      "account's menu.";
  const std::string out =
      "Test has signed OrlixMail out of this account. Sign in again from the account's menu.";
  for (const bool left : {true, false}) {
    SCOPED_TRACE(left ? "the mark left" : "no mark");
    SignedInAccount a;
    ASSERT_EQ(a.start(), "");
    ASSERT_TRUE(spend_stored_token(a));
    const std::string id = a.id;
    a.mail.reset();
    if (left) {
      auto s = store::Store::open((a.dir.path / "mail.sqlite3").string());
      ASSERT_TRUE(s) << s.error();
      ASSERT_TRUE(s->mark_renewal(id));
    }
    for (int start = 0; start < 2; ++start) {
      SCOPED_TRACE(start);
      service::Options options;
      options.backends =
          service::real_backends({}, Timing{orlix_signin::WaitTiming{60s, 10ms, 5s}, 20s});
      options.keyring = std::shared_ptr<secret::Store>();
      auto opened = service::Mail::open(
          a.dir.path, [](const json::Value&) {}, std::move(options));
      ASSERT_TRUE(opened) << opened.error();
      a.mail = std::move(*opened);
      a.mail->sync();
      const std::string want = left ? lost : out;
      std::optional<std::string> error;
      for (int i = 0; i < 400 && error != want; ++i) {
        std::this_thread::sleep_for(50ms);
        error = a.error();
      }
      EXPECT_EQ(error, want);
      auto state = a.mail->state();
      ASSERT_TRUE(state && !state->accounts.empty());
      EXPECT_TRUE(state->accounts[0].needs_sign_in);
      EXPECT_EQ(orlix_test::renewal_marks(a.dir.path),
                left ? std::vector<std::string>{id} : std::vector<std::string>{});
      a.mail.reset();
    }
  }
}

}  // namespace
}  // namespace orlix_mail::oauth
