// Account management: adding (password, OAuth, Thunderbird), changing, removing and giving a
// password, and the stored configuration every other operation reads.
#include <set>

#include <fmt/format.h>

#include "core.hpp"
#include "ops.hpp"
#include "orlix_base/ascii.hpp"
#include "orlix_mail/service.hpp"

namespace orlix_mail::service {

namespace ascii = orlix_base::ascii;
namespace {

// Logs in and out at once: the proof that the server takes these details.
Status try_login(Core& core, const Server& server, const std::string& user, const Login& login) {
  if (!core.backends.imap) return fail(kNotAvailable);
  ORLIX_TRY_ASSIGN(auto session, core.backends.imap->connect(server, user, login));
  session->logout();
  return ok();
}

Result<std::vector<store::StoredAccount>> all_accounts(Core& core) {
  return core.store->with([](store::Store& s) { return db(s.accounts()); });
}

void default_label(AccountConfig& c) {
  // The part before the '@' stands in for a blank label: "ann@host" gives "ann".
  if (trim_white_space(c.label).empty()) c.label = c.email.substr(0, c.email.find('@'));
}

// Hosts are compared exactly, so a change of letter case alone counts as another server;
// update_account then merely tests the login once more.
bool same_server(const Server& a, const Server& b) {
  return a.host == b.host && a.port == b.port && a.security == b.security;
}

// An id under which nothing is stored yet.
Result<std::string> fresh_id(Core& core) {
  ORLIX_TRY_ASSIGN(auto accounts, all_accounts(core));
  std::set<std::string> taken;
  for (const auto& a : accounts) taken.insert(a.id);
  return new_id(taken);
}

// A new sign-in ends the sign-in note, the error and the mark of a refused sending login.
void forget_state(Core& core, const std::string& id) {
  (void)core.keys->forget_note(id);
  (void)core.errors->with([&](auto& errors) { errors.erase(id); });
  (void)core.moves->with([&](Moves& m) { m.notices.end(id, NoticeKind::sending_refused); });
}

// A browser sign-in the person gave up on keeps nothing, even when the browser had already
// come back by the time they did.
Status not_cancelled(const SignInStop& cancel) {
  // A null cancel means that the caller gave no way to cancel.
  if (cancel && cancel->load()) return fail("The sign-in was cancelled.");
  return ok();
}

}  // namespace

Result<AccountConfig> Mail::config(const std::string& id) {
  ORLIX_TRY_ASSIGN(auto stored,
                   core_->store->with([&](store::Store& s) { return db(s.account(id)); }));
  if (!stored) return fail("That account is not in OrlixMail.");
  return std::move(stored->config);
}

// Everything that can be checked is checked before anything is stored: the address, duplicates,
// and for IMAP accounts a real login. Then the secret is stored, then the account row, and the
// worker starts last, so the row of an IMAP account is not written before its secret is in place.
Result<std::string> Mail::add_account(AccountConfig c, Opener open, SignInStop cancel) {
  Core& core = *core_;
  c.email = std::string(trim_white_space(c.email));
  if (c.email.empty() || c.email.find('@') == std::string::npos)
    return fail("That is not an email address.");
  {
    ORLIX_TRY_ASSIGN(auto accounts, all_accounts(core));
    for (const auto& a : accounts) {
      // ASCII only: the C library's tolower folds other bytes in single-byte locales.
      if (ascii::iequals(a.config.email, c.email))
        return fail(fmt::format("{} is already in OrlixMail.", c.email));
    }
  }

  std::string id;
  if (c.backend == "thunderbird") {
    if (!core.backends.bridge) return fail(kNotAvailable);
    ORLIX_TRY_ASSIGN(auto found, core.backends.bridge->find_account(c.email));
    c.thunderbird = found.account;
    c.identity = found.identity;
    if (trim_white_space(c.name).empty()) c.name = found.name;
    if (trim_white_space(c.label).empty()) c.label = found.label;
    ORLIX_TRY_ASSIGN(id, fresh_id(core));
  } else {
    c.backend = "imap";
    if (trim_white_space(c.user).empty()) c.user = c.email;
    if (c.auth == "oauth") {
      if (!core.backends.oauth) return fail(kNotAvailable);
      // A provider the caller chose goes before the one looked up from the address; with neither,
      // the person has to choose.
      auto name = c.provider ? c.provider : core.backends.oauth->provider_for_email(c.email);
      if (!name) return fail("Choose who this account signs in with.");
      ORLIX_TRY_ASSIGN(auto provider, core.backends.oauth->provider(*name));
      c.provider = *name;
      c.imap = provider.imap;
      c.smtp = provider.smtp;
      c.user = c.email;
      ORLIX_TRY_ASSIGN(auto tokens, core.backends.oauth->sign_in(provider, c.email, open, cancel));
      ORLIX_TRY(try_login(core, c.imap, c.user, Login::access_token(tokens.access_token)));
      // Asked after the login, the last slow step, and before the first write, so a cancel during
      // either the browser visit or the login leaves nothing behind.
      ORLIX_TRY(not_cancelled(cancel));
      ORLIX_TRY_ASSIGN(id, fresh_id(core));
      default_label(c);
      // Must come before put_tokens, which is handed the tokens by move. With fallback false, a
      // keyring that refuses fails the whole call instead of sending the secret to the private
      // file.
      ORLIX_TRY(core.keys->secrets().put_or(id, tokens.refresh_token.value_or(""), false));
      ORLIX_TRY(core.keys->put_tokens(id, std::move(tokens)));
    } else {
      // update_account and set_password tell password accounts by auth not being "oauth", so a
      // stray value from the caller must not be stored.
      c.auth.clear();
      if (c.password.empty()) return fail("Enter the password or app password for this account.");
      ORLIX_TRY(try_login(core, c.imap, c.user, Login::password(c.password)));
      ORLIX_TRY_ASSIGN(id, fresh_id(core));
      default_label(c);
      ORLIX_TRY(core.keys->secrets().put_or(id, c.password, false));
    }
  }

  // The password is in the secret store by now; the configuration row must not carry a second
  // copy.
  c.password.clear();
  ORLIX_TRY(core.store->with([&](store::Store& s) { return db(s.put_account(id, c)); }));
  ORLIX_TRY(start(core, id, c));
  if (core.notify) core.notify(accounts_changed());
  return id;
}

Status Mail::sign_in_again(const std::string& id, Opener open, SignInStop cancel) {
  Core& core = *core_;
  ORLIX_TRY_ASSIGN(AccountConfig c, config(id));
  if (!is_oauth(c) || is_thunderbird(c))
    return fail("This account does not sign in through the browser.");
  if (!core.backends.oauth) return fail(kNotAvailable);
  ORLIX_TRY_ASSIGN(auto provider, core.backends.oauth->provider(c.provider.value_or("")));
  ORLIX_TRY_ASSIGN(auto tokens, core.backends.oauth->sign_in(provider, c.email, open, cancel));
  // The server proves that the sign-in was for this account's address.
  ORLIX_TRY(try_login(core, c.imap, login_user(c), Login::access_token(tokens.access_token)));
  ORLIX_TRY(not_cancelled(cancel));
  // Without this second lookup, an account removed in the meantime would get secrets and a running
  // worker again under an id that has no row.
  ORLIX_TRY(config(id));  // not removed while the browser was open
  ORLIX_TRY(core.keys->secrets().put_or(id, tokens.refresh_token.value_or(""), false));
  ORLIX_TRY(core.keys->put_tokens(id, std::move(tokens)));
  forget_state(core, id);
  // A fresh worker and watcher sync at once; the store, queues included, is left as it is.
  (void)stop(core, id);
  // start requires that no worker is registered under the id, so the old one has to be
  // unregistered first.
  ORLIX_TRY(start(core, id, c));
  if (core.notify) core.notify(accounts_changed());
  return ok();
}

// Works on a copy of the stored configuration: the patch is laid over it, the logins it affects
// are tried, and only then are the secret and the row written. A failed login therefore leaves the
// account as it was, with its old worker still running.
Result<Account> Mail::update_account(const std::string& id, const AccountPatch& patch) {
  Core& core = *core_;
  ORLIX_TRY_ASSIGN(AccountConfig stored, config(id));
  AccountConfig copy = stored;
  if (patch.label && !trim_white_space(*patch.label).empty())
    copy.label = std::string(trim_white_space(*patch.label));
  if (patch.color && !trim_white_space(*patch.color).empty())
    copy.color = std::string(trim_white_space(*patch.color));
  // Unlike a blank label or color, which is ignored, a blank name is taken and clears the stored
  // one.
  if (patch.name) copy.name = std::string(trim_white_space(*patch.name));

  std::optional<std::string> user;
  if (patch.user && !trim_white_space(*patch.user).empty())
    user = std::string(trim_white_space(*patch.user));
  std::optional<Server> imap, smtp;
  if (patch.imap && !trim_white_space(patch.imap->host).empty()) {
    imap = *patch.imap;
    imap->host = std::string(trim_white_space(imap->host));
  }
  if (patch.smtp && !trim_white_space(patch.smtp->host).empty()) {
    smtp = *patch.smtp;
    smtp->host = std::string(trim_white_space(smtp->host));
  }
  std::optional<std::string> password;
  if (patch.password && !patch.password->empty()) password = *patch.password;
  // True when the patch gives any of these, even with the stored value. Sending the same IMAP
  // server again causes no login below, yet the worker is still restarted.
  const bool connection = user || imap || smtp || password;

  if (connection) {
    // Refused only when connection details are given, so the label, color and name of such
    // accounts can still be changed.
    if (stored.auth == "oauth" && stored.backend != "thunderbird")
      return fail(
          "This account signs in through its provider, so it has no servers or password to set "
          "here.");
    if (stored.backend == "thunderbird")
      return fail(
          "This account is read through Thunderbird; its servers and password are set in "
          "Thunderbird.");
    if (user) copy.user = *user;
    if (imap) copy.imap = *imap;
    if (smtp) copy.smtp = *smtp;
    std::string secret;
    if (password) {
      secret = *password;
    } else {
      // Testing a changed server or user needs a password, so the kept one is used. A keyring that
      // refuses returns its own sentence here; only a secret that is really absent gives
      // kMissingPassword.
      ORLIX_TRY_ASSIGN(auto kept, core.keys->secrets().get(id));
      if (!kept) return fail(kMissingPassword);
      secret = std::move(*kept);
    }
    const Login login = Login::password(secret);
    const std::string& as = login_user(copy);
    const bool user_changed = copy.user != stored.user;
    // A new password or user concerns both servers, a changed server only itself: moving SMTP from
    // port 465 to 587 skips this login and runs just the SMTP check.
    if (password || user_changed || !same_server(copy.imap, stored.imap))
      ORLIX_TRY(try_login(core, copy.imap, as, login));
    if (password || user_changed || !same_server(copy.smtp, stored.smtp)) {
      if (!core.backends.smtp) return fail(kNotAvailable);
      ORLIX_TRY(core.backends.smtp->check(copy, login));
    }
    // Written only after the checks have passed, so a mistyped password does not replace the
    // working one.
    if (password) ORLIX_TRY(core.keys->secrets().put_or(id, *password, false));
  }

  copy.password.clear();
  ORLIX_TRY(core.store->with([&](store::Store& s) { return db(s.put_account(id, copy)); }));
  // A worker runs with the configuration it was started with, so new connection details need a new
  // worker; a new label or color alone does not interrupt the running one.
  if (connection) {
    forget_state(core, id);
    (void)stop(core, id);
    ORLIX_TRY(start(core, id, copy));
  }
  if (core.notify) core.notify(accounts_changed());
  // The answer is taken from the service's state after the change, not from the copy; if the
  // account has been removed meanwhile, the loop finds nothing and the call fails.
  ORLIX_TRY_ASSIGN(auto snapshot, state());
  for (auto& a : snapshot.accounts)
    if (a.id == id) return std::move(a);
  return fail("That account is not in OrlixMail.");
}

Status Mail::remove_account(const std::string& id) {
  Core& core = *core_;
  (void)stop(core, id);
  (void)core.errors->with([&](auto& errors) { errors.erase(id); });
  (void)core.keys->forget_note(id);
  (void)core.moves->with([&](Moves& m) { m.notices.forget(id); });
  // The row goes before the secret: if the store fails, the call returns here and the account that
  // remains still has its password.
  ORLIX_TRY(core.store->with([&](store::Store& s) { return db(s.delete_account(id)); }));
  ORLIX_TRY(core.keys->secrets().remove(id));
  (void)core.keys->forget_tokens(id);
  if (core.notify) core.notify(accounts_changed());
  return ok();
}

// Tries the password on the IMAP server and replaces the secret only if it is accepted. The row
// holds no password, so it stays as it is, and the worker is not restarted but given a Sync job.
Status Mail::set_password(const std::string& id, const std::string& password) {
  Core& core = *core_;
  ORLIX_TRY_ASSIGN(AccountConfig c, config(id));
  if (c.auth == "oauth" || c.backend == "thunderbird")
    return fail("This account does not sign in with a password.");
  if (password.empty()) return fail("Enter the password or app password for this account.");
  ORLIX_TRY(try_login(core, c.imap, login_user(c), Login::password(password)));
  ORLIX_TRY(core.keys->secrets().put_or(id, password, false));
  // Comes after the save, so a rejected password or a refusing keyring leaves the account's error
  // and notices standing.
  forget_state(core, id);
  if (core.notify) core.notify(accounts_changed());
  (void)send_job(core, id, job::Sync{});
  return ok();
}

}  // namespace orlix_mail::service
