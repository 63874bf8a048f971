// The inbox watch: one IDLE command per call (RFC 2177).
#include <algorithm>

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
  auto sent = c.send(Command("IDLE"), {});
  if (!sent) return fail(friendly(sent.error()));
  const std::string tag = *sent;

  // Until the server's "+": a change announced before it still counts.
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
      return fail(
          friendly(Error{Error::Kind::Parse,
                         IoKind::Other,
                         fmt::format("The server's answer could not be read: {}.", r.error()),
                         {}}));
    }
    if (r->kind == wire::Response::Kind::Continuation) break;
    if (r->tagged()) {
      // Refused, or completed without ever waiting. The connection is then dropped by its
      // owner; DONE goes out all the same, and nothing more is read from it.
      (void)c.write_line("DONE");
      c.broken = true;
      if (r->tag != tag) {
        return fail(friendly(Error{Error::Kind::TagMismatch,
                                   IoKind::Other,
                                   fmt::format("expected {}, received {}", tag, r->tag),
                                   {}}));
      }
      if (r->status.status == wire::Status::Ok)
        return fail("The server ended the wait for new mail before it began.");
      Error e{r->status.status == wire::Status::Bad ? Error::Kind::Bad : Error::Kind::No,
              IoKind::Other,
              r->status.text,
              {}};
      return fail(friendly(e));
    }
    if (is_change(*r)) changed = true;
  }

  std::optional<Error> error;
  bool ended_by_server = false;
  const auto start = Clock::now();
  auto silence_end = start + limit;
  const auto hard_end = start + c.opts.timing.idle_max;
  while (!changed) {
    if (stop.load()) break;
    const auto now = Clock::now();
    const auto end = std::min(silence_end, hard_end);
    if (now >= end) break;
    const auto slice = std::min(c.opts.timing.idle_slice,
                                std::chrono::duration_cast<std::chrono::milliseconds>(end - now) +
                                    std::chrono::milliseconds(1));
    auto f = c.read_framed(c.small_cap(), slice);
    if (!f) {
      if (timed_out(f.error())) continue;  // no data yet: partial lines stay in the reader
      error = std::move(f).error();
      break;
    }
    silence_end = Clock::now() + limit;
    if (keep_alive(f->bytes)) continue;
    auto r = wire::parse_response(f->bytes, c.opts.limits.depth);
    if (!r) {
      error = Error{Error::Kind::Parse,
                    IoKind::Other,
                    fmt::format("The server's answer could not be read: {}.", r.error()),
                    {}};
      break;
    }
    if (is_change(*r)) {
      changed = true;
      break;
    }
    if (passed_over(*r)) continue;
    if (r->tagged() && r->tag == tag) ended_by_server = true;
    error = Error{Error::Kind::Unexpected, IoKind::Other, wire::render(f->bytes), {}};
    break;
  }

  // DONE after every wait; what it brings back does not change the answer.
  if (!c.broken) {
    if (ended_by_server) {
      (void)c.write_line("DONE");
      c.broken = true;
    } else if (c.write_line("DONE")) {
      (void)c.complete(tag, {}, c.small_cap());
    }
  }
  if (error) return fail(friendly(*error));
  if (!changed) quiet_ = Quiet{std::string(path), box};
  return changed;
}

}  // namespace orlix_mail::remote
