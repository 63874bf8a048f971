#include "orlix_host/relay.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <map>
#include <vector>

#include "orlix_base/base64.hpp"
#include "orlix_base/fd.hpp"
#include "orlix_mail/bridge_socket.hpp"

namespace orlix_host {
namespace {

namespace json = orlix_base::json;
using orlix_base::fail;
using orlix_base::Result;

constexpr std::size_t kReadChunk = 1 << 20;
static_assert(kMaxLine > orlix_mail::bridge::kMaxRequest);

void diag(std::string_view line) {
  fmt::print(stderr, "orlix-mail-host: {}\n", line);
}

bool positive_integer(const json::Value* v) {
  if (!v || !v->is_integer()) return false;
  return v->kind() == json::Value::Kind::Uint ? v->as_uint() > 0 : v->as_int() > 0;
}

// A write to a pipe that blocks until all of it is out; false when the reader is gone.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

struct Client {
  std::uint64_t serial = 0;
  orlix_base::Fd fd;
  std::vector<char> in;     // bytes of a line not yet whole; reserves exactly what it is asked
  std::size_t scanned = 0;  // bytes of `in` that hold no line feed
  std::string out;
  std::size_t sent = 0;  // bytes of `out` already written
  bool dead = false;

  std::size_t queued() const { return out.size() - sent; }
};

struct Pending {
  std::uint64_t client = 0;
  json::Value id;
};

// A descriptor-starved accept is tried again after this, instead of at once for ever.
constexpr int kAcceptPauseMs = 250;

class Relay {
 public:
  Relay(int in, int out, int listener, int signals)
      : in_(in), out_(out), listener_(listener), signals_(signals) {}
  int run();

 private:
  bool accept_client();
  void read_client(Client& c);
  void client_line(Client& c, std::string_view line);
  void from_thunderbird(const std::string& message);
  // `answer`: the line answers this client's own request, so it is the others that make room.
  void queue(Client& c, std::string line, bool answer);
  void flush(Client& c);
  void drop(Client& c);
  Client* find(std::uint64_t serial);
  bool make_room(Client& c, std::size_t need);
  std::size_t partial() const;
  void report();

  int in_, out_, listener_, signals_;
  FrameReader frames_;
  std::list<Client> clients_;
  std::map<std::uint64_t, Pending> pending_;
  std::uint64_t next_id_ = 0;
  std::uint64_t next_serial_ = 0;
  std::size_t queued_ = 0;  // over all clients
  std::size_t most_queued_ = 0;
  std::size_t most_partial_ = 0;
  std::chrono::steady_clock::time_point accept_again_{};
};

// False when no connection was waiting, or none can be taken now.
bool Relay::accept_client() {
  orlix_base::Fd fd(::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  if (!fd.valid()) {
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // The connection stays waiting and the listener readable: look again a little later.
      accept_again_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAcceptPauseMs);
      return false;
    }
    return errno == ECONNABORTED || errno == EINTR;
  }
  struct ucred cred {};
  socklen_t len = sizeof cred;
  // Another user's connection is closed before a byte goes either way.
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid())
    return true;
  std::size_t live = 0;
  for (const auto& c : clients_) live += c.dead ? 0 : 1;
  if (live >= kMaxConnections) return true;  // closed at once: the program reads "not running"
  Client c;
  c.serial = ++next_serial_;
  c.fd = std::move(fd);
  clients_.push_back(std::move(c));
  return true;
}

Client* Relay::find(std::uint64_t serial) {
  for (auto& c : clients_)
    if (c.serial == serial && !c.dead) return &c;
  return nullptr;
}

void Relay::drop(Client& c) {
  if (c.dead) return;
  c.dead = true;
  queued_ -= c.queued();
  std::string().swap(c.out);
  std::vector<char>().swap(c.in);
  c.sent = 0;
}

std::size_t Relay::partial() const {
  std::size_t n = 0;
  for (const auto& c : clients_) n += c.in.capacity();
  return n;
}

// Room for `need` bytes of c's line: doubling, but never past the bound of one line nor past
// what the unfinished lines of all connections may hold together. Where even `need` does not
// fit, the connection with the largest unfinished line is closed, until it fits; false when
// that was c.
bool Relay::make_room(Client& c, std::size_t need) {
  for (;;) {
    const std::size_t others = partial() - c.in.capacity();
    if (others + need <= kMaxQueued) {
      const std::size_t room = std::min(std::max(need, 2 * c.in.capacity()), kMaxLine);
      c.in.reserve(std::min(room, kMaxQueued - others));
      return true;
    }
    Client* largest = &c;
    std::size_t most = need;
    for (auto& o : clients_)
      if (&o != &c && !o.dead && o.in.size() > most) {
        largest = &o;
        most = o.in.size();
      }
    drop(*largest);
    if (largest == &c) return false;
  }
}

void Relay::queue(Client& c, std::string line, bool answer) {
  if (c.dead) return;
  while (queued_ + line.size() > kMaxQueued) {
    // It stopped reading; it must not hold the others up, nor the host's memory.
    Client* fullest = nullptr;
    if (answer)
      for (auto& o : clients_)
        if (&o != &c && !o.dead && o.queued() > 0 && (!fullest || o.queued() > fullest->queued()))
          fullest = &o;
    if (!fullest) {
      drop(c);
      return;
    }
    drop(*fullest);
  }
  queued_ += line.size();
  most_queued_ = std::max(most_queued_, queued_);
  if (c.sent == c.out.size()) {
    c.out = std::move(line);  // the common case: nothing waits, so no copy
    c.sent = 0;
  } else {
    c.out += line;
  }
  flush(c);
}

void Relay::flush(Client& c) {
  while (!c.dead && c.queued() > 0) {
    const ssize_t n = ::send(c.fd.get(), c.out.data() + c.sent, c.queued(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      drop(c);
      return;
    }
    c.sent += static_cast<std::size_t>(n);
    queued_ -= static_cast<std::size_t>(n);
  }
  if (c.sent > (1u << 20) && c.sent * 2 > c.out.size()) {
    c.out.erase(0, c.sent);
    c.sent = 0;
  }
}

void Relay::client_line(Client& c, std::string_view line) {
  auto request = read_request(line);
  if (!request) {
    drop(c);
    return;
  }
  const std::uint64_t id = ++next_id_;
  std::string message =
      with_id(request->message, json::Value::unsigned_integer(id), line.size() + 32);
  if (message.size() > orlix_mail::bridge::kMaxRequest) {
    json::Writer w;
    w.begin_object().key("id").value(request->id).key("error");
    w.string(orlix_mail::bridge::kTooLarge).end_object();
    queue(c, w.take() + "\n", true);
    return;
  }
  pending_[id] = Pending{c.serial, std::move(request->id)};
  for (const auto& m : pieces(std::move(message), id))
    if (!write_all(out_, frame(m))) {
      diag("Thunderbird stopped reading");
      break;
    }
}

void Relay::read_client(Client& c) {
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::recv(c.fd.get(), chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      drop(c);
      return;
    }
    const std::size_t need = c.in.size() + static_cast<std::size_t>(n);
    if (need > kMaxLine) {
      drop(c);  // no request is this long
      return;
    }
    if (need > c.in.capacity() && !make_room(c, need)) return;
    c.in.insert(c.in.end(), chunk, chunk + n);
    if (static_cast<std::size_t>(n) < sizeof chunk) break;
  }
  most_partial_ = std::max(most_partial_, partial());
  std::size_t begin = 0;
  const std::string_view in(c.in.data(), c.in.size());
  for (;;) {
    const std::size_t lf = in.find('\n', std::max(begin, c.scanned));
    if (lf == std::string_view::npos) break;
    client_line(c, in.substr(begin, lf - begin));
    if (c.dead) return;
    begin = lf + 1;
  }
  c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(begin));
  // The room of a long line is not kept for a short one: what a connection holds stays what
  // its unfinished line needs.
  if (c.in.capacity() > (1u << 20) && c.in.capacity() > 2 * c.in.size())
    std::vector<char>(c.in.begin(), c.in.end()).swap(c.in);
  c.scanned = c.in.size();
}

void Relay::from_thunderbird(const std::string& message) {
  auto parsed = json::parse(message);
  if (!parsed || !parsed->is_object()) return;
  if (parsed->find("event")) {
    const std::string line = parsed->dump() + "\n";
    for (auto& c : clients_) queue(c, line, false);
    return;
  }
  const json::Value* id = parsed->find("id");
  if (!positive_integer(id)) return;
  const std::uint64_t key = id->kind() == json::Value::Kind::Uint
                                ? id->as_uint()
                                : static_cast<std::uint64_t>(id->as_int());
  auto it = pending_.find(key);
  if (it == pending_.end()) return;
  Pending p = std::move(it->second);
  pending_.erase(it);
  if (Client* c = find(p.client)) {
    std::string line = with_id(*parsed, p.id, message.size() + 32);
    line += '\n';
    queue(*c, std::move(line), true);
  }
}

// The figures a test reads: one line on standard error.
void Relay::report() {
  struct signalfd_siginfo info {};
  while (::read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
  }
  std::size_t live = 0;
  for (const auto& c : clients_) live += c.dead ? 0 : 1;
  diag(fmt::format("figures: connections {} queued {} most_queued {} partial {} most_partial {}",
                   live, queued_, most_queued_, partial(), most_partial_));
}

int Relay::run() {
  std::vector<char> chunk(kReadChunk);
  for (;;) {
    std::vector<struct pollfd> fds;
    int timeout = -1;
    const auto now = std::chrono::steady_clock::now();
    const bool accepting = now >= accept_again_;
    if (!accepting)
      timeout = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(accept_again_ - now).count());
    fds.push_back({in_, POLLIN, 0});
    fds.push_back({accepting ? listener_ : -1, POLLIN, 0});
    fds.push_back({signals_, POLLIN, 0});
    for (auto& c : clients_)
      fds.push_back({c.fd.get(), static_cast<short>(POLLIN | (c.queued() ? POLLOUT : 0)), 0});
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      diag(fmt::format("cannot wait: {}", std::strerror(errno)));
      return 1;
    }
    if (fds[0].revents) {
      const ssize_t n = ::read(in_, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Thunderbird closed the port, perhaps mid-message. Connections still waiting to be
        // accepted get an end of file too, not a reset.
        while (accept_client()) {
        }
        return 0;
      }
      frames_.feed(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
      while (auto message = frames_.next()) from_thunderbird(*message);
    }
    if (fds[2].revents & POLLIN) report();
    std::size_t i = 3;
    for (auto& c : clients_) {
      const short ev = fds[i++].revents;
      if (c.dead) continue;
      if (ev & POLLOUT) flush(c);
      if (ev & (POLLIN | POLLHUP | POLLERR)) read_client(c);
    }
    clients_.remove_if([](const Client& c) { return c.dead; });
    if (fds[1].revents & POLLIN) (void)accept_client();
  }
}

}  // namespace

std::optional<std::size_t> FrameReader::message_end() const {
  if (buf_.size() - begin_ < 4) return std::nullopt;
  std::uint32_t len = 0;
  std::memcpy(&len, buf_.data() + begin_, 4);
  return begin_ + 4 + static_cast<std::size_t>(len);
}

void FrameReader::feed(std::string_view bytes) {
  const std::size_t need = buf_.size() + bytes.size();
  if (need > buf_.capacity()) {
    // The room doubles with the bytes that came, by at most the queue bound a step and never
    // past the message begun: a length alone reserves nothing, as any peer can announce 4 GiB.
    std::size_t room = std::max(need, std::min(2 * buf_.capacity(), need + kMaxQueue));
    if (auto end = message_end(); end && *end >= need) room = std::min(room, *end);
    buf_.reserve(room);
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

std::optional<std::string> FrameReader::next() {
  const auto end = message_end();
  if (!end || buf_.size() < *end) return std::nullopt;
  const std::size_t len = *end - begin_ - 4;
  std::string message(buf_.data() + begin_ + 4, len);
  begin_ = *end;
  if (begin_ == buf_.size()) {
    if (buf_.capacity() > (1u << 20))
      std::vector<char>().swap(buf_);  // a whole message's room is not kept
    else
      buf_.clear();
    begin_ = 0;
  } else if (begin_ > (1u << 20)) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(begin_));
    begin_ = 0;
  }
  return message;
}

std::string frame(std::string_view message) {
  const auto len = static_cast<std::uint32_t>(message.size());
  std::string out(4, '\0');
  std::memcpy(out.data(), &len, 4);
  out.append(message);
  return out;
}

std::vector<std::string> pieces(std::string message, std::uint64_t id) {
  std::vector<std::string> out;
  if (message.size() <= orlix_mail::bridge::kMaxMessage - orlix_mail::bridge::kIdMargin) {
    out.push_back(std::move(message));
    return out;
  }
  const std::size_t count = (message.size() + kPieceBytes - 1) / kPieceBytes;
  for (std::size_t n = 0; n < count; ++n) {
    json::Writer w(kPieceBytes * 4 / 3 + 128);
    w.begin_object().key("id").unsigned_integer(id);
    w.key("piece").unsigned_integer(n + 1).key("pieces").unsigned_integer(count);
    w.key("data").string(
        orlix_base::base64::encode(std::string_view(message).substr(n * kPieceBytes, kPieceBytes)));
    w.end_object();
    out.push_back(w.take());
  }
  return out;
}

std::optional<Request> read_request(std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value* id = parsed->find("id");
  const json::Value* method = parsed->find("method");
  if (!positive_integer(id) || !method || !method->is_string()) return std::nullopt;
  Request r{*id, std::move(*parsed)};
  return r;
}

std::string with_id(const json::Value& message, const json::Value& id, std::size_t reserve) {
  json::Writer w(reserve);
  w.begin_object();
  w.key("id").value(id);
  for (const auto& [key, value] : message.members())
    if (key != "id") w.key(key).value(value);
  w.end_object();
  return w.take();
}

Result<int> listen_socket(std::string& path) {
  const auto place = orlix_mail::bridge::socket_place();
  path = place.path;
  for (const auto& dir : place.dirs)
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(fmt::format("cannot create {}: {}", dir, std::strerror(errno)));
  if (auto checked = orlix_mail::bridge::check_dirs(place.dirs); !checked)
    return fail(checked.error());
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode))
      return fail(fmt::format("{} is in the way and is not a socket, so it is left alone", path));
    if (::unlink(path.c_str()) != 0)
      return fail(fmt::format("cannot replace {}: {}", path, std::strerror(errno)));
  }
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path)
    return fail(fmt::format("cannot listen at \"{}\": the path is empty or too long", path));
  std::memcpy(addr.sun_path, path.data(), path.size());
  orlix_base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return fail(fmt::format("cannot make a socket: {}", std::strerror(errno)));
  const mode_t old = ::umask(0177);  // a socket of mode 0600, whatever the caller's umask
  const int bound = ::bind(fd.get(), reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr);
  const int bind_error = errno;
  ::umask(old);
  if (bound != 0)
    return fail(fmt::format("cannot listen at {}: {}", path, std::strerror(bind_error)));
  if (::listen(fd.get(), 16) != 0)
    return fail(fmt::format("cannot listen at {}: {}", path, std::strerror(errno)));
  return fd.release();
}

int relay(int in, int out, int listener, const std::string& path) {
  // A whole message crosses the pipes in fewer turns; a pipe that refuses keeps its size.
  (void)::fcntl(in, F_SETPIPE_SZ, 1 << 20);
  (void)::fcntl(out, F_SETPIPE_SZ, 1 << 20);
  orlix_base::Fd owned(listener);
  // SIGUSR1 asks for the host's figures, read in the loop like any other input.
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  (void)::sigprocmask(SIG_BLOCK, &usr1, nullptr);
  orlix_base::Fd signals(::signalfd(-1, &usr1, SFD_NONBLOCK | SFD_CLOEXEC));
  Relay r(in, out, listener, signals.get());
  const int status = r.run();
  owned.reset();
  ::unlink(path.c_str());
  return status;
}

}  // namespace orlix_host
