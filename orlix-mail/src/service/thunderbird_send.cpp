#include "thunderbird_send.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "orlix_mail/diag.hpp"
#include "orlix_mail/store.hpp"

namespace orlix_mail::service {
namespace {

constexpr std::string_view kThunderbirdSaid = "Thunderbird said: ";

// The sentence for a reply whose message Thunderbird could not find yet; `said` is its error,
// none when it listed nothing.
std::string not_started(const std::optional<std::string>& said) {
  if (!said)
    return "Thunderbird could not start this reply yet. Nothing was sent; send it again in a "
           "moment.";
  return fmt::format(
      "Thunderbird could not start this reply yet: it said \"{}\". Nothing was sent; send it "
      "again in a moment.",
      *said);
}

// The answered message as this Thunderbird session numbers it; none when it is gone, and the
// message then goes out as a new one rather than as a reply to another. A Thunderbird only just
// started may fail the listing that finds it again, or list nothing yet: that is tried again
// each rematch_step for up to rematch_span before the request goes, never taken for the message
// being gone.
Result<std::optional<std::uint32_t>> answered_now(const Timing& timing, BridgeSession& bridge,
                                                  AccountStore& store, const Draft& draft) {
  if (!draft.in_reply_to) return std::optional<std::uint32_t>();
  const auto at = store::split_id(*draft.in_reply_to);
  if (!at) return std::optional<std::uint32_t>();
  ORLIX_TRY_ASSIGN(auto row, store.read([&](store::Store& s) { return db(s.folder(at->folder)); }));
  if (!row) return std::optional<std::uint32_t>();
  const auto end = timing.monotonic() + timing.rematch_span;
  bool said_before = false;
  for (;;) {
    bool listed_nothing = false;
    auto ids = bridge_current(bridge, store, row->path, {at->uid}, "answered", &listed_nothing);
    std::optional<std::string> said;
    if (ids) {
      if (!listed_nothing) {
        if (ids->empty()) return std::optional<std::uint32_t>();
        return std::optional<std::uint32_t>(ids->front());
      }
    } else {
      // Only Thunderbird's own answer is tried again; a lost connection says so at once.
      const std::string& e = ids.error();
      if (!e.starts_with(kThunderbirdSaid)) return fail(e);
      said = e.substr(kThunderbirdSaid.size());
    }
    if (timing.monotonic() + timing.rematch_step > end) return fail(not_started(said));
    if (!said_before) {
      diag(fmt::format(
          "{}: Thunderbird {} while the reply's message was looked for in {}; it is "
          "looked for again",
          store.account(), said ? "said \"" + *said + "\"" : "listed nothing", row->path));
      said_before = true;
    }
    timing.sleep(timing.rematch_step);
  }
}

}  // namespace

Status thunderbird_send(Core& core, const std::string& id, const AccountConfig& account,
                        const std::vector<smtp::Part>& files, const Draft& draft) {
  if (!core.backends.bridge) return fail(kNotAvailable);
  ORLIX_TRY_ASSIGN(auto bridge, core.backends.bridge->connect(account.thunderbird.value_or("")));
  AccountStore store(core.store, id);
  ORLIX_TRY_ASSIGN(auto answered, answered_now(core.timing, *bridge, store, draft));
  auto sent = bridge->send(*account.identity, draft, files, answered);
  if (sent) return ok();
  // Never sent again by itself: a connection lost under it says what may have become of it.
  if (sent.error().kind == FailureKind::Connection) return fail(kThunderbirdSendLost);
  return fail(std::move(sent).error().message);
}

}  // namespace orlix_mail::service
