// Account ids, the grouping of message identifiers by folder, and the rules on views and
// settings that the page may not break.
#include <chrono>
#include <unordered_map>

#include <fmt/format.h>

#include "ops.hpp"

namespace orlix_mail::service {

std::string id_of(unsigned __int128 nanos) {
  std::string digits;
  while (nanos != 0) {
    auto d = static_cast<unsigned>(nanos % 36);
    digits.insert(digits.begin(), static_cast<char>(d < 10 ? '0' + d : 'a' + (d - 10)));
    nanos /= 36;
  }
  return "a" + digits;
}

std::string new_id() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return id_of(ns > 0 ? static_cast<unsigned __int128>(ns) : 0);
}

std::string new_id(const std::set<std::string>& taken) {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return new_id(taken, ns > 0 ? static_cast<unsigned __int128>(ns) : 0);
}

std::string new_id(const std::set<std::string>& taken, unsigned __int128 n) {
  // The clock may stand still or have stepped back; count on from it until the id is free.
  std::string id = id_of(n);
  while (taken.count(id) != 0) id = id_of(++n);
  return id;
}

Result<std::vector<Group>> group_ids(store::Store& store, const std::vector<std::string>& ids) {
  std::vector<Group> groups;
  std::unordered_map<std::int64_t, std::size_t> by_folder;
  for (const auto& id : ids) {
    auto split = store::split_id(id);
    if (!split) continue;
    if (auto known = by_folder.find(split->folder); known != by_folder.end()) {
      Group& g = groups[known->second];
      // A folder of another account: its work must not be queued under this one.
      if (g.folder.account == split->account) g.uids.push_back(split->uid);
      continue;
    }
    auto row = store.folder(split->folder);
    if (!row)
      return fail(fmt::format("The local copy of your mail could not be read: {}", row.error()));
    if (!*row || (*row)->account != split->account) continue;
    by_folder.emplace(split->folder, groups.size());
    groups.push_back({split->account, std::move(**row), {split->uid}});
  }
  return groups;
}

Status may_delete_view(std::string_view id) {
  if (id.starts_with("account-")) return fail("An account's own view goes when the account does.");
  return ok();
}

Status may_set_setting(std::string_view key) {
  if (key.starts_with("_")) return fail("That setting is not one the window can change.");
  return ok();
}

}  // namespace orlix_mail::service
