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

// Where the message is stored now: by the UID the server gave it there while the destination
// is stored under the UIDVALIDITY that UID came with, else by its Message-ID (with `exact`,
// only when one message of the destination has it).
Result<std::optional<std::string>> find_at_destination(Core& core, const MovedTo& m, bool exact) {
  return core.store->with([&](store::Store& s) -> Result<std::optional<std::string>> {
    ORLIX_TRY_ASSIGN(auto dest, db(s.folder(m.folder)));
    if (m.uid && dest && m.uidvalidity && dest->uidvalidity == m.uidvalidity) {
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
        m.notices.add(a, NoticeKind::moved_change, kChangeNotPlaced);
      } else {
        m.notices.end(a, NoticeKind::moved_change);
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

namespace {

// The identifier a caller gave, by the identifier the message is stored under now.
using Callers = std::map<std::string, std::string>;

// What one call of Mail::move_waiting has done, over both its passes.
struct MoveCall {
  std::vector<std::string> moved;  // identifiers of the messages whose move was queued, in order
  std::set<std::string> accounts;  // of every folder group handled: each gets one flush
};

// A message whose move a pass queued, and where the moved map is to look for it.
struct Queued {
  std::string now;
  std::string caller;
  std::optional<MovedTo> at;
};

Callers callers_of(const Pairs& pairs) {
  Callers out;
  for (const auto& [caller, now] : pairs) out.emplace(now, caller);
  return out;
}

// Queues the moves of one folder group inside the pass's transaction. A message whose move is
// being sent right now is refused by the queue and goes to `refused`.
Status queue_group(store::Store& s, const Group& g, const std::string& dest, const Callers& callers,
                   std::vector<Queued>& queued, Pairs& refused) {
  ORLIX_TRY_ASSIGN(auto dest_row, s.folder_by_path(g.account, dest));
  for (auto uid : g.uids) {
    std::string now = store::message_id(g.account, g.folder.id, uid);
    auto c = callers.find(now);
    std::string caller = c != callers.end() ? c->second : now;
    ORLIX_TRY_ASSIGN(auto summary, s.summary(now));
    // A message we do not hold may be one the user never saw (an identifier carries no
    // UIDVALIDITY); the server must not move it.
    if (!summary) continue;
    ORLIX_TRY_ASSIGN(bool made, s.queue_move(g.account, g.folder.id, uid, g.folder.path, dest));
    if (!made) {
      refused.emplace_back(std::move(caller), std::move(now));
      continue;
    }
    // Kept without a Message-ID too: the server's COPYUID may place it later.
    std::optional<MovedTo> at;
    if (dest_row)
      at = MovedTo{g.account, dest_row->id, summary->message_id, std::nullopt, now, std::nullopt};
    queued.push_back({std::move(now), std::move(caller), std::move(at)});
  }
  return ok();
}

// One pass: the messages of `pairs` queued in one transaction, so that a failed write leaves
// none of them queued. Answers the messages the queue refused.
Result<Pairs> queue_pass(Mail& mail, Core& core, const Pairs& pairs, const Target& target,
                         MoveCall& call) {
  const Callers callers = callers_of(pairs);
  std::vector<std::string> current;
  for (const auto& [_, now] : pairs) current.push_back(now);
  ORLIX_TRY_ASSIGN(auto groups,
                   core.store->with([&](store::Store& s) { return group_ids(s, current); }));
  // Every destination before the transaction: one may wait on the worker to create it.
  std::vector<std::string> dests;
  for (const auto& g : groups) {
    ORLIX_TRY_ASSIGN(std::string dest, mail.destination(g.account, target));
    dests.push_back(std::move(dest));
  }
  return core.store->with([&](store::Store& st) -> Result<Pairs> {
    std::vector<Queued> queued;
    Pairs refused;
    ORLIX_TRY(db(st.transaction([&](store::Store& s) -> Status {
      for (std::size_t i = 0; i < groups.size(); ++i)
        ORLIX_TRY(queue_group(s, groups[i], dests[i], callers, queued, refused));
      return ok();
    })));
    for (const auto& g : groups) call.accounts.insert(g.account);
    for (const auto& q : queued) call.moved.push_back(q.now);
    // Still under the store lock, so no one finds a move queued that the map lacks.
    ORLIX_TRY(core.moves->with([&](Moves& m) {
      for (const auto& q : queued) {
        if (!q.at) continue;
        m.moved[q.now] = *q.at;
        m.moved[q.caller] = *q.at;
      }
    }));
    return refused;
  });
}

// The refused messages where the earlier moves left them, once the workers have finished
// those moves (the barrier answers after the flush that holds them), under the identifiers the
// caller gave.
Result<Pairs> where_earlier_moves_ended(Mail& mail, Core& core, const Pairs& refused,
                                        const Callers& first, const MoveCall& call) {
  for (const auto& account : call.accounts) wait_for_queue(core, account, "");
  std::vector<std::string> again;
  for (const auto& [_, now] : refused) again.push_back(now);
  ORLIX_TRY_ASSIGN(Pairs pairs, mail.recover_moved(again));
  for (auto& [given, _] : pairs) {
    if (auto c = first.find(given); c != first.end()) given = c->second;
  }
  return pairs;
}

// Hands the queued moves to the workers and tells the page.
void finish(Core& core, const MoveCall& call, const std::set<std::string>& lost) {
  for (const auto& account : call.accounts) (void)send_job(core, account, job::Flush{});
  // A move made again clears the notice of a change that could not be placed.
  (void)note_lost(core, call.accounts, false);
  (void)note_lost(core, lost, true);
  if (!core.notify) return;
  std::vector<json::Value> items;
  for (const auto& id : call.moved) items.push_back(json::Value::string(id));
  core.notify(json::Value::object({{"ids", json::Value::array(std::move(items))}}));
}

Status still_being_moved(std::size_t refused) {
  if (refused == 1)
    return fail(
        "That message is still being moved by the last move, so this one was not made. Try "
        "again in a moment.");
  if (refused > 1)
    return fail(fmt::format(
        "{} of these messages are still being moved by the last move, so they were not moved "
        "again. Try again in a moment.",
        refused));
  return ok();
}

}  // namespace

Status Mail::move_to(const std::vector<std::string>& ids, const Target& target) {
  return move_waiting(ids, target);
}

Status Mail::move_waiting(const std::vector<std::string>& ids, const Target& target) {
  Core& core = *core_;
  ORLIX_TRY_ASSIGN(auto placed, place_moved(core, ids, false));
  MoveCall call;
  auto refused = queue_pass(*this, core, placed.pairs, target, call);
  std::size_t still_refused = 0;
  // A second pass for messages whose earlier move was being sent at that moment, which the
  // queue refuses: they are moved on from where that move left them. It cannot share the first
  // pass's transaction, which holds the store lock the worker needs to finish that move; so
  // the first pass commits before the wait, and its moves stay made whatever the second meets.
  if (refused && !refused->empty()) {
    auto again = where_earlier_moves_ended(*this, core, *refused, callers_of(placed.pairs), call);
    refused = again ? queue_pass(*this, core, *again, target, call) : fail(again.error());
    if (refused) still_refused = refused->size();
  }
  // With nothing queued the error is the whole answer; moves already queued are flushed and
  // announced first.
  if (!refused && call.moved.empty()) return fail(refused.error());
  finish(core, call, placed.lost);
  if (!refused) return fail(refused.error());
  return still_being_moved(still_refused);
}

}  // namespace orlix_mail::service
