// Filing the kept copies of sent messages in Sent. A copy is kept in the store before the send
// answers and goes only once the server has filed it (or the account has no Sent folder), so
// neither a stop, a kill nor a server's refusal loses it; the begun mark, written before the
// APPEND, tells a later pass that the server may hold it already, or may still come to: such
// a copy is appended again only after Sent has gone without it for a while.
#include <fmt/format.h>

#include "core.hpp"
#include "orlix_mail/diag.hpp"

namespace orlix_mail::service {
namespace {

std::int64_t now_ms(const AccountWork& a) {
  return a.timing.wall_ms ? a.timing.wall_ms() : 0;
}

// Whether a copy the server refused has waited long enough to be tried again.
bool due(AccountWork& a, const store::KeptSent& k) {
  std::optional<std::int64_t> refused;
  (void)a.store.moves([&](Moves& m) {
    if (auto it = m.sent_refused.find(k.id); it != m.sent_refused.end()) refused = it->second;
  });
  return !refused || now_ms(a) - *refused >= a.timing.sent_retry.count();
}

Status settle(AccountWork& a, const store::KeptSent& k, std::optional<std::int64_t> refused_at) {
  return a.store.moves([&](Moves& m) {
    m.sent_missing.erase(k.id);
    if (refused_at) {
      m.sent_refused[k.id] = *refused_at;
    } else {
      m.sent_refused.erase(k.id);
    }
  });
}

// Whether a begun copy that Sent does not hold may be appended again: only once Sent has gone
// without it for Timing::sent_settle, since the APPEND of a connection that went may still land.
bool settled_missing(AccountWork& a, const store::KeptSent& k) {
  bool settled = false;
  (void)a.store.moves([&](Moves& m) {
    const auto [it, first] = m.sent_missing.try_emplace(k.id, now_ms(a));
    settled = !first ? now_ms(a) - it->second >= a.timing.sent_settle.count()
                     : a.timing.sent_settle.count() <= 0;
  });
  return settled;
}

}  // namespace

std::string server_words(std::string_view sentence) {
  constexpr std::string_view said = "The server said: ";
  if (sentence.starts_with(said)) sentence.remove_prefix(said.size());
  return with_full_stop(sentence);
}

Status file_kept(ImapSession& imap, AccountWork& a) {
  std::unique_lock<std::mutex> held;
  if (a.filing) held = std::unique_lock<std::mutex>(*a.filing);
  ORLIX_TRY_ASSIGN(auto kept, a.store.read([&](store::Store& s) { return db(s.kept_sent(a.id)); }));
  // Ends the notice once nothing waits any more.
  auto done = [&]() -> Status {
    ORLIX_TRY_ASSIGN(auto left,
                     a.store.read([&](store::Store& s) { return db(s.kept_sent(a.id)); }));
    if (left.empty()) ORLIX_TRY(a.store.end_notices(NoticeKind::sent_copy));
    return ok();
  };
  if (kept.empty()) return done();
  ORLIX_TRY_ASSIGN(
      auto sent, a.store.read([&](store::Store& s) { return db(s.folder_by_role(a.id, "sent")); }));
  auto drop = [&](const store::KeptSent& k) -> Status {
    ORLIX_TRY(a.store.change([&](store::Store& s) { return db(s.drop_sent(k.id)); }));
    return settle(a, k, std::nullopt);
  };
  if (!sent) {
    diag(fmt::format("{}: {} sent messages were not filed: the account has no Sent folder", a.id,
                     kept.size()));
    for (const auto& k : kept) ORLIX_TRY(drop(k));
    return done();
  }
  for (const auto& k : kept) {
    if (!due(a, k)) continue;
    if (k.begun) {
      auto there = imap.uids_with_message_id(sent->path, k.message_id);
      if (!there && there.error().kind == FailureKind::Connection)
        return fail(there.error().message);
      if (there && !there->empty()) {
        ORLIX_TRY(drop(k));
        continue;
      }
      // A search the server would not do leaves the APPEND's own answer to decide.
      if (there && !settled_missing(a, k)) continue;
    }
    ORLIX_TRY(a.store.change([&](store::Store& s) { return db(s.mark_sent_begun(k.id, true)); }));
    auto put = imap.append(sent->path, k.bytes, true, false);
    if (put) {
      ORLIX_TRY(drop(k));
      continue;
    }
    const Failure& f = put.error();
    if (f.kind == FailureKind::Connection) return fail(f.message);
    // The server answered, so it does not hold the copy: a later pass appends it anew.
    ORLIX_TRY(a.store.change([&](store::Store& s) { return db(s.mark_sent_begun(k.id, false)); }));
    const bool put_off = f.kind == FailureKind::Temporary;
    diag(fmt::format("{}: the server {} filing a sent message in {}: {}", a.id,
                     put_off ? "put off" : "refused", sent->path, f.message));
    ORLIX_TRY(settle(a, k, put_off ? std::nullopt : std::optional<std::int64_t>(now_ms(a))));
    ORLIX_TRY(a.store.add_notice(
        NoticeKind::sent_copy,
        fmt::format("A sent message could not be put in Sent: {} OrlixMail tries it again later.",
                    server_words(f.message))));
  }
  return done();
}

}  // namespace orlix_mail::service
