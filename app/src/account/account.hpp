// The suite account in the program: the sign-in commands, the account site commands and the
// account state, with the token kept in the desktop keyring as an item of its own.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "orlix_mail/secret.hpp"
#include "orlix_signin/account.hpp"
#include "webshell/app.hpp"

namespace orlixmail::account {

// Where the commands keep the token and how long they wait. Start-up manages none; tests manage
// one with a fake store or shorter waits. Without one the keyring's suite item is used, unless
// ORLIX_MAIL_SECRET_STORE is "file", which keeps the keyring out as it does for mail.
struct SuiteSecrets {
  std::shared_ptr<orlix_mail::secret::Store> store;  // nullptr: the settings file alone
  orlix_signin::account::Timing timing{};
};

// The token as one item of a secret Store, under the key "suite".
class StoreKeeper final : public orlix_signin::account::Keeper {
 public:
  explicit StoreKeeper(std::shared_ptr<orlix_mail::secret::Store> store)
      : store_(std::move(store)) {}
  orlix_base::Result<std::optional<std::string>> get() override;
  orlix_base::Status put(const std::string& token) override;
  orlix_base::Status remove() override;

 private:
  std::shared_ptr<orlix_mail::secret::Store> store_;
};

SuiteSecrets suite_secrets(const webshell::AppHandle& app);

// The settings file, the keeper and the waits for one call; the keeper lives in `secrets`.
struct Place {
  explicit Place(SuiteSecrets s);
  SuiteSecrets secrets;
  std::unique_ptr<StoreKeeper> keeper;
  orlix_signin::account::At at(std::filesystem::path path) const;
};

struct AccountState {
  bool signed_in = false;
  std::optional<std::string> name;
  bool offline = false;
};

// {"signedIn":…,"name":…,"offline":…} in that order.
std::string account_state_json(const AccountState& s);

// The trimmed "name", else the trimmed "username" up to its first "@", else none.
std::optional<std::string> shown_name(const nlohmann::json& v);

// Never fails: every outcome of the who-am-I request is a state.
AccountState account_state_at(const orlix_signin::account::At& at);

// The command bodies.
void begin_sign_in(webshell::Invocation& inv);
void await_sign_in(webshell::Invocation& inv);
void cancel_sign_in(webshell::Invocation& inv);
void account_signed_in(webshell::Invocation& inv);
void account_exchange(webshell::Invocation& inv);
void account_sign_out(webshell::Invocation& inv);
void account_whoami(webshell::Invocation& inv);
void account_destinations(webshell::Invocation& inv);
void mail_account_state(webshell::Invocation& inv);

}  // namespace orlixmail::account
