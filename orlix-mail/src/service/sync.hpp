// The account sync, the flush of queued changes and the watchers that ask for a sync when the
// server reports new mail. The sync and the flush run on an account's worker thread, over its
// live connection; each watcher runs on a thread of its own with a connection of its own.
//
// The store lock is never held over a network call, and the notifier is never called with it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "notices.hpp"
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

// Where a queued move takes a message, kept in memory while the program runs (the moved map).
struct MovedTo {
  std::string account;
  std::int64_t folder = 0;  // the destination's folder row
  std::optional<std::string> message_id;
  std::optional<std::uint32_t> uid;  // in the destination, once the server has said (COPYUID)
  std::string queued;                // the identifier the move was queued under
  // What `uid` is valid under: it names the message only while the destination's stored
  // UIDVALIDITY is this one.
  std::optional<std::uint32_t> uidvalidity;
};

// What the service keeps beside the store, for the callers of the service and the workers
// alike: the moved map, by the identifiers messages had before their moves, the accounts'
// notices, and per Thunderbird account and folder path the count Thunderbird gave for a folder
// whose last sync listed nothing (none inside when it gave none). Lost at exit.
struct Moves {
  std::map<std::string, std::map<std::string, std::optional<std::int64_t>>> thunderbird_counts;
  std::map<std::string, MovedTo> moved;
  Notices notices;
  // Kept Sent copies the server refused (not put off), by their row: when (wall clock, ms).
  std::map<std::int64_t, std::int64_t> sent_refused;
  // Kept Sent copies whose APPEND lost its answer, by their row: when (wall clock, ms) a search
  // first found Sent without them in this run.
  std::map<std::int64_t, std::int64_t> sent_missing;
};
using MoveMemory = util::Guarded<Moves>;

inline constexpr const char* kChangeNotPlaced =
    "A change to a moved message could not be applied; make it again in its new folder.";

// A worker's way to the store. Writes run only while the account's row still exists, checked
// under the same hold of the store lock, so a removed account gets no rows back from a job
// that was still running. It also reaches what the service remembers of moves, when it has
// one (a store used alone, as in tests, has none).
class AccountStore {
 public:
  AccountStore(std::shared_ptr<SharedStore> store, std::string account,
               std::shared_ptr<MoveMemory> moves = nullptr)
      : store_(std::move(store)), account_(std::move(account)), moves_(std::move(moves)) {}

  const std::string& account() const { return account_; }

  // The moved map and notices; a no-op without them.
  template <class F>
  Status moves(F&& f) {
    if (!moves_) return ok();
    return moves_->with(std::forward<F>(f));
  }
  // The account's notices, oldest first.
  std::vector<Notice> notices() {
    std::vector<Notice> out;
    (void)moves([&](Moves& m) { out = m.notices.of(account_); });
    return out;
  }
  Status add_notice(NoticeKind kind, std::string text) {
    return moves([&](Moves& m) { m.notices.add(account_, kind, std::move(text)); });
  }
  Status end_notices(NoticeKind kind) {
    return moves([&](Moves& m) { m.notices.end(account_, kind); });
  }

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
  std::shared_ptr<MoveMemory> moves_;
};

// The whole account (no folder) or one folder by path.
// Every write of the sync and the flush goes through the account's store.
Status sync_account(Backend backend, AccountStore& store, const Notifier& notify,
                    const std::optional<std::string>& folder);
// Whether stored mail of the folder changed. `next`: the folder synced right after it.
Result<bool> sync_one(Backend backend, AccountStore& store, const store::FolderRow& folder,
                      const std::optional<std::string>& next = std::nullopt);

Result<Flushed> flush(Backend backend, AccountStore& store);
// Stored message ids of a Thunderbird folder as the connection's session numbers them; those
// that cannot be matched any more are left out, and a diagnostic says they were not `what`.
// `listed_nothing`, when given, says whether the folder had to be listed again and Thunderbird
// listed nothing in it.
Result<Uids> bridge_current(BridgeSession& bridge, AccountStore& store, const std::string& path,
                            const Uids& uids, std::string_view what,
                            bool* listed_nothing = nullptr);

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
