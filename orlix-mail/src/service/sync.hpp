// The account sync, the flush of queued changes and the watchers that ask for a sync when the
// server reports new mail. The sync and the flush run on an account's worker thread, over its
// live connection; each watcher runs on a thread of its own with a connection of its own.
//
// The store lock is never held over a network call, and the notifier is never called with it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orlix_mail/model.hpp"
#include "orlix_mail/result.hpp"
#include "orlix_mail/service/backends.hpp"
#include "orlix_mail/service/timing.hpp"
#include "orlix_mail/store.hpp"
#include "threads.hpp"

namespace orlix_mail::service {

using SharedStore = util::Guarded<store::Store>;

inline constexpr std::uint32_t kSyncWindow = 500;

// The backend that answers for the account: exactly one of the two is set.
struct Backend {
  ImapSession* imap = nullptr;
  BridgeSession* bridge = nullptr;
};

// What a flush reports: the folders its moves went to, in the order of their first successful
// move, and whether it changed stored mail otherwise.
struct Flushed {
  std::vector<std::string> touched;
  bool changed = false;
};

// What a write group answers when the account's row is gone; the worker ends the job on it
// without recording an error.
inline constexpr const char* kAccountGone = "That account has been removed.";

// A worker's way to the store. Writes run only while the account's row still exists, checked
// under the same hold of the store lock, so a removed account gets no rows back from a job
// that was still running.
class AccountStore {
 public:
  AccountStore(std::shared_ptr<SharedStore> store, std::string account)
      : store_(std::move(store)), account_(std::move(account)) {}

  const std::string& account() const { return account_; }

  template <class F>
  auto read(F&& f) {
    return store_->with(std::forward<F>(f));
  }

  // Runs `f` (returning Status) and answers true, or answers false without running it when
  // the account is gone. Store errors come back as the store sentence.
  template <class F>
  Result<bool> write(F&& f) {
    return store_->with([&](store::Store& s) -> Result<bool> {
      ORLIX_TRY_ASSIGN(bool stored, account_stored(s));
      if (!stored) return false;
      ORLIX_TRY(f(s));
      return true;
    });
  }

  // As write, with kAccountGone for a gone account, so the sync or flush ends there.
  template <class F>
  Status change(F&& f) {
    ORLIX_TRY_ASSIGN(bool stored, write(std::forward<F>(f)));
    if (!stored) return fail(kAccountGone);
    return ok();
  }

  SharedStore& lock() { return *store_; }

 private:
  Result<bool> account_stored(store::Store& s);
  std::shared_ptr<SharedStore> store_;
  std::string account_;
};

// The whole account (no folder) or one folder by path.
// Every write of the sync and the flush goes through the account's store.
Status sync_account(Backend backend, AccountStore& store, const Notifier& notify,
                    const std::optional<std::string>& folder);
// Whether stored mail of the folder changed.
Result<bool> sync_one(Backend backend, AccountStore& store, const store::FolderRow& folder);

Result<Flushed> flush(Backend backend, AccountStore& store);
// Stored message ids of a Thunderbird folder as the connection's session numbers them; those
// that cannot be matched any more are left out, and a diagnostic says they were not `what`.
Result<Uids> bridge_current(BridgeSession& bridge, AccountStore& store, const std::string& path,
                            const Uids& uids, std::string_view what);

// Asks the worker for a sync of one folder, or of the whole account (no folder); false when
// the worker is gone.
using AskSync = std::function<bool(const std::optional<std::string>& folder)>;
using ImapConnect = std::function<Result<std::unique_ptr<ImapSession>>()>;
using EventsConnect = std::function<Result<std::unique_ptr<BridgeEvents>>()>;

// Keeps a connection of its own in IDLE on the inbox; ends on the stop flag, when the worker
// is gone, or when the server offers no IDLE.
void watch_inbox(const std::string& account, const ImapConnect& connect, SharedStore& store,
                 const AskSync& ask, const std::atomic<bool>& stop, const Timing& timing);
// Reads Thunderbird's change events; `key` is the account's "thunderbird" value.
void watch_thunderbird(const std::string& key, const EventsConnect& connect, const AskSync& ask,
                       const std::atomic<bool>& stop, const Timing& timing);

}  // namespace orlix_mail::service
