// Opening the mail service and the operations on all of its workers.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core.hpp"
#include "orlix_mail/diag.hpp"
#include "orlix_mail/service.hpp"

namespace orlix_mail::service {
namespace {

// Creates the folder and its missing parents, private to the user: it holds the mail copy
// and, without a keyring, the passwords.
Status make_private_folder(const std::filesystem::path& folder) {
  std::filesystem::path built;
  for (const auto& part : folder) {
    built /= part;
    if (built == built.root_path() || built.empty()) continue;
    if (::mkdir(built.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return fail(fmt::format("Could not create {}: {}", folder.string(), std::strerror(errno)));
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(fmt::format("Could not create {}: {}", folder.string(), std::strerror(ENOTDIR)));
  // One made earlier, or by hand, is closed to others too; another user's is not used at all.
  if (st.st_uid != ::geteuid()) {
    return fail(
        fmt::format("{} belongs to another user, so OrlixMail will not keep your mail there.",
                    folder.string()));
  }
  if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
    return fail(
        fmt::format("Could not make {} private: {}", folder.string(), std::strerror(errno)));
  return ok();
}

View default_view() {
  View v;
  v.id = "v-newsletters";
  v.name = "Newsletters";
  v.icon = "newsletter";
  v.query = "is:list";
  return v;
}

}  // namespace

Result<std::shared_ptr<Mail>> Mail::open(const std::filesystem::path& folder, Notifier notify,
                                         Options options) {
  ORLIX_TRY(make_private_folder(folder));
  const std::string file = (folder / "mail.sqlite3").string();
  auto stored = store::Store::open(file);
  // A file of a later version says so in its own words: it is not unreadable.
  if (!stored && stored.error() == store::newer_file_sentence(file))
    return fail(std::move(stored).error());
  ORLIX_TRY_ASSIGN(auto opened, db(std::move(stored)));
  // Before any command can keep a row of this run.
  ORLIX_TRY_ASSIGN(auto left, db(opened.take_left_kept()));
  // Renewals that were in flight as an earlier run ended, before this run marks its own.
  ORLIX_TRY_ASSIGN(auto renewing, db(opened.marked_renewals()));

  auto seeded = db(opened.marked("_views_seeded"));
  if (!seeded) return fail(std::move(seeded).error());
  if (!*seeded) {
    ORLIX_TRY(db(opened.put_view(default_view())));
    ORLIX_TRY(db(opened.set_setting("_views_seeded", json::Value::boolean(true))));
  }

  auto core = std::make_shared<Core>();
  core->store = std::make_shared<StoreLock>(std::move(opened));
  auto secrets = options.keyring ? secret::Secrets::with(folder, *options.keyring)
                                 : secret::Secrets::from_environment(folder);
  RenewalMarks marks{[store = std::weak_ptr<StoreLock>(core->store)](const std::string& id,
                                                                     bool in_flight) -> Status {
                       auto held = store.lock();
                       if (!held) return fail(kClosing);
                       return held->with([&](store::Store& s) {
                         return db(in_flight ? s.mark_renewal(id) : s.clear_renewal(id));
                       });
                     },
                     {renewing.begin(), renewing.end()}};
  core->keys = std::make_shared<Keys>(std::move(secrets), options.backends.oauth,
                                      options.backends.imap, options.timing, std::move(marks));
  core->errors = std::make_shared<ErrorMap>();
  core->notify = std::move(notify);
  core->backends = std::move(options.backends);
  core->timing = std::move(options.timing);
  core->steps = options.steps ? std::move(options.steps) : account_steps();
  (void)core->left_kept.with([&](auto& kept) { kept = std::move(left); });

  ORLIX_TRY_ASSIGN(auto accounts,
                   core->store->with([](store::Store& s) { return db(s.accounts()); }));
  auto mail = std::make_shared<Mail>(core);
  for (const auto& account : accounts) ORLIX_TRY(start(*core, account.id, account.config));
  return mail;
}

Mail::Mail(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Mail::~Mail() {
  // Every connection gives up its waits, so workers and watchers inside one end promptly.
  core_->keys->close();
  std::vector<util::Running> threads;
  (void)core_->workers.with([&](auto& workers) {
    for (auto& [id, w] : workers) {
      w.stop->store(true);
      (void)w.jobs.send(job::Stop{});
      threads.push_back(std::move(w.thread));
      threads.push_back(std::move(w.watcher));
    }
    workers.clear();
  });
  const auto given = core_->end_by.load();
  const auto deadline =
      given != 0 ? std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(given))
                 : std::chrono::steady_clock::now() + core_->timing.close_wait;
  if (!core_->keys->renewals_done_by(deadline))
    diag("a sign-in renewal did not end in time; its new token may be lost");
  // Joined outside the locks; a thread stuck past the limit is left to end on its own.
  std::size_t left = core_->retired.close(deadline);
  for (auto& t : threads) left += t.join_until(deadline) ? 0 : 1;
  if (left > 0) diag(fmt::format("{} threads of the mail service did not end in time", left));
}

void Mail::end_by(std::chrono::steady_clock::time_point bound) {
  core_->end_by.store(bound.time_since_epoch().count());
  core_->keys->give_up_at(bound);
}

void Mail::sync() {
  (void)core_->workers.with([](auto& workers) {
    for (auto& [id, w] : workers) (void)w.jobs.send(job::Sync{});
  });
}

Status Mail::sync_folder(const std::string& account, const std::string& path) {
  return ask(*core_, account, [&](Reply reply) {
    return Job(job::SyncFolder{path, std::move(reply)});
  });
}

}  // namespace orlix_mail::service
