// Adding OAuth and Thunderbird accounts, which checks a change runs, and giving a password.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "ops/mail_fixture.hpp"

using namespace orlix_mail;
using namespace orlix_mail::service;
using orlix_mail::ops_testing::eventually;
using orlix_mail::ops_testing::MailOps;

namespace {

// The account's worker and the operation under test connect to the same fake peer, so a plain list
// of sign-ins would mix the two. These helpers tell them apart by thread and empty the lists
// before a measured call.
class Accounts : public MailOps {
 protected:
  // The IMAP sign-ins made on the test's thread, that is by the operation itself.
  std::vector<std::pair<std::string, Login>> here() {
    // The operations run their checks on the caller's thread and the worker signs in on its own,
    // so the thread's id is enough to pick out the checks.
    return peer->connects_on(std::this_thread::get_id());
  }
  // Takes the peer's lock because a worker may be adding to the lists at the same moment. Failures
  // scripted with fail_next are left in place, so a test may arm one first and clear afterwards.
  void clear_records() {
    std::lock_guard l(peer->mu);
    peer->imap_connects.clear();
    peer->smtp_logins.clear();
  }
};

// The suffix tells the cases apart: tokens("2") gives access-2 and refresh-2, so a token left over
// from an earlier case cannot satisfy a later check.
oauth::Tokens tokens(const std::string& n) {
  return {"access-" + n, "refresh-" + n, std::int64_t{1} << 62};
}

// The servers, the user and the password are deliberately not the provider's. The add must replace
// or drop each of them, so any that survives into the stored account shows up as a mismatch.
AccountConfig oauth_account(const std::string& email, std::optional<std::string> provider) {
  AccountConfig c;
  c.email = email;
  c.backend = "imap";
  c.auth = "oauth";
  c.provider = std::move(provider);
  c.imap = {"imap.page.example", 143, "none"};
  c.smtp = {"smtp.page.example", 25, "none"};
  c.user = "someone else";
  c.password = "typed anyway";
  return c;
}

// Each case scripts the provider guess, the sign-in and the login that proves the tokens, then
// adds one account. A failure at any stage must leave no account and no event; a success must
// store the provider's values and the refresh token.
TEST_F(Accounts, AddingAnOAuthAccountTakesTheProvidersServersAndKeepsItsTokens) {
  struct Case {
    const char* name;
    std::optional<std::string> provider;  // in the configuration
    std::optional<std::string> guessed;   // from the address
    std::optional<std::string> sign_in;   // its failure; none: it works
    std::optional<std::string> login;     // the XOAUTH2 login's failure
    std::optional<std::string> error;     // none: added with provider "test"
  };
  // The guesses are chosen to show precedence: "google" loses to the configured "test", and an
  // unknown "nowhere" is an error even though the address would have led to "test".
  const Case cases[] = {
      {"configured provider wins", "test", "google", {}, {}, {}},
      {"provider from the address", {}, "test", {}, {}, {}},
      {"no provider at all", {}, {}, {}, {}, "Choose who this account signs in with."},
      {"unknown provider", "nowhere", "test", {}, {}, "OrlixMail cannot sign in to nowhere yet."},
      {"sign-in refused",
       "test",
       {},
       "The sign-in was cancelled.",
       {},
       "The sign-in was cancelled."},
      {"login refused",
       "test",
       {},
       {},
       "imap.signin.test refused the user name or password. No.",
       "imap.signin.test refused the user name or password. No."},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string email = "user" + std::to_string(++n) + "@mail.example";
    {
      std::lock_guard l(oauth->mu);
      oauth->guessed = c.guessed;
      // Emptied first so that each case has exactly one scripted sign-in result, whether or not
      // the case before it got far enough to use its own.
      oauth->sign_ins.clear();
      if (c.sign_in)
        oauth->sign_ins.push_back(fail(*c.sign_in));
      else
        oauth->sign_ins.push_back(tokens(std::to_string(n)));
    }
    if (c.login) peer->fail_next("connect", *c.login);
    std::vector<std::string> opened;
    // The baselines are taken just before the add, so accounts and events of earlier cases do not
    // count against this one.
    const std::size_t before = stored_accounts();
    taken_events();
    clear_records();
    // The callback plays the browser: it records the address it is asked to open and reports
    // success, while the result of the sign-in comes from the script above.
    auto id = mail->add_account(oauth_account(email, c.provider),
                                [&](const std::string& address) -> Status {
                                  opened.push_back(address);
                                  return ok();
                                });
    if (c.error) {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error(), *c.error);
      EXPECT_EQ(stored_accounts(), before);
      EXPECT_TRUE(taken_events().empty());
      continue;
    }
    ASSERT_TRUE(id) << id.error();
    settle(*id);  // its worker has signed in, so the next scripted failure is the add's
    // Exactly one page is opened, and it carries the account's address as the login hint.
    EXPECT_EQ(opened,
              std::vector<std::string>{"https://signin.test/authorize?login_hint=" + email});
    auto stored = mail->config(*id);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->auth, "oauth");
    EXPECT_EQ(stored->provider, "test");
    EXPECT_EQ(stored->imap, (Server{"imap.signin.test", 993, "tls"}));
    EXPECT_EQ(stored->smtp, (Server{"smtp.signin.test", 587, "starttls"}));
    // The typed user and password are gone: the address is the user name, and no password stays in
    // the configuration.
    EXPECT_EQ(stored->user, email);
    EXPECT_EQ(stored->password, "");
    EXPECT_EQ(stored->label, "user" + std::to_string(n));
    // One login on this thread, made with the new access token, proves that the mail server
    // accepts the tokens.
    EXPECT_EQ(here(), (std::vector<std::pair<std::string, Login>>{
                          {email, Login::access_token("access-" + std::to_string(n))}}));
    // What goes into the secret store is the refresh token, not the access token.
    EXPECT_EQ(secret_of(*id), "refresh-" + std::to_string(n));
    // The whole tokens are cached: signing in needs no refresh.
    auto login = mail->core().keys->login(*id, *stored);
    ASSERT_TRUE(login) << login.error();
    EXPECT_EQ(*login, Login::access_token("access-" + std::to_string(n)));
    {
      std::lock_guard l(oauth->mu);
      EXPECT_TRUE(oauth->used.empty());
    }
    EXPECT_EQ(taken_events(), std::vector<std::string>{R"({"accounts":true})"});

    // The provider holds the servers and the password: the page cannot set them here, and the
    // label of the same patch is not stored either.
    AccountPatch patch;
    // A label alone would be an ordinary edit. Sent together with a password it must fail too,
    // which shows that a patch is applied whole or not at all.
    patch.label = "New";
    patch.password = "pw";
    EXPECT_EQ(mail->update_account(*id, patch).error(),
              "This account signs in through its provider, so it has no servers or password to "
              "set here.");
    EXPECT_EQ(mail->config(*id)->label, "user" + std::to_string(n));
    EXPECT_EQ(mail->set_password(*id, "pw").error(),
              "This account does not sign in with a password.");
  }
}

// The person gives up while the browser is open, or just after it came back: nothing is kept.
TEST_F(Accounts, AnOAuthSignInThatWasCancelledKeepsNothing) {
  // The two rounds cancel at different moments, since the flag has to be honoured both during the
  // sign-in and after the login that follows it.
  for (const bool after_return : {false, true}) {
    SCOPED_TRACE(after_return ? "after the browser came back" : "while the browser is open");
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard l(oauth->mu);
      oauth->sign_ins.clear();
      // The scripted sign-in succeeds, so the cancel flag is the one thing that can make the add
      // fail.
      oauth->sign_ins.push_back(tokens("1"));
    }
    std::shared_ptr<fakes::Gate> gate;
    std::thread giving_up;
    if (after_return) {
      // The proof login on the server is under way when the person cancels.
      gate = peer->gate("connect");
      // Closed before the add starts, so the login is held at the gate. The helper thread waits
      // for it to arrive, sets the flag and only then opens the gate; in the opposite order the
      // add could finish before it was cancelled.
      gate->close();
      giving_up = std::thread([&] {
        gate->wait_arrived(1);
        cancel->store(true);
        gate->open();
      });
    }
    const std::size_t before = stored_accounts();
    taken_events();
    auto id = mail->add_account(
        oauth_account("late@mail.example", "test"),
        [&](const std::string&) -> Status {
          if (!after_return) cancel->store(true);
          return ok();
        },
        cancel);
    // Joined before the first assertion that can return early: the thread uses locals by
    // reference, and destroying a std::thread that is still joinable ends the process.
    if (giving_up.joinable()) giving_up.join();
    if (gate) gate->open();
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), "The sign-in was cancelled.");
    EXPECT_EQ(stored_accounts(), before);
    EXPECT_TRUE(taken_events().empty());
  }
}

// Thunderbird's answer supplies the account and identity ids and fills in a blank name or label.
// The servers and user stay as given, and no login is tried, since Thunderbird does the
// connecting.
TEST_F(Accounts, AddingAThunderbirdAccountTakesItsIdsAndNamesFromThunderbird) {
  bridge->found = ThunderbirdAccount{"account3", "id7", "Ann Example", "Work mail"};
  struct Case {
    const char* name;
    std::string given_name, given_label;
    std::string name_stored, label_stored;
  };
  // A name of one space counts as blank and gives way to "Ann Example", but " Ann " is stored with
  // its spaces: trimming decides whether a name is blank and does not change what is kept.
  const Case cases[] = {
      {"blank name and label", " ", "", "Ann Example", "Work mail"},
      {"given name and label", " Ann ", "Mine", " Ann ", "Mine"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = password_account("ann" + std::to_string(++n) + "@x.org");
    config.backend = "thunderbird";
    config.name = c.given_name;
    config.label = c.given_label;
    // An id sent by the page must lose to the "account3" that the bridge finds.
    config.thunderbird = "page's";
    config.user = " u ";
    auto id = mail->add_account(config, nullptr);
    ASSERT_TRUE(id) << id.error();
    auto stored = mail->config(*id);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->backend, "thunderbird");
    EXPECT_EQ(stored->thunderbird, "account3");
    EXPECT_EQ(stored->identity, "id7");
    EXPECT_EQ(stored->name, c.name_stored);
    EXPECT_EQ(stored->label, c.label_stored);
    EXPECT_EQ(stored->user, " u ");
    EXPECT_EQ(stored->imap, config.imap);
    EXPECT_EQ(stored->password, "");
    // The "pw" from password_account is dropped, not moved to the secret store; "none" is what
    // secret_of answers when there is no secret.
    EXPECT_EQ(secret_of(*id), "none");

    AccountPatch patch;
    patch.imap = Server{"other.x.org", 993, "tls"};
    EXPECT_EQ(mail->update_account(*id, patch).error(),
              "This account is read through Thunderbird; its servers and password are set in "
              "Thunderbird.");
    EXPECT_EQ(mail->set_password(*id, "pw").error(),
              "This account does not sign in with a password.");
  }
  {
    std::lock_guard l(peer->mu);
    // This count covers the workers as well as the adds, so it is compared with zero directly and
    // not by thread.
    EXPECT_EQ(peer->connects, 0);  // no IMAP login for Thunderbird's accounts
  }

  // The bridge was built on the `thunderbird` peer, so its failures are scripted there and not on
  // `peer`. The two accounts stored above must be all there are afterwards.
  thunderbird->fail_next("find_account",
                         "Thunderbird has no account for b@x.org. It has a@x.org, c@x.org.");
  auto missing = password_account("b@x.org");
  missing.backend = "thunderbird";
  EXPECT_EQ(mail->add_account(missing, nullptr).error(),
            "Thunderbird has no account for b@x.org. It has a@x.org, c@x.org.");
  EXPECT_EQ(stored_accounts(), 2u);
}

// Each case edits a new account and compares three effects: which logins the edit tried on this
// thread, whether the worker was restarted, and what was stored. The expected logins are derived
// from the patch and the two check flags.
TEST_F(Accounts, UpdateRunsTheChecksItsChangesNeed) {
  struct Case {
    const char* name;
    AccountPatch patch;
    bool imap_check, smtp_check, restarted;
    std::optional<std::string> smtp_fails;
  };
  // Lets a table row set just the fields it is about on an empty patch; the others stay unset and
  // so mean no change.
  auto with = [](auto set) {
    AccountPatch p;
    set(p);
    return p;
  };
  // A server that equals the stored one after trimming needs no check but still restarts the
  // worker. A blank user, a blank host or an empty password counts as not given, so that case
  // behaves like no connection edit at all, even with port 1 in the patch.
  const Case cases[] = {
      {"color alone", with([](AccountPatch& p) { p.color = "red"; }), false, false, false, {}},
      {"the same servers",
       with([](AccountPatch& p) {
         p.imap = Server{" imap.x.org", 993, "tls"};
         p.smtp = Server{"smtp.x.org ", 465, "tls"};
       }),
       false,
       false,
       true,
       {}},
      {"a new password",
       with([](AccountPatch& p) { p.password = "new pw"; }),
       true,
       true,
       true,
       {}},
      {"a new user", with([](AccountPatch& p) { p.user = " bob "; }), true, true, true, {}},
      {"another IMAP port",
       with([](AccountPatch& p) {
         p.imap = Server{"imap.x.org", 143, "tls"};
       }),
       true,
       false,
       true,
       {}},
      {"another SMTP security",
       with([](AccountPatch& p) {
         p.smtp = Server{"smtp.x.org", 465, "starttls"};
       }),
       false,
       true,
       true,
       {}},
      {"a blank user and an empty host change nothing",
       with([](AccountPatch& p) {
         p.user = "  ";
         p.imap = Server{" ", 1, "none"};
         p.password = "";
       }),
       false,
       false,
       false,
       {}},
      {"the SMTP check fails", with([](AccountPatch& p) {
         p.password = "new pw";
         p.color = "blue";
       }),
       true, true, false, "Could not reach smtp.x.org for sending."},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = add("u" + std::to_string(++n) + "@x.org");
    settle(id);
    // An old error serves as the mark of a restart, which clears it. It is planted after settle,
    // when the worker's first sync can no longer touch it.
    ASSERT_TRUE(mail->core().errors->with([&](auto& e) { e[id] = "old error"; }));
    if (c.smtp_fails) peer->fail_next("smtp_check", *c.smtp_fails);
    auto before = mail->config(id);
    ASSERT_TRUE(before);
    // The password the checks must use: a non-empty one from the patch, otherwise the stored "pw".
    // A new user or port is therefore tried with the stored password.
    const std::string password =
        c.patch.password && !c.patch.password->empty() ? *c.patch.password : "pw";
    const std::string user = c.patch.user && c.imap_check ? "bob" : before->user;
    std::vector<std::pair<std::string, Login>> imap_checks;
    if (c.imap_check) imap_checks.emplace_back(user, Login::password(password));
    std::vector<Login> smtp_checks;
    if (c.smtp_check) smtp_checks.push_back(Login::password(password));
    // Comes after settle, so the sign-in of the worker's first sync is not counted as a check.
    clear_records();
    taken_events();

    auto a = mail->update_account(id, c.patch);
    // The restarted worker signs in on its own thread; the checks run on this one.
    EXPECT_EQ(here(), imap_checks);
    {
      std::lock_guard l(peer->mu);
      EXPECT_EQ(peer->smtp_logins, smtp_checks);
    }
    if (c.smtp_fails) {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error(), *c.smtp_fails);
      // The IMAP check passed before the SMTP check failed, yet nothing of the patch is kept,
      // neither the password nor the unrelated colour.
      EXPECT_EQ(*mail->config(id), *before);
      EXPECT_EQ(secret_of(id), "pw");
      EXPECT_TRUE(taken_events().empty());
      continue;
    }
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->error, c.restarted ? std::nullopt : std::optional<std::string>("old error"));
    // One event follows a successful update even when the patch changed nothing.
    EXPECT_EQ(taken_events(), std::vector<std::string>{R"({"accounts":true})"});
    EXPECT_EQ(secret_of(id), password);
    EXPECT_EQ(a->user, user);
  }

  // A connection change without a password needs the stored one.
  const std::string id = add("lost@x.org");
  // With the secret gone there is nothing to check a new user name with, so the update must stop
  // and leave the stored user alone.
  ASSERT_TRUE(mail->core().keys->secrets().remove(id));
  AccountPatch user;
  user.user = "lost";
  EXPECT_EQ(mail->update_account(id, user).error(),
            "The password for this account is missing. Enter it again.");
  EXPECT_EQ(mail->config(id)->user, "lost@x.org");
}

// A password is stored only after a login with it worked. Success also clears the account's
// earlier complaints and has the worker sync again.
TEST_F(Accounts, SetPasswordChecksItStoresItAndSyncsAgain) {
  const std::string id = add("a@x.org");
  settle(id);
  EXPECT_EQ(mail->set_password(id, "").error(),
            "Enter the password or app password for this account.");
  EXPECT_EQ(mail->set_password("nobody", "pw").error(), "That account is not in OrlixMail.");
  peer->fail_next("connect", "imap.x.org refused the user name or password. No.");
  EXPECT_EQ(mail->set_password(id, "wrong").error(),
            "imap.x.org refused the user name or password. No.");
  EXPECT_EQ(secret_of(id), "pw");

  auto config = mail->config(id);
  ASSERT_TRUE(config);
  // A noted refusal and an old error are both planted, so the state read further down shows that
  // the accepted password clears the two of them.
  mail->core().keys->note(id, *config, "imap.x.org refused the user name or password. No.");
  ASSERT_TRUE(mail->core().errors->with([&](auto& e) { e[id] = "old error"; }));
  // Counted before the change, since the syncs made so far would otherwise pass for the new one.
  const auto syncs = steps->synced_folders().size();
  taken_events();
  clear_records();
  ASSERT_TRUE(mail->set_password(id, "right"));
  EXPECT_EQ(secret_of(id), "right");
  EXPECT_EQ(here(),
            (std::vector<std::pair<std::string, Login>>{{"a@x.org", Login::password("right")}}));
  auto st = mail->state();
  ASSERT_TRUE(st) << st.error();
  ASSERT_EQ(st->accounts.size(), 1u);
  EXPECT_FALSE(st->accounts[0].error);
  EXPECT_FALSE(st->accounts[0].needs_password);
  EXPECT_EQ(taken_events(), std::vector<std::string>{R"({"accounts":true})"});
  // The sync runs on the worker's thread after set_password has returned, so the test has to wait
  // for it.
  EXPECT_TRUE(eventually([&] { return steps->synced_folders().size() > syncs; }));
}

}  // namespace
