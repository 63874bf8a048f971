#include "thunderbird_send.hpp"

#include <optional>

#include "orlix_mail/store.hpp"

namespace orlix_mail::service {
namespace {

// The answered message as this Thunderbird session numbers it; none when it is gone, and the
// message then goes out as a new one rather than as a reply to another.
Result<std::optional<std::uint32_t>> answered_now(BridgeSession& bridge, AccountStore& store,
                                                  const Draft& draft) {
  if (!draft.in_reply_to) return std::optional<std::uint32_t>();
  const auto at = store::split_id(*draft.in_reply_to);
  if (!at) return std::optional<std::uint32_t>();
  ORLIX_TRY_ASSIGN(auto row, store.read([&](store::Store& s) { return db(s.folder(at->folder)); }));
  if (!row) return std::optional<std::uint32_t>();
  ORLIX_TRY_ASSIGN(auto ids, bridge_current(bridge, store, row->path, {at->uid}, "answered"));
  if (ids.empty()) return std::optional<std::uint32_t>();
  return std::optional<std::uint32_t>(ids.front());
}

}  // namespace

Status thunderbird_send(Core& core, const std::string& id, const AccountConfig& account,
                        const std::vector<smtp::Part>& files, const Draft& draft) {
  if (!core.backends.bridge) return fail(kNotAvailable);
  ORLIX_TRY_ASSIGN(auto bridge, core.backends.bridge->connect(account.thunderbird.value_or("")));
  AccountStore store(core.store, id);
  ORLIX_TRY_ASSIGN(auto answered, answered_now(*bridge, store, draft));
  auto sent = bridge->send(*account.identity, draft, files, answered);
  if (sent) return ok();
  // Never sent again by itself: a connection lost under it says what may have become of it.
  if (sent.error().kind == FailureKind::Connection) return fail(kThunderbirdSendLost);
  return fail(std::move(sent).error().message);
}

}  // namespace orlix_mail::service
