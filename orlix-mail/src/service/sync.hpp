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
#include "util/threads.hpp"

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

// The whole account (no folder) or one folder by path.
Status sync_account(Backend backend, const std::string& account, SharedStore& store,
                    const Notifier& notify, const std::optional<std::string>& folder);
// Whether stored mail of the folder changed.
Result<bool> sync_one(Backend backend, const std::string& account, SharedStore& store,
                      const store::FolderRow& folder);

Result<Flushed> flush(Backend backend, const std::string& account, SharedStore& store);
Result<Flushed> send_moves(Backend backend, const std::string& account, SharedStore& store,
                           const std::vector<store::PendingMove>& moves);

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
