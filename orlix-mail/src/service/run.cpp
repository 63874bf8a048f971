// One job on a worker's live connection.
#include <fmt/format.h>

#include "core.hpp"

namespace orlix_mail::service {
namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

Result<std::string> done(Status s) {
  if (!s) return fail(std::move(s).error());
  return std::string();
}
Result<std::string> done(Checked s) {
  if (!s) return fail(std::move(s).error().message);
  return std::string();
}

// For jobs that are never run again: a connection lost under them promises no retry, and says
// what may have become of the work instead.
Result<std::string> unsure(Checked s, const char* lost) {
  if (!s && s.error().kind == FailureKind::Connection) return fail(lost);
  return done(std::move(s));
}

constexpr const char* kGoneFromThunderbird =
    "Thunderbird no longer has this message: it may have been moved or deleted there.";

Status connect(Link& link, AccountWork& a) {
  if (is_thunderbird(a.config)) {
    if (!a.backends.bridge) return fail(kNotAvailable);
    ORLIX_TRY_ASSIGN(link.bridge, a.backends.bridge->connect(a.config.thunderbird.value_or("")));
    return ok();
  }
  ORLIX_TRY_ASSIGN(link.imap, a.keys->connect(a.id, a.config));
  return ok();
}

Status flush_job(Link& link, AccountWork& a) {
  ORLIX_TRY_ASSIGN(auto flushed, a.steps->flush(link, a));
  bool changed = flushed.changed || !flushed.touched.empty();
  for (const auto& path : flushed.touched) {
    ORLIX_TRY_ASSIGN(
        auto row, a.store.read([&](store::Store& s) { return db(s.folder_by_path(a.id, path)); }));
    if (!row) continue;  // dropped since the flush moved mail into it
    ORLIX_TRY_ASSIGN(bool folder_changed, a.steps->sync_one(link, a, *row));
    changed = changed || folder_changed;
  }
  if (changed && a.notify) a.notify(account_changed(a.id));
  return ok();
}

// A draft whose APPEND lost its answer may be stored: one new connection looks for it in the
// folder by the Message-ID it was written with.
Result<std::string> draft_lost(Link& link, AccountWork& a, const job::Append& j) {
  if (j.message_id.empty()) return fail(kDraftLost);
  link.drop();
  if (!connect(link, a) || !link.imap) return fail(kDraftMaybeSaved);
  auto there = link.imap->uids_with_message_id(j.path, j.message_id);
  if (!there) return fail(kDraftMaybeSaved);
  if (there->empty()) return fail(kDraftLost);
  return std::string();
}

// The kept Sent copies, filed before another job; a refusal is said in the account's notice.
// A connection lost under them gives the job a new one of its own, so that the job fails, if
// it does, in its own words.
Status file_before(Link& link, AccountWork& a) {
  auto filed = file_kept(*link.imap, a);
  if (filed) return ok();
  if (filed.error() == kAccountGone) return fail(kAccountGone);
  link.drop();
  return connect(link, a);
}

}  // namespace

Result<std::string> run(Link& link, AccountWork& a, Job& job) {
  const bool fresh = link.none();
  if (fresh) ORLIX_TRY(connect(link, a));
  const bool imap = link.imap != nullptr;
  // At the worker's start and after every reconnect, and at each account sync and flush,
  // copies that wait for Sent are filed first. A folder's sync is left out: one follows every
  // filing, and a copy the server put off would be tried again at once.
  const bool files =
      std::holds_alternative<job::Sync>(job) || std::holds_alternative<job::Flush>(job);
  if (imap && (fresh || files) && !std::holds_alternative<job::FileSent>(job))
    ORLIX_TRY(file_before(link, a));
  return std::visit(
      Overload{
          [&](job::Sync&) { return done(a.steps->sync_account(link, a, std::nullopt)); },
          [&](job::SyncFolder& j) { return done(a.steps->sync_account(link, a, j.path)); },
          [&](job::Fetch& j) -> Result<std::string> {
            if (imap) return link.imap->fetch_at(j.path, UidsAt{j.uidvalidity, {j.uid}});
            ORLIX_TRY_ASSIGN(auto ids,
                             bridge_current(*link.bridge, a.store, j.path, {j.uid}, "opened"));
            if (ids.empty()) return fail(kGoneFromThunderbird);
            return link.bridge->fetch(j.path, ids.front());
          },
          [&](job::Store& j) -> Result<std::string> {
            if (j.uids.empty()) return std::string();  // a barrier: nothing to send
            if (imap) return done(link.imap->store_checked(j.path, j.uids, j.patch, j.before));
            return done(link.bridge->store_checked(j.path, j.uids, j.patch));
          },
          [&](job::Append& j) -> Result<std::string> {
            if (!imap) return std::string();  // Thunderbird files its own copies
            if (j.look_first && !j.message_id.empty()) {
              // A search the server would not do leaves it to the APPEND.
              auto there = link.imap->uids_with_message_id(j.path, j.message_id);
              if (!there && there.error().kind == FailureKind::Connection) return fail(kDraftLost);
              if (there && !there->empty()) return std::string();
            }
            auto put = link.imap->append(j.path, j.bytes, true, j.draft);
            if (!put && put.error().kind == FailureKind::Connection && j.draft)
              return draft_lost(link, a, j);
            return unsure(std::move(put), j.draft ? kDraftLost : kSentCopyLost);
          },
          [&](job::Delete& j) -> Result<std::string> {
            if (imap) return done(link.imap->delete_at(j.path, UidsAt{j.uidvalidity, j.uids}));
            ORLIX_TRY_ASSIGN(auto ids,
                             bridge_current(*link.bridge, a.store, j.path, j.uids, "deleted"));
            if (ids.empty()) return std::string();
            return done(link.bridge->delete_messages(ids));
          },
          [&](job::SaveDraft& j) -> Result<std::string> {
            if (imap) return fail("This account saves drafts by IMAP.");
            return unsure(link.bridge->save_draft(j.identity, j.draft, j.parts), kDraftLost);
          },
          [&](job::CreateFolder& j) -> Result<std::string> {
            if (!imap) return fail("Folders for a Thunderbird account are made in Thunderbird.");
            // On a server in its legacy layout the top level is shared space, not the user's.
            ORLIX_TRY_ASSIGN(std::string path, link.imap->personal_prefix());
            path += j.name;
            ORLIX_TRY(link.imap->create(path));
            return path;
          },
          [&](job::Flush&) { return done(flush_job(link, a)); },
          [&](job::Stop&) -> Result<std::string> { return std::string(); },
          [&](job::FileSent&) -> Result<std::string> {
            if (!imap) return std::string();
            return done(file_kept(*link.imap, a));
          },
      },
      job);
}

void reply(Job& job, Result<std::string> result) {
  auto status = [&]() -> Status {
    if (!result) return fail(result.error());
    return ok();
  };
  std::visit(Overload{
                 [&](job::Fetch& j) { (void)j.reply.send(std::move(result)); },
                 [&](job::Store& j) { (void)j.reply.send(status()); },
                 [&](job::Delete& j) { (void)j.reply.send(status()); },
                 [&](job::SaveDraft& j) { (void)j.reply.send(status()); },
                 [&](job::CreateFolder& j) { (void)j.reply.send(std::move(result)); },
                 [&](job::Append& j) {
                   if (j.reply) (void)j.reply->send(status());
                 },
                 [&](job::SyncFolder& j) {
                   if (j.reply) (void)j.reply->send(status());
                 },
                 [](auto&) {},
             },
             job);
}

void abandon(Job& job, std::string cause) {
  std::visit(Overload{
                 [&](job::Fetch& j) { j.reply.abandon(std::move(cause)); },
                 [&](job::Store& j) { j.reply.abandon(std::move(cause)); },
                 [&](job::Delete& j) { j.reply.abandon(std::move(cause)); },
                 [&](job::SaveDraft& j) { j.reply.abandon(std::move(cause)); },
                 [&](job::CreateFolder& j) { j.reply.abandon(std::move(cause)); },
                 [&](job::Append& j) {
                   if (j.reply) j.reply->abandon(std::move(cause));
                 },
                 [&](job::SyncFolder& j) {
                   if (j.reply) j.reply->abandon(std::move(cause));
                 },
                 [](auto&) {},
             },
             job);
}

}  // namespace orlix_mail::service
