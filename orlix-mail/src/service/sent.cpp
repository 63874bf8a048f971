// Filing the kept copies of sent messages in Sent. A copy is kept in the store before the send
// answers and goes only once the server has answered its APPEND, so neither a stop nor a kill
// loses it; the begun mark, written before the APPEND, tells a later pass that the server may
// hold it already.
#include <fmt/format.h>

#include "core.hpp"
#include "orlix_mail/diag.hpp"

namespace orlix_mail::service {

Result<std::optional<std::string>> file_kept(ImapSession& imap, AccountWork& a) {
  std::unique_lock<std::mutex> held;
  if (a.filing) held = std::unique_lock<std::mutex>(*a.filing);
  ORLIX_TRY_ASSIGN(auto kept, a.store.read([&](store::Store& s) { return db(s.kept_sent(a.id)); }));
  std::optional<std::string> refused;
  if (kept.empty()) return refused;
  ORLIX_TRY_ASSIGN(
      auto sent, a.store.read([&](store::Store& s) { return db(s.folder_by_role(a.id, "sent")); }));
  auto drop = [&](const store::KeptSent& k) {
    return a.store.change([&](store::Store& s) { return db(s.drop_sent(k.id)); });
  };
  if (!sent) {
    diag(fmt::format("{}: {} sent messages were not filed: the account has no Sent folder", a.id,
                     kept.size()));
    for (const auto& k : kept) ORLIX_TRY(drop(k));
    return refused;
  }
  for (const auto& k : kept) {
    if (k.begun) {
      auto there = imap.uids_with_message_id(sent->path, k.message_id);
      if (!there && there.error().kind == FailureKind::Connection)
        return fail(there.error().message);
      if (there && !there->empty()) {
        ORLIX_TRY(drop(k));
        continue;
      }
      // A search the server would not do leaves the APPEND's own answer to decide.
    }
    ORLIX_TRY(a.store.change([&](store::Store& s) { return db(s.mark_sent_begun(k.id, true)); }));
    auto put = imap.append(sent->path, k.bytes, true, false);
    if (put) {
      ORLIX_TRY(drop(k));
      continue;
    }
    const Failure& f = put.error();
    switch (f.kind) {
      case FailureKind::Connection:
        return fail(f.message);
      case FailureKind::Temporary:
        // The server answered, so it does not hold the copy: the next pass appends it anew.
        diag(fmt::format("{}: the server put off filing a sent message in {}: {}", a.id, sent->path,
                         f.message));
        ORLIX_TRY(
            a.store.change([&](store::Store& s) { return db(s.mark_sent_begun(k.id, false)); }));
        break;
      case FailureKind::Refused:
        diag(fmt::format("A sent message was not filed in Sent: {}", f.message));
        ORLIX_TRY(drop(k));
        if (!refused) refused = f.message;
        break;
    }
  }
  return refused;
}

}  // namespace orlix_mail::service
