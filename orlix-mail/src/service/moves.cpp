// Moving messages: applied to the local copy at once and queued for the server, with the
// moved map that finds a message again under its new identifier.
#include <fmt/format.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core.hpp"
#include "ops.hpp"
#include "orlix_mail/service.hpp"

namespace orlix_mail::service {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Where the message is stored now: by the UID the server gave it there, else by its Message-ID
// (with `exact`, only when one message of the destination has it).
Result<std::optional<std::string>> find_at_destination(Core& core, const MovedTo& m, bool exact) {
  return core.store->with([&](store::Store& s) -> Result<std::optional<std::string>> {
    if (m.uid) {
      std::string there = store::message_id(m.account, m.folder, *m.uid);
      ORLIX_TRY_ASSIGN(auto summary, db(s.summary(there)));
      if (summary) return std::optional<std::string>(std::move(there));
    }
    if (!m.message_id) return std::optional<std::string>();
    ORLIX_TRY_ASSIGN(auto copies, db(s.moved_copies(m.account, *m.message_id, m.folder)));
    if (copies.empty() || (exact && copies.size() != 1)) return std::optional<std::string>();
    return std::optional<std::string>(
        store::message_id(m.account, copies.front().folder, copies.front().uid));
  });
}

// A barrier: answered once the jobs queued before it have run. Its outcome is not looked at.
void wait_for_queue(Core& core, const std::string& account, const std::string& path) {
  (void)ask(core, account, [&](Reply reply) {
    job::Store barrier;
    barrier.reply = std::move(reply);
    barrier.path = path;
    return Job(std::move(barrier));
  });
}

}  // namespace

Result<Placed> place_moved(Core& core, const std::vector<std::string>& ids, bool exact) {
  Placed out;
  for (const auto& id : ids) {
    ORLIX_TRY_ASSIGN(auto summary,
                     core.store->with([&](store::Store& s) { return db(s.summary(id)); }));
    if (summary) {
      out.pairs.emplace_back(id, id);
      continue;
    }
    ORLIX_TRY_ASSIGN(auto entry, core.moves->with([&](Moves& m) -> std::optional<MovedTo> {
      auto it = m.moved.find(id);
      if (it == m.moved.end()) return std::nullopt;
      return it->second;
    }));
    if (!entry) continue;
    ORLIX_TRY_ASSIGN(auto now, find_at_destination(core, *entry, exact));
    if (!now) {
      ORLIX_TRY_ASSIGN(auto dest, core.store->with([&](store::Store& s) {
        return db(s.folder(entry->folder));
      }));
      if (dest) {
        ORLIX_TRY(send_job(core, entry->account, job::SyncFolder{dest->path}));
        auto [reply, waiter] = util::reply_slot<Status>();
        job::Store barrier;
        barrier.reply = std::move(reply);
        barrier.path = dest->path;
        ORLIX_TRY(send_job(core, entry->account, Job(std::move(barrier))));
        (void)waiter.wait(core.timing.reply);
      }
      ORLIX_TRY_ASSIGN(now, find_at_destination(core, *entry, exact));
    }
    if (now) {
      out.pairs.emplace_back(id, std::move(*now));
    } else {
      out.lost.insert(entry->account);
    }
  }
  return out;
}

Status note_lost(Core& core, const std::set<std::string>& accounts, bool lost) {
  if (accounts.empty()) return ok();
  return core.moves->with([&](Moves& m) {
    for (const auto& a : accounts) {
      if (lost) {
        m.notices[a] = kChangeNotPlaced;
      } else {
        m.notices.erase(a);
      }
    }
  });
}

Result<std::vector<std::pair<std::string, std::string>>> Mail::recover_moved(
    const std::vector<std::string>& ids) {
  ORLIX_TRY_ASSIGN(auto placed, place_moved(*core_, ids, false));
  return std::move(placed.pairs);
}

Result<std::string> Mail::destination(const std::string& account, const Target& target) {
  Core& core = *core_;
  if (target.folder) return *target.folder;
  if (!target.role) return fail("Nowhere to move it to.");
  const std::string& role = *target.role;
  ORLIX_TRY_ASSIGN(auto row, core.store->with([&](store::Store& s) {
    return db(s.folder_by_role(account, role));
  }));
  if (row) return row->path;
  if (role != "archive") return fail(fmt::format("This account has no {} folder.", role));
  auto c = config(account);
  if (c && c->backend == "thunderbird") return std::string("@archive");
  auto [reply, waiter] = util::reply_slot<Result<std::string>>();
  ORLIX_TRY(send_job(core, account, job::CreateFolder{std::move(reply), "Archive"}));
  auto made = waiter.wait(core.timing.reply);
  if (!made) return fail(unanswered(waiter));
  ORLIX_TRY_ASSIGN(std::string path, std::move(*made));
  ORLIX_TRY(core.store->with([&](store::Store& s) -> Status {
    ORLIX_TRY(db(s.put_folder(account, path, "Archive", std::string("archive"))));
    return ok();
  }));
  return path;
}

Status Mail::move_to(const std::vector<std::string>& ids, const Target& target) {
  return move_waiting(ids, target);
}

Status Mail::move_waiting(const std::vector<std::string>& ids, const Target& target) {
  Core& core = *core_;
  ORLIX_TRY_ASSIGN(auto placed, place_moved(core, ids, false));
  Pairs pairs = std::move(placed.pairs);
  std::vector<std::string> moved_list;
  std::set<std::string> flush;
  std::size_t still_refused = 0;
  std::map<std::string, std::string> first_reverse;

  // A pass queues its messages in one transaction, so a failed write leaves none of them
  // queued. The two passes cannot share one: it holds the store lock, and between them the
  // worker needs the store to finish the earlier moves the retry follows. So the first pass
  // commits before that wait, and its moves stay made whatever the retry meets.
  auto queue_pass = [&](const std::vector<std::string>& current,
                        const std::map<std::string, std::string>& reverse,
                        Pairs& refused) -> Status {
    ORLIX_TRY_ASSIGN(auto groups,
                     core.store->with([&](store::Store& s) { return group_ids(s, current); }));
    // Every destination before the transaction: one may wait on the worker to create it.
    std::vector<std::string> dests;
    for (const auto& g : groups) {
      ORLIX_TRY_ASSIGN(std::string dest, destination(g.account, target));
      dests.push_back(std::move(dest));
    }
    struct Queued {
      std::string now;
      std::string caller;
      std::optional<MovedTo> at;
    };
    return core.store->with([&](store::Store& st) -> Status {
      std::vector<Queued> queued;
      Pairs held_back;
      ORLIX_TRY(db(st.transaction([&](store::Store& s) -> Status {
        for (std::size_t i = 0; i < groups.size(); ++i) {
          const auto& g = groups[i];
          ORLIX_TRY_ASSIGN(auto dest_row, s.folder_by_path(g.account, dests[i]));
          for (auto uid : g.uids) {
            std::string now = store::message_id(g.account, g.folder.id, uid);
            auto r = reverse.find(now);
            std::string caller = r != reverse.end() ? r->second : now;
            ORLIX_TRY_ASSIGN(auto summary, s.summary(now));
            // A message we do not hold may be one the user never saw (an identifier carries
            // no UIDVALIDITY); the server must not move it.
            if (!summary) continue;
            ORLIX_TRY_ASSIGN(bool made,
                             s.queue_move(g.account, g.folder.id, uid, g.folder.path, dests[i]));
            if (!made) {
              held_back.emplace_back(std::move(caller), std::move(now));
              continue;
            }
            // Kept without a Message-ID too: the server's COPYUID may place it later.
            std::optional<MovedTo> at;
            if (dest_row)
              at = MovedTo{g.account, dest_row->id, summary->message_id, std::nullopt, now};
            queued.push_back({std::move(now), std::move(caller), std::move(at)});
          }
        }
        return ok();
      })));
      refused = std::move(held_back);
      for (const auto& g : groups) flush.insert(g.account);
      for (const auto& q : queued) moved_list.push_back(q.now);
      // Still under the store lock, so no one finds a move queued that the map lacks.
      return core.moves->with([&](Moves& m) {
        for (const auto& q : queued) {
          if (!q.at) continue;
          m.moved[q.now] = *q.at;
          m.moved[q.caller] = *q.at;
        }
      });
    });
  };

  Status failed = ok();
  for (int pass = 0; pass < 2; ++pass) {
    std::map<std::string, std::string> reverse;
    std::vector<std::string> current;
    for (const auto& [caller, now] : pairs) {
      reverse.emplace(now, caller);
      current.push_back(now);
    }
    if (pass == 0) first_reverse = reverse;
    Pairs refused;
    if (Status made = queue_pass(current, reverse, refused); !made) {
      // Nothing of the call is queued: the error is the whole answer. Moves the first pass
      // made stay made, and are flushed and announced below.
      if (moved_list.empty()) return made;
      failed = std::move(made);
      break;
    }
    if (refused.empty()) break;
    if (pass == 1) {
      still_refused = refused.size();
      break;
    }
    for (const auto& account : flush) wait_for_queue(core, account, "");
    std::vector<std::string> again;
    for (const auto& [caller, now] : refused) again.push_back(now);
    auto recovered = recover_moved(again);
    if (!recovered) {
      if (moved_list.empty()) return fail(recovered.error());
      failed = fail(recovered.error());
      break;
    }
    pairs = std::move(*recovered);
    for (auto& [first, now] : pairs) {
      (void)now;
      if (auto r = first_reverse.find(first); r != first_reverse.end()) first = r->second;
    }
  }

  for (const auto& account : flush) (void)send_job(core, account, job::Flush{});
  // A move made again clears the notice of a change that could not be placed.
  ORLIX_TRY(note_lost(core, flush, false));
  ORLIX_TRY(note_lost(core, placed.lost, true));
  if (core.notify) {
    std::vector<json::Value> items;
    for (const auto& id : moved_list) items.push_back(json::Value::string(id));
    core.notify(json::Value::object({{"ids", json::Value::array(std::move(items))}}));
  }
  if (!failed) return failed;
  if (still_refused == 1)
    return fail(
        "That message is still being moved by the last move, so this one was not made. Try "
        "again in a moment.");
  if (still_refused > 1)
    return fail(fmt::format(
        "{} of these messages are still being moved by the last move, so they were not moved "
        "again. Try again in a moment.",
        still_refused));
  return ok();
}

}  // namespace orlix_mail::service
