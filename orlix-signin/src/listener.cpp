#include "orlix_signin/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "orlix_base/utf8.hpp"
#include "text.hpp"

namespace orlix_signin {
namespace {

using Clock = std::chrono::steady_clock;
using orlix_base::fail;

constexpr std::size_t kMaxLine = 8192;
// More silent connections than this wait in the backlog instead of using up descriptors.
constexpr std::size_t kMaxConnections = 32;

std::string os_error(int e) {
  char buf[256];
  // GNU strerror_r may return a static text instead of filling buf.
  const char* text = strerror_r(e, buf, sizeof buf);
  return text;
}

struct Connection {
  Fd fd;
  std::string data;
  Clock::time_point budget_end;
};

enum class Read { More, Line, Broken };

// Reads what is there; Line when a whole line (or the longest allowed, or all before the peer
// closed) is in `line`.
Read read_some(Connection& c, std::string& line) {
  char buf[kMaxLine];
  for (;;) {
    const std::size_t room = kMaxLine - c.data.size();
    const ssize_t n = ::recv(c.fd.get(), buf, room, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Read::More;
      return Read::Broken;
    }
    const std::size_t before = c.data.size();
    c.data.append(buf, static_cast<std::size_t>(n));
    const std::size_t lf = c.data.find('\n', before);
    if (lf != std::string::npos) {
      line = c.data.substr(0, lf + 1);
      return Read::Line;
    }
    if (n == 0 || c.data.size() >= kMaxLine) {
      line = c.data;
      return Read::Line;
    }
  }
}

// Linux reports some network errors of a connection that is already gone through accept.
bool connection_gone(int e) {
  switch (e) {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// In constant time over the expected state, so a local guesser learns nothing from timing.
bool state_matches(const std::optional<std::string>& got, std::string_view expected) {
  if (!got || got->size() != expected.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i)
    diff |= static_cast<unsigned char>((*got)[i] ^ expected[i]);
  return diff == 0;
}

int poll_timeout(Clock::time_point now, Clock::time_point until) {
  if (until <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return static_cast<int>(std::min<long long>(ms, 60'000));
}

std::string page(std::string_view title, std::string_view message) {
  return fmt::format(
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>{0}</title><style>"
      "body{{font-family:system-ui,sans-serif;display:flex;align-items:center;"
      "justify-content:center;height:100vh;margin:0;background:#f6f7f9;color:#16181d}}"
      "div{{text-align:center}}h1{{font-size:20px;margin:0 0 8px}}p{{color:#6b7488;margin:0}}"
      "</style></head><body><div><h1>{0}</h1><p>{1}</p></div></body></html>",
      title, message);
}

}  // namespace

Result<Opened> open_listener() {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(fmt::format("Could not listen: {}", os_error(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 128) != 0)
    return fail(fmt::format("Could not listen: {}", os_error(errno)));
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return fail(fmt::format("Could not read the port: {}", os_error(errno)));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return fail(fmt::format("Could not set the listener: {}", os_error(errno)));
  const std::uint16_t port = ntohs(addr.sin_port);
  return Opened{Listener(std::move(fd), port), port};
}

namespace {

// The wait's loop. Once `stopped` is set, `stop` is not looked at and every request gets the
// "stopped" page; the browser's return with the expected state then ends the loop.
Result<Callback> serve(const Fd& lfd, std::string_view expected_state, Clock::time_point deadline,
                       const WaitTiming& timing, std::vector<Connection>& conns,
                       const std::function<bool()>& stop, bool stopped) {
  std::vector<pollfd> fds;
  for (;;) {
    if (!lfd.valid() || (!stopped && stop())) return fail(std::string(kStopped));
    auto now = Clock::now();
    const bool accepting = now < deadline;
    // Connections whose budget is spent are closed; the wait goes on.
    std::erase_if(conns, [&](const Connection& c) { return c.budget_end <= now; });
    if (!accepting && conns.empty()) return fail("Sign-in timed out. Nothing was changed.");

    while (accepting && conns.size() < kMaxConnections) {
      Fd c(::accept4(lfd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (c.valid()) {
        conns.push_back(Connection{std::move(c), {}, now + timing.request});
        continue;
      }
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) break;
      if (e == EINTR || connection_gone(e)) continue;
      return fail(fmt::format("Could not accept: {}", os_error(e)));
    }

    // Serve whatever has arrived on every open connection.
    for (std::size_t i = 0; i < conns.size();) {
      std::string line;
      const Read r = read_some(conns[i], line);
      if (r == Read::More) {
        ++i;
        continue;
      }
      Connection c = std::move(conns[i]);
      conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
      if (r == Read::Broken) continue;
      if (!orlix_base::utf8::valid(line)) {
        respond(std::move(c.fd), false);
        continue;
      }
      Callback cb = parse_request_line(line);
      // Anything on this machine can reach the port: only the redirect of this sign-in ends it.
      if ((!cb.code && !cb.error) || !state_matches(cb.state, expected_state)) {
        respond(std::move(c.fd), false);
        continue;
      }
      respond(std::move(c.fd), !stopped && cb.code.has_value());
      if (stopped) return fail(std::string(kStopped));
      return cb;
    }

    now = Clock::now();
    auto until = now + timing.poll;
    if (accepting) until = std::min(until, deadline);
    fds.clear();
    if (accepting && conns.size() < kMaxConnections) fds.push_back({lfd.get(), POLLIN, 0});
    for (const Connection& c : conns) {
      fds.push_back({c.fd.get(), POLLIN, 0});
      until = std::min(until, c.budget_end);
    }
    ::poll(fds.data(), fds.size(), poll_timeout(now, until));  // EINTR: just look again
  }
}

}  // namespace

Result<Callback> wait_for_callback(Listener listener, std::string_view expected_state,
                                   const WaitTiming& timing) {
  const auto deadline = Clock::now() + timing.deadline;
  std::vector<Connection> conns;
  const auto stop = [&listener] {
    return listener.stop_->load() || (listener.also_ && listener.also_->load());
  };
  auto got = serve(listener.fd_, expected_state, deadline, timing, conns, stop, false);
  if (got || !listener.is_open() || Clock::now() >= deadline) return got;
  // Stopped while it waited: the caller hears so at once, and the port goes on telling a
  // browser that comes back later, on a thread of its own, until the deadline at most.
  std::thread([fd = std::move(listener.fd_), state = std::string(expected_state), deadline, timing,
               conns = std::move(conns)]() mutable {
    (void)serve(
        fd, state, deadline, timing, conns, [] { return true; }, true);
  }).detach();
  return got;
}

Callback parse_request_line(std::string_view line) {
  Callback cb;
  const std::string_view target = text::nth_word(line, 1);
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return cb;
  std::string_view rest = target.substr(q + 1);
  for (;;) {
    const std::size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      const std::string_view key = piece.substr(0, eq);
      std::optional<std::string>* field = key == "code"    ? &cb.code
                                          : key == "state" ? &cb.state
                                          : key == "error" ? &cb.error
                                                           : nullptr;
      if (field)
        *field = orlix_base::utf8::make_valid(text::decode_query_value(piece.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return cb;
}

std::string answer(bool success) {
  const std::string body =
      success
          ? page("You are signed in", "You can close this tab and go back to where you started.")
          : page("Sign-in stopped", "Nothing was shared. You can close this tab.");
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      body.size(), body);
}

void respond(Fd connection, bool success) {
  const int fd = connection.get();
  if (fd < 0) return;
  // Blocking with a send time-out, so a peer that never reads cannot hold the wait.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const std::string out = answer(success);
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Unread request headers at close make the kernel reset the connection, and a browser may
  // then drop the page: finish sending, and take what is already there before closing.
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  for (int i = 0; i < 16; ++i)
    if (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) break;
}

}  // namespace orlix_signin
