// The whole road on real servers: a browser sign-in at the test provider, then XOAUTH2 to
// Dovecot, which asks the same provider whether the token is active; then a refreshed token.
#include <gtest/gtest.h>

#include <filesystem>

#include "oauth/peers/fake_provider.hpp"
#include "oauth/scoped_env.hpp"
#include "orlix_mail/oauth.hpp"
#include "orlix_mail/remote.hpp"
#include "orlix_mail/service/real.hpp"
#include "remote/peers/dovecot.hpp"
#include "service/keys.hpp"

namespace orlix_mail::oauth {
namespace {

using namespace std::chrono_literals;

TEST(Road, SignedInTokensOpenDovecotWithXoauth2) {
  orlix_mail::testing::FakeProvider fake;
  ASSERT_TRUE(fake.ready());
  orlix_test::Dovecot dovecot({.oauth_url = fake.base() + "/introspect",
                               .extra = "auth_failure_delay = 0",
                               .cert_name = ""});
  ASSERT_TRUE(dovecot.ready());
  orlix_mail::testing::ScopedEnv env;
  env.set("ORLIX_MAIL_OAUTH_TEST", fake.base())
      .set("ORLIX_MAIL_OAUTH_TEST_IMAP_PORT", std::to_string(dovecot.port()));
  auto p = provider("test");
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->imap, (Server{"127.0.0.1", dovecot.port(), "none"}));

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
  orlix_mail::testing::FakeProvider fake;
  ASSERT_TRUE(fake.ready());
  orlix_test::Dovecot dovecot({.oauth_url = fake.base() + "/introspect",
                               .extra = "auth_failure_delay = 0",
                               .cert_name = ""});
  ASSERT_TRUE(dovecot.ready());
  orlix_mail::testing::ScopedEnv env;
  env.set("ORLIX_MAIL_OAUTH_TEST", fake.base())
      .set("ORLIX_MAIL_OAUTH_TEST_IMAP_PORT", std::to_string(dovecot.port()));
  auto p = provider("test");
  ASSERT_TRUE(p.has_value()) << p.error();
  const Timing timing{orlix_signin::WaitTiming{60s, 10ms, 5s}, 20s};
  auto oauth = service::real_backends({}, timing).oauth;
  orlix_mail::testing::Browser browser;
  auto t = oauth->sign_in(*p, "alice@example.com", browser.opener());
  ASSERT_TRUE(t.has_value()) << t.error();

  char dir[] = "/tmp/orlix-keys-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  auto secrets = secret::Secrets::with(dir, nullptr);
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
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orlix_mail::oauth
