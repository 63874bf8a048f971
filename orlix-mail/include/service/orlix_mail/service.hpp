// The mail service: the engine's front, opened once on the data folder and shared by every
// page command for the life of the process. It owns the local store, the sign-in keys, each
// account's last error, the change notifier and one worker thread "mail-{id}" per account,
// which alone talks to that account's server.
//
// Thread-safety: every operation may be called from any thread at the same time.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orlix_mail/model.hpp"
#include "orlix_mail/result.hpp"
#include "orlix_mail/secret.hpp"
#include "orlix_mail/service/backends.hpp"
#include "orlix_mail/service/timing.hpp"
#include "orlix_mail/smtp_write.hpp"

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
  // Stops every worker and watcher and ends their waits for a server; waits for a sign-in
  // renewal in flight, whose provider may have spent the stored token already, until its new
  // one is stored; and joins each thread. All within the bound end_by() gave, else within
  // Timing::close_wait.
  ~Mail();
  // The program's ending must be over by `bound`: what the service's end waits for fits in it,
  // and a token request still unanswered then ends, on whichever thread it runs (a command's
  // own, which the end does not join, included).
  void end_by(std::chrono::steady_clock::time_point bound);

  // Queues a full sync for every account.
  void sync();
  // Syncs one folder of the account by path (stored, or listed by the server) and answers once
  // it is done; a folder without one of the six sync roles is synced only this way.
  Status sync_folder(const std::string& account, const std::string& path);

  // ---- Accounts ----
  // Proves the account works, stores it and starts its worker; answers the new id. A browser
  // sign-in ends when `stop` is set, and nothing is kept.
  Result<std::string> add_account(AccountConfig config, Opener open, SignInStop stop = {});
  // The browser sign-in again for an OAuth account whose sign-in was refused: the same provider
  // and address, proven on the server; the new tokens replace the kept ones, and its folders,
  // local copy and queued changes stay.
  Status sign_in_again(const std::string& id, Opener open, SignInStop stop = {});
  Result<Account> update_account(const std::string& id, const AccountPatch& patch);
  Status remove_account(const std::string& id);
  Status set_password(const std::string& id, const std::string& password);
  // Ends one of the account's notices that the user may dismiss (`Account::notices`).
  Status dismiss_notice(const std::string& account, const std::string& notice);
  Result<AccountConfig> config(const std::string& id);

  // ---- What the page draws ----
  Result<State> state();
  Result<std::vector<PersonSeen>> people(const std::string& prefix, std::uint32_t limit);

  // ---- Messages ----
  Result<std::vector<Summary>> list(const Scope& scope);
  // The same list written as the page's JSON array, straight from the store's rows.
  Result<std::string> list_json(const Scope& scope);
  // An identifier a message had before its move landed names it where it is now, as for a
  // move (recover_moved); a delete follows it only to a place that is certain. A change to a
  // moved message that cannot be placed leaves a notice on its account until the next change.
  Status set_flags(const std::vector<std::string>& ids, const Flags& patch);
  Status snooze(const std::vector<std::string>& ids, std::optional<std::int64_t> until);
  Status delete_messages(const std::vector<std::string>& ids);
  Status move_to(const std::vector<std::string>& ids, const Target& target);
  Status move_waiting(const std::vector<std::string>& ids, const Target& target);
  // (given identifier, identifier the message is stored under now), for those it can place.
  Result<std::vector<std::pair<std::string, std::string>>> recover_moved(
      const std::vector<std::string>& ids);
  Result<std::string> destination(const std::string& account, const Target& target);

  // ---- Opening ----
  struct File {
    std::string name;
    std::string type;
    std::string bytes;
  };
  Result<std::pair<Summary, std::string>> raw(const std::string& id);
  Result<Message> message(const std::string& id);
  Result<File> attachment(const std::string& id, const std::string& file);

  // ---- Views and settings ----
  Status save_view(const View& view);
  Status delete_view(const std::string& id);
  Status set_setting(const std::string& key, const json::Value& value);

  // ---- Outgoing mail ----
  // A message that the server accepted counts as sent: nothing after that (filing the copy in
  // Sent, the answered mark, removing the old draft) fails the send; a copy that could not be
  // filed is written to the diagnostics.
  // The message is kept in the store, marked sending, before its SMTP transaction starts: a
  // delivered one becomes its kept Sent copy, a failed one goes (back to `slot`'s written row,
  // when given), and one cut after its final dot is saved as a draft. `slot` names the open
  // composer or quick reply it came from; its written row goes with a send that succeeds.
  Status send(const Draft& draft, const std::optional<std::string>& slot = std::nullopt);
  // The new copy is stored before the previous one (`draftOf`) is deleted. With a `slot`, the
  // words are first kept as its written row, and the row goes once the copy is stored; a save
  // of that row again (after an ending cut this one) finds the copy instead of writing another.
  Status save_draft(const Draft& draft, const std::optional<std::string>& slot = std::nullopt);
  // What the open composer or quick reply named `slot` holds, kept in the store as its written
  // row until it is saved, sent or discarded; none removes the row. A row is for an ending that
  // never asks the page (a kill, a crash, the display gone): the next start saves it.
  Status keep_written(const std::string& slot, const std::optional<Draft>& draft);
  // The start-up step: saves the rows an earlier run left as drafts of their accounts, each with
  // a notice of its account; one whose save fails stays for the next start. Run it once, off
  // the main thread.
  void save_left();
  // answer: "accept", "tentative" or "decline"; answers "accepted", "tentative" or "declined".
  Result<std::string> respond_to_invite(const std::string& id, const std::string& answer);
  // The attachments of a draft, in order; files with neither data nor a stored source are
  // left out.
  Result<std::vector<smtp::Part>> parts(const std::vector<DraftFile>& files);

  // For the service's own modules and their tests.
  Core& core() { return *core_; }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace orlix_mail::service
