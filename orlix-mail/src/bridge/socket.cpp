/*
 * Finds Thunderbird's local socket, connects to it and exchanges JSON messages, one per line.
 * Bridge::connect checks the directories and the owner of the socket before it opens the
 * connection. call_checked then writes a numbered request and reads lines through LineReader until
 * the answer with that number arrives; events met on the way only set a flag, which
 * take_change_seen reads and clears. next_event reads the same stream while no call is waiting.
 * Both share one buffer, so bytes left over from one read serve the next.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "orlix_base/utf8.hpp"
#include "orlix_mail/bridge_socket.hpp"

namespace orlix_mail::bridge {
namespace {

// Once a buffer above this size, 1 MiB, has been fully consumed, it is swapped for a small one.
constexpr std::size_t kKeptBuffer = 1 << 20;

// Adds a slash only when `dir` does not end in one, so "/tmp/" and "/tmp" give the same path.
std::string joined(const std::string& dir, const char* name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

Failure connection(std::string sentence) {
  return Failure{FailureKind::Connection, std::move(sentence)};
}

// Not a lost connection: the caller is told that Thunderbird may still send it. The stream may
// stand inside a line, so the connection is not used again.
Failure unanswered_send() {
  return Failure{FailureKind::Temporary, kSendUnanswered};
}

// All of `bytes`, retried on a signal; false when the peer is gone or the write failed.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; without it SIGPIPE would by
    // default end the process. The kernel may take only part of the bytes, hence the loop.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Orders the keys of objects at every depth, so equal content gives equal text whatever order the
// members were added in. Arrays keep their order, since it carries meaning. The sort works on
// pointers and leaves the value itself untouched.
void write_sorted(json::Writer& w, const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::Object: {
      std::vector<const json::Value::Member*> members;
      for (const auto& m : v.members()) members.push_back(&m);
      std::stable_sort(members.begin(), members.end(),
                       [](const auto* a, const auto* b) { return a->first < b->first; });
      w.begin_object();
      for (const auto* m : members) {
        w.key(m->first);
        write_sorted(w, m->second);
      }
      w.end_object();
      return;
    }
    case json::Value::Kind::Array:
      w.begin_array();
      for (const auto& item : v.items()) write_sorted(w, item);
      w.end_array();
      return;
    default:
      w.value(v);
  }
}

}  // namespace

// Returns the socket path with the directories that check_dirs must examine. The override variable
// comes first and names no directories. With XDG_RUNTIME_DIR=/run/user/1000 the path is
// /run/user/1000/orlixmail/bridge.sock, with one directory to check. With neither that, USER nor
// TMPDIR set, it is /tmp/orlixmail-user/orlixmail/bridge.sock, with two.
Place socket_place() {
  if (const char* set = std::getenv("ORLIX_MAIL_BRIDGE_SOCKET")) return {set, {}};
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) {
    std::string dir = joined(runtime, "orlixmail");
    return {joined(dir, "bridge.sock"), {dir}};
  }
  const char* user_env = std::getenv("USER");
  std::string user = user_env && orlix_base::utf8::valid(user_env) ? user_env : "user";
  const char* tmp = std::getenv("TMPDIR");
  std::string base = joined(tmp ? tmp : "/tmp", ("orlixmail-" + user).c_str());
  std::string dir = joined(base, "orlixmail");
  return {joined(dir, "bridge.sock"), {base, dir}};
}

Status check_dirs(const std::vector<std::string>& dirs) {
  for (const auto& dir : dirs) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link in place of the directory is itself examined
    // and refused.
    if (::lstat(dir.c_str(), &st) != 0)
      return fail(fmt::format("cannot check {}: {}", dir, std::strerror(errno)));
    // The mask covers all rights of group and others: mode 0700 passes, 0750 does not.
    if (!S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0 || st.st_uid != ::getuid())
      return fail(fmt::format(
          "{} belongs to another user or is open to others, so the Thunderbird connection is not "
          "safe there",
          dir));
  }
  return {};
}

std::string sorted_json(const json::Value& value) {
  json::Writer w;
  write_sorted(w, value);
  return w.take();
}

// Keeps begin_ <= scan_ <= end_: the unread bytes run from begin_ to end_, and those before scan_
// are known to hold no line feed, so a long line is not searched again after each read. The
// timeout bounds each wait for bytes, not the whole line. After a timeout the partial line stays
// in the buffer and the next call goes on with it. The line is returned without its line feed.
LineReader::Got LineReader::read_line(std::chrono::milliseconds timeout, std::string& line,
                                      int& error) {
  for (;;) {
    const char* start = buf_.data() + scan_;
    if (const void* lf = std::memchr(start, '\n', end_ - scan_)) {
      const auto at = static_cast<std::size_t>(static_cast<const char*>(lf) - buf_.data());
      line.assign(buf_, begin_, at - begin_);
      begin_ = scan_ = at + 1;
      return Got::Line;
    }
    scan_ = end_;
    if (begin_ > 0 && begin_ == end_) {
      begin_ = scan_ = end_ = 0;
      // A whole message made the buffer large; the connection lives on with small lines.
      if (buf_.size() > kKeptBuffer) std::string(8192, '\0').swap(buf_);
    }
    // Room is made only when the buffer is full to its end. With 8192 bytes, a line starting at
    // 5000 is moved to the front, while one starting at 1000 makes the buffer double to 16384.
    if (end_ == buf_.size()) {
      if (begin_ >= buf_.size() / 2) {
        // Most of the buffer is consumed: slide the partial line down instead of growing.
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        scan_ = end_;
        begin_ = 0;
      } else {
        buf_.resize(buf_.size() * 2);
      }
    }
    struct pollfd p {
      fd_, POLLIN, 0
    };
    const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      error = errno;
      return Got::Error;
    }
    if (ready == 0) return Got::Timeout;
    const ssize_t n = ::recv(fd_, buf_.data() + end_, buf_.size() - end_, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Got::Timeout;
    if (n < 0) {
      error = errno;
      return Got::Error;
    }
    if (n == 0) return Got::End;  // a partial last line counts as cut off
    end_ += static_cast<std::size_t>(n);
  }
}

// The reader gets only the descriptor number, while read_ keeps the ownership. It is taken from
// the member because the parameter has been moved from by then, so read_ has to be initialised
// before reader_.
Bridge::Bridge(Fd read, Fd write, const Timing& timing)
    : read_(std::move(read)), write_(std::move(write)), reader_(read_.get()), timing_(timing) {}

Result<Bridge> Bridge::connect(const Timing& timing) {
  const Place place = socket_place();
  struct stat st {};
  // Looked up before the directories are checked, so that a missing socket is reported as
  // Thunderbird not running and not as a directory that cannot be checked.
  if (::stat(place.path.c_str(), &st) != 0) return fail(kNotRunning);
  ORLIX_TRY(check_dirs(place.dirs));
  if (::lstat(place.path.c_str(), &st) != 0) return fail(kNotRunning);
  if (st.st_uid != ::getuid())
    return fail(fmt::format(
        "{} belongs to another user, so the Thunderbird connection is not safe there", place.path));
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, since the zero byte that ends it must also fit;
  // that byte comes from the zeroed struct.
  if (place.path.size() >= sizeof addr.sun_path) return fail(kNotRunning);
  std::memcpy(addr.sun_path, place.path.data(), place.path.size());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(kNotRunning);
  int r;
  do {
    r = ::connect(fd.get(), reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return fail(kNotRunning);
  // A second descriptor for the same socket, so that the reading and the writing Fd each close
  // their own.
  Fd write(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!write.valid()) return fail(std::strerror(errno));
  return Bridge(std::move(fd), std::move(write), timing);
}

// Sends one request and reads until its answer arrives, skipping whatever else comes in. A
// refusal, by the size check or by Thunderbird, is kept apart by its kind from a lost connection
// and from an unanswered send.
Result<json::Value, Failure> Bridge::call_checked(std::string_view method,
                                                  const json::Value& params, bool sending) {
  const std::uint64_t id = next_id_ + 1;
  json::Writer w(64);
  w.begin_object().key("id").unsigned_integer(id).key("method").string(method).key("params");
  w.raw(sorted_json(params));
  w.end_object();
  std::string request = w.take();
  // The host would refuse it, and the add-on could not hold it.
  if (request.size() > kMaxRequest - kIdMargin)
    return fail_with(Failure{FailureKind::Refused, kTooLarge});
  // Taken only after the size check, so a request that is too large uses up no id and writes
  // nothing.
  next_id_ = id;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + send_wait(timing_, request.size());
  // The line feed ends the message; JSON escapes line feeds inside strings, so it cannot occur
  // earlier.
  request += '\n';
  if (!write_all(write_.get(), request)) return fail_with(connection(kNotRunning));

  std::string line;
  for (;;) {
    int error = 0;
    auto wait = timing_.read;
    if (sending) {
      // A send reads on to its own deadline, past the bound of one read: Thunderbird may hold
      // it behind a question of its own, and the add-on answers at its limit.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      // Also ends the loop when events keep arriving but the answer does not. The rounding up
      // above turns a remaining 0.4 ms into a wait of 1 ms, not 0.
      if (left.count() <= 0) return fail_with(unanswered_send());
      wait = left;
    }
    switch (reader_.read_line(wait, line, error)) {
      case LineReader::Got::End:
        return fail_with(connection(kNotRunning));
      case LineReader::Got::Timeout:
        if (sending) return fail_with(unanswered_send());
        return fail_with(
            connection(fmt::format("Thunderbird did not answer: {}", std::strerror(ETIMEDOUT))));
      case LineReader::Got::Error:
        return fail_with(
            connection(fmt::format("Thunderbird did not answer: {}", std::strerror(error))));
      case LineReader::Got::Line:
        break;
    }
    if (!orlix_base::utf8::valid(line))
      return fail_with(
          connection("Thunderbird did not answer: stream did not contain valid UTF-8"));
    auto parsed = json::parse(line);
    if (!parsed)
      return fail_with(
          connection(fmt::format("Thunderbird's answer could not be read: {}", parsed.error())));
    if (!parsed->is_object()) continue;
    if (parsed->find("event")) {
      change_seen_ = true;
      continue;
    }
    const json::Value* got = parsed->find("id");
    if (!got || !got->is_integer()) continue;
    // The parser may deliver the number as either integer kind, so both are compared. The sign is
    // checked before the cast, as -1 would become a huge unsigned number. A different id, such as
    // a late answer to an earlier call, is skipped.
    if (got->kind() != json::Value::Kind::Uint || got->as_uint() != id) {
      if (got->kind() != json::Value::Kind::Int || got->as_int() < 0 ||
          static_cast<std::uint64_t>(got->as_int()) != id)
        continue;
    }
    if (const json::Value* error = parsed->find("error")) {
      const std::string text = error->is_string() ? error->as_string() : "an error";
      return fail_with(Failure{FailureKind::Refused, fmt::format("Thunderbird said: {}", text)});
    }
    for (auto& [key, value] : parsed->members())
      if (key == "result") return std::move(value);  // a whole message may be in it
    // An answer with neither error nor result counts as success without a value.
    return json::Value::null();
  }
}

// An empty optional means either that the time ran out or that the line was not an event, so the
// caller may simply ask again. An event without data comes back as JSON null, which differs from
// the empty optional.
Result<std::optional<json::Value>> Bridge::next_event(std::chrono::milliseconds timeout) {
  // Refused here because poll takes a negative timeout as a wait without end.
  if (timeout.count() <= 0) return fail("cannot set a 0 duration timeout");
  std::string line;
  int error = 0;
  switch (reader_.read_line(timeout, line, error)) {
    case LineReader::Got::Timeout:
      return std::optional<json::Value>();
    case LineReader::Got::Error:
      return fail(std::strerror(error));
    case LineReader::Got::End:
      return fail(kNotRunning);
    case LineReader::Got::Line:
      break;
  }
  if (!orlix_base::utf8::valid(line)) return fail("stream did not contain valid UTF-8");
  auto parsed = json::parse(line);
  if (!parsed)
    return fail(fmt::format("Thunderbird's message could not be read: {}", parsed.error()));
  if (!parsed->is_object() || !parsed->find("event")) return std::optional<json::Value>();
  const json::Value* data = parsed->find("data");
  return std::optional<json::Value>(data ? *data : json::Value::null());
}

// Tells whether an event arrived during a call since the last time this was asked. Events read by
// next_event go to its caller and do not set the flag.
bool Bridge::take_change_seen() {
  return std::exchange(change_seen_, false);
}

}  // namespace orlix_mail::bridge
