// The mail service: the engine's front, opened once on the data folder and shared by every
// page command for the life of the process. It owns the local store, the sign-in keys, each
// account's last error, the change notifier and one worker thread "mail-{id}" per account,
// which alone talks to that account's server.
//
// Thread-safety: every operation may be called from any thread at the same time.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "orlix_mail/result.hpp"
#include "orlix_mail/secret.hpp"
#include "orlix_mail/service/backends.hpp"
#include "orlix_mail/service/timing.hpp"

namespace orlix_mail::service {

class Steps;
struct Core;

struct Options {
  Backends backends;
  Timing timing = Timing::standard();
  // The keyring backend; absent: chosen from ORLIX_MAIL_SECRET_STORE.
  std::optional<std::shared_ptr<secret::Store>> keyring;
  // The account sync, flush and watchers; absent: the service's own.
  std::shared_ptr<Steps> steps;
};

class Mail {
 public:
  // Creates the data folder (mode 0700), opens "mail.sqlite3" in it, seeds the default view
  // once, opens the secret store and starts every stored account. A failure to start a worker
  // thread ("The mail service stopped: a thread for the account: ...") must end the program.
  static Result<std::shared_ptr<Mail>> open(const std::filesystem::path& folder, Notifier notify,
                                            Options options = {});

  explicit Mail(std::shared_ptr<Core> core);
  Mail(const Mail&) = delete;
  Mail& operator=(const Mail&) = delete;
  // Sets every worker's stop flag and queues a stop; joins nothing.
  ~Mail();

  // Queues a full sync for every account.
  void sync();

  // For the service's own modules and their tests.
  Core& core() { return *core_; }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace orlix_mail::service
