// The account sync: folders from the server's listing, then the newest window of each synced
// folder into the store.
#include <algorithm>
#include <set>

#include "numbers.hpp"
#include "sync.hpp"
#include "sync_local.hpp"

namespace orlix_mail::service {
namespace {

using sync_detail::local;

constexpr const char* kNotOnServer = "That folder is not on the server.";
constexpr const char* kRoles[] = {"inbox", "sent", "drafts", "archive", "trash", "junk"};

Result<std::vector<ListedFolder>> list_folders(Backend b) {
  if (b.imap) return b.imap->folders();
  return b.bridge->folders();
}

Result<FolderState> sync_folder(Backend b, const std::string& path, const Known& known,
                                const std::string& account,
                                const std::optional<std::string>& next) {
  if (b.imap) return b.imap->sync_folder(path, known, kSyncWindow, account, next);
  return b.bridge->sync_folder(path, known, kSyncWindow, account);
}

Result<std::optional<store::FolderRow>> stored_folder(AccountStore& store,
                                                      const std::string& path) {
  return store.read(
      [&](store::Store& s) { return local(s.folder_by_path(store.account(), path)); });
}

// Steps 2: one named folder, stored or listed.
Result<std::vector<store::FolderRow>> named_folder(Backend b, AccountStore& store,
                                                   const std::string& path) {
  ORLIX_TRY_ASSIGN(auto row, stored_folder(store, path));
  if (row) return std::vector<store::FolderRow>{*row};
  ORLIX_TRY_ASSIGN(auto listed, list_folders(b));
  auto it = std::find_if(listed.begin(), listed.end(),
                         [&](const ListedFolder& f) { return f.name == path; });
  if (it == listed.end()) return fail(kNotOnServer);
  std::vector<store::FolderRow> out;
  ORLIX_TRY(store.change([&](store::Store& s) -> Status {
    ORLIX_TRY_ASSIGN(auto id, local(s.put_folder(store.account(), it->name, it->label, it->role)));
    ORLIX_TRY_ASSIGN(auto stored, local(s.folder(id)));
    if (stored) out.push_back(*stored);
    return ok();
  }));
  return out;
}

struct Chosen {
  std::vector<store::FolderRow> folders;
  bool folders_changed = false;
};

// The listing replaces the stored folders; the first folder of each sync role is chosen.
Result<Chosen> role_folders(Backend b, AccountStore& store) {
  ORLIX_TRY_ASSIGN(auto listed, list_folders(b));
  const std::string& account = store.account();
  Chosen out;
  ORLIX_TRY(store.change([&](store::Store& s) -> Status {
    ORLIX_TRY_ASSIGN(auto before, local(s.folders(account)));
    std::set<std::string> old_paths;
    for (const auto& f : before) old_paths.insert(f.path);
    std::vector<std::int64_t> keep;
    std::set<std::string> new_paths;
    for (const auto& f : listed) {
      ORLIX_TRY_ASSIGN(auto id, local(s.put_folder(account, f.name, f.label, f.role)));
      keep.push_back(id);
      new_paths.insert(f.name);
    }
    ORLIX_TRY(local(s.keep_folders(account, keep)));
    out.folders_changed = old_paths != new_paths;
    ORLIX_TRY_ASSIGN(auto after, local(s.folders(account)));
    for (const char* role : kRoles) {
      auto it = std::find_if(after.begin(), after.end(),
                             [&](const store::FolderRow& f) { return f.role == role; });
      if (it != after.end()) out.folders.push_back(*it);
    }
    return ok();
  }));
  return out;
}

// A folder whose sync failed and that the server no longer lists (renamed or removed since it
// was stored or listed) leaves the store now, as the next listing would take it, unless changes
// to it wait for the server: the flush tells of those. Whether it left.
Result<bool> dropped_if_gone(Backend b, AccountStore& store, const store::FolderRow& folder) {
  if (!b.imap) return false;
  auto listed = b.imap->listed(folder.path);
  if (!listed || *listed) return false;
  bool dropped = false;
  ORLIX_TRY(store.change([&](store::Store& s) -> Status {
    ORLIX_TRY_ASSIGN(auto pending, local(s.pending_uids(folder.id)));
    ORLIX_TRY_ASSIGN(auto moving, local(s.moving_uids(folder.id)));
    if (!pending.empty() || !moving.empty()) return ok();
    ORLIX_TRY(local(s.remove_folder(store.account(), folder.id)));
    dropped = true;
    return ok();
  }));
  return dropped;
}

}  // namespace

Status sync_account(Backend backend, AccountStore& store, const Notifier& notify,
                    const std::optional<std::string>& folder) {
  const std::string& account = store.account();
  ORLIX_TRY_ASSIGN(auto flushed, flush(backend, store));
  bool announce = flushed.changed || !flushed.touched.empty();

  std::vector<store::FolderRow> list;
  if (folder) {
    ORLIX_TRY_ASSIGN(list, named_folder(backend, store, *folder));
  } else {
    ORLIX_TRY_ASSIGN(auto chosen, role_folders(backend, store));
    list = std::move(chosen.folders);
    announce = announce || chosen.folders_changed;
  }

  for (const auto& path : flushed.touched) {
    const bool listed = std::any_of(list.begin(), list.end(),
                                    [&](const store::FolderRow& f) { return f.path == path; });
    if (listed) continue;
    ORLIX_TRY_ASSIGN(auto row, stored_folder(store, path));
    if (row) list.push_back(*row);  // one the listing just dropped is skipped
  }

  for (std::size_t i = 0; i < list.size(); ++i) {
    // The next folder is opened behind this one's last command, while its answers come.
    const std::optional<std::string> next =
        i + 1 < list.size() ? std::optional(list[i + 1].path) : std::nullopt;
    auto synced = sync_one(backend, store, list[i], next);
    if (!synced) {
      ORLIX_TRY_ASSIGN(bool dropped, dropped_if_gone(backend, store, list[i]));
      if (!dropped) return fail(synced.error());
      if (notify) notify(sync_detail::changed_payload(account));
      announce = false;
      if (folder && i == 0) return fail(kNotOnServer);
      continue;
    }
    const bool changed = *synced;
    if (changed || announce) {
      if (notify) notify(sync_detail::changed_payload(account));
      announce = false;
    }
  }
  if (announce && notify) notify(sync_detail::changed_payload(account));
  return ok();
}

Result<bool> sync_one(Backend backend, AccountStore& store, const store::FolderRow& folder,
                      const std::optional<std::string>& next) {
  const std::string& account = store.account();
  // A Thunderbird folder is asked by Thunderbird's numbers, its answer stored by UIDs.
  std::optional<Numbered> numbered;
  Known known;
  if (backend.bridge) {
    ORLIX_TRY_ASSIGN(numbered, thunderbird_known(*backend.bridge, store, folder));
    for (const auto& [number, uid] : numbered->uids) known[uid] = numbered->known.at(number);
  } else {
    ORLIX_TRY_ASSIGN(auto stored,
                     store.read([&](store::Store& s) { return local(s.known(folder.id)); }));
    known = Known(stored.begin(), stored.end());
  }

  ORLIX_TRY_ASSIGN(auto state, sync_folder(backend, folder.path, numbered ? numbered->known : known,
                                           account, next));
  bool reset = false;
  ORLIX_TRY(store.change([&](store::Store& s) -> Status {
    ORLIX_TRY_ASSIGN(reset, local(s.set_folder_state(folder.id, state.uidvalidity, state.uidnext)));
    return ok();
  }));
  if (reset) {
    known.clear();
    if (numbered) numbered = Numbered{{}, {}, numbered->session};
    ORLIX_TRY_ASSIGN(state, sync_folder(backend, folder.path, numbered ? numbered->known : known,
                                        account, next));
  }

  // The result goes in one transaction: a failure in the middle leaves the folder as it was.
  bool changed = reset;
  ORLIX_TRY(store.change([&](store::Store& st) -> Status {
    return local(st.transaction([&](store::Store& s) -> Status {
      if (numbered) ORLIX_TRY(to_uids(s, folder.id, *numbered, state));
      ORLIX_TRY_ASSIGN(auto queued, s.pending_uids(folder.id));
      // A message whose move waits for the server stays until the flush has settled the move,
      // or the move would be lost with it.
      ORLIX_TRY_ASSIGN(auto moving, s.moving_uids(folder.id));
      std::set<std::uint32_t> window;
      for (const auto& [uid, _] : state.flags) window.insert(uid);
      std::vector<std::uint32_t> gone;
      for (const auto& [uid, _] : known)
        if (!window.contains(uid) && !moving.contains(uid)) gone.push_back(uid);
      if (!gone.empty()) ORLIX_TRY(s.delete_messages(folder.id, gone));

      changed = changed || !gone.empty() || !state.messages.empty();
      for (const auto& [uid, flags] : state.flags) {
        if (queued.contains(uid)) continue;
        auto k = known.find(uid);
        if (k == known.end() || k->second == flags) continue;
        ORLIX_TRY(s.set_flags(folder.id, uid, flags));
        changed = true;
      }
      for (const auto& m : state.messages)
        ORLIX_TRY(
            s.put_message(folder.id, m.uid, m.summary,
                          static_cast<std::uint32_t>(std::min<std::uint64_t>(m.size, UINT32_MAX))));
      for (const auto& [uid, ical] : state.calendars)
        ORLIX_TRY(s.put_invite(account, folder.id, uid, ical));
      return ok();
    }));
  }));
  // Thunderbird lists only what it has downloaded: for a folder that listed nothing, its count
  // tells an empty folder from one it never fetched.
  if (backend.bridge) {
    std::optional<std::optional<std::int64_t>> count;
    if (state.flags.empty()) count = backend.bridge->message_count(folder.path);
    ORLIX_TRY(store.moves([&](Moves& m) {
      auto& counts = m.thunderbird_counts[account];
      if (count)
        counts[folder.path] = *count;
      else
        counts.erase(folder.path);
    }));
  }
  return changed;
}

}  // namespace orlix_mail::service
