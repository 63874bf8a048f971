// The secret store: one secret per IMAP account (its password or OAuth refresh token), kept
// under the account id in the desktop keyring, or in the private file "passwords.json" when
// there is no keyring (or ORLIX_MAIL_SECRET_STORE is "file") and, for renewed refresh tokens,
// when the keyring refuses one. A secret found in the file moves into the keyring as soon as
// the keyring takes it.
//
// Thread-safety: every operation may be called from any thread; the file's read-change-write
// steps are serialised by one lock.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "orlix_mail/result.hpp"

namespace orlix_mail::secret {

enum class FaultKind {
  Unavailable,  // no session bus, no Secret Service on it, or no default collection
  Refused,      // the keyring is there but locked, refusing, slow or asking for a prompt
};

struct Fault {
  FaultKind kind = FaultKind::Refused;
  std::string message;  // the keyring client's own text; never holds a secret
  bool operator==(const Fault&) const = default;
};

// A keyring backend, keyed by the account id.
class Store {
 public:
  virtual ~Store() = default;
  virtual Result<std::optional<std::string>, Fault> get(const std::string& key) = 0;
  virtual Result<void, Fault> put(const std::string& key, const std::string& secret) = 0;
  virtual Result<void, Fault> remove(const std::string& key) = 0;
};

// Which items a Keyring reads and writes. The suite account's items carry "service"
// ("org.orlixoffice.account") and "account" (the key) and no "username" or "target", so no
// lookup of one kind can find an item of the other.
enum class Items { MailAccount, SuiteAccount };

// The desktop keyring through the Secret Service, item by item and without prompts: one item
// per account with the attributes "service" (the application identifier), "username" (the
// account id) and "target" ("default"), in the collection that the "default" alias names.
class Keyring final : public Store {
 public:
  explicit Keyring(Items items = Items::MailAccount) : items_(items) {}
  Result<std::optional<std::string>, Fault> get(const std::string& key) override;
  Result<void, Fault> put(const std::string& key, const std::string& secret) override;
  Result<void, Fault> remove(const std::string& key) override;

 private:
  Items items_;
};

// The private file "passwords.json": one compact JSON object from account id to secret,
// members in ascending byte order; written whole through a fresh temporary file of mode 0600
// beside it ("passwords.json.tmp-" and random letters) and moved into place; deleted when its
// last secret goes.
class FileStore {
 public:
  explicit FileStore(const std::filesystem::path& folder);

  const std::filesystem::path& path() const { return path_; }

  // A missing, unreadable or malformed file reads as the empty map.
  std::map<std::string, std::string> read() const;
  Status write(const std::map<std::string, std::string>& secrets);
  Status put(const std::string& key, const std::string& secret);
  // Done without writing when the key is absent.
  Status remove(const std::string& key);

 private:
  Status write_locked(const std::map<std::string, std::string>& secrets);
  std::filesystem::path path_;
  std::mutex mu_;
};

class Secrets {
 public:
  // ORLIX_MAIL_SECRET_STORE exactly "file" keeps the keyring out; anything else tries it.
  static Secrets from_environment(const std::filesystem::path& folder);
  static Secrets with(const std::filesystem::path& folder, std::shared_ptr<Store> keyring);

  Result<std::optional<std::string>> get(const std::string& key);
  // fallback: a refusing keyring leaves the secret in the file instead of failing.
  Status put_or(const std::string& key, const std::string& secret, bool fallback);
  Status remove(const std::string& key);

  // "keyring" while a keyring is present and has not been found unavailable, else "file".
  std::string_view store_name() const;

  FileStore& file() { return *file_; }

 private:
  Secrets(std::shared_ptr<FileStore> file, std::shared_ptr<Store> keyring);
  bool keyring_usable() const;
  void warn_once(const Fault& f);

  std::shared_ptr<FileStore> file_;
  std::shared_ptr<std::atomic<bool>> keyring_off_;
  std::shared_ptr<Store> keyring_;
};

// "The system keyring is locked or would not answer. Unlock it and try again. ({})"
std::string locked_sentence(const Fault& f);

}  // namespace orlix_mail::secret
