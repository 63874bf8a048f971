// The flush: queued flag changes, then queued moves, to the server, one call per group.
#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "orlix_mail/diag.hpp"
#include "sync.hpp"
#include "sync_local.hpp"

namespace orlix_mail::service {
namespace {

using sync_detail::local;

Flags patch_of(const RemoteFlags& before, const RemoteFlags& after) {
  Flags p;
  if (before.seen != after.seen) p.seen = after.seen;
  if (before.flagged != after.flagged) p.flagged = after.flagged;
  if (before.answered != after.answered) p.answered = after.answered;
  if (before.labels != after.labels) p.labels = after.labels;
  return p;
}

bool empty(const Flags& p) {
  return !p.seen && !p.flagged && !p.answered && !p.labels;
}

struct FlagGroup {
  std::int64_t folder = 0;
  std::string path;
  Flags patch;
  RemoteFlags before;                                          // of the group's first change
  std::vector<std::pair<std::uint32_t, RemoteFlags>> members;  // UID, after
};

std::vector<FlagGroup> flag_groups(const std::vector<store::PendingFlags>& queued) {
  std::vector<FlagGroup> groups;
  for (const auto& q : queued) {
    Flags patch = patch_of(q.before, q.after);
    auto it = std::find_if(groups.begin(), groups.end(), [&](const FlagGroup& g) {
      return g.folder == q.folder && g.path == q.path && g.patch == patch &&
             g.before.labels == q.before.labels;
    });
    if (it == groups.end()) {
      groups.push_back(FlagGroup{q.folder, q.path, std::move(patch), q.before, {}});
      it = std::prev(groups.end());
    }
    it->members.emplace_back(q.uid, q.after);
  }
  return groups;
}

struct MoveGroup {
  std::int64_t folder = 0;
  std::string from;
  std::string to;
  Uids uids;
  bool careful = false;
};

std::vector<MoveGroup> move_groups(const std::vector<store::PendingMove>& moves) {
  std::vector<MoveGroup> groups;
  for (const auto& m : moves) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const MoveGroup& g) {
      return g.folder == m.folder && g.from == m.path && g.to == m.dest;
    });
    if (it == groups.end()) {
      groups.push_back(MoveGroup{m.folder, m.path, m.dest, {}, false});
      it = std::prev(groups.end());
    }
    it->uids.push_back(m.uid);
    it->careful = it->careful || m.uncertain;
  }
  return groups;
}

Uids uids_of(const FlagGroup& g) {
  Uids out;
  for (const auto& [uid, _] : g.members) out.push_back(uid);
  return out;
}

}  // namespace

Result<Flushed> flush(Backend backend, AccountStore& store) {
  const std::string& account = store.account();
  ORLIX_TRY_ASSIGN(auto queued,
                   store.read([&](store::Store& s) { return local(s.pending_flags(account)); }));
  for (const auto& g : flag_groups(queued)) {
    Checked sent;
    if (!empty(g.patch)) {
      sent = backend.imap ? backend.imap->store_checked(g.path, uids_of(g), g.patch, g.before)
                          : backend.bridge->store_checked(g.path, uids_of(g), g.patch);
    }
    if (sent) {
      // Only rows still holding what was sent go: a change queued meanwhile waits its turn.
      ORLIX_TRY(store.change([&](store::Store& s) -> Status {
        for (const auto& [uid, after] : g.members)
          ORLIX_TRY(local(s.clear_pending(g.folder, uid, after)));
        return ok();
      }));
      continue;
    }
    const Failure& f = sent.error();
    switch (f.kind) {
      case FailureKind::Refused:
        diag(fmt::format("{}: the server refused a flag change in {}: {}", account, g.path,
                         f.message));
        ORLIX_TRY(store.change([&](store::Store& s) -> Status {
          for (const auto& [uid, _] : g.members) ORLIX_TRY(local(s.drop_pending(g.folder, uid)));
          return ok();
        }));
        break;
      case FailureKind::Temporary:
        diag(fmt::format("{}: the server put off a flag change in {}: {}", account, g.path,
                         f.message));
        break;
      case FailureKind::Connection:
        return fail(f.message);
    }
  }

  std::vector<store::PendingMove> moves;
  ORLIX_TRY(store.change([&](store::Store& s) -> Status {
    ORLIX_TRY_ASSIGN(moves, local(s.take_moves(account)));
    return ok();
  }));
  auto sent = send_moves(backend, store, moves);
  if (!sent && sent.error() != kAccountGone) {
    // What was not settled may have happened on the server: the next attempt is careful.
    ORLIX_TRY(store.change([&](store::Store& s) { return local(s.retry_moves(account)); }));
  }
  return sent;
}

Result<Flushed> send_moves(Backend backend, AccountStore& store,
                           const std::vector<store::PendingMove>& moves) {
  const std::string& account = store.account();
  Flushed out;
  for (const auto& g : move_groups(moves)) {
    Checked moved = backend.imap ? backend.imap->move_checked(g.from, g.uids, g.to, g.careful)
                                 : backend.bridge->move_checked(g.from, g.uids, g.to);
    if (moved) {
      ORLIX_TRY(store.change(
          [&](store::Store& s) { return local(s.delete_messages(g.folder, g.uids)); }));
      if (std::find(out.touched.begin(), out.touched.end(), g.to) == out.touched.end())
        out.touched.push_back(g.to);
      continue;
    }
    const Failure& f = moved.error();
    switch (f.kind) {
      case FailureKind::Refused:
      case FailureKind::Temporary: {
        // A refused move is dropped; one put off may have happened, so the next try is careful.
        const bool refused = f.kind == FailureKind::Refused;
        diag(fmt::format("{}: the server {} a move from {} to {}: {}", account,
                         refused ? "refused" : "put off", g.from, g.to, f.message));
        ORLIX_TRY(store.change([&](store::Store& s) -> Status {
          for (auto uid : g.uids)
            ORLIX_TRY(
                local(refused ? s.drop_move(g.folder, uid) : s.move_uncertain(g.folder, uid)));
          return ok();
        }));
        if (refused) out.changed = true;
        break;
      }
      case FailureKind::Connection:
        return fail(f.message);
    }
  }
  return out;
}

}  // namespace orlix_mail::service
