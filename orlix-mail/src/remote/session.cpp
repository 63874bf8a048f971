// Connection, sign-in and the command loop of an IMAP session.
#include "session.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "orlix_base/ascii.hpp"
#include "orlix_base/base64.hpp"
#include "orlix_base/utf8.hpp"
#include "orlix_mail/capability.hpp"
#include "orlix_mail/diag.hpp"

namespace orlix_mail::remote {

namespace ascii = orlix_base::ascii;
namespace base64 = orlix_base::base64;
namespace utf8 = orlix_base::utf8;

namespace {

// Stands both for a connection that closed and for a call on one already marked broken. complete()
// replaces it with the server's BYE text when there was one.
Error lost() {
  return Error{Error::Kind::ConnectionLost, IoKind::Other, {}, {}};
}

}  // namespace

// Meant for a status that is not OK: anything other than BAD is reported as a NO.
Error status_error(const wire::StatusText& st) {
  Error e;
  e.kind = st.status == wire::Status::Bad ? Error::Kind::Bad : Error::Kind::No;
  e.text = st.text;
  if (!st.code.empty()) e.code = st.code;
  return e;
}

// ---- Command ----

Command::Command(std::string_view name) : name_(ascii::trim_c_space(name)) {
  // There is a text chunk from the start, so raw() can rely on chunks_.back().
  chunks_.push_back(Chunk{false, std::string(name)});
}

// Nothing is escaped here, so this is for fixed syntax; values go through string(). Text never
// joins a literal, whose announced size must match its bytes.
Command& Command::raw(std::string_view text) {
  if (chunks_.back().literal) {
    chunks_.push_back(Chunk{false, std::string(text)});
  } else {
    chunks_.back().bytes.append(text);
  }
  return *this;
}

// Adds a value as a quoted string where that is possible and as a literal otherwise. A NUL fits
// neither, so it marks the command invalid. The secret flag only hides the value in that error
// text and does not change what is sent.
Command& Command::string(std::string_view value, bool secret) {
  if (value.find('\0') != std::string_view::npos) {
    // The first bad argument is the one reported. The command stays incomplete, but send() refuses
    // it before writing anything.
    if (!invalid_) {
      Error e;
      e.kind = Error::Kind::InvalidArgument;
      e.text = fmt::format("Invalid character '\\0' in argument '{}' of command '{}'",
                           secret ? std::string("(hidden)") : utf8::make_valid(value), name_);
      invalid_ = std::move(e);
    }
    return *this;
  }
  bool quotable = true;
  // A quoted string cannot hold line breaks or 8-bit bytes. The unsigned loop variable matters,
  // since a signed char would never reach 0x80.
  for (unsigned char c : value) {
    if (c >= 0x80 || c == '\r' || c == '\n') {
      quotable = false;
      break;
    }
  }
  if (quotable) {
    // Quotes and backslashes get a backslash: a"b is sent as "a\"b". An empty value becomes "",
    // which LIST needs as its reference argument.
    std::string q = "\"";
    for (char c : value) {
      if (c == '"' || c == '\\') q.push_back('\\');
      q.push_back(c);
    }
    q.push_back('"');
    return raw(q);
  }
  chunks_.push_back(Chunk{true, std::string(value)});
  // The empty text chunk lets raw() continue after the literal and gives send() a last line with
  // which to end the command.
  chunks_.push_back(Chunk{false, {}});
  return *this;
}

// Sends the bytes as a literal whatever they hold, with neither the quoting nor the NUL check of
// string().
Command& Command::literal(std::string_view bytes) {
  chunks_.push_back(Chunk{true, std::string(bytes)});
  chunks_.push_back(Chunk{false, {}});
  return *this;
}

// Keeps order and duplicates and forms no ranges: 3, 7, 9 gives "3,7,9". An empty list gives an
// empty string, which is not a valid IMAP set.
std::string uid_set(const std::vector<std::uint32_t>& uids) {
  std::string out;
  for (auto u : uids) {
    if (!out.empty()) out.push_back(',');
    out += std::to_string(u);
  }
  return out;
}

// ---- Conn ----

Result<std::size_t, net::IoError> Remote::Conn::StreamSource::read_some(
    char* buf, std::size_t len, std::chrono::milliseconds wait) {
  // Without a closing flag this is one plain read. With one, the wait is cut into slices and the
  // flag is looked at before each, so closing is noticed after about one slice rather than after
  // the whole wait.
  if (!closing_) return s_.read_some(buf, len, wait);
  // At least one millisecond, because a zero slice would never use up the wait and the loop would
  // not end.
  const std::chrono::milliseconds slice = std::max(slice_, std::chrono::milliseconds(1));
  for (;;) {
    if (closing_->load())
      return fail_with(net::IoError{net::IoKind::ConnectionAborted, "Mail is closing."});
    const auto step = std::min(wait, slice);
    auto r = s_.read_some(buf, len, step);
    // A wait of 250 ms in slices of 100 ms reads for 100, 100 and 50. The last step equals what is
    // left, so its time-out is the caller's own and is returned.
    if (r || step == wait) return r;
    // Only a time-out leads to another slice; any other error is returned at once.
    if (r.error().kind != net::IoKind::WouldBlock && r.error().kind != net::IoKind::TimedOut)
      return r;
    wait -= step;
  }
}

// The source is built on the stream member, as the parameter s has been moved from by then, and
// the reader is built on the source.
Remote::Conn::Conn(net::Stream s, const Options& o, std::string h)
    : stream(std::move(s)),
      source(stream, o),
      reader(source, o.limits),
      opts(o),
      host(std::move(h)) {}

// Passes on one trace entry for each line, without its line ending, so an answer of several lines
// is split. Does nothing until connect() switches tracing on after the sign-in.
void Remote::Conn::trace_out(std::string_view prefix, std::string_view bytes) {
  if (!trace) return;
  while (!bytes.empty()) {
    std::size_t lf = bytes.find('\n');
    std::string_view line = lf == std::string_view::npos ? bytes : bytes.substr(0, lf);
    bytes.remove_prefix(lf == std::string_view::npos ? bytes.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string text = std::string(prefix) + std::string(line);
    if (opts.trace_sink) {
      opts.trace_sink(text);
    } else {
      diag(text);
    }
  }
}

Result<void, Error> Remote::Conn::write_raw(std::string_view bytes) {
  if (broken) return fail_with(lost());
  auto w = stream.write_all(bytes);
  if (!w) {
    // A failed write may have sent part of the bytes, so no further command can start at a known
    // point.
    broken = true;
    return fail_with(io_failure(w.error()));
  }
  return {};
}

Result<void, Error> Remote::Conn::write_line(std::string_view line) {
  trace_out("C: ", line);
  std::string out(line);
  out += "\r\n";
  return write_raw(out);
}

// Reads one response and decides what a failure means for the connection. A time-out alone leaves
// it usable, so a caller that gives up on one has to set broken itself, as complete() does.
Result<wire::Framed, Error> Remote::Conn::read_framed(std::size_t cap,
                                                      std::chrono::milliseconds wait) {
  if (broken) return fail_with(lost());
  auto r = reader.next(cap, wait);
  if (!r) {
    const wire::ReadError& e = r.error();
    switch (e.kind) {
      case wire::ReadError::Kind::Io:
        // A time-out leaves the partial response in the reader; only IDLE reads on after one.
        if (e.io.kind != net::IoKind::WouldBlock && e.io.kind != net::IoKind::TimedOut)
          broken = true;
        return fail_with(io_failure(e.io));
      case wire::ReadError::Kind::Closed:
        broken = true;
        return fail_with(lost());
      case wire::ReadError::Kind::Framing:
        // Out of step for good: nothing more is read from this server.
        broken = true;
        stream.close();
        return fail_with(Error{Error::Kind::Parse, IoKind::Other, e.text, {}});
    }
  }
  trace_out("S: ", r->bytes);
  return std::move(*r);
}

// Writes the command and returns the tag with which complete() recognises its end. With a literal
// path of five bytes the server sees "A7 CREATE {5}", then the bytes, then an empty rest of the
// line; with LITERAL+ the size reads "{5+}".
Result<std::string, Error> Remote::Conn::send(const Command& cmd, const Untagged& on_untagged) {
  ahead.reset();
  // Checked before a tag is used or a byte is written, so an invalid command leaves the connection
  // as it was.
  if (cmd.invalid()) return fail_with(*cmd.invalid());
  if (broken) return fail_with(lost());
  std::string tag = fmt::format("A{}", next_tag++);
  std::string line = tag + " ";
  const auto& chunks = cmd.chunks();
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const auto& c = chunks[i];
    if (!c.literal) {
      // Text gathers in line until a literal or the end, so it is written together with the tag or
      // the literal's size.
      line += c.bytes;
      continue;
    }
    line += fmt::format("{{{}{}}}", c.bytes.size(), literal_plus ? "+" : "");
    ORLIX_TRY(write_line(line));
    line.clear();
    if (!literal_plus) {
      // Wait for the server's go-ahead; a tagged answer instead ends the command.
      for (;;) {
        ORLIX_TRY_ASSIGN(wire::Framed f, read_framed(small_cap(), stream.read_timeout()));
        auto r = wire::parse_response(f.bytes, opts.limits.depth);
        // An unreadable response is passed over here, because only a "+" or a tagged answer
        // settles the wait.
        if (!r) continue;
        if (r->kind == wire::Response::Kind::Continuation) break;
        if (r->tagged()) {
          if (r->tag != tag) {
            // An answer to some other command means that requests and answers no longer match, so
            // the connection is given up.
            broken = true;
            return fail_with(Error{Error::Kind::TagMismatch,
                                   IoKind::Other,
                                   fmt::format("expected {}, received {}", tag, r->tag),
                                   {}});
          }
          // OK cannot be a genuine completion while the literal is still unsent, so it is reported
          // as unexpected. status_error() would present it as a NO.
          if (r->status.status == wire::Status::Ok) {
            return fail_with(
                Error{Error::Kind::Unexpected, IoKind::Other, wire::render(f.bytes), {}});
          }
          return fail_with(status_error(r->status));
        }
        // Data that arrives before the go-ahead still reaches the caller's handler.
        if (on_untagged) on_untagged(*r, f);
      }
    }
    trace_out("C: ", c.bytes);
    // A literal is exactly its announced bytes, so no line ending is added.
    ORLIX_TRY(write_raw(c.bytes));
  }
  // The last chunk is always text, possibly empty, so this supplies the CRLF that ends the
  // command.
  ORLIX_TRY(write_line(line));
  return tag;
}

// Reads until the answer with this tag and hands the readable responses before it to the handler
// as they come. The handler may therefore have run even when the result is an error.
Result<wire::StatusText, Error> Remote::Conn::complete(const std::string& tag,
                                                       const Untagged& on_untagged,
                                                       std::size_t cap) {
  std::optional<Error> parse_error;
  std::optional<std::string> bye;
  for (;;) {
    auto f = read_framed(cap, stream.read_timeout());
    if (!f) {
      // A server that says BYE and then closes has given its reason, which tells more than a lost
      // connection. A BYE followed by the tagged OK, as after LOGOUT, is a success.
      if (bye && f.error().kind == Error::Kind::ConnectionLost) {
        return fail_with(Error{Error::Kind::Bye, IoKind::Other, *bye, {}});
      }
      // A time-out has not marked the connection yet. It must not be used again, or the late
      // answer would be read as the answer to the next command.
      if (f.error().kind == Error::Kind::Io) broken = true;
      return fail_with(std::move(f).error());
    }
    auto r = wire::parse_response(f->bytes, opts.limits.depth);
    if (!r) {
      if (!f->bytes.empty() && f->bytes[0] != '*' && f->bytes[0] != '+') {
        // An unreadable completion: we cannot tell whether our command ended.
        broken = true;
        return fail_with(Error{Error::Kind::ParseStatus, IoKind::Other, r.error(), {}});
      }
      // The first unreadable response is remembered and reading goes on to the tagged answer, so
      // the connection stays in step for the next command.
      if (!parse_error) {
        parse_error = Error{Error::Kind::Parse,
                            IoKind::Other,
                            fmt::format("The server's answer could not be read: {}.", r.error()),
                            {}};
      }
      continue;
    }
    if (r->tagged()) {
      if (r->tag != tag) {
        broken = true;
        return fail_with(Error{Error::Kind::TagMismatch,
                               IoKind::Other,
                               fmt::format("expected {}, received {}", tag, r->tag),
                               {}});
      }
      // A refusal by the server comes before an earlier unreadable response. After an OK that
      // response still fails the command, since part of its data is missing.
      if (r->status.status != wire::Status::Ok) return fail_with(status_error(r->status));
      if (parse_error) return fail_with(*parse_error);
      return r->status;
    }
    if (r->kind == wire::Response::Kind::Status && r->status.status == wire::Status::Bye)
      bye = r->status.text;
    if (on_untagged) on_untagged(*r, *f);
  }
}

// The same handler serves both halves, so responses that arrive while a literal waits are not
// lost. A cap of 0 means the small one.
Result<wire::StatusText, Error> Remote::Conn::run(const Command& cmd, const Untagged& on_untagged,
                                                  std::size_t cap) {
  ORLIX_TRY_ASSIGN(std::string tag, send(cmd, on_untagged));
  return complete(tag, on_untagged, cap == 0 ? small_cap() : cap);
}

// ---- Remote ----

Remote::Remote(std::unique_ptr<Conn> c) : c_(std::move(c)) {}
// The special members are defaulted here because unique_ptr needs Conn to be a complete type when
// it destroys one.
Remote::Remote(Remote&&) noexcept = default;
Remote& Remote::operator=(Remote&&) noexcept = default;
Remote::~Remote() = default;

// The words are kept in the form capability_text() gives them, such as ATOM("IDLE"), not as the
// server sent them. The set is empty when the server refused CAPABILITY.
const std::set<std::string>& Remote::capabilities() const {
  return c_->caps;
}

bool Remote::has_capability(std::string_view word) const {
  return announces(c_->caps, word);
}

const std::optional<std::string>& Remote::selected() const {
  return c_->selected;
}

// No handler is given, so changes the server announces with its answer are read and dropped.
Result<void, Error> Remote::noop() {
  ORLIX_TRY(c_->run(Command("NOOP")));
  return {};
}

// The path goes out as given: no namespace prefix is added and no modified UTF-7 encoding is done
// here.
Result<void, Error> Remote::create(std::string_view path) {
  Command cmd("CREATE ");
  cmd.string(path);
  ORLIX_TRY(c_->run(cmd));
  return {};
}

// Takes the session by value, so it is destroyed on return. A moved-from one has no connection and
// is left alone; otherwise the stream is closed however LOGOUT ends.
void Remote::logout(Remote remote) {
  if (!remote.c_) return;
  (void)remote.c_->run(Command("LOGOUT"));
  remote.c_->stream.close();
}

namespace {

// The STARTTLS exchange on the bare socket. It reads through its own buffer, which is thrown
// away afterwards: whatever the server sent after its answer never reaches the session.
Result<void, std::string> starttls(net::Stream& s) {
  std::string buf;
  // Returns one line with its line feed, or an empty optional once the server has closed. Bytes
  // after the line stay in buf for the next call.
  const auto read_line = [&]() -> Result<std::optional<std::string>, std::string> {
    for (;;) {
      const std::size_t lf = buf.find('\n');
      if (lf != std::string::npos) {
        std::string line = buf.substr(0, lf + 1);
        buf.erase(0, lf + 1);
        return std::optional<std::string>(std::move(line));
      }
      // Besides bounding the memory, this keeps the read length below above zero, so a result of 0
      // can only mean that the connection closed.
      if (buf.size() >= 8192) return fail("the server sent a line that is too long");
      char chunk[8192];
      auto n = s.read_some(chunk, 8192 - buf.size());
      if (!n) return fail(n.error().description);
      if (*n == 0) return std::optional<std::string>();
      buf.append(chunk, *n);
    }
  };
  ORLIX_TRY_ASSIGN(auto greeting, read_line());
  if (!greeting) return fail("the connection closed");
  // A PREAUTH greeting is turned down too, because IMAP allows STARTTLS only before the session is
  // authenticated.
  if (greeting->rfind("* OK", 0) != 0)
    return fail(
        fmt::format("unexpected greeting: {}", utf8::make_valid(ascii::trim_c_space(*greeting))));
  if (auto w = s.write_all("a0 STARTTLS\r\n"); !w) return fail(w.error().description);
  for (;;) {
    ORLIX_TRY_ASSIGN(auto line, read_line());
    if (!line) return fail("the connection closed");
    // Untagged lines before the answer are skipped; only the line with this command's tag decides.
    if (line->size() < 3 || line->rfind("a0 ", 0) != 0) continue;
    const std::string_view rest = std::string_view(*line).substr(3);
    if (rest.rfind("OK", 0) == 0) return {};
    return fail(utf8::make_valid(ascii::trim_c_space(rest)));
  }
}

// "auth=xoauth2" becomes AUTH("XOAUTH2") and "idle" becomes ATOM("IDLE"). read_capabilities()
// looks for LITERAL+ in exactly this form, so the two must change together.
std::string capability_text(std::string_view word) {
  const std::string up = ascii::upper(word);
  if (up == "IMAP4REV1") return up;
  if (up.rfind("AUTH=", 0) == 0) return fmt::format("AUTH(\"{}\")", up.substr(5));
  return fmt::format("ATOM(\"{}\")", up);
}

// Takes the words as the server sent them, before capability_text() has changed their form.
bool announces_literal_plus(const std::vector<std::string>& words) {
  for (const auto& w : words) {
    if (ascii::iequals(w, "LITERAL+")) return true;
  }
  return false;
}

// Leading, trailing and repeated spaces produce no empty words.
std::vector<std::string> split_words(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// SASL XOAUTH2: the initial response answers an empty challenge; the server's error report
// after a refused token is answered with an empty response.
Result<void, Error> xoauth2(Remote::Conn& c, std::string_view user, std::string_view token) {
  ORLIX_TRY_ASSIGN(std::string tag, c.send(Command("AUTHENTICATE XOAUTH2"), {}));
  for (;;) {
    ORLIX_TRY_ASSIGN(wire::Framed f, c.read_framed(c.small_cap(), c.stream.read_timeout()));
    auto r = wire::parse_response(f.bytes, c.opts.limits.depth);
    if (!r) {
      // An unreadable untagged line cannot be the answer and is skipped. Any other may have been
      // the challenge or the completion, so the exchange cannot go on.
      if (!f.bytes.empty() && f.bytes[0] == '*') continue;
      c.broken = true;
      return fail_with(Error{Error::Kind::ParseStatus, IoKind::Other, r.error(), {}});
    }
    if (r->kind == wire::Response::Kind::Continuation) {
      const std::string_view data = ascii::trim_c_space(r->status.text);
      if (!utf8::valid(data)) {
        c.broken = true;
        return fail_with(Error{Error::Kind::ParseAuth, IoKind::Other, {}, {}});
      }
      auto challenge = base64::decode(data);
      if (!challenge) {
        c.broken = true;
        return fail_with(Error{Error::Kind::ParseAuth, IoKind::Other, {}, {}});
      }
      std::string answer;
      // A bare "+" decodes to an empty challenge and gets the user and token. Any other challenge
      // is an error report and gets an empty line, after which the server can send its tagged
      // refusal.
      if (challenge->empty()) {
        // The literal is split after \x01 because the "a" of "auth" is a hex digit and would be
        // taken into the escape.
        answer =
            base64::encode(fmt::format("user={}\x01"
                                       "auth=Bearer {}\x01\x01",
                                       user, token));
      }
      answer += "\r\n";
      // write_raw() does not pass the bytes to trace_out(), unlike write_line().
      ORLIX_TRY(c.write_raw(answer));
      continue;
    }
    if (!r->tagged()) continue;
    if (r->tag != tag) {
      c.broken = true;
      return fail_with(Error{Error::Kind::TagMismatch,
                             IoKind::Other,
                             fmt::format("expected {}, received {}", tag, r->tag),
                             {}});
    }
    if (r->status.status == wire::Status::Ok) return {};
    return fail_with(status_error(r->status));
  }
}

// Gives the end of the sentence that open_connection() begins with "Could not reach", so each text
// has to read on from there.
std::string reach_reason(const net::ConnectError& e) {
  if (e.stage == net::ConnectError::Stage::NoAddress) return "no address was found for it.";
  switch (e.error.kind) {
    case net::IoKind::ConnectionRefused:
      return "nothing answered there. Check the server name and port under Servers.";
    case net::IoKind::WouldBlock:
    case net::IoKind::TimedOut:
      return "it did not answer. Check the server name and port, and the network.";
    default:
      return e.error.description;
  }
}

// What opening a connection gave: the connection, and whether its greeting signed it in.
struct Opened {
  std::unique_ptr<Remote::Conn> conn;
  bool preauth = false;
};

// The greeting of a connection not begun with STARTTLS (whose own greeting starttls() read):
// answers whether it is PREAUTH, and takes the LITERAL+ its capabilities announce.
Result<bool, Error> read_greeting(Remote::Conn& c, const Options& options) {
  ORLIX_TRY_ASSIGN(auto g, c.read_framed(c.small_cap(), c.stream.read_timeout()));
  auto r = wire::parse_response(g.bytes, options.limits.depth);
  // Any other greeting is not treated as an error: the connection counts as not signed in, and the
  // sign-in that follows shows whether the server can be used.
  if (!r || r->kind != wire::Response::Kind::Status) return false;
  // Taken this early so that LOGIN can already send a literal without waiting. read_capabilities()
  // replaces the value after the sign-in.
  if (r->status.code == "CAPABILITY")
    c.literal_plus = announces_literal_plus(split_words(r->status.code_args));
  return r->status.status == wire::Status::Preauth;
}

// From the TCP connect to the first exchange over the encryption, on TLS settings `settings`;
// `again` is set when the certificate was refused on the shared settings, which fresh ones
// may pass.
Result<Opened> open_connection(const std::string& host, std::uint16_t port, const std::string& mode,
                               const Options& options, const net::TlsTrust& trust,
                               net::TlsSettings settings, bool& again) {
  auto tcp = net::Stream::connect(host, port, options.timing.connect);
  if (!tcp) {
    const net::ConnectError& e = tcp.error();
    if (e.stage == net::ConnectError::Stage::Resolve)
      return fail(fmt::format("Could not find {}: {}", host, e.error.description));
    return fail(fmt::format("Could not reach {} on port {}: {}", host, port, reach_reason(e)));
  }
  net::Stream stream = std::move(*tcp);
  // Also covers the STARTTLS exchange, the greeting and the TLS handshake; connect() sets the
  // ordinary read time-out once signed in.
  stream.set_read_timeout(options.timing.read_signin);
  stream.set_write_timeout(options.timing.write);

  // STARTTLS is agreed on the plain stream first, and only then is that same stream wrapped. Mode
  // "none" passes both steps by.
  if (mode == "starttls") {
    if (auto st = starttls(stream); !st)
      return fail(fmt::format("{} would not start encryption: {}", host, st.error()));
  }
  if (mode == "tls" || mode == "starttls") {
    if (!net::valid_server_name(host)) return fail(fmt::format("{} is not a server name", host));
    if (auto w = stream.wrap_tls(host, trust, settings); !w) return fail(w.error());
  }

  Opened out{std::make_unique<Remote::Conn>(std::move(stream), options, host)};
  Remote::Conn& c = *out.conn;
  // With "tls" the first read also carries the handshake, so a refused certificate shows up as a
  // failed greeting. After STARTTLS the server sends no second greeting, so the handshake is run
  // on its own.
  if (mode != "starttls") {
    auto preauth = read_greeting(c, options);
    if (!preauth) {
      // Only a failure at this stage can ask for another attempt. Earlier returns leave again as
      // it was, so a failed connect is not repeated.
      again = c.stream.refused_on_shared_settings();
      return fail(friendly(preauth.error()));
    }
    out.preauth = *preauth;
  } else if (auto h = c.stream.handshake(); !h) {
    again = c.stream.refused_on_shared_settings();
    return fail(friendly(io_failure(h.error())));
  }
  return out;
}

// LOGIN with a password, AUTHENTICATE XOAUTH2 with an access token; a refusal names the host.
Result<void> sign_in(Remote::Conn& c, const std::string& host, std::string_view user,
                     const Login& login) {
  const bool password = login.kind == Login::Kind::Password;
  // Starts out as success, so the password branch only has to store a failure.
  Result<void, Error> r;
  if (password) {
    Command cmd("LOGIN ");
    cmd.string(user).raw(" ").string(login.secret, true);
    if (auto done = c.run(cmd); !done) r = fail_with(done.error());
  } else {
    r = xoauth2(c, user, login.secret);
  }
  if (r) return {};
  const Error& e = r.error();
  // Only NO and BAD are the server's verdict on the sign-in. A lost connection or a time-out is
  // reported without blaming the user name or password.
  if (e.kind != Error::Kind::No && e.kind != Error::Kind::Bad) return fail(friendly(e));
  if (password)
    return fail(fmt::format("{} refused the user name or password. {}", host, friendly(e)));
  return fail(fmt::format("{} did not accept the sign-in. {}", host, friendly(e)));
}

// The capabilities the server has once signed in; a refused CAPABILITY leaves none, and only a
// broken connection fails.
Result<void> read_capabilities(Remote::Conn& c) {
  // Collected apart from c.caps and stored only after the tagged OK, so a failed command leaves no
  // partial set.
  std::vector<std::string> words;
  auto caps = c.run(Command("CAPABILITY"), [&](const wire::Response& r, const wire::Framed&) {
    if (r.kind == wire::Response::Kind::Capability)
      words.insert(words.end(), r.words.begin(), r.words.end());
  });
  // What the greeting announced no longer counts after the sign-in; LITERAL+ must be announced
  // again to be used.
  c.literal_plus = false;
  if (caps) {
    for (const auto& w : words) c.caps.insert(capability_text(w));
    c.literal_plus = c.caps.count("ATOM(\"LITERAL+\")") > 0;
  } else if (c.broken) {
    return fail(friendly(caps.error()));
  }
  return {};
}

}  // namespace

// An empty setting on port 143 gives "starttls", and "TLS" on port 993 gives "tls" through the
// port rule. The result may be a view of the argument, so it is valid only as long as that is;
// connect() copies it.
std::string_view security_mode(std::string_view security, std::uint16_t port) {
  // Compared byte for byte: "TLS" is not "tls" and falls to the port rule.
  if (security == "tls" || security == "starttls" || security == "none") return security;
  return port == 25 || port == 143 || port == 587 ? "starttls" : "tls";
}

// Settles host and mode, opens the connection, signs in unless the greeting already did, and reads
// the capabilities last, since servers may announce more after the sign-in. A failure at any step
// destroys the connection.
Result<Remote> Remote::connect(const Server& server, std::string_view user, const Login& login,
                               const Options& options) {
  const std::string host(ascii::trim_c_space(server.host));
  if (host.empty()) return fail("There is no IMAP server to connect to.");
  const std::string mode(security_mode(server.security, server.port));
  // Unencrypted connections are allowed only to these exact spellings of the local machine. The
  // rule comes before any connection is made and covers access tokens as well as passwords.
  if (mode == "none" && host != "localhost" && host != "127.0.0.1" && host != "::1") {
    return fail("OrlixMail will not send a password over an unencrypted connection.");
  }

  // A certificate refused on the shared TLS settings is tried once more on fresh ones, which
  // see a changed trust store.
  const net::TlsTrust trust{options.extra_ca_file, options.tls_contexts};
  bool again = false;
  auto opened =
      open_connection(host, server.port, mode, options, trust, net::TlsSettings::Shared, again);
  // The second attempt starts over from the TCP connect, because the stream of the first is gone
  // with its failed handshake. Its result is final, whatever it sets again to.
  if (!opened && again)
    opened =
        open_connection(host, server.port, mode, options, trust, net::TlsSettings::Fresh, again);
  if (!opened) return fail(opened.error());
  // Stays valid when the pointer is moved into the Remote below, because the Conn itself does not
  // move.
  Conn& c = *opened->conn;

  // A PREAUTH greeting signed the connection in: a LOGIN or AUTHENTICATE now would be refused.
  if (!opened->preauth) ORLIX_TRY(sign_in(c, host, user, login));

  c.stream.set_read_timeout(options.timing.read);
  // Switched on only now, so the sign-in and its secret are never traced.
  c.trace = std::getenv("ORLIX_MAIL_DEBUG") != nullptr;
  ORLIX_TRY(read_capabilities(c));
  return Remote(std::move(opened->conn));
}

}  // namespace orlix_mail::remote
