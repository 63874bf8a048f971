// The inbox watch: one IDLE command per call (RFC 2177).
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "orlix_base/ascii.hpp"
#include "session.hpp"

namespace orlix_mail::remote {

namespace ascii = orlix_base::ascii;

namespace {

using Clock = std::chrono::steady_clock;

bool keep_alive(std::string_view bytes) {
  static constexpr std::string_view line = "* OK Still here\r\n";
  return ascii::iequals(bytes, line);
}

bool is_change(const wire::Response& r) {
  using K = wire::Response::Kind;
  return r.kind == K::Exists || r.kind == K::Expunge || r.kind == K::Fetch ||
         (r.kind == K::Other && r.name == "VANISHED");
}

bool passed_over(const wire::Response& r) {
  using K = wire::Response::Kind;
  if (r.tagged()) return false;
  if (r.kind == K::Status)
    return r.status.status == wire::Status::Ok || r.status.status == wire::Status::Bye;
  if (r.kind == K::Flags || r.kind == K::Recent) return true;
  return r.kind == K::Other && (r.name == "STATUS" || r.name == "METADATA");
}

bool same(const Mailbox& a, const Mailbox& b) {
  return a.exists == b.exists && a.uidvalidity == b.uidvalidity && a.uidnext == b.uidnext;
}

bool timed_out(const Error& e) {
  return e.kind == Error::Kind::Io && (e.io == IoKind::WouldBlock || e.io == IoKind::TimedOut);
}

using Conn = Remote::Conn;

Error unreadable(const std::string& why) {
  return Error{Error::Kind::Parse,
               IoKind::Other,
               fmt::format("The server's answer could not be read: {}.", why),
               {}};
}

Result<std::string> send_idle(Conn& c) {
  auto sent = c.send(Command("IDLE"), {});
  if (!sent) return fail(friendly(sent.error()));
  return std::move(*sent);
}

// The answer to IDLE that came before its "+": refused, or completed without ever waiting. The
// connection is then dropped by its owner; DONE goes out all the same, and nothing more is read
// from it.
std::string not_waiting(Conn& c, const wire::Response& r, const std::string& tag) {
  (void)c.write_line("DONE");
  c.broken = true;
  if (r.tag != tag) {
    return friendly(Error{Error::Kind::TagMismatch,
                          IoKind::Other,
                          fmt::format("expected {}, received {}", tag, r.tag),
                          {}});
  }
  if (r.status.status == wire::Status::Ok)
    return "The server ended the wait for new mail before it began.";
  return friendly(Error{r.status.status == wire::Status::Bad ? Error::Kind::Bad : Error::Kind::No,
                        IoKind::Other,
                        r.status.text,
                        {}});
}

// Reads up to the server's "+": answers whether a change was announced before it, which still
// counts.
Result<bool> until_continuation(Conn& c, const std::string& tag) {
  bool changed = false;
  for (;;) {
    auto f = c.read_framed(c.small_cap(), c.stream.read_timeout());
    if (!f) {
      if (timed_out(f.error())) c.broken = true;
      return fail(friendly(f.error()));
    }
    auto r = wire::parse_response(f->bytes, c.opts.limits.depth);
    if (!r) {
      c.broken = true;
      return fail(friendly(unreadable(r.error())));
    }
    if (r->kind == wire::Response::Kind::Continuation) return changed;
    if (r->tagged()) return fail(not_waiting(c, *r, tag));
    if (is_change(*r)) changed = true;
  }
}

// How a wait ended: a change, the limit or the stop (neither a change nor an error), or an
// error; and whether the server completed the IDLE itself.
struct Waited {
  bool changed = false;
  bool ended_by_server = false;
  std::optional<Error> error;

  static Waited change() { return {true, false, std::nullopt}; }
  static Waited failed(Error e, bool ended_by_server = false) {
    return {false, ended_by_server, std::move(e)};
  }
};

// What one response heard during the wait means: the wait's end, or nothing (it goes on).
std::optional<Waited> heard(const wire::Framed& f, const std::string& tag, int depth) {
  if (keep_alive(f.bytes)) return std::nullopt;
  auto r = wire::parse_response(f.bytes, depth);
  if (!r) return Waited::failed(unreadable(r.error()));
  if (is_change(*r)) return Waited::change();
  if (passed_over(*r)) return std::nullopt;
  return Waited::failed(Error{Error::Kind::Unexpected, IoKind::Other, wire::render(f.bytes), {}},
                        r->tagged() && r->tag == tag);
}

// Waits in slices, so that a stop is seen soon, until a change, a silence of `limit`, the
// longest wait or the stop.
Waited wait_for_change(Conn& c, const std::string& tag, std::chrono::milliseconds limit,
                       const std::atomic<bool>& stop) {
  const auto start = Clock::now();
  auto silence_end = start + limit;
  const auto hard_end = start + c.opts.timing.idle_max;
  while (!stop.load()) {
    const auto now = Clock::now();
    const auto end = std::min(silence_end, hard_end);
    if (now >= end) break;
    const auto slice = std::min(c.opts.timing.idle_slice,
                                std::chrono::duration_cast<std::chrono::milliseconds>(end - now) +
                                    std::chrono::milliseconds(1));
    auto f = c.read_framed(c.small_cap(), slice);
    if (!f) {
      if (timed_out(f.error())) continue;  // no data yet: partial lines stay in the reader
      return Waited::failed(std::move(f).error());
    }
    silence_end = Clock::now() + limit;
    if (auto ended = heard(*f, tag, c.opts.limits.depth)) return std::move(*ended);
  }
  return {};
}

// DONE after every wait; what it brings back does not change the answer.
void end_idle(Conn& c, const std::string& tag, bool ended_by_server) {
  if (c.broken) return;
  if (ended_by_server) {
    (void)c.write_line("DONE");
    c.broken = true;
  } else if (c.write_line("DONE")) {
    (void)c.complete(tag, {}, c.small_cap());
  }
}

}  // namespace

Result<bool> Remote::idle(std::string_view path, std::chrono::seconds limit,
                          const std::atomic<bool>& stop) {
  return idle(path, std::chrono::duration_cast<std::chrono::milliseconds>(limit), stop);
}

Result<bool> Remote::idle(std::string_view path, std::chrono::milliseconds limit,
                          const std::atomic<bool>& stop) {
  ORLIX_TRY_ASSIGN(const Mailbox box, select(path));
  const bool moved_on = quiet_ && quiet_->path == path && !same(quiet_->box, box);
  quiet_.reset();
  if (moved_on) return true;
  Conn& c = *c_;
  ORLIX_TRY_ASSIGN(const std::string tag, send_idle(c));
  ORLIX_TRY_ASSIGN(const bool announced, until_continuation(c, tag));
  const Waited w = announced ? Waited::change() : wait_for_change(c, tag, limit, stop);
  end_idle(c, tag, w.ended_by_server);
  if (w.error) return fail(friendly(*w.error));
  if (!w.changed) quiet_ = Quiet{std::string(path), box};
  return w.changed;
}

}  // namespace orlix_mail::remote
