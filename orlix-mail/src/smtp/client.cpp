// The SMTP dialogue (RFC 5321) over the mail transport: EHLO, STARTTLS, AUTH, MAIL, RCPT, DATA.
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "orlix_base/ascii.hpp"
#include "orlix_base/base64.hpp"
#include "orlix_base/utf8.hpp"
#include "orlix_mail/net.hpp"
#include "orlix_mail/smtp.hpp"

namespace orlix_mail::smtp {

namespace ascii = orlix_base::ascii;
namespace base64 = orlix_base::base64;
namespace utf8 = orlix_base::utf8;
namespace {

using namespace std::chrono_literals;
// Passed to connect and also set as the read and the write time-out of the stream; no limit is
// kept for the dialogue as a whole.
constexpr auto kTimeout = 60s;
// Tested before each further read and not on the finished line, so a buffer of exactly 4096 bytes
// may still grow by one chunk.
constexpr std::size_t kMaxLine = 4096;
constexpr std::size_t kMaxLines = 1000;

// A failure of the dialogue: a server reply (with its code) or anything else on the wire.
struct Trouble {
  int code = 0;  // 0: not a server reply
  std::string description;
  bool refused_on_shared_settings = false;  // see net::Stream::refused_on_shared_settings
};

// Trouble codes that are no server reply.
constexpr int kNoTls = -1;       // the encryption settings could not be made
constexpr int kHandedOver = -2;  // the connection went after the final dot, before its reply

// One complete answer of the server. All its lines carry the same code, which read_reply enforces,
// so a single number is enough here.
struct Reply {
  int code = 0;
  std::vector<std::string> lines;  // text after the code, one per reply line
  std::string text() const {
    std::string out;
    for (const auto& l : lines) {
      if (!out.empty() && !l.empty()) out += ' ';
      out += l;
    }
    return out;
  }
};

// Compares the text exactly and resolves nothing, so another name for the same machine does not
// count. plan_for relies on this to decide whether a plain connection is allowed.
bool is_loopback(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

using ascii::upper;

// The name goes straight into the EHLO line, so one with a character outside letters, digits, '-'
// and '.' is replaced by "localhost" and cannot break the command.
std::string greeting_name() {
  // One byte is held back from gethostname and stays zero, because a name cut to fit need not come
  // back terminated.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return "localhost";
  std::string name(buf);
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.';
    if (!ok) return "localhost";
  }
  return name;
}

// Owns the connection and the bytes read but not yet used. Commands and replies go in lock step:
// each line sent must have its reply read before the next command, or later replies would be
// matched to the wrong one.
class Session {
 public:
  explicit Session(net::Stream s) : s_(std::move(s)) {
    s_.set_read_timeout(kTimeout);
    s_.set_write_timeout(kTimeout);
  }

  // Collects lines until one has a space, or nothing, after its code; a '-' there means more
  // follow. "250-a" then "250 b" gives code 250 with lines "a" and "b". A code that changes midway
  // fails the whole reply.
  Result<Reply, Trouble> read_reply() {
    Reply r;
    for (std::size_t n = 0; n < kMaxLines; ++n) {
      ORLIX_TRY_ASSIGN(std::string line, read_line());
      if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
          !std::isdigit(static_cast<unsigned char>(line[1])) ||
          !std::isdigit(static_cast<unsigned char>(line[2])) ||
          (line.size() > 3 && line[3] != ' ' && line[3] != '-'))
        return fail_with(Trouble{0, "the server's answer could not be understood"});
      const int code = std::stoi(line.substr(0, 3));
      if (r.code != 0 && code != r.code)
        return fail_with(Trouble{0, "the server's answer could not be understood"});
      r.code = code;
      r.lines.push_back(line.size() > 4 ? utf8::make_valid(line.substr(4)) : std::string());
      if (line.size() <= 3 || line[3] == ' ') return r;
    }
    return fail_with(Trouble{0, "the server's answer was too long"});
  }

  Result<void, Trouble> send_line(std::string_view line) {
    std::string out(line);
    out += "\r\n";
    return write(out);
  }

  Result<void, Trouble> write(std::string_view bytes) {
    auto w = s_.write_all(bytes);
    if (!w) return fail_with(Trouble{0, w.error().description});
    return {};
  }

  // Sends a command and wants one of the accepted codes; any other reply is a Trouble.
  Result<Reply, Trouble> expect(std::string_view line, std::initializer_list<int> ok) {
    ORLIX_TRY(send_line(line));
    return want(ok);
  }

  // Reads one reply without sending anything first, as needed for the opening 220 and for the
  // answer after the final dot. An unlisted code becomes a Trouble with the server's own text,
  // which said() later words for the user.
  Result<Reply, Trouble> want(std::initializer_list<int> ok) {
    ORLIX_TRY_ASSIGN(Reply r, read_reply());
    for (int c : ok)
      if (r.code == c) return r;
    return fail_with(Trouble{r.code, r.text()});
  }

  // After STARTTLS nothing the server sent in the clear may be read as protected.
  void drop_buffer() { buf_.clear(); }

  net::Stream& stream() { return s_; }
  // Whether a read found the connection closed, broken or silent past the time-out.
  bool lost() const { return lost_; }

 private:
  // Takes one line out of the buffer, reading more only when no '\n' is there yet. Bytes after the
  // '\n' stay for the next call, since one read can bring several lines.
  Result<std::string, Trouble> read_line() {
    for (;;) {
      const auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (buf_.size() > kMaxLine) return fail_with(Trouble{0, "the server sent an overlong line"});
      char chunk[4096];
      auto n = s_.read_some(chunk, sizeof chunk);
      // Set for read errors and for a closed connection, but not for an answer that arrived and
      // made no sense. send() needs that difference after the message has been handed over.
      if (!n || *n == 0) lost_ = true;
      if (!n) return fail_with(Trouble{0, n.error().description});
      if (*n == 0) return fail_with(Trouble{0, "the server closed the connection"});
      buf_.append(chunk, *n);
    }
  }

  net::Stream s_;
  std::string buf_;
  bool lost_ = false;
};

struct Plan {
  std::string host;
  std::uint16_t port = 465;
  enum class Security { Tls, StartTls, None } security = Security::Tls;
};

// The port is settled first because the last branch depends on it. A security value other than the
// three known words is decided by port: 587 gives STARTTLS, 465 gives TLS from the start. "none"
// is refused unless the host is loopback.
Result<Plan> plan_for(const AccountConfig& account) {
  Plan p;
  p.host = std::string(ascii::trim_space_tab(account.smtp.host));
  if (p.host.empty()) return fail("This account has no SMTP server to send through.");
  p.port = account.smtp.port == 0 ? 465 : account.smtp.port;
  const std::string& sec = account.smtp.security;
  if (sec == "starttls")
    p.security = Plan::Security::StartTls;
  else if (sec == "tls")
    p.security = Plan::Security::Tls;
  else if (sec == "none") {
    if (!is_loopback(p.host))
      return fail("OrlixMail will not send a password over an unencrypted connection.");
    p.security = Plan::Security::None;
  } else {
    p.security = (p.port == 25 || p.port == 143 || p.port == 587) ? Plan::Security::StartTls
                                                                  : Plan::Security::Tls;
  }
  return p;
}

// 535 must be tested before the general 5xx range that contains it. Temporary 4xx replies and code
// 0 fall through to the last wording.
std::string said(const std::string& host, const Trouble& t) {
  if (t.code == 535)
    return fmt::format("{} refused the user name or password for sending. {}", host, t.description);
  if (t.code >= 500 && t.code < 600)
    return fmt::format("{} would not send it: {}", host, t.description);
  return fmt::format("Could not send through {}: {}", host, t.description);
}

std::vector<std::string> auth_mechanisms(const Reply& ehlo) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < ehlo.lines.size(); ++i) {
    const std::string line = upper(ehlo.lines[i]);
    if (!line.starts_with("AUTH ") && !line.starts_with("AUTH=")) continue;
    std::string_view rest = std::string_view(line).substr(5);
    while (!rest.empty()) {
      const auto sp = rest.find(' ');
      const auto word = rest.substr(0, sp);
      if (!word.empty()) out.emplace_back(word);
      if (sp == std::string_view::npos) break;
      rest.remove_prefix(sp + 1);
    }
  }
  return out;
}

// The name must stand alone or be followed by a space, so a longer keyword that merely begins with
// it does not match. ext has to be given in upper case.
bool offers(const Reply& ehlo, std::string_view ext) {
  for (std::size_t i = 1; i < ehlo.lines.size(); ++i) {
    const std::string line = upper(ehlo.lines[i]);
    if (line == ext || line.starts_with(std::string(ext) + " ")) return true;
  }
  return false;
}

// Replaces the plain stream inside the session with an encrypted one. Failing to prepare the
// settings gets its own code, while a failed handshake also carries the flag that makes open() try
// again.
Result<void, Trouble> tls(Session& s, const std::string& host, const Trust& trust,
                          net::TlsSettings settings) {
  auto w = s.stream().wrap_tls(host, net::TlsTrust{trust.extra_ca_file, trust.contexts}, settings);
  if (!w) return fail_with(Trouble{kNoTls, w.error()});
  auto h = s.stream().handshake();
  if (!h)
    return fail_with(Trouble{0, h.error().description, s.stream().refused_on_shared_settings()});
  return {};
}

// A token is used with XOAUTH2 or not at all; it is never sent as a password. For a password PLAIN
// comes first, as it needs one round trip where LOGIN needs three.
Result<void, Trouble> sign_in(Session& s, const Reply& ehlo, const std::string& user,
                              const Login& login) {
  const auto mechs = auth_mechanisms(ehlo);
  auto has = [&](std::string_view m) {
    for (const auto& x : mechs)
      if (x == m) return true;
    return false;
  };
  if (login.is_token()) {
    if (!has("XOAUTH2"))
      return fail_with(Trouble{0, "the server does not offer a sign-in method OrlixMail can use"});
    // The literals are split on purpose: in one piece, the 'a' of "auth" would be read as a
    // further hex digit of the \x01 escape.
    const std::string ir = base64::encode("user=" + user +
                                          "\x01"
                                          "auth=Bearer " +
                                          login.secret + "\x01\x01");
    ORLIX_TRY(s.send_line("AUTH XOAUTH2 " + ir));
    ORLIX_TRY_ASSIGN(Reply r, s.read_reply());
    if (r.code == 334) {
      // The challenge carries the error details; an empty line asks for the final reply.
      ORLIX_TRY(s.send_line(""));
      ORLIX_TRY_ASSIGN(r, s.read_reply());
    }
    if (r.code != 235) return fail_with(Trouble{r.code, r.text()});
    return {};
  }
  if (has("PLAIN")) {
    std::string creds;
    // The leading zero byte leaves the authorization identity empty, so the server derives it from
    // the user name. User "a" with secret "b" gives the bytes 00 61 00 62, sent as "AGEAYg==".
    creds.push_back('\0');
    creds += user;
    creds.push_back('\0');
    creds += login.secret;
    ORLIX_TRY(s.expect("AUTH PLAIN " + base64::encode(creds), {235}));
    return {};
  }
  if (has("LOGIN")) {
    ORLIX_TRY(s.expect("AUTH LOGIN", {334}));
    ORLIX_TRY(s.expect(base64::encode(user), {334}));
    ORLIX_TRY(s.expect(base64::encode(login.secret), {235}));
    return {};
  }
  return fail_with(Trouble{0, "the server does not offer a sign-in method OrlixMail can use"});
}

// With TLS from the start the handshake comes before the greeting is read; with STARTTLS the
// greeting and the first EHLO pass in the clear. In both cases sign_in runs last, so the
// credentials follow the encryption.
Result<Session, Trouble> open_once(const Plan& plan, const AccountConfig& account,
                                   const Login& login, const Trust& trust,
                                   net::TlsSettings settings) {
  auto stream = net::Stream::connect(plan.host, plan.port, kTimeout);
  if (!stream) {
    const auto& e = stream.error();
    return fail_with(Trouble{
        0, e.error.description.empty() ? "the server could not be reached" : e.error.description});
  }
  Session s(std::move(*stream));
  if (plan.security == Plan::Security::Tls) ORLIX_TRY(tls(s, plan.host, trust, settings));
  ORLIX_TRY(s.want({220}));
  const std::string ehlo_line = "EHLO " + greeting_name();
  ORLIX_TRY_ASSIGN(Reply ehlo, s.expect(ehlo_line, {250}));
  if (plan.security == Plan::Security::StartTls) {
    if (!offers(ehlo, "STARTTLS"))
      return fail_with(Trouble{
          0, "the server does not offer STARTTLS, so the connection would not be encrypted"});
    ORLIX_TRY(s.expect("STARTTLS", {220}));
    s.drop_buffer();
    ORLIX_TRY(tls(s, plan.host, trust, settings));
    // The EHLO is repeated and its answer replaces the first one, because what was announced in
    // the clear must not decide the sign-in method, and servers may offer AUTH only once
    // encrypted.
    ORLIX_TRY_ASSIGN(ehlo, s.expect(ehlo_line, {250}));
  }
  const std::string& user = account.user.empty() ? account.email : account.user;
  ORLIX_TRY(sign_in(s, ehlo, user, login));
  return s;
}

// Connects, upgrades and signs in; the session is ready for MAIL FROM. A certificate refused on
// the shared TLS settings is tried once more on fresh ones, which see a changed trust store.
Result<Session, Trouble> open(const Plan& plan, const AccountConfig& account, const Login& login,
                              const Trust& trust) {
  // A failed attempt cannot be resumed, so the second one starts over with a new connection. Other
  // failures are returned at once.
  auto s = open_once(plan, account, login, trust, net::TlsSettings::Shared);
  if (!s && s.error().refused_on_shared_settings)
    s = open_once(plan, account, login, trust, net::TlsSettings::Fresh);
  return s;
}

// A line holding a single dot ends the message in SMTP, so each line that begins with a dot gets a
// second one, which the receiver removes. ".a\r\n" is sent as "..a\r\n.\r\n". The terminator needs
// a line of its own, hence the CRLF added when the last one is missing.
std::string dot_stuffed(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 64);
  bool line_start = true;
  for (char c : bytes) {
    if (line_start && c == '.') out.push_back('.');
    out.push_back(c);
    line_start = c == '\n';
  }
  if (!out.ends_with("\r\n")) out += "\r\n";
  out += ".\r\n";
  return out;
}

// The two negative codes are handled first; said() knows only server codes and would report both
// as an ordinary failure to send.
std::string outcome(const Plan& plan, const Trouble& t) {
  if (t.code == kNoTls)
    return fmt::format("Could not set up encryption for {}: {}", plan.host, t.description);
  // No copy is filed for a send that did not answer, so only a recipient can tell.
  if (t.code == kHandedOver)
    return fmt::format(
        "The connection to {} was lost after the message was handed over; {}. "
        "Ask a recipient whether it arrived before sending it again.",
        plan.host, kMayHaveBeenSent);
  return said(plan.host, t);
}

}  // namespace

// The recipients are all named before DATA, so one refused address ends the run before any of the
// message is transmitted.
Status send(const AccountConfig& account, const Login& login, const Built& message,
            const Trust& trust) {
  ORLIX_TRY_ASSIGN(const Plan plan, plan_for(account));
  auto run = [&]() -> Result<void, Trouble> {
    ORLIX_TRY_ASSIGN(Session s, open(plan, account, login, trust));
    ORLIX_TRY(s.expect("MAIL FROM:<" + message.envelope.from + ">", {250}));
    for (const auto& to : message.envelope.to)
      ORLIX_TRY(s.expect("RCPT TO:<" + to + ">", {250, 251}));
    ORLIX_TRY(s.expect("DATA", {354}));
    ORLIX_TRY(s.write(dot_stuffed(message.bytes)));
    // The message may have left even when its reply never came.
    auto taken = s.want({250});
    if (!taken && s.lost()) return fail_with(Trouble{kHandedOver, taken.error().description});
    // A server refusal leaves here. Once the 250 is in, the send counts as done and the result of
    // QUIT is ignored, so a connection that drops at that point is not reported as a failure.
    ORLIX_TRY(taken);
    (void)s.expect("QUIT", {221});
    return {};
  };
  auto r = run();
  if (!r) return fail(outcome(plan, r.error()));
  return {};
}

// Goes through the same connection and sign-in as send() but names no sender or recipient, so
// nothing is mailed.
Status check(const AccountConfig& account, const Login& login, const Trust& trust) {
  ORLIX_TRY_ASSIGN(const Plan plan, plan_for(account));
  auto opened = open(plan, account, login, trust);
  if (!opened) return fail(outcome(plan, opened.error()));
  if (!opened->expect("NOOP", {250}))
    return fail(fmt::format("Could not reach {} for sending.", plan.host));
  (void)opened->expect("QUIT", {221});
  return {};
}

}  // namespace orlix_mail::smtp
