// AccountWork workers: the loop of "mail-{id}", starting and stopping it, and handing it jobs.
#include <fmt/format.h>

#include "core.hpp"

namespace orlix_mail::service {
namespace {

// These must not run twice, so a failure is never retried, and a connection that may have
// died while idle is probed first.
bool never_retried(const Job& job) {
  return std::holds_alternative<job::Append>(job) || std::holds_alternative<job::SaveDraft>(job);
}

Result<std::optional<std::string>> error_of(ErrorMap& errors, const std::string& id) {
  return errors.with([&](auto& map) -> std::optional<std::string> {
    auto it = map.find(id);
    if (it == map.end()) return std::nullopt;
    return it->second;
  });
}

struct WorkerArgs {
  AccountWork account;
  std::shared_ptr<ErrorMap> errors;
  util::Receiver<Job> jobs;
};

void worker_loop(WorkerArgs w) {
  AccountWork& a = w.account;
  const auto idle = is_thunderbird(a.config) ? a.timing.idle_bridge : a.timing.idle_imap;
  Link link;
  std::optional<Job> pending = Job(job::Sync{});
  for (;;) {
    Job job;
    if (pending) {
      job = std::move(*pending);
      pending.reset();
    } else {
      std::optional<Job> got;
      const auto waited = w.jobs.recv_for(idle, got);
      if (waited == util::Wait::Closed) break;
      job = waited == util::Wait::TimedOut ? Job(job::Sync{}) : std::move(*got);
    }
    if (std::holds_alternative<job::Stop>(job)) break;
    // The service is going: what is still queued is dropped, and its callers hear so.
    if (a.keys->closing()) break;

    if (never_retried(job) && link.imap && !link.imap->noop()) link.drop();
    const bool was_live = !link.none();
    const auto notices_before = a.store.notices();  // a flush or a filing may add one
    auto result = run(link, a, job);
    auto removed = [&] { return !result && result.error() == kAccountGone; };
    if (!result && !removed() && was_live && !never_retried(job)) {
      link.drop();
      result = run(link, a, job);
    }
    // A store lock that broke under a job ends the worker; the job goes unanswered, with the
    // failure as its reason.
    if (auto broke = a.store.lock().failure()) {
      abandon(job, store_sentence(*broke));
      break;
    }
    // The account went while the job ran (its stop is queued behind): nothing of it is
    // recorded, not even an error.
    if (removed()) {
      reply(job, std::move(result));
      continue;
    }

    auto before = error_of(*w.errors, a.id);
    if (!before) break;
    Status recorded = w.errors->with([&](auto& map) {
      if (result) {
        map.erase(a.id);
      } else {
        map[a.id] = result.error();
      }
    });
    if (!recorded) break;
    if (!result) link.drop();
    auto after = error_of(*w.errors, a.id);
    if (!after) break;
    if ((*before != *after || notices_before != a.store.notices()) && a.notify)
      a.notify(accounts_changed());

    if (link.bridge && link.bridge->take_change_seen() && !std::holds_alternative<job::Sync>(job))
      pending = Job(job::Sync{});
    reply(job, std::move(result));
  }
  if (link.imap) link.imap->logout();
  link.drop();
}

}  // namespace

json::Value accounts_changed() {
  return json::Value::object({{"accounts", json::Value::boolean(true)}});
}

json::Value account_changed(const std::string& id) {
  return json::Value::object({{"account", json::Value::string(id)}});
}

std::string store_sentence(const std::string& e) {
  // A full disk is no fault of the copy: the store's own sentence says what to do.
  if (e.starts_with(kNoRoom)) return e;
  return fmt::format("The local copy of your mail could not be read: {}", e);
}

Result<bool> AccountStore::account_stored(store::Store& s) {
  ORLIX_TRY_ASSIGN(const auto stored, db(s.account(account_)));
  return stored.has_value();
}

Status start(Core& core, const std::string& id, const AccountConfig& config) {
  // Named, not a structured binding: the lambda below captures the sender.
  auto channel = util::channel<Job>();
  auto sender = std::move(channel.first);
  auto receiver = std::move(channel.second);
  std::shared_ptr<std::mutex> filing;
  ORLIX_TRY(core.filing.with([&](auto& locks) {
    auto& lock = locks[id];
    if (!lock) lock = std::make_shared<std::mutex>();
    filing = lock;
  }));
  AccountWork account{id,          config,      AccountStore(core.store, id, core.moves),
                      core.keys,   core.notify, core.backends,
                      core.timing, core.steps,  std::move(filing)};
  auto worker = util::Running::start(
      "mail-" + id, [w = WorkerArgs{account, core.errors, std::move(receiver)}]() mutable {
        worker_loop(std::move(w));
      });
  if (!worker)
    return fail(
        util::stopped_sentence(fmt::format("a thread for the account: {}", worker.error())));

  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  const bool thunderbird = is_thunderbird(config);
  auto watcher = util::Running::start(
      (thunderbird ? "events-" : "idle-") + id,
      [account, jobs = sender, stop_flag, thunderbird]() mutable {
        auto steps = account.steps;
        if (thunderbird) {
          steps->watch_thunderbird(std::move(account), std::move(jobs), std::move(stop_flag));
        } else {
          steps->watch_inbox(std::move(account), std::move(jobs), std::move(stop_flag));
        }
      });
  // A watcher that cannot start is skipped: the worker's timer still syncs.
  return core.workers.with([&](auto& workers) {
    workers[id] = Worker{std::move(sender), std::move(stop_flag), std::move(*worker),
                         watcher ? std::move(*watcher) : util::Running()};
  });
}

Status stop(Core& core, const std::string& id) {
  util::Running thread, watcher;
  ORLIX_TRY(core.workers.with([&](auto& workers) {
    auto node = workers.extract(id);
    if (!node) return;
    Worker& w = node.mapped();
    w.stop->store(true);
    (void)w.jobs.send(job::Stop{});
    thread = std::move(w.thread);
    watcher = std::move(w.watcher);
  }));
  // The caller never waits: the old worker finishes what was queued before the stop, and is
  // joined once it has ended.
  core.retired.adopt(std::move(thread));
  core.retired.adopt(std::move(watcher));
  return ok();
}

Status send_job(Core& core, const std::string& id, Job job) {
  return core.workers.with([&](auto& workers) -> Status {
    auto it = workers.find(id);
    if (it != workers.end()) {
      if (!it->second.jobs.send(std::move(job)))
        return fail("That account's connection has stopped.");
      return ok();
    }
    ORLIX_TRY_ASSIGN(auto error, error_of(*core.errors, id));
    return fail(error.value_or("That account is not connected."));
  });
}

Result<std::string> ask_fetch(Core& core, const std::string& id, const std::string& path,
                              std::uint32_t uid, std::optional<std::uint32_t> uidvalidity) {
  auto [reply, waiter] = util::reply_slot<Result<std::string>>();
  ORLIX_TRY(send_job(core, id, job::Fetch{std::move(reply), path, uid, uidvalidity}));
  auto answer = waiter.wait(core.timing.reply);
  if (!answer) return fail(unanswered(waiter));
  return std::move(*answer);
}

}  // namespace orlix_mail::service
