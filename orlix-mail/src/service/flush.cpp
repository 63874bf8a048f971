// The flush: queued flag changes, then queued moves, to the server, one call per group.
#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "numbers.hpp"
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

// How stored UIDs go to the server: through `map` when the folder was numbered anew, and always
// for Thunderbird, whose numbers are not the stored UIDs (none: as they are), under the UIDVALIDITY
// the UIDs to send were learned under (none: not checked).
struct Numbering {
  std::optional<Renumbered> map;
  std::optional<std::uint32_t> uidvalidity;
};

// The UIDVALIDITY each folder's SELECT answered in this flush: its groups all ask the same
// question, and the flush's own commands do not change the answer. A failed question is not
// kept, so the next group asks again. Never kept past the flush.
class Validities {
 public:
  Result<std::optional<std::uint32_t>, Failure> of(ImapSession& imap, std::int64_t folder,
                                                   const std::string& path) {
    if (auto it = answers_.find(folder); it != answers_.end()) return it->second;
    auto now = imap.uidvalidity(path);
    if (now) answers_.emplace(folder, *now);
    return now;
  }
  // After the folder was found made anew since its answer: the next group asks again.
  void forget(std::int64_t folder) { answers_.erase(folder); }

  // The folders' windows as Thunderbird numbers them now, listed once a flush.
  Listings listings;

 private:
  std::map<std::int64_t, std::optional<std::uint32_t>> answers_;
};

// A Thunderbird folder's stored UIDs as this session numbers them (numbers.hpp).
Result<Renumbered> thunderbird_numbering(BridgeSession& bridge, AccountStore& store,
                                         Validities& validities, std::int64_t folder,
                                         const Uids& uids) {
  ORLIX_TRY_ASSIGN(auto row, store.read([&](store::Store& s) { return local(s.folder(folder)); }));
  if (!row) return Renumbered{};
  return thunderbird_now(bridge, store, *row, uids, validities.listings);
}

// Each stored UID matched again by its message's stored Message-ID, through `match` (the one
// UID that holds it now, if any); a message without a Message-ID matches none.
template <class Match>
Result<std::optional<Renumbered>> rematched(AccountStore& store, std::int64_t folder,
                                            const Uids& uids, Match match) {
  Renumbered out;
  for (auto uid : uids) {
    if (out.count(uid)) continue;
    const std::string id = store::message_id(store.account(), folder, uid);
    ORLIX_TRY_ASSIGN(auto summary,
                     store.read([&](store::Store& s) { return local(s.summary(id)); }));
    std::optional<std::uint32_t> found;
    if (summary && summary->message_id) {
      ORLIX_TRY_ASSIGN(found, match(*summary->message_id));
    }
    out[uid] = found;
  }
  return std::optional<Renumbered>(std::move(out));
}

// None while the folder's UIDVALIDITY on the server is the stored one: its stored UIDs still
// name the same messages. After a change no stored UID is sent: each message is matched again
// by its exact Message-ID, and only a Message-ID that exactly one message of the folder has
// gives a UID. The stored UIDVALIDITY is left for the sync, which refreshes the folder.
Result<Numbering> renumbered(Backend backend, AccountStore& store, Validities& validities,
                             std::int64_t folder, const std::string& path, const Uids& uids) {
  if (backend.bridge) {
    ORLIX_TRY_ASSIGN(auto map,
                     thunderbird_numbering(*backend.bridge, store, validities, folder, uids));
    return Numbering{std::move(map), std::nullopt};
  }
  if (!backend.imap) return Numbering{};
  ORLIX_TRY_ASSIGN(auto row, store.read([&](store::Store& s) { return local(s.folder(folder)); }));
  if (!row || !row->uidvalidity) return Numbering{};
  const Numbering stored{std::nullopt, row->uidvalidity};
  auto now = validities.of(*backend.imap, folder, path);
  if (!now) {
    // A refused or put-off SELECT is met again by the command itself, with its own handling.
    if (now.error().kind == FailureKind::Connection) return fail(now.error().message);
    return stored;
  }
  if (!*now) return Numbering{};
  if (**now == *row->uidvalidity) return stored;
  diag(
      fmt::format("{}: {} has a new UIDVALIDITY ({}, was {}): its queued changes are matched "
                  "by Message-ID",
                  store.account(), path, **now, *row->uidvalidity));
  ORLIX_TRY_ASSIGN(
      auto map,
      rematched(store, folder, uids,
                [&](const std::string& message_id) -> Result<std::optional<std::uint32_t>> {
                  auto same = backend.imap->uids_with_message_id(path, message_id);
                  if (!same && same.error().kind == FailureKind::Connection)
                    return fail(same.error().message);
                  if (same && same->size() == 1) return std::optional(same->front());
                  return std::optional<std::uint32_t>();
                }));
  return Numbering{std::move(map), *now};
}

// Splits stored UIDs into those to send (as the server numbers them now) and those whose
// message cannot be told apart any more.
struct Resolved {
  Uids send;
  Uids kept;  // the stored UIDs of `send`
  Uids lost;  // stored UIDs
};

Resolved resolve(const Uids& stored, const std::optional<Renumbered>& map) {
  Resolved r;
  for (auto uid : stored) {
    if (!map) {
      r.send.push_back(uid);
      r.kept.push_back(uid);
    } else if (auto it = map->find(uid); it != map->end() && it->second) {
      r.send.push_back(*it->second);
      r.kept.push_back(uid);
    } else {
      r.lost.push_back(uid);
    }
  }
  return r;
}

// Queued changes dropped in a flush, counted by folder path: those whose folder on the server
// is no longer the one they were made in and whose messages cannot be told apart there, and
// those of a folder the server no longer lists. Each such folder gets one notice when the
// flush ends; a folder found gone is no longer flushed.
struct NotMade {
  std::map<std::string, std::size_t> count;
  std::set<std::int64_t> gone;
};

Status tell_not_made(AccountStore& store, const NotMade& not_made) {
  for (const auto& [path, count] : not_made.count)
    ORLIX_TRY(store.add_notice(NoticeKind::changes_not_made, changes_not_made(count, path)));
  return ok();
}

// What a refusal of a command on a folder says about the folder.
enum class Refusal {
  command,  // the folder opens: the command itself was refused
  kept,     // the folder does not open, yet the server lists it (a right, a passing fault)
  gone,     // the server no longer lists it: renamed or removed
};

// A refused SELECT is no proof that a folder is gone, so the server is asked for its name. A
// gone folder's queued changes are counted for the notice, and the folder leaves the store
// with its messages as the folder list removes one.
Result<Refusal> after_refusal(Backend backend, AccountStore& store, std::int64_t folder,
                              const std::string& path, NotMade& not_made) {
  if (!backend.imap) return Refusal::command;
  auto opened = backend.imap->uidvalidity(path);
  if (opened) return Refusal::command;
  if (opened.error().kind == FailureKind::Connection) return fail(opened.error().message);
  auto listed = backend.imap->listed(path);
  if (!listed && listed.error().kind == FailureKind::Connection)
    return fail(listed.error().message);
  if (!listed || *listed) return Refusal::kept;
  diag(fmt::format("{}: {} is no longer on the server: its queued changes were dropped",
                   store.account(), path));
  ORLIX_TRY(store.change([&](store::Store& s) -> Status {
    ORLIX_TRY_ASSIGN(auto flags, local(s.pending_uids(folder)));
    ORLIX_TRY_ASSIGN(auto moving, local(s.moving_uids(folder)));
    if (const std::size_t n = flags.size() + moving.size(); n > 0) not_made.count[path] += n;
    return local(s.remove_folder(store.account(), folder));
  }));
  not_made.gone.insert(folder);
  return Refusal::gone;
}

Result<Flushed> send_moves(Backend backend, AccountStore& store, Validities& validities,
                           NotMade& not_made, const std::vector<store::PendingMove>& moves);

// The Message-ID of a stored message, none when it has none.
Result<std::optional<std::string>> message_id_of(AccountStore& store, std::int64_t folder,
                                                 std::uint32_t uid) {
  const std::string id = store::message_id(store.account(), folder, uid);
  ORLIX_TRY_ASSIGN(auto summary, store.read([&](store::Store& s) { return local(s.summary(id)); }));
  if (!summary) return std::optional<std::string>();
  return summary->message_id;
}

// Over IMAP a flag change of a message with a queued move goes with the move, to wherever the
// message is then found by its Message-ID: sent to the source first, it could reach nothing
// (a move that already happened but was never answered) or be taken back by the move.
Result<std::vector<store::PendingFlags>> without_moving(Backend backend, AccountStore& store,
                                                        std::vector<store::PendingFlags> queued) {
  if (!backend.imap) return queued;
  std::map<std::int64_t, std::set<std::uint32_t>> moving;
  std::vector<store::PendingFlags> out;
  for (auto& q : queued) {
    auto it = moving.find(q.folder);
    if (it == moving.end()) {
      ORLIX_TRY_ASSIGN(auto uids,
                       store.read([&](store::Store& s) { return local(s.moving_uids(q.folder)); }));
      it = moving.emplace(q.folder, std::move(uids)).first;
    }
    if (it->second.count(q.uid)) {
      ORLIX_TRY_ASSIGN(auto mid, message_id_of(store, q.folder, q.uid));
      if (mid) continue;
    }
    out.push_back(std::move(q));
  }
  return out;
}

// Where a move put its messages, as far as the server said.
struct Landing {
  std::optional<std::int64_t> folder;           // the destination's row, when it is stored
  std::map<std::uint32_t, std::uint32_t> uids;  // stored source UID -> UID in the destination
  std::optional<std::uint32_t> uidvalidity;     // the one `uids` were given under
};

// The server's COPYUID counts only under the UIDVALIDITY stored for the destination: then the
// UIDs it gives are the ones the destination's sync will store. They are kept with it, and
// sent only while the destination still has it.
Result<Landing> landing_of(AccountStore& store, const std::string& to, const Resolved& moved,
                           const CopyUids& told) {
  ORLIX_TRY_ASSIGN(auto row, store.read([&](store::Store& s) {
    return local(s.folder_by_path(store.account(), to));
  }));
  Landing out;
  if (!row) return out;
  out.folder = row->id;
  if (!told.uidvalidity || row->uidvalidity != told.uidvalidity) return out;
  out.uidvalidity = told.uidvalidity;
  for (std::size_t i = 0; i < moved.send.size(); ++i) {
    if (auto it = told.uids.find(moved.send[i]); it != told.uids.end())
      out.uids[moved.kept[i]] = it->second;
  }
  return out;
}

// The moved map learns the exact new place of each message the server placed, so that a
// change made under its old identifier finds it, with or without a Message-ID.
Status remember(AccountStore& store, std::int64_t folder, const Landing& landing) {
  if (!landing.folder || landing.uids.empty()) return ok();
  std::map<std::string, std::pair<std::uint32_t, std::optional<std::string>>> placed;
  for (const auto& [uid, there] : landing.uids) {
    ORLIX_TRY_ASSIGN(auto mid, message_id_of(store, folder, uid));
    placed[store::message_id(store.account(), folder, uid)] = {there, std::move(mid)};
  }
  return store.moves([&](Moves& m) {
    std::set<std::string> known;
    for (auto& [_, to] : m.moved) {
      auto it = placed.find(to.queued);
      if (it == placed.end()) continue;
      to.folder = *landing.folder;
      to.uid = it->second.first;
      to.uidvalidity = landing.uidvalidity;
      known.insert(to.queued);
    }
    for (auto& [id, at] : placed) {
      if (!known.count(id))
        m.moved[id] =
            MovedTo{store.account(), *landing.folder, at.second, at.first, id, landing.uidvalidity};
    }
  });
}

// The answer to a flag change carried to a moved message: a lost connection ends the flush;
// the server's refusal is its word on that change, which goes with the move all the same.
Status settle_carried(AccountStore& store, const std::string& to, const Checked& sent) {
  if (sent) return ok();
  if (sent.error().kind == FailureKind::Connection) return fail(sent.error().message);
  diag(fmt::format("{}: the server did not take a flag change in {}: {}", store.account(), to,
                   sent.error().message));
  return ok();
}

// After a move: each moved message's queued flag change, sent to its copy in the destination,
// placed by the server's COPYUID (while the destination has its UIDVALIDITY) or else by a
// Message-ID only that copy has there. Answers the changes sent (by UID), so that only those
// rows go with the moved messages. A COPYUID the destination no longer numbers by leaves
// `landing`, so the moved map does not keep it.
Result<std::map<std::uint32_t, RemoteFlags>> carry_flags(ImapSession& imap, AccountStore& store,
                                                         std::int64_t folder, const std::string& to,
                                                         const Uids& moved, Landing& landing) {
  std::map<std::uint32_t, RemoteFlags> carried;
  ORLIX_TRY_ASSIGN(auto queued, store.read([&](store::Store& s) {
    return local(s.pending_flags(store.account()));
  }));
  for (const auto& q : queued) {
    if (q.folder != folder || std::find(moved.begin(), moved.end(), q.uid) == moved.end()) continue;
    carried[q.uid] = q.after;
    const Flags patch = patch_of(q.before, q.after);
    if (empty(patch)) continue;
    Checked sent = fail_with(Failure{FailureKind::Refused, kRenumbered});
    if (auto told = landing.uids.find(q.uid); told != landing.uids.end()) {
      sent = imap.store_at(to, UidsAt{landing.uidvalidity, {told->second}}, patch, q.before);
      if (!sent && sent.error().message == kRenumbered) {
        diag(fmt::format("{}: {} was made anew since the server placed a moved message there",
                         store.account(), to));
        landing.uids.erase(told);
      }
    }
    if (sent || sent.error().message != kRenumbered) {
      ORLIX_TRY(settle_carried(store, to, sent));
      continue;
    }
    // Found just now, so sent as the SELECT of that search numbers them.
    Result<Uids, Failure> at = Uids{};
    ORLIX_TRY_ASSIGN(auto mid, message_id_of(store, folder, q.uid));
    if (mid) at = imap.uids_with_message_id(to, *mid);
    if (!at && at.error().kind == FailureKind::Connection) return fail(at.error().message);
    if (!at || at->size() != 1) {
      diag(
          fmt::format("{}: a flag change of a message moved to {} was dropped: it cannot be "
                      "told apart there",
                      store.account(), to));
      ORLIX_TRY(store.add_notice(NoticeKind::moved_change, kChangeNotPlaced));
      continue;
    }
    ORLIX_TRY(
        settle_carried(store, to, imap.store_at(to, UidsAt{std::nullopt, *at}, patch, q.before)));
  }
  return carried;
}

Result<Flushed> flush_queued(Backend backend, AccountStore& store, NotMade& not_made) {
  const std::string& account = store.account();
  Validities validities;
  ORLIX_TRY_ASSIGN(auto all,
                   store.read([&](store::Store& s) { return local(s.pending_flags(account)); }));
  ORLIX_TRY_ASSIGN(auto queued, without_moving(backend, store, std::move(all)));
  for (const auto& g : flag_groups(queued)) {
    if (not_made.gone.count(g.folder)) continue;
    Checked sent;
    Uids uids = uids_of(g);
    // A folder made anew between its question and the command is asked again, once.
    for (int asked = 0; !empty(g.patch) && !uids.empty(); ++asked) {
      ORLIX_TRY_ASSIGN(auto n, renumbered(backend, store, validities, g.folder, g.path, uids));
      const Resolved to = resolve(uids, n.map);
      if (!to.lost.empty()) {
        diag(
            fmt::format("{}: a queued flag change in {} was dropped: its message is no longer "
                        "known there ({} of {})",
                        account, g.path, to.lost.size(), g.members.size()));
        ORLIX_TRY(store.change([&](store::Store& s) -> Status {
          for (auto uid : to.lost) ORLIX_TRY(local(s.drop_pending(g.folder, uid)));
          return ok();
        }));
        if (backend.imap) not_made.count[g.path] += to.lost.size();
      }
      uids = to.kept;
      if (to.send.empty()) break;
      sent = backend.imap
                 ? backend.imap->store_at(g.path, UidsAt{n.uidvalidity, to.send}, g.patch, g.before)
                 : backend.bridge->store_checked(g.path, to.send, g.patch);
      if (sent || sent.error().message != kRenumbered) break;
      validities.forget(g.folder);
      if (asked > 0) {
        // Made anew twice within one flush: the next flush asks again.
        sent = fail_with(Failure{FailureKind::Temporary, kRenumbered});
        break;
      }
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
      case FailureKind::Refused: {
        ORLIX_TRY_ASSIGN(auto why, after_refusal(backend, store, g.folder, g.path, not_made));
        if (why == Refusal::gone) break;
        if (why == Refusal::kept) {
          diag(
              fmt::format("{}: {} did not open, and the server still lists it: its flag change "
                          "waits for the next flush: {}",
                          account, g.path, f.message));
          break;
        }
        diag(fmt::format("{}: the server refused a flag change in {}: {}", account, g.path,
                         f.message));
        ORLIX_TRY(store.change([&](store::Store& s) -> Status {
          for (const auto& [uid, _] : g.members) ORLIX_TRY(local(s.drop_pending(g.folder, uid)));
          return ok();
        }));
        break;
      }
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
  auto sent = send_moves(backend, store, validities, not_made, moves);
  if (sent && !not_made.gone.empty()) sent->changed = true;  // folders left the store
  if (!sent && sent.error() != kAccountGone) {
    // What was not settled may have happened on the server: the next attempt is careful.
    ORLIX_TRY(store.change([&](store::Store& s) { return local(s.retry_moves(account)); }));
  }
  return sent;
}

}  // namespace

Result<Flushed> flush(Backend backend, AccountStore& store) {
  // Told even when the flush ends early: what was dropped stays dropped.
  NotMade not_made;
  auto flushed = flush_queued(backend, store, not_made);
  ORLIX_TRY(tell_not_made(store, not_made));
  return flushed;
}

Result<Uids> bridge_current(BridgeSession& bridge, AccountStore& store, const std::string& path,
                            const Uids& uids, std::string_view what, bool* listed_nothing) {
  ORLIX_TRY_ASSIGN(auto row, store.read([&](store::Store& s) {
    return local(s.folder_by_path(store.account(), path));
  }));
  if (!row) return Uids{};
  Listings listings;
  ORLIX_TRY_ASSIGN(auto map, thunderbird_now(bridge, store, *row, uids, listings));
  if (listed_nothing) *listed_nothing = listings.listed_empty(row->id);
  Resolved to = resolve(uids, map);
  if (!to.lost.empty())
    diag(fmt::format("{}: {} of {} messages in {} were not {}: they are no longer known there",
                     store.account(), to.lost.size(), uids.size(), path, what));
  return std::move(to.send);
}

namespace {

// One group's move as it went: its stored UIDs resolved, and the server's answer.
struct GroupMove {
  Resolved to;
  Result<CopyUids, Failure> moved = CopyUids{};
};

// The group's stored UIDs as the server numbers them now and, over IMAP, their MOVE under the
// UIDVALIDITY they were resolved under; a folder made anew since it was asked is matched again
// by Message-ID, once.
Result<GroupMove> move_over_imap(Backend backend, AccountStore& store, Validities& validities,
                                 const MoveGroup& g) {
  ORLIX_TRY_ASSIGN(auto n, renumbered(backend, store, validities, g.folder, g.from, g.uids));
  GroupMove out{resolve(g.uids, n.map)};
  if (!backend.imap || out.to.send.empty()) return out;
  out.moved = backend.imap->move_at(g.from, UidsAt{n.uidvalidity, out.to.send}, g.to, g.careful);
  if (out.moved || out.moved.error().message != kRenumbered) return out;
  validities.forget(g.folder);
  ORLIX_TRY_ASSIGN(n, renumbered(backend, store, validities, g.folder, g.from, g.uids));
  out.to = resolve(g.uids, n.map);
  out.moved = CopyUids{};
  if (!out.to.send.empty())
    out.moved = backend.imap->move_at(g.from, UidsAt{n.uidvalidity, out.to.send}, g.to, g.careful);
  if (!out.moved && out.moved.error().message == kRenumbered)
    out.moved = fail_with(Failure{FailureKind::Temporary, kRenumbered});
  return out;
}

// The moves of messages the folder no longer has as they were queued: dropped, and over IMAP
// counted for the account's notice.
Status drop_lost_moves(Backend backend, AccountStore& store, const MoveGroup& g, const Uids& lost,
                       NotMade& not_made, Flushed& out) {
  if (lost.empty()) return ok();
  diag(
      fmt::format("{}: a queued move from {} to {} was dropped: its message is no longer "
                  "known there ({} of {})",
                  store.account(), g.from, g.to, lost.size(), g.uids.size()));
  ORLIX_TRY(store.change([&](store::Store& s) -> Status {
    for (auto uid : lost) ORLIX_TRY(local(s.drop_move(g.folder, uid)));
    return ok();
  }));
  if (backend.imap) not_made.count[g.from] += lost.size();
  out.changed = true;
  return ok();
}

// After the server moved the group: over IMAP each moved message's queued flag change is
// carried to its copy and the moved map learns where the copies went; then the moved messages
// leave the source folder.
Status settle_moved(Backend backend, AccountStore& store, const MoveGroup& g, const Resolved& to,
                    const CopyUids& told) {
  std::map<std::uint32_t, RemoteFlags> carried;
  if (backend.imap) {
    ORLIX_TRY_ASSIGN(auto landing, landing_of(store, g.to, to, told));
    ORLIX_TRY_ASSIGN(carried, carry_flags(*backend.imap, store, g.folder, g.to, to.kept, landing));
    ORLIX_TRY(remember(store, g.folder, landing));
  }
  return store.change([&](store::Store& s) -> Status {
    // A flag change made since it was carried waits for the next flush, which repeats the
    // move carefully (a no-op now) and carries the change.
    ORLIX_TRY_ASSIGN(auto now, local(s.pending_flags(store.account())));
    Uids gone;
    for (auto uid : to.kept) {
      auto it = std::find_if(now.begin(), now.end(), [&](const store::PendingFlags& q) {
        return q.folder == g.folder && q.uid == uid;
      });
      const auto was = carried.find(uid);
      const bool same = it == now.end() || (was != carried.end() && was->second == it->after);
      if (same || !backend.imap) {
        gone.push_back(uid);
      } else {
        ORLIX_TRY(local(s.move_uncertain(g.folder, uid)));
      }
    }
    return local(s.delete_messages(g.folder, gone));
  });
}

// A move the server did not make: a refused one is dropped; one put off may have happened, so
// the next try is careful; a lost connection ends the flush.
Status settle_unmoved(AccountStore& store, const MoveGroup& g, const Resolved& to, const Failure& f,
                      Flushed& out) {
  if (f.kind == FailureKind::Connection) return fail(f.message);
  const bool refused = f.kind == FailureKind::Refused;
  diag(fmt::format("{}: the server {} a move from {} to {}: {}", store.account(),
                   refused ? "refused" : "put off", g.from, g.to, f.message));
  ORLIX_TRY(store.change([&](store::Store& s) -> Status {
    for (auto uid : to.kept)
      ORLIX_TRY(local(refused ? s.drop_move(g.folder, uid) : s.move_uncertain(g.folder, uid)));
    return ok();
  }));
  if (refused) out.changed = true;
  return ok();
}

Result<Flushed> send_moves(Backend backend, AccountStore& store, Validities& validities,
                           NotMade& not_made, const std::vector<store::PendingMove>& moves) {
  Flushed out;
  for (const auto& g : move_groups(moves)) {
    if (not_made.gone.count(g.folder)) continue;
    ORLIX_TRY_ASSIGN(auto sent, move_over_imap(backend, store, validities, g));
    ORLIX_TRY(drop_lost_moves(backend, store, g, sent.to.lost, not_made, out));
    if (backend.bridge && !sent.to.send.empty()) {
      if (auto done = backend.bridge->move_checked(g.from, sent.to.send, g.to); !done)
        sent.moved = fail_with(done.error());
    }
    if (!sent.moved) {
      Failure f = sent.moved.error();
      if (f.kind == FailureKind::Refused) {
        ORLIX_TRY_ASSIGN(auto why, after_refusal(backend, store, g.folder, g.from, not_made));
        if (why == Refusal::gone) continue;
        // Not opened, yet listed: the move waits for the next flush as one put off would.
        if (why == Refusal::kept) f.kind = FailureKind::Temporary;
      }
      ORLIX_TRY(settle_unmoved(store, g, sent.to, f, out));
      continue;
    }
    if (sent.to.send.empty()) continue;
    ORLIX_TRY(settle_moved(backend, store, g, sent.to, *sent.moved));
    if (std::find(out.touched.begin(), out.touched.end(), g.to) == out.touched.end())
      out.touched.push_back(g.to);
  }
  return out;
}

}  // namespace

}  // namespace orlix_mail::service
