// Adding an account while the real desktop keyring (gnome-keyring's Secret Service) is locked.
// The program runs itself inside tests/peers/secret-service.sh (a private bus, a fresh HOME, an
// unlocked keyring); without those tools the tests skip.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <filesystem>
#include <string>

#include "ops/mail_fixture.hpp"
#include "run_tests.hpp"
#include "secret/peers/keyring_bus.hpp"

using namespace orlix_mail;
using namespace orlix_mail::service;
using orlix_mail::ops_testing::MailOps;
using namespace orlix_mail::testing_support;

namespace {

constexpr const char* kLocked =
    "The system keyring is locked or would not answer. Unlock it and try again.";

class KeyringAdd : public MailOps {
 protected:
  // GTEST_SKIP returns from this function, so without a session neither the keyring nor the base
  // set-up is reached. The real keyring is assigned before MailOps::SetUp runs.
  void SetUp() override {
    if (!in_keyring_session())
      GTEST_SKIP() << "no Secret Service session (tests/peers/secret-service.sh)";
    keyring = std::make_shared<secret::Keyring>();
    MailOps::SetUp();
  }
  std::size_t workers() {
    auto n = mail->core().workers.with([](auto& w) { return w.size(); });
    // If the workers cannot be read, 99 makes the check for zero fail instead of letting it pass.
    return n ? *n : 99;
  }
};

TEST_F(KeyringAdd, ALockedKeyringFailsTheAddAndNothingIsKept) {
  lock_collection();
  Relock relock;
  struct Case {
    const char* name;
    AccountConfig config;
  };
  AccountConfig signs_in = password_account("o@x.org");
  signs_in.auth = "oauth";
  signs_in.provider = "test";
  const Case cases[] = {{"password account", password_account("p@x.org")},
                        {"OAuth account", signs_in}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The lock is held only in this block and is released before add_account runs. The token's
      // expiry, 2^62, is far in the future.
      std::lock_guard l(oauth->mu);
      oauth->sign_ins.push_back(oauth::Tokens{"at", "rt", std::int64_t{1} << 62});
    }
    // Drops earlier events, so that the check for none below covers the failed add alone.
    taken_events();
    auto id = mail->add_account(c.config, nullptr);
    ASSERT_FALSE(id);
    // rfind with position 0 matches only at the start, so the error must begin with kLocked and
    // may go on after it.
    EXPECT_EQ(id.error().rfind(kLocked, 0), 0u) << id.error();
    EXPECT_EQ(stored_accounts(), 0u);
    EXPECT_EQ(workers(), 0u);
    EXPECT_TRUE(taken_events().empty());
    EXPECT_FALSE(std::filesystem::exists(dir.path / "passwords.json"));
  }

  unlock_collection();
  // The address that was refused above is accepted once the keyring is open.
  const std::string id = add("p@x.org");
  EXPECT_EQ(secret_of(id), "pw");
  EXPECT_FALSE(std::filesystem::exists(dir.path / "passwords.json"));

  // A new password that the locked keyring will not take is not half made either.
  lock_collection();
  EXPECT_EQ(mail->set_password(id, "new").error().rfind(kLocked, 0), 0u);
  AccountPatch patch;
  patch.password = "newer";
  // The label travels with a password that cannot be stored; it must not be saved alone, so it is
  // still "p" below.
  patch.label = "Changed";
  EXPECT_EQ(mail->update_account(id, patch).error().rfind(kLocked, 0), 0u);
  unlock_collection();
  EXPECT_EQ(secret_of(id), "pw");
  EXPECT_EQ(mail->config(id)->label, "p");
  EXPECT_FALSE(std::filesystem::exists(dir.path / "passwords.json"));
  ASSERT_TRUE(mail->remove_account(id));
  // Removing the account also takes its password out of the keyring.
  EXPECT_EQ(secret_of(id), "none");
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before InitGoogleTest, which strips the flags it knows from argv, so the program run
  // inside the session still gets them all.
  reexec_in_keyring_session(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return orlix_test::run_all_tests();
}
