// Thunderbird numbers its messages anew in each of its sessions, and may give an old number to
// another message; the page, undo and the queues hold ids longer than that. So a Thunderbird
// folder's stored messages keep their UIDs across sessions, and the store keeps beside each the
// number it has in a session. Every bridge call that names stored messages turns their UIDs
// into the session's numbers here, and the sync turns the numbers it lists back into UIDs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sync.hpp"

namespace orlix_mail::service {

// A stored UID -> the number of the same message in the bridge's session now, none when it
// cannot be told.
using Renumbered = std::map<std::uint32_t, std::optional<std::uint32_t>>;

// Folders' windows as Thunderbird numbers them now, each listed at most once by a holder.
class Listings {
 public:
  // Thunderbird's number and Message-ID ("<...>", empty when none) of each listed message.
  using Listed = std::vector<std::pair<std::uint32_t, std::string>>;
  Result<const Listed*> listed(BridgeSession& bridge, std::int64_t folder, const std::string& path);
  // Whether the folder was listed, and held nothing.
  bool listed_empty(std::int64_t folder) const;

 private:
  std::map<std::int64_t, Listed> listed_;
};

// The numbers of stored `uids` in the bridge's session: a message numbered in that session
// gives its number; one numbered in an earlier one (the folder not yet synced in this one) is
// matched by its Message-ID in the folder's listing; a UID the folder does not hold gives none.
Result<Renumbered> thunderbird_now(BridgeSession& bridge, AccountStore& store,
                                   const store::FolderRow& folder, const Uids& uids,
                                   Listings& listings);

// A Thunderbird folder's stored messages as the sync hands them to the bridge: flags by this
// session's numbers, and each number's UID.
struct Numbered {
  Known known;
  std::map<std::uint32_t, std::uint32_t> uids;
  std::optional<std::uint32_t> session;
};

// The folder's messages by this session's numbers. A folder last synced in another session is
// renumbered first: a stored message whose Message-ID one stored and one listed message hold
// keeps its UID, flags, labels, cached body, invitation and queued changes, and takes its new
// number; every other stored message goes.
Result<Numbered> thunderbird_known(BridgeSession& bridge, AccountStore& store,
                                   const store::FolderRow& folder);

// The sync's answer from numbers into UIDs, inside the sync's write: a number not known gets a
// new UID (Store::new_thunderbird_uid). Entries that name no message are left out.
Status to_uids(store::Store& s, std::int64_t folder, const Numbered& numbered, FolderState& state);

}  // namespace orlix_mail::service
