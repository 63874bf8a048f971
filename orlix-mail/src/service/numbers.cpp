/*
 * Translates between the UIDs a Thunderbird folder's messages are stored under and the numbers
 * they have in the bridge's session. thunderbird_now answers for chosen UIDs and writes nothing.
 * thunderbird_known prepares a whole folder for the sync and saves new numbers when the session
 * has changed; to_uids then uses its table to turn the sync's answer back. Both of the first two
 * fall back on matching by Message-ID when a stored number comes from another session.
 */
#include "numbers.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "orlix_mail/diag.hpp"
#include "sync_local.hpp"

namespace orlix_mail::service {
namespace {

using sync_detail::local;

// Stored UID -> listed number, for each Message-ID that exactly one stored and one listed
// message hold; a message without one matches none.
std::map<std::uint32_t, std::uint32_t> matched(const std::vector<store::ThunderbirdNumber>& stored,
                                               const Listings::Listed& listed) {
  // Counted on both sides because a shared Message-ID cannot tell which message is which: if
  // stored UIDs 5 and 6 both have <a> and the listing has it once, as 12, neither is matched.
  std::map<std::string, int> stored_count, listed_count;
  std::map<std::string, std::uint32_t> number_of;
  for (const auto& n : stored)
    if (n.message_id && !n.message_id->empty()) ++stored_count[*n.message_id];
  for (const auto& [number, mid] : listed) {
    if (mid.empty()) continue;
    ++listed_count[mid];
    // A repeated Message-ID overwrites the earlier number, which does no harm as the number is
    // read only where the count is 1.
    number_of[mid] = number;
  }
  std::map<std::uint32_t, std::uint32_t> out;
  for (const auto& n : stored) {
    // An empty Message-ID was not counted above, so its count is 0 here and the message is passed
    // over.
    if (!n.message_id || stored_count[*n.message_id] != 1) continue;
    auto it = listed_count.find(*n.message_id);
    if (it != listed_count.end() && it->second == 1) out[n.uid] = number_of[*n.message_id];
  }
  return out;
}

// When the bridge names no session there is nothing to compare with, and every stored number is
// taken as current.
bool in_session(const store::ThunderbirdNumber& n, std::optional<std::uint32_t> session) {
  return !session || n.session == session;
}

Result<std::vector<store::ThunderbirdNumber>> numbers_of(AccountStore& store, std::int64_t folder) {
  return store.read([&](store::Store& s) { return local(s.thunderbird_numbers(folder)); });
}

}  // namespace

Result<const Listings::Listed*> Listings::listed(BridgeSession& bridge, std::int64_t folder,
                                                 const std::string& path) {
  if (auto it = listed_.find(folder); it != listed_.end()) return &it->second;
  ORLIX_TRY_ASSIGN(auto ids, bridge.message_ids(path, kSyncWindow));
  // Later insertions into a std::map do not move its elements, so the pointer holds as long as
  // this Listings does. A failed listing is not kept, and the next call asks the bridge again.
  return &listed_.emplace(folder, std::move(ids)).first->second;
}

// False also for a folder not listed yet, or whose listing failed: that is not the same as knowing
// it holds messages.
bool Listings::listed_empty(std::int64_t folder) const {
  auto it = listed_.find(folder);
  return it != listed_.end() && it->second.empty();
}

Result<Renumbered> thunderbird_now(BridgeSession& bridge, AccountStore& store,
                                   const store::FolderRow& folder, const Uids& uids,
                                   Listings& listings) {
  const auto session = bridge.session();
  ORLIX_TRY_ASSIGN(const auto stored, numbers_of(store, folder.id));
  std::map<std::uint32_t, const store::ThunderbirdNumber*> by_uid;
  for (const auto& n : stored) by_uid[n.uid] = &n;
  Renumbered out;
  // Filled at the first UID whose number is from another session, so a folder with current numbers
  // costs no listing. With UID 7 stored as number 3 and its Message-ID now listed as 12, the
  // answer for 7 is 12.
  std::optional<std::map<std::uint32_t, std::uint32_t>> rematch;
  for (auto uid : uids) {
    auto it = by_uid.find(uid);
    if (it == by_uid.end()) {
      out[uid] = std::nullopt;
    } else if (in_session(*it->second, session)) {
      out[uid] = it->second->number;
    } else {
      if (!rematch) {
        ORLIX_TRY_ASSIGN(const auto* listed, listings.listed(bridge, folder.id, folder.path));
        diag(
            fmt::format("{}: Thunderbird restarted since {} was read: its messages are found "
                        "again by Message-ID",
                        store.account(), folder.path));
        rematch = matched(stored, *listed);
      }
      auto m = rematch->find(uid);
      out[uid] = m == rematch->end() ? std::nullopt : std::optional(m->second);
    }
  }
  return out;
}

Result<Numbered> thunderbird_known(BridgeSession& bridge, AccountStore& store,
                                   const store::FolderRow& folder) {
  Numbered out;
  out.session = bridge.session();
  ORLIX_TRY_ASSIGN(auto stored, numbers_of(store, folder.id));
  // One number from another session is enough to have the whole folder renumbered.
  const bool other_session = std::any_of(
      stored.begin(), stored.end(), [&](const auto& n) { return !in_session(n, out.session); });
  if (other_session) {
    Listings listings;
    ORLIX_TRY_ASSIGN(const auto* listed, listings.listed(bridge, folder.id, folder.path));
    const auto kept = matched(stored, *listed);
    diag(
        fmt::format("{}: Thunderbird restarted since {} was read: {} of its {} messages were "
                    "found again by Message-ID",
                    store.account(), folder.path, kept.size(), stored.size()));
    // out.session has a value here, since in_session is false only when there is a session to
    // compare with.
    ORLIX_TRY(store.change([&](store::Store& s) {
      return local(s.renumber_thunderbird(
          folder.id, *out.session,
          std::vector<std::pair<std::uint32_t, std::uint32_t>>(kept.begin(), kept.end())));
    }));
    // The rows read before still carry the old numbers, so they are read again after the write.
    ORLIX_TRY_ASSIGN(stored, numbers_of(store, folder.id));
  }
  ORLIX_TRY_ASSIGN(const auto flags,
                   store.read([&](store::Store& s) { return local(s.known(folder.id)); }));
  for (const auto& n : stored) {
    auto f = flags.find(n.uid);
    // The flags come from a separate read, so a row may lack them. Skipping it in both maps keeps
    // their keys the same.
    if (f == flags.end()) continue;
    out.known[n.number] = f->second;
    out.uids[n.number] = n.uid;
  }
  return out;
}

// Run once on a state: the numbers are overwritten by UIDs, and a second run would take those UIDs
// for numbers.
Status to_uids(store::Store& s, std::int64_t folder, const Numbered& numbered, FolderState& state) {
  std::map<std::uint32_t, std::uint32_t> uids = numbered.uids;
  // The session the answer itself names goes before the one read ahead of the sync.
  const auto session = state.uidvalidity ? state.uidvalidity : numbered.session;
  for (auto& m : state.messages) {
    // With 12 -> 7 known, message 12 becomes UID 7, while an unknown 15 gets a new UID. That one
    // is put in the table too, so a repeated 15 gets the same UID, and the flags and calendars
    // below, which must come after this loop, can find it.
    if (!uids.contains(m.uid)) {
      ORLIX_TRY_ASSIGN(auto uid, s.new_thunderbird_uid(folder, m.uid, session));
      uids[m.uid] = uid;
    }
    m.uid = uids[m.uid];
  }
  std::vector<std::pair<std::uint32_t, RemoteFlags>> flags;
  for (auto& [number, f] : state.flags)
    if (auto it = uids.find(number); it != uids.end()) flags.emplace_back(it->second, std::move(f));
  state.flags = std::move(flags);
  std::vector<std::pair<std::uint32_t, std::string>> calendars;
  for (auto& [number, ical] : state.calendars)
    if (auto it = uids.find(number); it != uids.end())
      calendars.emplace_back(it->second, std::move(ical));
  state.calendars = std::move(calendars);
  return ok();
}

}  // namespace orlix_mail::service
