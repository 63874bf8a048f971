// The parts of the page's mail operations that need only the store and plain values: people
// suggestions, the account views and accounts of the state, the agenda, the grouping of message
// identifiers, new account ids and the rules on views and settings.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "orlix_base/utf8.hpp"
#include "orlix_mail/model.hpp"
#include "orlix_mail/result.hpp"
#include "orlix_mail/store.hpp"

namespace orlix_mail::service {

// ---- Text ----

// Cut of Unicode white space at both ends.
using orlix_base::utf8::trim_white_space;
// Full lower-casing with the root locale.
std::string lower_case(std::string_view text);
// Full lower-casing (root locale), then the Latin letters with accents to plain ones.
std::string fold(std::string_view text);

// ---- People suggestions ----

// The people of the address rows (newest first) that match the typed text, ordered and cut at
// the limit (0 counts as 1). `own` holds the user's addresses, lower-cased.
std::vector<PersonSeen> suggest(const std::vector<store::AddressRow>& rows,
                                const std::set<std::string>& own, std::string_view typed,
                                std::uint32_t limit);

// ---- Account ids ----

// "a" and the nanoseconds in base 36; "a" alone for 0.
std::string id_of(unsigned __int128 nanos);
// An id from the clock that none of `taken` holds: a clock stepped back could give an id that
// is already in use, and everything of the new account is written under its id.
std::string new_id(const std::set<std::string>& taken);
std::string new_id();
// As new_id(taken) with the clock reading `nanos`.
std::string new_id(const std::set<std::string>& taken, unsigned __int128 nanos);

// ---- The state ----

// "account-{id}" named by the label, with the account's color, query "account:{id}".
View account_view(const store::StoredAccount& account);
// The account as the page sees it, from its last error and its sign-in note; a refused
// sending login asks for the password too.
Account account_record(const store::StoredAccount& account, const std::optional<std::string>& error,
                       const std::optional<std::string>& note, bool sending_refused = false);
inline constexpr std::int64_t kAgendaSpan = 1'296'000'000;
// The first instant of the local day that holds `now_seconds`.
std::int64_t day_start_ms(std::int64_t now_seconds);
// The stored invitations expanded into [from, to), each entry as its JSON text.
Result<std::vector<std::string>> agenda_of(store::Store& store, std::int64_t from, std::int64_t to);

// ---- Message identifiers ----

struct Group {
  std::string account;
  store::FolderRow folder;
  std::vector<std::uint32_t> uids;
};
// One group per folder row, UIDs in the given order. Identifiers that do not split, whose folder
// row is gone, or whose folder row belongs to another account than the identifier names, are
// skipped. Store errors come back as the store sentence.
Result<std::vector<Group>> group_ids(store::Store& store, const std::vector<std::string>& ids);

// ---- Views and settings ----

Status may_delete_view(std::string_view id);
Status may_set_setting(std::string_view key);

inline constexpr const char* kSignInMissing =
    "This account's sign-in is missing. Remove it and add it again.";
inline constexpr const char* kMissingPassword =
    "The password for this account is missing. Enter it again.";

}  // namespace orlix_mail::service
