// The inside of the mail service: jobs and their answers, a worker's live connection, the
// shared record of the service, and handing jobs to workers.
//
// Lock order, where locks nest: store, then the worker map, then the error map, then the locks
// inside Keys. The moves (moved map and notices) are taken alone, inside the store lock, or
// inside the store and error locks (the state), never with the worker map. An account's filing
// lock (Core::filing) comes before all of them: a worker holds it over the APPENDs of the kept
// Sent copies and takes the store lock inside it for each write. Apart from that a worker never
// holds two of these at once, and it never holds the store lock over a network exchange.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

#include "keys.hpp"
#include "orlix_mail/model.hpp"
#include "orlix_mail/service.hpp"
#include "orlix_mail/smtp_write.hpp"
#include "orlix_mail/store.hpp"
#include "sync.hpp"  // Flushed
#include "threads.hpp"

namespace orlix_mail::service {

using StoreLock = util::Guarded<store::Store>;
using ErrorMap = util::Guarded<std::map<std::string, std::string>>;

// How the store's sentence for a write that found the disk full begins.
inline constexpr std::string_view kNoRoom =
    "There is no room left on the disk that holds your mail";
// "The local copy of your mail could not be read: {e}" for a store error; a full disk's
// sentence as the store gives it.
std::string store_sentence(const std::string& e);
template <class T>
Result<T> db(Result<T> r) {
  if (r) return r;
  return fail(store_sentence(r.error()));
}

// ---- Jobs ----

using Reply = util::ReplySender<Status>;
using BytesReply = util::ReplySender<Result<std::string>>;

namespace job {
struct Sync {};
struct SyncFolder {
  std::string path;
  std::optional<Reply> reply = std::nullopt;  // none: nobody waits for it
};
struct Fetch {
  BytesReply reply;
  std::string path;
  std::uint32_t uid = 0;
  std::optional<std::uint32_t> uidvalidity;  // the folder's, as stored with the message
};
// With no UIDs, a barrier: answered once the jobs queued before it have run.
struct Store {
  Reply reply;
  std::string path;
  Uids uids;
  RemoteFlags before;
  Flags patch;
};
struct Append {
  std::optional<Reply> reply;
  std::string path;
  std::string bytes;
  bool draft = false;
  // The written message's, for finding it on the server when the answer was lost.
  std::string message_id;
  // An earlier APPEND of this very message may have been stored (a kept draft's copy saved
  // again): the folder is searched for its Message-ID first, and holding it is success.
  bool look_first = false;
};
struct Delete {
  Reply reply;
  std::string path;
  Uids uids;
  std::optional<std::uint32_t> uidvalidity;  // the folder's, as stored with the messages
};
struct SaveDraft {
  Reply reply;
  std::string identity;
  std::vector<smtp::Part> parts;
  Draft draft;
};
// Creates the folder `name` under the account's personal namespace; answers the path made.
struct CreateFolder {
  BytesReply reply;
  std::string name;
};
struct Flush {};
struct Stop {};
// Files the account's kept copies of sent messages in Sent.
struct FileSent {};
}  // namespace job

using Job =
    std::variant<job::Sync, job::SyncFolder, job::Fetch, job::Store, job::Append, job::Delete,
                 job::SaveDraft, job::CreateFolder, job::Flush, job::Stop, job::FileSent>;

// ---- A worker's live connection ----

struct Link {
  std::unique_ptr<ImapSession> imap;
  std::unique_ptr<BridgeSession> bridge;

  bool none() const { return !imap && !bridge; }
  // Closes without LOGOUT.
  void drop() {
    imap.reset();
    bridge.reset();
  }
};

// ---- The shared record ----

struct Worker {
  util::Sender<Job> jobs;
  std::shared_ptr<std::atomic<bool>> stop;
  util::Running thread;
  util::Running watcher;  // none when it could not be started
};

struct Core {
  std::shared_ptr<StoreLock> store;
  std::shared_ptr<Keys> keys;
  std::shared_ptr<ErrorMap> errors;
  Notifier notify;
  util::Guarded<std::map<std::string, Worker>> workers;
  // Threads of stopped workers and their watchers, finishing what was queued; each is joined
  // once it ends.
  util::Reaper retired;
  std::shared_ptr<MoveMemory> moves = std::make_shared<MoveMemory>();
  // Per account, held by the one worker filing its kept Sent copies: an old worker finishing
  // its queue and its successor never file the same copy at once.
  util::Guarded<std::map<std::string, std::shared_ptr<std::mutex>>> filing;
  Backends backends;
  Timing timing;
  std::shared_ptr<Steps> steps;
  // What an earlier run left in kept_message, taken as the service opened; the start-up step
  // saves them.
  util::Guarded<std::vector<store::KeptMessage>> left_kept;
  // Sends under way that took a slot's words, by their kept row: the slot, and whether it has
  // been handed other words (or none) since, so that the words are no longer the slot's. Taken
  // inside the store lock.
  util::Guarded<std::map<std::int64_t, std::pair<std::string, bool>>> slot_sends;
  // The bound of the program's ending (Mail::end_by), as steady-clock ticks; 0 until it is given.
  std::atomic<std::chrono::steady_clock::rep> end_by{0};
};

// What a job runs with on its worker thread.
struct AccountWork {
  std::string id;
  AccountConfig config;
  AccountStore store;
  std::shared_ptr<Keys> keys;
  Notifier notify;
  Backends backends;
  Timing timing;
  std::shared_ptr<Steps> steps;
  std::shared_ptr<std::mutex> filing;  // none: nothing else files for the account
};

// ---- The account sync, the flush and the watchers ----
//
// Built apart from the worker loop; every store write of a sync or flush goes through
// AccountStore::write.
class Steps {
 public:
  virtual ~Steps() = default;
  // The whole account (no folder) or one folder by path.
  virtual Status sync_account(Link& link, AccountWork& account,
                              const std::optional<std::string>& folder) = 0;
  // Whether stored mail of the folder changed.
  virtual Result<bool> sync_one(Link& link, AccountWork& account,
                                const store::FolderRow& folder) = 0;
  virtual Result<Flushed> flush(Link& link, AccountWork& account) = 0;
  // Watcher bodies; they end when the stop flag is set or the job channel is closed.
  virtual void watch_inbox(AccountWork account, util::Sender<Job> jobs,
                           std::shared_ptr<std::atomic<bool>> stop) = 0;
  virtual void watch_thunderbird(AccountWork account, util::Sender<Job> jobs,
                                 std::shared_ptr<std::atomic<bool>> stop) = 0;
};

// The service's own steps.
std::shared_ptr<Steps> account_steps();

// ---- Workers and jobs ----

// Starts the account's worker and watcher and registers the worker. No worker may be
// registered under the id. Fails only when the worker thread cannot be started.
Status start(Core& core, const std::string& id, const AccountConfig& config);
// Unregisters the worker and lets it finish what is queued; returns at once.
Status stop(Core& core, const std::string& id);
Status send_job(Core& core, const std::string& id, Job job);

inline constexpr const char* kTooLong = "The server took too long to answer.";
inline constexpr const char* kDraftLost =
    "The connection to the server was lost, so the draft was not saved. Save it again when the "
    "connection is back.";
inline constexpr const char* kDraftMaybeSaved =
    "The connection to the server was lost while the draft was being saved; it may be in Drafts "
    "already. Look there before saving it again.";
inline constexpr const char* kSentCopyLost =
    "The message was sent, but the connection was lost before its copy was put in Sent.";
inline constexpr const char* kThunderbirdSendLost =
    "The connection to Thunderbird was lost while sending; the message may have gone. Look in "
    "Sent before sending it again.";
inline constexpr const char* kStoppedFirst = "The mail service stopped before it finished this.";

// Why a waited-for job has no answer: the time ran out, or its worker went without one.
template <class T>
std::string unanswered(const util::ReplyWaiter<T>& waiter) {
  if (!waiter.dropped()) return kTooLong;
  if (waiter.cause() && !waiter.cause()->empty())
    return std::string(kStoppedFirst) + " " + *waiter.cause();
  return kStoppedFirst;
}

// Builds a job around a reply channel, hands it over and waits for the answer.
template <class Make>
Status ask(Core& core, const std::string& id, std::chrono::milliseconds wait, Make make) {
  auto [reply, waiter] = util::reply_slot<Status>();
  ORLIX_TRY(send_job(core, id, make(std::move(reply))));
  auto answer = waiter.wait(wait);
  if (!answer) return fail(unanswered(waiter));
  return std::move(*answer);
}
template <class Make>
Status ask(Core& core, const std::string& id, Make make) {
  return ask(core, id, core.timing.reply, std::move(make));
}

// The identifiers under which the messages are stored now, for those that can be placed (see
// Mail::recover_moved). With `exact`, a message found by its Message-ID counts only when one
// message of its destination has it. `lost` gets the accounts of messages whose move is known
// but which could not be found.
struct Placed {
  std::vector<std::pair<std::string, std::string>> pairs;  // given id, id now
  std::set<std::string> lost;
};
Result<Placed> place_moved(Core& core, const std::vector<std::string>& ids, bool exact);
// Sets or clears the accounts' notice of a change that could not be placed.
Status note_lost(Core& core, const std::set<std::string>& accounts, bool lost);

// Adds a notice to the account's list (see Notices::add) and tells the page; for any module of
// the service, from any thread that holds none of the service's locks.
Status add_notice(Core& core, const std::string& account, NoticeKind kind, std::string text);
// Ends the account's notices of that kind and tells the page when there were any.
Status end_notices(Core& core, const std::string& account, NoticeKind kind);

// ---- What is written and what is being sent (kept.cpp) ----

// The draft of a message whose send begins, kept before its SMTP transaction starts; the slot's
// written row goes with it. Answers the row's id.
Result<std::int64_t> keep_sending(Core& core, const Draft& draft,
                                  const std::optional<std::string>& slot);
// The send of that kept row is over: its slot forgets it.
void sending_over(Core& core, std::int64_t kept);
// A failed send's row: back to its slot's written row, or gone when that slot holds newer words
// (a hand-over came meanwhile); answers false when the slot was handed other words or none
// since the send took it, the row then being kept as written without a slot.
Result<bool> give_back(Core& core, std::int64_t kept, const std::optional<std::string>& slot);
// Saves a row an earlier run left (or a send cut after its final dot) as a draft of its
// account, with its notice (kept_draft for what was written, cut_send for a send); an
// invitation answer gets its notice only. The row goes once that is done; a save that fails
// leaves it for the next start.
Status save_kept(Mail& mail, const store::KeptMessage& kept);
// Saves a kept row's draft in Drafts with the row's one Message-ID (outgoing.cpp), looking for
// it there first when an earlier save may have stored it; the row goes once the copy is there.
Status save_kept_draft(Mail& mail, const Draft& draft, std::int64_t kept);

// The raw bytes of a message, through a Job::Fetch.
Result<std::string> ask_fetch(Core& core, const std::string& id, const std::string& path,
                              std::uint32_t uid, std::optional<std::uint32_t> uidvalidity);

// Files the account's kept copies of sent messages in its Sent folder, oldest first, each
// removed once the server has answered its APPEND. A copy whose APPEND may have reached the
// server unanswered is looked for by its Message-ID first. A server's NO never drops a copy:
// one put off (a NO that marks a passing condition, a full quota among them) waits for the
// next pass; one refused waits Timing::sent_retry, or for the next start; either gives the
// account the notice that it was not put in Sent, which ends once nothing is kept. Without a
// Sent folder the copies are dropped. A lost connection fails the pass with its sentence, the
// copies staying.
Status file_kept(ImapSession& imap, AccountWork& account);

// The server's own words of a failure sentence, ending with a full stop, so that a sentence of
// the program's can follow.
std::string server_words(std::string_view sentence);

// Runs one job on the live connection, opening it first when there is none (and then filing
// the kept Sent copies first). Success carries the message bytes for Job::Fetch.
Result<std::string> run(Link& link, AccountWork& account, Job& job);

// Sends a finished job's result on its reply channel, if it has one.
void reply(Job& job, Result<std::string> result);
// Lets the job's reply channel go without an answer, with the reason.
void abandon(Job& job, std::string cause);

// The change payloads.
json::Value accounts_changed();
json::Value account_changed(const std::string& id);

}  // namespace orlix_mail::service
