// The account sync, the flush and the watchers of the service, on a worker's live connection
// and the account's own watcher thread.
#include "core.hpp"

namespace orlix_mail::service {
namespace {

Backend backend_of(Link& link) {
  return Backend{link.imap.get(), link.bridge.get()};
}

bool noted(AccountWork& a) {
  auto note = a.keys->note_of(a.id);
  return note && note->has_value();
}

AskSync asker(const util::Sender<Job>& jobs) {
  return [&jobs](const std::optional<std::string>& folder) {
    return folder ? jobs.send(job::SyncFolder{*folder}) : jobs.send(job::Sync{});
  };
}

class AccountSteps final : public Steps {
 public:
  Status sync_account(Link& link, AccountWork& a,
                      const std::optional<std::string>& folder) override {
    return service::sync_account(backend_of(link), a.store, a.notify, folder);
  }
  Result<bool> sync_one(Link& link, AccountWork& a, const store::FolderRow& folder) override {
    return service::sync_one(backend_of(link), a.store, folder);
  }
  Result<Flushed> flush(Link& link, AccountWork& a) override {
    return service::flush(backend_of(link), a.store);
  }
  void watch_inbox(AccountWork a, util::Sender<Job> jobs,
                   std::shared_ptr<std::atomic<bool>> stop) override {
    // A refused password is noted on the account for the page to show. The worker may still
    // be signed in on an older connection and never fail, so the watcher announces the note.
    ImapConnect connect = [&a] {
      const bool before = noted(a);
      auto session = a.keys->connect(a.id, a.config);
      if (!session && !before && noted(a) && a.notify) a.notify(accounts_changed());
      return session;
    };
    service::watch_inbox(a.id, connect, a.store.lock(), asker(jobs), *stop, a.timing);
  }
  void watch_thunderbird(AccountWork a, util::Sender<Job> jobs,
                         std::shared_ptr<std::atomic<bool>> stop) override {
    if (!a.backends.bridge) return;  // nothing to listen to; the worker's timer still syncs
    EventsConnect connect = [&a] { return a.backends.bridge->connect_events(); };
    service::watch_thunderbird(a.config.thunderbird.value_or(""), connect, asker(jobs), *stop,
                               a.timing);
  }
};

}  // namespace

std::shared_ptr<Steps> account_steps() {
  return std::make_shared<AccountSteps>();
}

}  // namespace orlix_mail::service
