/*
 * Keeps secrets in a system keyring while one can be used, and in a private file otherwise. Reads
 * look in the file first and move what they find there into the keyring; writes go to the keyring
 * and then clear the file's copy. A fault of kind Unavailable turns the keyring off through a
 * shared flag that nothing here resets, while a Refused one leaves it in use.
 */
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "orlix_mail/diag.hpp"
#include "orlix_mail/secret.hpp"

namespace orlix_mail::secret {

std::string locked_sentence(const Fault& f) {
  return fmt::format(
      "The system keyring is locked or would not answer. Unlock it and try again. ({})", f.message);
}

Secrets::Secrets(std::shared_ptr<FileStore> file, std::shared_ptr<Store> keyring)
    : file_(std::move(file)),
      keyring_off_(std::make_shared<std::atomic<bool>>(false)),
      keyring_(std::move(keyring)) {}

Secrets Secrets::from_environment(const std::filesystem::path& folder) {
  const char* choice = std::getenv("ORLIX_MAIL_SECRET_STORE");
  // Just the exact value "file" leaves the keyring out; with the variable unset, or set to "File",
  // there still is one.
  if (choice != nullptr && std::strcmp(choice, "file") == 0) return with(folder, nullptr);
  return with(folder, std::make_shared<Keyring>());
}

Secrets Secrets::with(const std::filesystem::path& folder, std::shared_ptr<Store> keyring) {
  return Secrets(std::make_shared<FileStore>(folder), std::move(keyring));
}

bool Secrets::keyring_usable() const {
  return keyring_ && !keyring_off_->load();
}

std::string_view Secrets::store_name() const {
  return keyring_usable() ? "keyring" : "file";
}

void Secrets::warn_once(const Fault& f) {
  if (!keyring_off_->exchange(true))
    diag(fmt::format("no system keyring ({}); keeping secrets in the private file", f.message));
}

Result<std::optional<std::string>> Secrets::get(const std::string& key) {
  auto map = file_->read();
  // The file's copy wins: after a refusal put_or may have left a newer secret here than the one
  // the keyring holds.
  if (auto it = map.find(key); it != map.end()) {
    std::string found = std::move(it->second);
    if (keyring_usable()) {
      auto put = keyring_->put(key, found);
      if (put) {
        (void)file_->remove(key);
      } else if (put.error().kind == FaultKind::Unavailable) {
        warn_once(put.error());
      }
    }
    return std::optional<std::string>(std::move(found));
  }
  if (!keyring_usable()) return std::optional<std::string>();
  auto got = keyring_->get(key);
  if (got) return std::move(*got);
  // A refusal is a failure, not an empty answer, so that a locked keyring is not taken for a
  // missing secret.
  if (got.error().kind == FaultKind::Refused) return fail(locked_sentence(got.error()));
  warn_once(got.error());
  return std::optional<std::string>();
}

Status Secrets::put_or(const std::string& key, const std::string& secret, bool fallback) {
  if (keyring_usable()) {
    auto put = keyring_->put(key, secret);
    // A leftover file copy would be read first by get and put back over the new secret, so a
    // failed removal is reported.
    if (put) return file_->remove(key);
    const Fault& f = put.error();
    if (f.kind == FaultKind::Unavailable) {
      warn_once(f);
    } else if (!fallback) {
      return fail(locked_sentence(f));
    } else {
      diag(fmt::format(
          "the system keyring refused a secret ({}); keeping it in the private file until it "
          "takes it",
          f.message));
    }
  }
  return file_->put(key, secret);
}

Status Secrets::remove(const std::string& key) {
  if (keyring_usable()) {
    auto removed = keyring_->remove(key);
    if (!removed) {
      if (removed.error().kind == FaultKind::Refused) return fail(locked_sentence(removed.error()));
      warn_once(removed.error());
    }
  }
  return file_->remove(key);
}

}  // namespace orlix_mail::secret
