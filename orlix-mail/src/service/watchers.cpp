// The watchers: one per account, each with a connection of its own, asking the worker for a
// sync once a burst of changes on the server has gone quiet.
#include <algorithm>

#include "orlix_mail/capability.hpp"
#include "sync.hpp"

namespace orlix_mail::service {
namespace {

using ms = std::chrono::milliseconds;

// Sleeps `wait` in slices, reading the stop flag between them; false when it was set.
bool pause(ms wait, const std::atomic<bool>& stop, const Timing& t) {
  while (wait.count() > 0) {
    if (stop.load()) return false;
    const ms step = std::min(wait, t.slice);
    t.sleep(step);
    wait -= step;
  }
  return !stop.load();
}

// How one connection ended: the watcher is done, it served (a wait on it ended normally), or it
// failed (no connection, or one whose first wait failed).
enum class Round { Done, Served, Failed };

// Runs rounds until one is done or the stop flag is set. A round that served is followed at
// once; after a failed one the pause doubles from reconnect_first up to `longest`, or every
// round trip would be a new login.
template <class F>
void reconnecting(ms longest, const std::atomic<bool>& stop, const Timing& t, F round) {
  ms wait = t.reconnect_first;
  for (;;) {
    if (stop.load()) return;
    switch (round()) {
      case Round::Done:
        return;
      case Round::Served:
        wait = t.reconnect_first;
        continue;
      case Round::Failed:
        break;
    }
    if (!pause(wait, stop, t)) return;
    wait = std::min(wait * 2, longest);
  }
}

bool has_idle(const ImapSession& s) {
  return announces(s.capabilities(), "IDLE");
}

}  // namespace

void watch_inbox(const std::string& account, const ImapConnect& connect, SharedStore& store,
                 const AskSync& ask, const std::atomic<bool>& stop, const Timing& timing) {
  bool notice = false;
  // Mail that came while no IDLE ran is already in the inbox when the next one begins, so IDLE
  // never tells of it: after a broken wait, the inbox is synced once a new SELECT answered.
  bool missed = false;
  reconnecting(timing.reconnect_max_imap, stop, timing, [&] {
    auto connected = connect();
    if (!connected) {
      if (!notice &&
          connected.error().find("refused the user name or password") != std::string::npos) {
        (void)ask(std::nullopt);
        notice = true;
      }
      return Round::Failed;
    }
    std::unique_ptr<ImapSession> session = std::move(*connected);
    if (!has_idle(*session)) {
      session->logout();
      return Round::Done;
    }
    auto inbox = store.with([&](store::Store& s) { return s.folder_by_role(account, "inbox"); });
    if (!inbox && store.failed()) {
      session->logout();
      return Round::Done;
    }
    const std::string path = inbox && *inbox ? (*inbox)->path : std::string("INBOX");
    if (stop.load()) {
      session->logout();
      return Round::Done;
    }
    if (missed) {
      // The SELECT that answers the inbox's UIDVALIDITY.
      if (!session->uidvalidity(path)) return Round::Failed;  // broken: no LOGOUT
      if (!ask(path)) {
        session->logout();
        return Round::Done;
      }
      missed = false;
    }

    bool pending = false;
    bool waited = false;  // a wait on this connection has ended normally
    for (;;) {
      auto changed =
          session->idle(path, pending ? timing.quiet_seconds : timing.idle_seconds, stop);
      if (!changed) {
        session.reset();  // broken: no LOGOUT
        notice = false;
        missed = true;
        break;
      }
      waited = true;
      if (pending && !*changed && !ask(path)) {
        session->logout();
        return Round::Done;
      }
      pending = *changed;
      if (stop.load()) {
        session->logout();
        return Round::Done;
      }
    }
    // A first wait that fails (IDLE refused, the inbox rejected) counts as a failed attempt.
    return waited ? Round::Served : Round::Failed;
  });
}

void watch_thunderbird(const std::string& key, const EventsConnect& connect, const AskSync& ask,
                       const std::atomic<bool>& stop, const Timing& timing) {
  const std::string prefix = key + "://";
  auto concerns = [&](const json::Value& data) {
    const json::Value* folder = data.find("folderId");
    return !folder || !folder->is_string() || folder->as_string().starts_with(prefix);
  };
  reconnecting(timing.reconnect_max_bridge, stop, timing, [&] {
    auto connected = connect();
    if (!connected) return Round::Failed;
    std::unique_ptr<BridgeEvents> events = std::move(*connected);
    bool pending = false;
    bool waited = false;
    for (;;) {
      auto event = events->next_event(pending ? timing.quiet_seconds : timing.event_seconds);
      if (!event) {
        events.reset();
        break;
      }
      waited = true;
      const bool ours = *event && concerns(**event);
      if (pending && (!*event || !ours)) {
        if (!ask(std::nullopt)) return Round::Done;
        pending = false;
      } else if (*event) {
        pending = ours;
      }
      if (stop.load()) return Round::Done;
    }
    return waited ? Round::Served : Round::Failed;
  });
}

}  // namespace orlix_mail::service
