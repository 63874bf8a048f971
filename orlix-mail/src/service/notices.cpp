/*
 * Keeps the accounts' notices in memory and carries changes to them out to the page. Notices takes
 * no lock of its own, so the functions at the end reach it inside core.moves->with. The page is
 * told once that call has returned; ending or dismissing what is not there tells it nothing.
 */
#include "notices.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core.hpp"

namespace orlix_mail::service {
namespace {

// The six kinds are split between this and dismissable without overlap. A kind put in neither
// would gather one notice for each differing text, and the user could not dismiss them.
bool one_per_account(NoticeKind kind) {
  return kind == NoticeKind::moved_change || kind == NoticeKind::sent_copy ||
         kind == NoticeKind::sending_refused;
}

}  // namespace

bool dismissable(NoticeKind kind) {
  return kind == NoticeKind::changes_not_made || kind == NoticeKind::kept_draft ||
         kind == NoticeKind::cut_send;
}

std::string changes_not_made(std::size_t count, const std::string& folder) {
  if (count == 1)
    return fmt::format(
        "1 change to a message in \"{}\" was not made: the folder was renamed or removed on the "
        "server.",
        folder);
  return fmt::format(
      "{} changes to messages in \"{}\" were not made: the folder was renamed or removed on the "
      "server.",
      count, folder);
}

void Notices::add(const std::string& account, NoticeKind kind, std::string text) {
  auto& list = lists_[account];
  for (auto& n : list) {
    if (n.kind != kind) continue;
    if (one_per_account(kind)) {
      // Only the text changes: the notice keeps its id and its place in the list, so an id the
      // page already holds still names it.
      n.text = std::move(text);
      return;
    }
    if (n.text == text) return;
  }
  // made_ counts over all accounts and clear() leaves it alone, so ids do not repeat: after "n4"
  // comes "n5", whichever account it is for.
  list.push_back({"n" + std::to_string(++made_), kind, std::move(text)});
}

void Notices::end(const std::string& account, NoticeKind kind) {
  auto it = lists_.find(account);
  if (it == lists_.end()) return;
  std::erase_if(it->second, [&](const Notice& n) { return n.kind == kind; });
  if (it->second.empty()) lists_.erase(it);
}

bool Notices::dismiss(const std::string& account, const std::string& id) {
  auto it = lists_.find(account);
  if (it == lists_.end()) return false;
  const auto gone =
      std::erase_if(it->second, [&](const Notice& n) { return n.id == id && dismissable(n.kind); });
  if (it->second.empty()) lists_.erase(it);
  return gone > 0;
}

std::vector<Notice> Notices::of(const std::string& account) const {
  auto it = lists_.find(account);
  if (it == lists_.end()) return {};
  return it->second;
}

void Notices::forget(const std::string& account) {
  lists_.erase(account);
}

Status add_notice(Core& core, const std::string& account, NoticeKind kind, std::string text) {
  ORLIX_TRY(core.moves->with([&](Moves& m) { m.notices.add(account, kind, std::move(text)); }));
  if (core.notify) core.notify(accounts_changed());
  return ok();
}

Status end_notices(Core& core, const std::string& account, NoticeKind kind) {
  // end() reports nothing but can only shrink the list, so a different size means that something
  // ended.
  ORLIX_TRY_ASSIGN(bool ended, core.moves->with([&](Moves& m) {
    const auto before = m.notices.of(account).size();
    m.notices.end(account, kind);
    return m.notices.of(account).size() != before;
  }));
  if (ended && core.notify) core.notify(accounts_changed());
  return ok();
}

Status Mail::dismiss_notice(const std::string& account, const std::string& notice) {
  Core& core = *core_;
  // One already gone (dismissed twice, or ended meanwhile) is no error.
  ORLIX_TRY_ASSIGN(auto found, core.moves->with([&](Moves& m) -> std::optional<bool> {
    // of() returns a copy, so dismiss() can erase from the real list during the loop. No value
    // means the id is not there; false means its kind is not the user's to end.
    for (const auto& n : m.notices.of(account))
      if (n.id == notice) return m.notices.dismiss(account, notice);
    return std::nullopt;
  }));
  if (!found) return ok();
  if (!*found) return fail("That notice goes by itself once what it tells of is mended.");
  if (core.notify) core.notify(accounts_changed());
  return ok();
}

}  // namespace orlix_mail::service
