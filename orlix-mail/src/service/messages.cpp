// The state snapshot, people suggestions, the local message changes, opening messages, and
// views and settings.
#include <algorithm>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "core.hpp"
#include "ops.hpp"
#include "orlix_mail/diag.hpp"
#include "orlix_mail/parse.hpp"
#include "orlix_mail/service.hpp"

namespace orlix_mail::service {
namespace {

json::Value ids_changed(const std::vector<std::string>& ids) {
  std::vector<json::Value> items;
  items.reserve(ids.size());
  for (const auto& id : ids) items.push_back(json::Value::string(id));
  return json::Value::object({{"ids", json::Value::array(std::move(items))}});
}

json::Value views_changed() {
  return json::Value::object({{"views", json::Value::boolean(true)}});
}

void announce(Core& core, const json::Value& change) {
  if (core.notify) core.notify(change);
}

// Takes the second id of each pair, which is where place_moved found the message. The store is
// asked with these, while announcements carry the ids the caller gave.
std::vector<std::string> now_ids(const Placed& placed) {
  std::vector<std::string> out;
  for (const auto& [_, now] : placed.pairs) out.push_back(now);
  return out;
}

// A change made again clears the notice of one that could not be placed, unless this one
// could not be placed either.
Status renew_notices(Core& core, const std::vector<Group>& groups, const Placed& placed) {
  // The accounts come from the groups, so one account with messages in three folders is cleared
  // once. Clearing must come before setting: if A and B were changed and B also lost a message,
  // both are cleared and then B is noted again. The other order would wipe B's new notice.
  std::set<std::string> accounts;
  for (const auto& g : groups) accounts.insert(g.account);
  ORLIX_TRY(note_lost(core, accounts, false));
  return note_lost(core, placed.lost, true);
}

// Whether a write of an open went through. One that did not is said in a diagnostic line, and
// a full disk on the account's line too, where the user sees it.
bool cache_write(Core& core, const std::string& account, const Status& written) {
  if (written) return true;
  diag(fmt::format("{}: an opened message was not kept in the local copy: {}", account,
                   written.error()));
  // Other write errors end with the diagnostic line, since the message still opens and only its
  // local copy is absent. A full disk goes into the error map that state() reads, so the
  // announcement follows that entry.
  if (!written.error().starts_with(kNoRoom)) return false;
  (void)core.errors->with([&](auto& errors) { errors[account] = written.error(); });
  announce(core, accounts_changed());
  return false;
}

}  // namespace

// Builds the whole snapshot while holding the store, so accounts, folder counts, views and
// settings belong to the same moment. The error map is taken inside the store, and the moves and
// the sign-in notes inside both. Code that holds one of those and then asks for the store would
// reverse this order and could deadlock.
Result<State> Mail::state() {
  Core& core = *core_;
  return core.store->with([&](store::Store& s) -> Result<State> {
    return core.errors->with([&](std::map<std::string, std::string>& errors) -> Result<State> {
      State st;
      ORLIX_TRY_ASSIGN(auto accounts, db(s.accounts()));
      for (const auto& a : accounts) {
        st.views.push_back(account_view(a));
        ORLIX_TRY_ASSIGN(auto counts, db(s.folder_counts(a.id)));
        // The third field stays empty for other backends. A thunderbird account gets a map even
        // when no counts are known yet, so an empty map and no map mean different things to the
        // reader.
        AccountFolders folders{a.id, std::move(counts), std::nullopt};
        if (a.config.backend == "thunderbird") {
          ORLIX_TRY(core.moves->with([&](Moves& m) {
            auto it = m.thunderbird_counts.find(a.id);
            folders.thunderbird_counts = it == m.thunderbird_counts.end()
                                             ? std::map<std::string, std::optional<std::int64_t>>()
                                             : it->second;
          }));
        }
        st.folders.push_back(std::move(folders));
        std::optional<std::string> error;
        if (auto e = errors.find(a.id); e != errors.end()) error = e->second;
        std::vector<Notice> notices;
        ORLIX_TRY(core.moves->with([&](Moves& m) { notices = m.notices.of(a.id); }));
        ORLIX_TRY_ASSIGN(auto note, core.keys->note_of(a.id));
        // Worked out from the notices before their texts are moved into the record below, and
        // passed on as a plain flag.
        const bool sending_refused =
            std::any_of(notices.begin(), notices.end(),
                        [](const Notice& n) { return n.kind == NoticeKind::sending_refused; });
        st.accounts.push_back(account_record(a, error, note, sending_refused));
        // Appends to the record pushed just above, so this loop has to stay after that push.
        for (auto& n : notices)
          st.accounts.back().notices.push_back({n.id, std::move(n.text), dismissable(n.kind)});
      }
      ORLIX_TRY_ASSIGN(auto views, db(s.views()));
      // Saved views land behind the account views, which the loop over accounts has already added.
      for (auto& v : views) st.views.push_back(std::move(v));
      // Today by the service's clock, so a test can stand on a chosen day.
      const std::int64_t now = core.timing.wall_ms ? core.timing.wall_ms() / 1000
                                                   : static_cast<std::int64_t>(std::time(nullptr));
      // Both clocks arrive here in whole seconds: a wall_ms of 86400123 becomes 86400. The agenda
      // then runs from the start of that day for kAgendaSpan.
      const std::int64_t start = day_start_ms(now);
      ORLIX_TRY_ASSIGN(st.agenda, agenda_of(s, start, start + kAgendaSpan));
      ORLIX_TRY_ASSIGN(auto settings, db(s.settings()));
      for (const auto& [k, v] : settings) st.settings.emplace(k, v.dump());
      st.secret_store = std::string(core.keys->secrets().store_name());
      return st;
    });
  });
}

// The user's own addresses are lower-cased for comparison and copied out with at most 20000
// address rows. The matching then runs on these copies, after the store is released, so typing a
// name does not hold up the workers.
Result<std::vector<PersonSeen>> Mail::people(const std::string& prefix, std::uint32_t limit) {
  std::set<std::string> own;
  std::vector<store::AddressRow> rows;
  ORLIX_TRY(core_->store->with([&](store::Store& s) -> Status {
    ORLIX_TRY_ASSIGN(auto accounts, db(s.accounts()));
    for (const auto& a : accounts) own.insert(lower_case(a.config.email));
    ORLIX_TRY_ASSIGN(rows, db(s.addresses(20000)));
    return ok();
  }));
  return suggest(rows, own, prefix, limit);
}

Result<std::vector<Summary>> Mail::list(const Scope& scope) {
  return core_->store->with([&](store::Store& s) { return db(s.list(scope, 5000)); });
}

Result<std::string> Mail::list_json(const Scope& scope) {
  return core_->store->with([&](store::Store& s) { return db(s.list_json(scope, 5000)); });
}

Status Mail::set_flags(const std::vector<std::string>& ids, const Flags& patch) {
  Core& core = *core_;
  // An id from before a move that has landed names the message where it is now.
  ORLIX_TRY_ASSIGN(auto placed, place_moved(core, ids, false));
  // The groups are read under one hold of the store and written under a later one, so a message
  // can vanish in between.
  ORLIX_TRY_ASSIGN(auto groups, core.store->with([&](store::Store& s) {
    return group_ids(s, now_ids(placed));
  }));
  // One transaction: a failed write leaves no message marked, or queued, against the answer.
  ORLIX_TRY(core.store->with([&](store::Store& st) {
    return db(st.transaction([&](store::Store& s) -> Status {
      for (const auto& g : groups) {
        for (auto uid : g.uids) {
          ORLIX_TRY_ASSIGN(auto before, s.flags(g.folder.id, uid));
          // No flags means the message is no longer held: it is passed over, and the rest of the
          // change goes on.
          if (!before) continue;
          RemoteFlags after = patch.applied_to(*before);
          // The queue entry needs the flags from before and after the patch, so they are read
          // before the row is overwritten.
          ORLIX_TRY(s.queue_flags(g.folder.id, uid, g.account, *before, after));
          ORLIX_TRY(s.set_flags(g.folder.id, uid, after));
        }
      }
      return ok();
    }));
  }));
  std::set<std::string> accounts;
  for (const auto& g : groups) accounts.insert(g.account);
  // Sent only once the transaction has succeeded, so the worker finds the queued changes. A failed
  // send is ignored because the change itself already stands in the store.
  for (const auto& a : accounts) (void)send_job(core, a, job::Flush{});
  ORLIX_TRY(renew_notices(core, groups, placed));
  announce(core, ids_changed(ids));
  return ok();
}

// The change is made in the store alone and no job goes to a worker. An empty `until` is handed to
// the store as it is.
Status Mail::snooze(const std::vector<std::string>& ids, std::optional<std::int64_t> until) {
  ORLIX_TRY_ASSIGN(auto placed, place_moved(*core_, ids, false));
  ORLIX_TRY(note_lost(*core_, placed.lost, true));
  ORLIX_TRY(core_->store->with([&](store::Store& s) -> Status {
    for (const auto& id : now_ids(placed)) {
      ORLIX_TRY_ASSIGN(auto summary, db(s.summary(id)));
      if (!summary) continue;
      ORLIX_TRY(db(s.snooze(*summary, until)));
    }
    return ok();
  }));
  announce(*core_, ids_changed(ids));
  return ok();
}

Status Mail::delete_messages(const std::vector<std::string>& ids) {
  Core& core = *core_;
  // It expunges on the server, so it follows a moved message only to a place that is certain.
  ORLIX_TRY_ASSIGN(auto placed, place_moved(core, ids, true));
  ORLIX_TRY(note_lost(core, placed.lost, true));
  ORLIX_TRY_ASSIGN(auto groups, core.store->with([&](store::Store& s) {
    return group_ids(s, now_ids(placed));
  }));
  for (auto& g : groups) {
    // An identifier carries no UIDVALIDITY: only UIDs of messages we still hold may reach the
    // server, or a stale one could expunge a message the user never saw.
    ORLIX_TRY_ASSIGN(auto held, core.store->with([&](store::Store& s) -> Result<Uids> {
      Uids kept;
      for (auto uid : g.uids) {
        ORLIX_TRY_ASSIGN(auto flags, db(s.flags(g.folder.id, uid)));
        if (flags) kept.push_back(uid);
      }
      return kept;
    }));
    // With nothing held in this folder, no delete job is sent.
    if (held.empty()) continue;
    // The server goes first, with the store released while the worker answers. If it fails, the
    // local rows stay and the messages remain visible. The folder's uidvalidity travels along with
    // the UIDs, which mean nothing without it.
    ORLIX_TRY(ask(core, g.account, [&](Reply reply) {
      return Job(job::Delete{std::move(reply), g.folder.path, held, g.folder.uidvalidity});
    }));
    ORLIX_TRY(core.store->with(
        [&](store::Store& s) { return db(s.delete_messages(g.folder.id, held)); }));
  }
  announce(core, ids_changed(ids));
  return ok();
}

// Answers from the local copy when it has the bytes, and otherwise fetches them through the
// account's worker and tries to keep them. message() and attachment() both come through here, so
// opening a message usually spares its attachments a second fetch.
Result<std::pair<Summary, std::string>> Mail::raw(const std::string& id) {
  Core& core = *core_;
  constexpr const char* gone = "That message is no longer here.";
  store::SplitId at;
  store::FolderRow folder;
  ORLIX_TRY_ASSIGN(auto summary, core.store->with([&](store::Store& s) -> Result<Summary> {
    ORLIX_TRY_ASSIGN(auto found, db(s.summary(id)));
    if (!found) return fail(gone);
    // An id that cannot be split gets the same answer as one that is not found.
    auto split = store::split_id(id);
    if (!split) return fail(gone);
    at = *split;
    ORLIX_TRY_ASSIGN(auto row, db(s.folder(at.folder)));
    if (!row) return fail("That message's folder is gone.");
    folder = std::move(*row);
    return std::move(*found);
  }));
  ORLIX_TRY_ASSIGN(auto cached,
                   core.store->with([&](store::Store& s) { return db(s.raw(at.folder, at.uid)); }));
  if (cached) return std::pair{std::move(summary), std::move(*cached)};

  // The store is not held during the fetch, which is why the folder row was copied out above.
  ORLIX_TRY_ASSIGN(auto bytes,
                   ask_fetch(core, summary.account, folder.path, at.uid, folder.uidvalidity));
  // The message shows from the bytes fetched whatever the writes meet; a later open caches it.
  if (!cache_write(core, at.account, core.store->with([&](store::Store& s) {
        return s.set_raw(at.folder, at.uid, bytes);
      })))
    return std::pair{std::move(summary), std::move(bytes)};
  // Reached only when the bytes were kept. The account is announced only if the invitation was
  // stored too, since without it nothing in the agenda could have changed.
  if (auto ical = parse::calendar_of(bytes)) {
    if (cache_write(core, at.account, core.store->with([&](store::Store& s) {
          return s.put_invite(at.account, at.folder, at.uid, *ical);
        })))
      announce(core, account_changed(at.account));
  }
  return std::pair{std::move(summary), std::move(bytes)};
}

Result<Message> Mail::message(const std::string& id) {
  ORLIX_TRY_ASSIGN(auto got, raw(id));
  // The bytes are only read, while the summary is moved into the finished message.
  return parse::message(got.second, std::move(got.first));
}

Result<Mail::File> Mail::attachment(const std::string& id, const std::string& file) {
  ORLIX_TRY_ASSIGN(auto got, raw(id));
  auto part = parse::attachment(got.second, file);
  if (!part) return fail("That attachment is not in the message.");
  return File{std::move(part->name), std::move(part->type), std::move(part->contents)};
}

Status Mail::save_view(const View& view) {
  ORLIX_TRY(core_->store->with([&](store::Store& s) { return db(s.put_view(view)); }));
  announce(*core_, views_changed());
  return ok();
}

Status Mail::delete_view(const std::string& id) {
  ORLIX_TRY(may_delete_view(id));
  ORLIX_TRY(core_->store->with([&](store::Store& s) { return db(s.delete_view(id)); }));
  announce(*core_, views_changed());
  return ok();
}

// Settings the service keeps for itself, such as the `_views_seeded` mark, are written straight to
// the store and do not pass this check. Unlike the view changes, a stored setting is not
// announced.
Status Mail::set_setting(const std::string& key, const json::Value& value) {
  ORLIX_TRY(may_set_setting(key));
  return core_->store->with([&](store::Store& s) { return db(s.set_setting(key, value)); });
}

}  // namespace orlix_mail::service
