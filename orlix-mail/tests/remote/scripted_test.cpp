// Exact bytes and faults no real server gives on request, through a scripted loopback peer.
// Each test writes its whole dialogue as rows, which the peer plays:
//   "C: line"   the client's next line, exactly (CR LF left off)
//   "L: bytes"  the client's next bytes, exactly: a literal's contents, with no line end
//   "S: line"   sent to the client with CR LF; a leading "$" is the tag of the last "C:" line
//   "R: bytes"  sent as they stand: a line cut short, or one completed later
//   "P: ms"     a pause, so that what is sent before and after arrives apart
//   "K: line"   sent again every 50 ms until the client's next line has come (keep-alives)
// Once the rows are played the peer stops sending and reads on until the client closes: a
// client line other than its row, a byte after the last row, or the client going before the
// last row fails the test. Pipelined commands are read in order however they arrive split.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "orlix_mail/remote.hpp"
#include "orlix_testing/loopback.hpp"

namespace orlix_mail::remote {
namespace {

using namespace std::chrono_literals;

using Rows = std::vector<std::string>;

Rows operator+(Rows a, const Rows& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  // The next line the client sent, without CR LF; nullopt at the end of the stream.
  std::optional<std::string> next_line() {
    for (;;) {
      const std::size_t lf = buf_.find("\r\n");
      if (lf != std::string::npos) {
        std::string l = buf_.substr(0, lf);
        buf_.erase(0, lf + 2);
        return l;
      }
      if (!fill()) return std::nullopt;
    }
  }
  std::string line() { return next_line().value_or(""); }
  std::string bytes(std::size_t n) {
    while (buf_.size() < n && fill()) {
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, out.size());
    return out;
  }
  void send(std::string_view s) { (void)!::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }

  // Plays the rows; what went wrong, in words, or "" when the dialogue ran as written.
  std::string play(const Rows& rows) {
    std::string tag;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const std::string& row = rows[i];
      const std::string text = row.size() > 3 ? row.substr(3) : "";
      const std::string where = fmt::format("row {} \"{}\": ", i + 1, row.substr(0, 80));
      switch (row.at(0)) {
        case 'C': {
          const auto got = next_line();
          if (!got) return where + "the client closed the connection";
          if (*got != text) return where + "the client sent \"" + got->substr(0, 200) + "\"";
          tag = text.substr(0, text.find(' '));
          break;
        }
        case 'L': {
          const std::string got = bytes(text.size());
          if (got != text) return where + "the client sent \"" + got + "\"";
          break;
        }
        case 'S':
          send((text.rfind("$", 0) == 0 ? tag + text.substr(1) : text) + "\r\n");
          break;
        case 'R':
          send(text);
          break;
        case 'P':
          std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(text)));
          break;
        case 'K':
          while (buf_.find("\r\n") == std::string::npos) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) == 0) {
              send(text + "\r\n");
            } else if (!fill()) {
              return where + "the client closed the connection";
            }
          }
          break;
        default:
          return where + "no such row";
      }
    }
    ::shutdown(fd_, SHUT_WR);
    while (fill()) {
    }
    if (!buf_.empty()) return "after the last row the client sent \"" + buf_.substr(0, 200) + "\"";
    return "";
  }

 private:
  bool fill() {
    char tmp[4096];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  std::string buf_;
};

class Scripted {
 public:
  explicit Scripted(Rows rows)
      : Scripted([this, rows = std::move(rows)](Peer& p) { fault_ = p.play(rows); }) {}
  explicit Scripted(std::function<void(Peer&)> script) {
    const auto l = orlix_test::listen_loopback(1);
    fd_ = l.fd;
    port_ = l.port;
    thread_ = std::thread([this, script = std::move(script)] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      Peer peer(c);
      script(peer);
      ::shutdown(c, SHUT_RDWR);
      ::close(c);
    });
  }
  Scripted(const Scripted&) = delete;
  Scripted& operator=(const Scripted&) = delete;
  // The dialogue is judged here, once the client has closed.
  ~Scripted() { EXPECT_EQ(verdict(), "") << "the dialogue did not run as written"; }
  // What went wrong in the dialogue, once the client has closed; "" if nothing did.
  std::string verdict() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return std::exchange(fault_, "");
  }
  Server server(const char* security = "none") const { return {"127.0.0.1", port_, security}; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::string fault_;
};

// Greeting, LOGIN and CAPABILITY.
Rows signed_in(const std::string& caps = "IMAP4rev1 IDLE LITERAL+") {
  return {"S: * OK ready",    "C: A1 LOGIN \"user\" \"pw\"", "S: A1 OK done",
          "C: A2 CAPABILITY", "S: * CAPABILITY " + caps,     "S: A2 OK done"};
}

// A command the server answers OK, after the untagged lines given (each with its CR LF).
Rows answered(const std::string& command, const std::string& untagged = "") {
  Rows rows{"C: " + command};
  if (!untagged.empty()) rows.push_back("R: " + untagged);
  rows.push_back("S: $ OK done");
  return rows;
}

// "first,first+1,...,last"
std::string uids(int first, int last) {
  std::string out;
  for (int u = first; u <= last; ++u) out += std::to_string(u) + (u < last ? "," : "");
  return out;
}

constexpr const char* kHeaders =
    " (UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER])";

Options fast() {
  Options o;
  o.timing.read = 5s;
  o.timing.read_signin = 5s;
  o.timing.idle_slice = 20ms;
  return o;
}

Result<Remote> connect(const Scripted& s, const char* security = "none",
                       const Login& login = Login::password("pw")) {
  return Remote::connect(s.server(security), "user", login, fast());
}

TEST(Scripted, TheDialogueRefusesAClientLineOtherThanItsRowsAndAScriptNotPlayedOut) {
  // The client signs in, sends a NOOP and logs out.
  struct Case {
    const char* name;
    Rows rows;
    std::string fault;
  };
  const Rows noop = answered("A3 NOOP");
  const Case cases[] = {
      {"as written", signed_in() + noop + Rows{"C: A4 LOGOUT"}, ""},
      {"a command more", signed_in() + noop,
       "after the last row the client sent \"A4 LOGOUT\r\n\""},
      {"a command fewer", signed_in() + noop + answered("A4 NOOP") + Rows{"C: A5 LOGOUT"},
       "row 9 \"C: A4 NOOP\": the client sent \"A4 LOGOUT\""},
      {"another line", signed_in() + Rows{"C: A3 CHECK", "S: $ OK done", "C: A4 LOGOUT"},
       "row 7 \"C: A3 CHECK\": the client sent \"A3 NOOP\""},
      {"gone before the end",
       signed_in() + noop + Rows{"C: A4 LOGOUT", "S: A4 OK bye", "C: A5 NOOP"},
       "row 11 \"C: A5 NOOP\": the client closed the connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s(c.rows);
    {
      auto r = connect(s);
      ASSERT_TRUE(r) << r.error();
      (void)r->noop();
      Remote::logout(std::move(*r));
    }
    EXPECT_EQ(s.verdict(), c.fault);
  }
}

TEST(Scripted, StartTlsRefusalsAndInjectedBytes) {
  {
    Scripted s(Rows{"S: * PREAUTH [CAPABILITY IMAP4rev1] logged in"});
    auto r = connect(s, "starttls");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "127.0.0.1 would not start encryption: unexpected greeting: * PREAUTH [CAPABILITY "
              "IMAP4rev1] logged in");
  }
  {
    Scripted s(Rows{"S: * OK ready", "C: a0 STARTTLS", "S: * OK noise",
                    "S: a0 NO STARTTLS is switched off"});
    auto r = connect(s, "starttls");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "127.0.0.1 would not start encryption: NO STARTTLS is switched off");
  }
  {
    // Bytes sent before the handshake are never read as the server's answers. A script of its
    // own: what follows is the client's TLS hello, no line.
    Scripted s([](Peer& p) {
      p.send("* OK ready\r\n");
      p.line();
      p.send("a0 OK begin\r\n* OK [CAPABILITY IMAP4rev1] injected\r\nA1 OK LOGIN done\r\n");
      p.bytes(1);
    });
    auto r = connect(s, "starttls");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("The secure connection failed: ", 0), 0u) << r.error();
  }
  {
    // The same PREAUTH greeting is taken without encryption, signed in already: no LOGIN.
    Scripted s(Rows{"S: * PREAUTH hello"} +
               answered("A1 CAPABILITY", "* CAPABILITY IMAP4rev1\r\n"));
    EXPECT_TRUE(connect(s));
  }
}

TEST(Scripted, SignInExchanges) {
  {
    // A NO without text; a user name with 8-bit bytes goes as a synchronising literal.
    Scripted s(Rows{"S: * OK ready", "C: A1 LOGIN {5}", "S: + go ahead", "L: j\xc3\xb6rg",
                    "C:  \"pw\"", "S: A1 NO"});
    auto r = Remote::connect(s.server(), "j\xc3\xb6rg", Login::password("pw"), fast());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "127.0.0.1 refused the user name or password. The server refused the request.");
  }
  {
    // An expired token: the error report is answered with an empty line.
    Scripted s(Rows{"S: * OK ready", "C: A1 AUTHENTICATE XOAUTH2", "S: + ",
                    "C: dXNlcj11c2VyAWF1dGg9QmVhcmVyIHRvawEB", "S: + eyJzdGF0dXMiOiI0MDEifQ==",
                    "C: ", "S: A1 NO [AUTHENTICATIONFAILED] Invalid token"});
    auto r = connect(s, "none", Login::access_token("tok"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "127.0.0.1 did not accept the sign-in. The server said: [AUTHENTICATIONFAILED] "
              "Invalid token");
  }
  {
    // CAPABILITY refused: connected all the same, with no capabilities.
    Scripted s(Rows{"S: * OK [CAPABILITY IMAP4rev1 LITERAL+] ready"} +
               answered("A1 LOGIN \"user\" \"pw\"") +
               Rows{"C: A2 CAPABILITY", "S: A2 BAD not now"});
    auto r = connect(s);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->capabilities().empty());
    EXPECT_FALSE(r->has_capability("IDLE"));
  }
}

// A server that greets with PREAUTH has signed the connection in already: no LOGIN or
// AUTHENTICATE goes (it would be refused in that state), whatever the login. (Over STARTTLS
// such a greeting is refused: StartTlsRefusalsAndInjectedBytes.)
TEST(Scripted, APreauthGreetingSignsInWithoutALogin) {
  const Rows preauthed{"S: * PREAUTH [CAPABILITY IMAP4rev1] Logged in as user", "C: A1 CAPABILITY",
                       "S: * CAPABILITY IMAP4rev1 IDLE", "S: A1 OK done"};
  for (const Login& login : {Login::password("pw"), Login::access_token("tok")}) {
    SCOPED_TRACE(login.kind == Login::Kind::Password ? "a password" : "a token");
    Scripted s(preauthed);
    auto r = connect(s, "none", login);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->has_capability("IDLE"));
  }
}

TEST(Scripted, LiteralsWaitForTheGoAheadUnlessLiteralPlusWasAnnounced) {
  // Before the sign-in only the greeting's capabilities count, after it only CAPABILITY's.
  struct Case {
    const char* user;
    Rows rows;
  };
  const Case cases[] = {
      {"j\xc3\xb6rg",
       {"S: * OK [CAPABILITY IMAP4rev1 LITERAL+] ready", "C: A1 LOGIN {5+}", "L: j\xc3\xb6rg",
        "C:  \"pw\"", "S: A1 OK signed in", "C: A2 CAPABILITY", "S: * CAPABILITY IMAP4rev1",
        "S: A2 OK done", "C: A3 SELECT {5}", "S: + go ahead", "L: Re\xc3\xa7u",
        "C: ", "S: * 0 EXISTS", "S: A3 OK selected"}},
      {"user",
       {"S: * OK ready", "C: A1 LOGIN \"user\" \"pw\"", "S: A1 OK signed in", "C: A2 CAPABILITY",
        "S: * CAPABILITY IMAP4rev1 literal+", "S: A2 OK done", "C: A3 SELECT {5+}",
        "L: Re\xc3\xa7u", "C: ", "S: * 0 EXISTS", "S: A3 OK selected"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows[0]);
    Scripted s(c.rows);
    auto r = Remote::connect(s.server(), c.user, Login::password("pw"), fast());
    ASSERT_TRUE(r) << r.error();
    auto box = r->select("Re\xc3\xa7u");
    ASSERT_TRUE(box) << box.error();
  }
}

TEST(Scripted, ExactStoreBytes) {
  Scripted s(signed_in() + answered("A3 SELECT \"INBOX\"", "* 3 EXISTS\r\n") +
             answered("A4 UID STORE 3,1 +FLAGS.SILENT (\\Seen)") +
             answered("A5 UID STORE 2 +FLAGS.SILENT (Read_later)") +
             answered("A6 UID STORE 2 -FLAGS.SILENT (Home)") + Rows{"C: A7 LOGOUT"});
  auto r = connect(s);
  ASSERT_TRUE(r) << r.error();
  Flags seen;
  seen.seen = true;
  ASSERT_TRUE(r->store_checked("INBOX", {3, 1}, seen, std::vector<std::string>{}));
  Flags labels;
  labels.labels = std::vector<std::string>{"Work", "Read later", ""};
  ASSERT_TRUE(r->store_checked("INBOX", {2}, labels, std::vector<std::string>{"Work", "Home"}));
  ASSERT_TRUE(r->store_checked("INBOX", {2}, Flags{},
                               std::vector<std::string>{"Work"}));  // nothing to send
  Remote::logout(std::move(*r));
}

// A label removed under the server's own text when that is no keyword of ours goes last, in a
// STORE of its own: the server's BAD to it leaves that label and takes nothing else back. A
// label that is no atom was never listed by a server (the user typed it): its keyword goes.
TEST(Scripted, AListedKeywordOfOtherCharactersIsRemovedApartAndItsRefusalStandsAlone) {
  Scripted s(
      signed_in() + answered("A3 SELECT \"INBOX\"", "* 3 EXISTS\r\n") +
      answered("A4 UID STORE 2 +FLAGS.SILENT (\\Seen New_one)") +
      answered("A5 UID STORE 2 -FLAGS.SILENT (Home Read_later)") +
      Rows{"C: A6 UID STORE 2 -FLAGS.SILENT (x/y.z)", "S: A6 BAD Invalid keyword", "C: A7 LOGOUT"});
  auto r = connect(s);
  ASSERT_TRUE(r) << r.error();
  Flags change;
  change.seen = true;
  change.labels = std::vector<std::string>{"Work", "New one"};
  EXPECT_TRUE(r->store_checked("INBOX", {2}, change,
                               std::vector<std::string>{"Home", "Read later", "Work", "x/y.z"}));
  Remote::logout(std::move(*r));
}

// Where the server says the moved messages went: in an untagged OK before the EXPUNGEs of a
// MOVE, or in the tagged OK of a COPY.
TEST(Scripted, AMoveAnswersTheCopyUidTheServerGave) {
  struct Case {
    const char* caps;
    Rows rows;  // after SELECT
    CopyUids want;
  };
  const Rows move = {"C: A4 UID MOVE 3,5 \"Archive\""};
  const Case cases[] = {
      {"IMAP4rev1 MOVE UIDPLUS",
       move + Rows{"S: * OK [COPYUID 9 3,5 20:21] Moved", "S: * 1 EXPUNGE", "S: * 2 EXPUNGE",
                   "S: $ OK done", "C: A5 LOGOUT"},
       {9, {{3, 20}, {5, 21}}}},
      {"IMAP4rev1 MOVE",
       move + Rows{"S: * 1 EXPUNGE", "S: * 2 EXPUNGE", "S: $ OK [COPYUID 9 3,5 20:21] Moved",
                   "C: A5 LOGOUT"},
       {9, {{3, 20}, {5, 21}}}},
      {"IMAP4rev1 MOVE",
       move + Rows{"S: * 1 EXPUNGE", "S: * 2 EXPUNGE", "S: $ OK Moved", "C: A5 LOGOUT"},
       {}},
      {"IMAP4rev1 UIDPLUS",
       Rows{"C: A4 UID COPY 3,5 \"Archive\"", "S: $ OK [COPYUID 9 3,5 20:21] Copied"} +
           answered("A5 UID STORE 3,5 +FLAGS.SILENT (\\Deleted)") + answered("A6 UID EXPUNGE 3,5") +
           Rows{"C: A7 LOGOUT"},
       {9, {{3, 20}, {5, 21}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caps);
    Scripted s(signed_in(c.caps) + answered("A3 SELECT \"INBOX\"", "* 2 EXISTS\r\n") + c.rows);
    auto r = connect(s);
    ASSERT_TRUE(r) << r.error();
    auto moved = r->move_checked("INBOX", {3, 5}, "Archive", false);
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_EQ(*moved, c.want);
    Remote::logout(std::move(*r));
  }
}

// Whether the server still lists a folder: only the exact name counts, and only as a folder
// that can be opened; the name goes quoted as every other folder name does.
TEST(Scripted, AFolderIsListedOnlyUnderItsExactNameAndWhenItCanBeOpened) {
  struct Case {
    const char* what;
    std::string name;
    Rows rows;
    bool listed;
  };
  const Case cases[] = {
      {"listed", "Bulk",
       answered("A3 LIST \"\" \"Bulk\"", "* LIST (\\HasNoChildren) \"/\" \"Bulk\"\r\n"), true},
      {"not listed", "Bulk", answered("A3 LIST \"\" \"Bulk\""), false},
      {"only others through a wildcard", "Bulk%",
       answered("A3 LIST \"\" \"Bulk%\"", "* LIST () \"/\" \"Bulk1\"\r\n* LIST () \"/\" Bulk2\r\n"),
       false},
      {"a node that cannot be opened", "Old",
       answered("A3 LIST \"\" \"Old\"", "* LIST (\\Noselect \\HasChildren) \"/\" \"Old\"\r\n"),
       false},
      {"one that does not exist", "Old",
       answered("A3 LIST \"\" \"Old\"", "* LIST (\\NonExistent) \"/\" \"Old\"\r\n"), false},
      {"a quote in the name", "a\"b",
       answered("A3 LIST \"\" \"a\\\"b\"", "* LIST () \"/\" \"a\\\"b\"\r\n"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scripted s(signed_in() + c.rows + Rows{"C: A4 LOGOUT"});
    auto r = connect(s);
    ASSERT_TRUE(r) << r.error();
    auto listed = r->listed(c.name);
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(*listed, c.listed);
    Remote::logout(std::move(*r));
  }
  Scripted s(signed_in() + Rows{"C: A3 LIST \"\" \"Bulk\"", "S: A3 NO Not now", "C: A4 LOGOUT"});
  auto r = connect(s);
  ASSERT_TRUE(r) << r.error();
  auto refused = r->listed("Bulk");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FailureKind::Refused);
  Remote::logout(std::move(*r));
}

TEST(Scripted, FailedExamineLeavesNoFolderRememberedAndStepsAreNotUndone) {
  Scripted s(
      signed_in("IMAP4rev1") + answered("A3 SELECT \"INBOX\"", "* 2 EXISTS\r\n") +
      answered("A4 UID FETCH 7 (UID ENVELOPE)",
               "* 1 FETCH (UID 7 ENVELOPE (NIL NIL NIL NIL NIL NIL NIL NIL NIL \"<a@x>\"))\r\n") +
      Rows{"C: A5 EXAMINE \"Archive\"", "S: A5 NO [TRYCREATE] No such folder"} +
      answered("A6 SELECT \"INBOX\"", "* 2 EXISTS\r\n") + answered("A7 UID COPY 7 \"Archive\"") +
      Rows{"C: A8 UID STORE 7 +FLAGS.SILENT (\\Deleted)", "S: A8 NO [SERVERBUG] Internal error",
           "C: A9 LOGOUT"});
  auto r = connect(s);
  ASSERT_TRUE(r) << r.error();
  auto careful = r->move_checked("INBOX", {7}, "Archive", true);
  ASSERT_FALSE(careful);
  EXPECT_EQ(careful.error(),
            (Failure{FailureKind::Refused, "The server said: [TRYCREATE] No such folder"}));
  EXPECT_FALSE(r->selected());
  // The next change selects again; COPY succeeds and the failing STORE decides the outcome.
  auto plain = r->move_checked("INBOX", {7}, "Archive", false);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind, FailureKind::Temporary);
  Remote::logout(std::move(*r));
}

// The window's answer: uids from..to at sequence numbers from+offset, flags as given.
std::string window(int from, int to, int offset, const std::function<std::string(int)>& flags) {
  std::string out;
  for (int u = from; u <= to; ++u) {
    out += fmt::format("* {} FETCH (UID {} FLAGS ({}))\r\n", u + offset, u, flags(u));
  }
  return out;
}

TEST(Scripted, SyncWindowAndChunks) {
  // The window: 120 messages with uids 1001..1120 (and one \Deleted), and a line with no UID.
  const std::string flags =
      window(1001, 1120, -300, [](int u) { return u == 1006 ? "\\Deleted" : "\\Seen"; }) +
      "* 800 FETCH (FLAGS (\\Seen))\r\n";
  // Only the first uid of each chunk is answered; the second chunk's part is exactly 16384
  // bytes: fetched whole.
  const auto headers = [](int first, const char* size) {
    return fmt::format(
        "S: * 1 FETCH (UID {} FLAGS (\\Seen) RFC822.SIZE 10 BODYSTRUCTURE (\"text\" \"plain\" NIL "
        "NIL NIL \"7bit\" {} 1 NIL NIL NIL NIL) BODY[HEADER] {{14}}\r\nSubject: s{}\r\n)",
        first, size, first % 100);
  };
  const auto body = [](int first, const char* section) {
    return fmt::format("S: * 1 FETCH (UID {} {} {{5}}\r\nhello)", first, section);
  };
  // 110 new uids (1011..1120 without the \Deleted 1006, which is known anyway): 50, 50, 10.
  // The header fetches go before any answer; each body fetch once its chunk's headers are in.
  Scripted s(signed_in() +
             answered("A3 SELECT \"INBOX\"",
                      "* 1200 EXISTS\r\n* OK [UIDVALIDITY 9] x\r\n* OK [UIDNEXT 1301] x\r\n") +
             answered("A4 FETCH 701:* (UID FLAGS)", flags) +
             Rows{"C: A5 UID FETCH " + uids(1011, 1060) + kHeaders, headers(1011, "16385"),
                  "S: A5 OK done", "C: A6 UID FETCH " + uids(1061, 1110) + kHeaders,
                  headers(1061, "16384"), "S: A6 OK done",
                  "C: A7 UID FETCH " + uids(1111, 1120) + kHeaders, headers(1111, "16385"),
                  "S: A7 OK done", "C: A8 UID FETCH 1011 (UID BODY.PEEK[1]<0.16384>)",
                  body(1011, "BODY[1]<0>"), "S: A8 OK done",
                  "C: A9 UID FETCH 1061 (UID BODY.PEEK[1])", body(1061, "BODY[1]"), "S: A9 OK done",
                  "C: A10 UID FETCH 1111 (UID BODY.PEEK[1]<0.16384>)", body(1111, "BODY[1]<0>"),
                  "S: A10 OK done", "C: A11 LOGOUT"});
  auto r = connect(s);
  ASSERT_TRUE(r) << r.error();
  std::map<std::uint32_t, RemoteFlags> known;
  for (std::uint32_t u = 1001; u < 1011; ++u) known[u] = {};
  auto st = r->sync_folder("INBOX", known, 500, "a");
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(st->uidvalidity, 9u);
  EXPECT_EQ(st->uidnext, 1301u);
  EXPECT_EQ(st->flags.size(), 119u);
  ASSERT_EQ(st->messages.size(), 3u);
  EXPECT_EQ(st->messages[0].uid, 1011u);
  EXPECT_EQ(st->messages[0].summary.preview, "hello");
  EXPECT_TRUE(st->messages[0].summary.seen);
  EXPECT_EQ(st->messages[1].summary.preview, "hello");
  Remote::logout(std::move(*r));
}

// Two chunks (uids 1..50 and 51..60) in flight together. The server answers them out of
// order and interleaved; an unasked FLAGS update for a wanted uid is filed to no command.
constexpr const char* kPlain =
    "(\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" 5 1 NIL NIL NIL NIL)";
constexpr const char* kWithInvitation =
    "((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" 6 1 NIL NIL NIL NIL)"
    "(\"text\" \"calendar\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" 32 2 NIL NIL NIL NIL) "
    "\"mixed\" (\"boundary\" \"b\") NIL NIL NIL)";

// Signed in, INBOX selected: a first sync sends the window and the header fetches of both
// chunks, by sequence number, at once; then the window of 60 is answered.
Rows two_chunks_window() {
  return signed_in() + answered("A3 SELECT \"INBOX\"", "* 60 EXISTS\r\n") +
         Rows{"C: A4 FETCH 1:* (UID FLAGS)", "C: A5 FETCH 1:50" + std::string(kHeaders),
              "C: A6 FETCH 51:*" + std::string(kHeaders),
              "R: " + window(1, 60, 0, [](int) { return ""; }), "S: A4 OK done"};
}

std::string header_answer(int uid, const char* structure, const std::string& subject) {
  const std::string header = "Subject: " + subject + "\r\n\r\n";
  return fmt::format("S: * {} FETCH (UID {} FLAGS () BODYSTRUCTURE {} BODY[HEADER] {{{}}}\r\n{})",
                     uid, uid, structure, header.size(), header);
}

TEST(Scripted, PipelinedAnswersAreFiledByUidAndItemsWhenInterleaved) {
  Scripted s(two_chunks_window() +
             Rows{header_answer(51, kWithInvitation, "fifty-one"),
                  "S: * 1 FETCH (FLAGS (\\Seen) UID 1)", header_answer(1, kPlain, "one"),
                  "S: A6 OK done", "S: A5 OK done", "C: A7 UID FETCH 51 (UID BODY.PEEK[1])",
                  "C: A8 UID FETCH 51 (UID BODY.PEEK[2])", "C: A9 UID FETCH 1 (UID BODY.PEEK[1])",
                  "S: * 1 FETCH (UID 1 BODY[1] {5}\r\nfirst)",
                  "S: * 51 FETCH (UID 51 BODY[2] {32}\r\nBEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n)",
                  "S: * 51 FETCH (UID 51 BODY[1] {6}\r\nsecond)", "S: A9 OK done", "S: A7 OK done",
                  "S: A8 OK done", "C: A10 LOGOUT"});
  auto r = connect(s);
  ASSERT_TRUE(r) << r.error();
  auto st = r->sync_folder("INBOX", {}, 500, "a");
  ASSERT_TRUE(st) << st.error();
  ASSERT_EQ(st->messages.size(), 2u);
  EXPECT_EQ(st->messages[0].uid, 1u);
  EXPECT_EQ(st->messages[0].summary.subject, "one");
  EXPECT_EQ(st->messages[0].summary.preview, "first");
  EXPECT_FALSE(st->messages[0].summary.seen);  // the window's flags, not the unasked update
  EXPECT_EQ(st->messages[1].uid, 51u);
  EXPECT_EQ(st->messages[1].summary.subject, "fifty-one");
  EXPECT_EQ(st->messages[1].summary.preview, "second");
  ASSERT_EQ(st->calendars.size(), 1u);
  EXPECT_EQ(st->calendars[0].first, 51u);
  EXPECT_EQ(st->calendars[0].second, "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n");
  Remote::logout(std::move(*r));
}

// The sentence is that of the first failing command in the order of sending one at a time:
// the first chunk's body fetch comes before the second chunk's headers, though it failed later.
TEST(Scripted, PipelinedFailureReportsTheFirstFailingCommandInOrder) {
  Scripted s(two_chunks_window() +
             Rows{"S: A6 NO second chunk refused", header_answer(1, kPlain, "one"), "S: A5 OK done",
                  "C: A7 UID FETCH 1 (UID BODY.PEEK[1])", "S: A7 NO body refused"} +
             answered("A8 NOOP") + Rows{"C: A9 LOGOUT"});  // NOOP: still in step
  auto r = connect(s);
  ASSERT_TRUE(r) << r.error();
  auto st = r->sync_folder("INBOX", {}, 500, "a");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "The server said: body refused");
  EXPECT_TRUE(r->noop());
  Remote::logout(std::move(*r));
}

// The answer to a body-group or invitation fetch of these uids: the text part reads
// "text {uid}", the invitation part is a calendar.
Rows parts(const std::string& tag, const std::vector<int>& set, char section) {
  Rows rows;
  for (const int uid : set) {
    const std::string data =
        section == '1' ? fmt::format("text {}", uid) : "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n";
    rows.push_back(fmt::format("S: * {} FETCH (UID {} BODY[{}] {{{}}}\r\n{})", uid, uid, section,
                               data.size(), data));
  }
  rows.push_back("S: " + tag + " OK done");
  return rows;
}

std::vector<int> range(int first, int last) {
  std::vector<int> out;
  for (int u = first; u <= last; ++u) out.push_back(u);
  return out;
}

// No answer is waited for that a command does not need: every header fetch of the folder goes
// with the window, and a chunk's body and invitation fetches (51 here) as soon as its headers are
// in, while the other chunks' headers are still outstanding.
TEST(Scripted, AFoldersFetchesGoAsSoonAsWhatTheyNeedIsIn) {
  Rows rows = signed_in() + answered("A3 SELECT \"INBOX\"", "* 120 EXISTS\r\n") +
              Rows{"C: A4 FETCH 1:* (UID FLAGS)",
                   "C: A5 FETCH 1:50" + std::string(kHeaders),
                   "C: A6 FETCH 51:100" + std::string(kHeaders),
                   "C: A7 FETCH 101:*" + std::string(kHeaders),
                   "R: " + window(1, 120, 0, [](int) { return ""; }),
                   "S: A4 OK done"};
  for (int uid = 1; uid <= 50; ++uid) rows.push_back(header_answer(uid, kWithInvitation, "first"));
  rows.push_back("S: A5 OK done");
  rows.push_back("C: A8 UID FETCH " + uids(1, 50) + " (UID BODY.PEEK[1])");
  for (int uid = 1; uid <= 50; ++uid) {
    rows.push_back(fmt::format("C: A{} UID FETCH {} (UID BODY.PEEK[2])", uid + 8, uid));
  }
  for (int uid = 51; uid <= 120; ++uid) rows.push_back(header_answer(uid, kPlain, "later"));
  rows = rows + Rows{"S: A6 OK done", "S: A7 OK done"} + parts("A8", range(1, 50), '1');
  for (int uid = 1; uid <= 50; ++uid) rows = rows + parts(fmt::format("A{}", uid + 8), {uid}, '2');
  rows = rows + Rows{"C: A59 UID FETCH " + uids(51, 100) + " (UID BODY.PEEK[1])"} +
         parts("A59", range(51, 100), '1') +
         Rows{"C: A60 UID FETCH " + uids(101, 120) + " (UID BODY.PEEK[1])"} +
         parts("A60", range(101, 120), '1') + Rows{"C: A61 LOGOUT"};
  Scripted s(rows);
  auto r = connect(s);
  ASSERT_TRUE(r) << r.error();
  auto st = r->sync_folder("INBOX", {}, 500, "a");
  ASSERT_TRUE(st) << st.error();
  ASSERT_EQ(st->messages.size(), 120u);
  for (std::size_t i = 0; i < st->messages.size(); ++i) {
    EXPECT_EQ(st->messages[i].uid, i + 1);
    EXPECT_EQ(st->messages[i].summary.preview, fmt::format("text {}", i + 1));
  }
  ASSERT_EQ(st->calendars.size(), 50u);
  EXPECT_EQ(st->calendars[49].first, 50u);
  EXPECT_EQ(st->calendars[49].second, "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n");
  Remote::logout(std::move(*r));
}

// A first sync (nothing known) cannot name the window's uids before its answer, so it asks for
// the headers by sequence number in chunks of 50 from the window's start, in the same write as
// the window: the server has every command of the folder but the parts before it answers.
TEST(Scripted, AFirstSyncSendsItsHeaderFetchesWithTheWindow) {
  struct Case {
    int exists;
    std::size_t window;
    const char* window_set;
    std::vector<const char*> header_sets;
  };
  const std::vector<Case> cases{
      {1, 500, "1:*", {"1:*"}},
      {50, 500, "1:*", {"1:*"}},
      {51, 500, "1:*", {"1:50", "51:*"}},
      {100, 500, "1:*", {"1:50", "51:*"}},
      {101, 500, "1:*", {"1:50", "51:100", "101:*"}},
      {7, 3, "5:*", {"5:*"}},
      {1200,
       500,
       "701:*",
       {"701:750", "751:800", "801:850", "851:900", "901:950", "951:1000", "1001:1050", "1051:1100",
        "1101:1150", "1151:*"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exists);
    Rows rows = signed_in() +
                answered("A3 SELECT \"INBOX\"", fmt::format("* {} EXISTS\r\n", c.exists)) +
                Rows{fmt::format("C: A4 FETCH {} (UID FLAGS)", c.window_set)};
    int tag = 5;
    for (const char* set : c.header_sets)
      rows.push_back(fmt::format("C: A{} FETCH {}{}", tag++, set, kHeaders));
    // Answered only once every command is in: the window empty, every header fetch empty.
    for (int t = 4; t < tag; ++t) rows.push_back(fmt::format("S: A{} OK done", t));
    rows.push_back(fmt::format("C: A{} LOGOUT", tag));
    Scripted s(rows);
    auto r = connect(s);
    ASSERT_TRUE(r) << r.error();
    auto st = r->sync_folder("INBOX", {}, c.window, "a");
    ASSERT_TRUE(st) << st.error();
    EXPECT_TRUE(st->flags.empty() && st->messages.empty());
    Remote::logout(std::move(*r));
  }
}

// A first sync's header answers name messages by sequence number; only those the window lists
// become new: not one flagged \Deleted, nor one that came after the window's answer. The window
// decides even when a server completes a header fetch before it, and its flags win.
TEST(Scripted, AFirstSyncKeepsOnlyTheWindowsMessagesWhateverTheOrderOfTheAnswers) {
  const auto answer = [](int seq, int uid, const char* flags, const std::string& subject) {
    const std::string header = "Subject: " + subject + "\r\n\r\n";
    return fmt::format(
        "S: * {} FETCH (UID {} FLAGS ({}) BODYSTRUCTURE {} BODY[HEADER] {{{}}}\r\n{})", seq, uid,
        flags, kPlain, header.size(), header);
  };
  for (const bool window_first : {true, false}) {
    SCOPED_TRACE(window_first);
    const Rows window{
        "R: * 1 FETCH (UID 4 FLAGS (\\Seen))\r\n* 2 FETCH (UID 5 FLAGS "
        "(\\Deleted))\r\n* 3 FETCH (UID 6 FLAGS ())\r\n",
        "S: A4 OK done"};
    const Rows headers{answer(1, 4, "", "four"), answer(2, 5, "\\Deleted", "five"),
                       answer(3, 6, "", "six"), answer(4, 9, "", "newcomer"), "S: A5 OK done"};
    Scripted s(signed_in() + answered("A3 SELECT \"INBOX\"", "* 3 EXISTS\r\n") +
               Rows{"C: A4 FETCH 1:* (UID FLAGS)", "C: A5 FETCH 1:*" + std::string(kHeaders)} +
               (window_first ? window + headers : headers + window) +
               answered("A6 UID FETCH 4,6 (UID BODY.PEEK[1])",
                        "* 1 FETCH (UID 4 BODY[1] {4}\r\nfour)\r\n* 3 FETCH (UID 6 BODY[1] "
                        "{3}\r\nsix)\r\n") +
               Rows{"C: A7 LOGOUT"});
    auto r = connect(s);
    ASSERT_TRUE(r) << r.error();
    auto st = r->sync_folder("INBOX", {}, 500, "a");
    ASSERT_TRUE(st) << st.error();
    ASSERT_EQ(st->flags.size(), 2u);
    ASSERT_EQ(st->messages.size(), 2u);
    EXPECT_EQ(st->messages[0].uid, 4u);
    EXPECT_EQ(st->messages[0].summary.subject, "four");
    EXPECT_EQ(st->messages[0].summary.preview, "four");
    EXPECT_TRUE(st->messages[0].summary.seen);  // the window's flags
    EXPECT_EQ(st->messages[1].uid, 6u);
    EXPECT_EQ(st->messages[1].summary.preview, "six");
    Remote::logout(std::move(*r));
  }
}

// A first sync of a folder holding uid 1 alone, from its window on (tags first..first+2); the
// body fetch goes last, with the client's lines `with_last`, and the server says `before_done`
// before it answers that fetch `last_answer`.
Rows first_sync_of_one(int first, const Rows& with_last = {}, const Rows& before_done = {},
                       const std::string& last_answer = "OK done") {
  return Rows{fmt::format("C: A{} FETCH 1:* (UID FLAGS)", first),
              fmt::format("C: A{} FETCH 1:*{}", first + 1, kHeaders),
              "R: * 1 FETCH (UID 1 FLAGS ())\r\n",
              fmt::format("S: A{} OK done", first),
              header_answer(1, kPlain, "one"),
              fmt::format("S: A{} OK done", first + 1),
              fmt::format("C: A{} UID FETCH 1 (UID BODY.PEEK[1])", first + 2)} +
         with_last + before_done +
         Rows{"S: * 1 FETCH (UID 1 BODY[1] {5}\r\nhello)",
              fmt::format("S: A{} {}", first + 2, last_answer)};
}

// Told the folder it syncs next, a folder's sync sends that folder's SELECT in the write of its
// own last command, before any answer to it, and the next sync of that folder takes the answer
// instead of selecting again. The server answers it after every command before it, so its
// untagged data is read as the next folder's only once those are all in (new mail told for the
// folder before stays that folder's). A failure before the folder's last command sends nothing
// ahead; an answer read ahead serves only that folder, and only while no other command came.
TEST(Scripted, TheNextFoldersSelectGoesBehindTheFoldersLastCommand) {
  struct Case {
    const char* name;
    Rows rows;  // after the sign-in
    std::function<void(Remote&)> run;
  };
  const std::string select_sent = "C: A7 SELECT \"Sent\"";
  const Rows sent_empty{"S: * 0 EXISTS", "S: * OK [UIDVALIDITY 4] x", "S: A7 OK done"};
  const auto inbox_then_sent = [](Remote& r) {
    auto inbox = r.sync_folder("INBOX", {}, 500, "a", "Sent");
    ASSERT_TRUE(inbox) << inbox.error();
    ASSERT_EQ(inbox->messages.size(), 1u);
    EXPECT_EQ(inbox->messages[0].summary.preview, "hello");
    EXPECT_EQ(r.selected(), "Sent");
  };
  const auto sent_is_empty = [](Remote& r) {
    auto sent = r.sync_folder("Sent", {}, 500, "a");
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(sent->uidvalidity, 4u);
    EXPECT_TRUE(sent->flags.empty() && sent->messages.empty());
  };
  const Rows select_inbox = answered("A3 SELECT \"INBOX\"", "* 1 EXISTS\r\n");
  const Case cases[] = {
      {"the next folder holds mail",
       select_inbox + first_sync_of_one(4, {select_sent}, {"S: * 2 EXISTS"}) +
           Rows{"S: * 1 EXISTS", "S: * OK [UIDVALIDITY 4] x", "S: A7 OK done"} +
           first_sync_of_one(8) + Rows{"C: A11 LOGOUT"},
       [&](Remote& r) {
         inbox_then_sent(r);
         auto sent = r.sync_folder("Sent", {}, 500, "a");
         ASSERT_TRUE(sent) << sent.error();
         EXPECT_EQ(sent->uidvalidity, 4u);
         ASSERT_EQ(sent->messages.size(), 1u);
         EXPECT_EQ(sent->messages[0].summary.subject, "one");
       }},
      {"the next folder is empty",
       select_inbox + first_sync_of_one(4, {select_sent}, {"S: * 2 EXISTS"}) + sent_empty +
           Rows{"C: A8 LOGOUT"},
       [&](Remote& r) {
         inbox_then_sent(r);
         sent_is_empty(r);
       }},
      {"the next folder is refused",
       select_inbox + first_sync_of_one(4, {select_sent}) +
           Rows{"S: A7 NO [NONEXISTENT] no such folder"} + answered("A8 NOOP") +
           Rows{"C: A9 LOGOUT"},
       [&](Remote& r) {
         auto inbox = r.sync_folder("INBOX", {}, 500, "a", "Sent");
         ASSERT_TRUE(inbox) << inbox.error();
         EXPECT_EQ(inbox->messages.size(), 1u);
         EXPECT_EQ(r.selected(), std::nullopt);
         auto sent = r.sync_folder("Sent", {}, 500, "a");
         ASSERT_FALSE(sent);
         EXPECT_EQ(sent.error(),
                   "Could not open Sent: The server said: [NONEXISTENT] no such folder");
         EXPECT_TRUE(r.noop());
       }},
      {"the folder's last command fails after the next SELECT went",
       select_inbox + first_sync_of_one(4, {select_sent}, {}, "NO body refused") + sent_empty +
           Rows{"C: A8 LOGOUT"},
       [&](Remote& r) {
         auto inbox = r.sync_folder("INBOX", {}, 500, "a", "Sent");
         ASSERT_FALSE(inbox);
         EXPECT_EQ(inbox.error(), "The server said: body refused");
         EXPECT_EQ(r.selected(), "Sent");  // its answer read: the connection is in step
         sent_is_empty(r);
       }},
      {"the connection is lost after the next SELECT went",
       select_inbox + Rows{"C: A4 FETCH 1:* (UID FLAGS)", "C: A5 FETCH 1:*" + std::string(kHeaders),
                           "R: * 1 FETCH (UID 1 FLAGS ())\r\n", "S: A4 OK done",
                           header_answer(1, kPlain, "one"), "S: A5 OK done",
                           "C: A6 UID FETCH 1 (UID BODY.PEEK[1])", select_sent,
                           "R: * 1 FETCH (UID 1 BODY[1] {5}\r\nhel"},
       [&](Remote& r) {
         auto inbox = r.sync_folder("INBOX", {}, 500, "a", "Sent");
         ASSERT_FALSE(inbox);
         EXPECT_EQ(inbox.error(), "The connection to the server was lost. Mail will try again.");
         auto sent = r.sync_folder("Sent", {}, 500, "a");
         ASSERT_FALSE(sent);
         EXPECT_EQ(sent.error().rfind("Could not open Sent: ", 0), 0u) << sent.error();
       }},
      {"a failure before the folder's last command",
       select_inbox +
           Rows{"C: A4 FETCH 1:* (UID FLAGS)", "C: A5 FETCH 1:*" + std::string(kHeaders),
                "S: A4 NO window refused", header_answer(1, kPlain, "one"), "S: A5 OK done"} +
           answered("A6 NOOP") + Rows{"C: A7 LOGOUT"},
       [&](Remote& r) {
         auto inbox = r.sync_folder("INBOX", {}, 500, "a", "Sent");
         ASSERT_FALSE(inbox);
         EXPECT_EQ(inbox.error(), "The server said: window refused");
         EXPECT_TRUE(r.noop());
       }},
      {"the folder before is empty",
       answered("A3 SELECT \"INBOX\"", "* 0 EXISTS\r\n") +
           Rows{"C: A4 SELECT \"Sent\"", "S: * 0 EXISTS", "S: * OK [UIDVALIDITY 4] x",
                "S: A4 OK done", "C: A5 LOGOUT"},
       [&](Remote& r) {
         auto inbox = r.sync_folder("INBOX", {}, 500, "a", "Sent");
         ASSERT_TRUE(inbox) << inbox.error();
         EXPECT_TRUE(inbox->flags.empty());
         sent_is_empty(r);
       }},
      {"a sync that knows messages, one new",
       answered("A3 SELECT \"INBOX\"", "* 2 EXISTS\r\n") +
           answered("A4 FETCH 1:* (UID FLAGS)",
                    "* 1 FETCH (UID 1 FLAGS ())\r\n* 2 FETCH (UID 2 FLAGS ())\r\n") +
           answered("A5 UID FETCH 2" + std::string(kHeaders),
                    header_answer(2, kPlain, "two").substr(3) + "\r\n") +
           Rows{"C: A6 UID FETCH 2 (UID BODY.PEEK[1])", select_sent,
                "S: * 2 FETCH (UID 2 BODY[1] {5}\r\nhello)", "S: A6 OK done"} +
           sent_empty + Rows{"C: A8 LOGOUT"},
       [&](Remote& r) {
         auto inbox = r.sync_folder("INBOX", {{1, {}}}, 500, "a", "Sent");
         ASSERT_TRUE(inbox) << inbox.error();
         ASSERT_EQ(inbox->messages.size(), 1u);
         EXPECT_EQ(inbox->messages[0].summary.preview, "hello");
         sent_is_empty(r);
       }},
      {"a sync that knows every message: the window is the last command",
       select_inbox + Rows{"C: A4 FETCH 1:* (UID FLAGS)", "R: * 1 FETCH (UID 1 FLAGS ())\r\n",
                           "S: A4 OK done", "C: A5 SELECT \"Sent\"", "S: * 0 EXISTS",
                           "S: * OK [UIDVALIDITY 4] x", "S: A5 OK done", "C: A6 LOGOUT"},
       [&](Remote& r) {
         auto inbox = r.sync_folder("INBOX", {{1, {}}}, 500, "a", "Sent");
         ASSERT_TRUE(inbox) << inbox.error();
         EXPECT_EQ(inbox->flags.size(), 1u);
         sent_is_empty(r);
       }},
      {"another command between: the next folder is selected again",
       select_inbox + first_sync_of_one(4, {select_sent}) + sent_empty + answered("A8 NOOP") +
           answered("A9 SELECT \"Sent\"", "* 0 EXISTS\r\n* OK [UIDVALIDITY 4] x\r\n") +
           Rows{"C: A10 LOGOUT"},
       [&](Remote& r) {
         inbox_then_sent(r);
         EXPECT_TRUE(r.noop());
         sent_is_empty(r);
       }},
      {"the next sync is of another folder",
       select_inbox + first_sync_of_one(4, {select_sent}) + sent_empty +
           answered("A8 SELECT \"Drafts\"", "* 0 EXISTS\r\n") + Rows{"C: A9 LOGOUT"},
       [&](Remote& r) {
         inbox_then_sent(r);
         auto drafts = r.sync_folder("Drafts", {}, 500, "a");
         ASSERT_TRUE(drafts) << drafts.error();
         EXPECT_EQ(r.selected(), "Drafts");
       }},
      {"the inbox watch after the syncs selects the inbox again",
       select_inbox + first_sync_of_one(4, {select_sent}) + sent_empty +
           answered("A8 SELECT \"INBOX\"", "* 1 EXISTS\r\n") +
           Rows{"C: A9 IDLE", "S: + idling", "S: * 2 EXISTS", "C: DONE", "S: A9 OK done",
                "C: A10 LOGOUT"},
       [&](Remote& r) {
         inbox_then_sent(r);
         std::atomic<bool> stop{false};
         auto changed = r.idle("INBOX", std::chrono::seconds(5), stop);
         ASSERT_TRUE(changed) << changed.error();
         EXPECT_TRUE(*changed);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s(signed_in() + c.rows);
    auto r = connect(s);
    ASSERT_TRUE(r) << r.error();
    c.run(*r);
    Remote::logout(std::move(*r));
  }
}

// A name that goes as a literal waits for the server's go-ahead without LITERAL+, which would
// be read among the folder's answers: that SELECT waits for the next folder's own sync.
TEST(Scripted, ANextFolderNameSentAsALiteralIsSelectedAtItsOwnSyncWithoutLiteralPlus) {
  Scripted s(signed_in("IMAP4rev1") + answered("A3 SELECT \"INBOX\"", "* 1 EXISTS\r\n") +
             first_sync_of_one(4) +
             Rows{"C: A7 SELECT {5}", "S: + go ahead", "L: Re\xc3\xa7u", "C: ", "S: * 0 EXISTS",
                  "S: A7 OK selected", "C: A8 LOGOUT"});
  auto r = connect(s);
  ASSERT_TRUE(r) << r.error();
  auto inbox = r->sync_folder("INBOX", {}, 500, "a", "Re\xc3\xa7u");
  ASSERT_TRUE(inbox) << inbox.error();
  auto next = r->sync_folder("Re\xc3\xa7u", {}, 500, "a");
  ASSERT_TRUE(next) << next.error();
  Remote::logout(std::move(*r));
}

TEST(Scripted, UnreadableWindowItemFailsTheSyncInsteadOfDroppingTheUid) {
  Scripted s(signed_in() + answered("A3 SELECT \"INBOX\"", "* 2 EXISTS\r\n") +
             answered("A4 FETCH 1:* (UID FLAGS)",
                      "* 1 FETCH (UID 5 FLAGS (\\Seen))\r\n* 2 FETCH (UID 6 FLAGS (\\Seen "
                      "(oops)))\r\n") +
             Rows{"C: A5 FETCH 1:*" + std::string(kHeaders), "S: A5 OK done"});
  auto r = connect(s);
  ASSERT_TRUE(r);
  auto st = r->sync_folder("INBOX", {}, 500, "a");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(),
            "The server's list of the messages in INBOX could not be read. Mail will try again.");
}

TEST(Scripted, UnreadableHeaderAnswerIsSkippedAndTriedAgainNextTime) {
  Scripted s(signed_in() + answered("A3 SELECT \"INBOX\"", "* 2 EXISTS\r\n") +
             answered("A4 FETCH 1:* (UID FLAGS)",
                      "* 1 FETCH (UID 5 FLAGS ())\r\n* 2 FETCH (UID 6 FLAGS (\\Seen))\r\n") +
             answered("A5 FETCH 1:*" + std::string(kHeaders),
                      "* 1 FETCH (UID 5 BODYSTRUCTURE (\"text\" \"plain\" BODY[HEADER] "
                      "{3}\r\nx\r\n\r\n* 2 FETCH (UID 6 BODY[HEADER] {17}\r\nSubject: "
                      "fine\r\n\r\n)\r\n"));
  auto r = connect(s);
  ASSERT_TRUE(r);
  auto st = r->sync_folder("INBOX", {}, 500, "a");
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(st->flags.size(), 2u);  // both stay in the window: nothing stored is deleted
  ASSERT_EQ(st->messages.size(), 1u);
  EXPECT_EQ(st->messages[0].uid, 6u);
  EXPECT_EQ(st->messages[0].summary.subject, "fine");
}

// Signed in, INBOX holding uid 7 alone, its window fetched and the header fetch answered.
Rows one_message(const std::string& header_answer) {
  return signed_in() + answered("A3 SELECT \"INBOX\"", "* 1 EXISTS\r\n") +
         answered("A4 FETCH 1:* (UID FLAGS)", "* 1 FETCH (UID 7 FLAGS ())\r\n") +
         answered("A5 FETCH 1:*" + std::string(kHeaders), header_answer);
}

// Dovecot's answer for "Content-Type: text": an empty type and subtype, read as text/plain.
TEST(Scripted, EmptyBodyTypeStillGivesAPreview) {
  Scripted s(one_message("* 1 FETCH (UID 7 FLAGS () RFC822.SIZE 60 BODYSTRUCTURE (\"\" \"\" NIL "
                         "NIL NIL \"7bit\" 6 1 NIL NIL NIL NIL) BODY[HEADER] {20}\r\nSubject: no "
                         "type\r\n\r\n)\r\n") +
             answered("A6 UID FETCH 7 (UID BODY.PEEK[1])",
                      "* 1 FETCH (UID 7 BODY[1] {6}\r\nhello\n)\r\n") +
             Rows{"C: A7 LOGOUT"});
  auto r = connect(s);
  ASSERT_TRUE(r);
  auto st = r->sync_folder("INBOX", {}, 500, "a");
  ASSERT_TRUE(st) << st.error();
  ASSERT_EQ(st->messages.size(), 1u);
  EXPECT_EQ(st->messages[0].summary.subject, "no type");
  EXPECT_EQ(st->messages[0].summary.preview, "hello");
  EXPECT_EQ(st->messages[0].summary.attachments, 0u);
  Remote::logout(std::move(*r));
}

// A body structure that names no charset for an HTML part: the preview reads the charset the
// part's own <meta> names, as when the server reports us-ascii.
TEST(Scripted, HtmlPartWithoutACharsetParameterIsReadInItsMetaCharset) {
  const std::string html = "<meta charset=windows-1251><p>\xCF\xF0\xE8\xE2\xE5\xF2</p>";
  Scripted s(
      one_message(fmt::format("* 1 FETCH (UID 7 FLAGS () RFC822.SIZE 90 BODYSTRUCTURE (\"text\" "
                              "\"html\" NIL NIL NIL \"8bit\" {} 1 NIL NIL NIL NIL) BODY[HEADER] "
                              "{{17}}\r\nSubject: meta\r\n\r\n)\r\n",
                              html.size())) +
      answered("A6 UID FETCH 7 (UID BODY.PEEK[1])",
               fmt::format("* 1 FETCH (UID 7 BODY[1] {{{}}}\r\n{})\r\n", html.size(), html)) +
      Rows{"C: A7 LOGOUT"});
  auto r = connect(s);
  ASSERT_TRUE(r);
  auto st = r->sync_folder("INBOX", {}, 500, "a");
  ASSERT_TRUE(st) << st.error();
  ASSERT_EQ(st->messages.size(), 1u);
  EXPECT_EQ(st->messages[0].summary.subject, "meta");
  EXPECT_EQ(st->messages[0].summary.preview, "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82");
  Remote::logout(std::move(*r));
}

// A size that cannot be read through ends the exchange at once: a client that waited for the
// bytes would meet the end of the stream and name another fault.
TEST(Scripted, AnImpossiblyLargeLiteralFailsAtOnceAndClosesTheConnection) {
  Scripted s(
      signed_in() + answered("A3 SELECT \"INBOX\"", "* 1 EXISTS\r\n") +
      Rows{"C: A4 UID FETCH 1 BODY.PEEK[]", "R: * 1 FETCH (UID 1 BODY[] {999999999999}\r\nxxxx"});
  Options o = fast();
  o.timing.read = 600s;  // a wait for the time-out would outlast the test's own limit
  auto r = Remote::connect(s.server(), "user", Login::password("pw"), o);
  ASSERT_TRUE(r);
  auto f = r->fetch("INBOX", 1);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(),
            "The server sent something too large to read (999999999999 bytes). The connection "
            "was closed.");
  EXPECT_FALSE(r->noop());
}

TEST(Scripted, DroppedMidResponseAndOversizedMessage) {
  const Rows fetching = signed_in() + answered("A3 SELECT \"INBOX\"", "* 1 EXISTS\r\n");
  {
    Scripted s(fetching + Rows{"C: A4 UID FETCH 1 BODY.PEEK[]",
                               "R: * 1 FETCH (UID 1 BODY[] {100}\r\nonly part"});
    auto r = connect(s);
    ASSERT_TRUE(r);
    auto f = r->fetch("INBOX", 1);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), "The connection to the server was lost. Mail will try again.");
    EXPECT_FALSE(r->noop());
  }
  {
    Scripted s(fetching +
               answered("A4 UID FETCH 1 BODY.PEEK[]", "* 1 FETCH (UID 1 BODY[] {3145728}\r\n" +
                                                          std::string(3145728, 'x') + ")\r\n") +
               answered("A5 NOOP"));  // the connection is still in step
    Options o = fast();
    o.limits.body = 2 << 20;
    auto r = Remote::connect(s.server(), "user", Login::password("pw"), o);
    ASSERT_TRUE(r);
    auto f = r->fetch("INBOX", 1);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(),
              "This message is too large to open here: it has 3 MB, and Mail opens messages of up "
              "to 2 MB.");
    EXPECT_TRUE(r->noop());
  }
}

// The server goes once it has the APPEND: whether it kept the message is unknown, which the
// failure's kind says; the client sends the message once.
TEST(Scripted, AnAppendCutOffAfterItsCommandIsAConnectionFailure) {
  Scripted s(signed_in() + Rows{"C: A3 APPEND \"Drafts\" (\\Seen \\Draft) {20+}",
                                "L: Subject: d\r\n\r\nbody\r\n", "C: "});
  auto r = connect(s);
  ASSERT_TRUE(r) << r.error();
  auto a = r->append("Drafts", "Subject: d\r\n\r\nbody\r\n", true, true);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind, FailureKind::Connection);
  EXPECT_EQ(a.error().message, "The connection to the server was lost. Mail will try again.");
}

// An APPEND the server answers with NO: a full quota, with or without its response code, is
// a passing refusal that the queue tries again; any other NO is a refusal.
TEST(Scripted, AnAppendRefusedForItsQuotaIsPutOff) {
  struct Case {
    const char* answer;
    FailureKind kind;
    const char* sentence;
  };
  const Case cases[] = {
      {"NO Over quota", FailureKind::Temporary, "The server said: Over quota"},
      {"NO [OVERQUOTA] Quota exceeded", FailureKind::Temporary,
       "The server said: [OVERQUOTA] Quota exceeded"},
      {"NO Permission denied", FailureKind::Refused, "The server said: Permission denied"},
  };
  const std::string message = "Subject: s\r\n\r\nbody\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    Scripted s(signed_in() + Rows{"C: A3 APPEND \"Sent\" (\\Seen) {20+}", "L: " + message,
                                  "C: ", std::string("S: A3 ") + c.answer});
    auto r = connect(s);
    ASSERT_TRUE(r) << r.error();
    auto a = r->append("Sent", message, true, false);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), (Failure{c.kind, c.sentence}));
  }
}

TEST(Scripted, IdleConversations) {
  struct Case {
    const char* name;
    Rows rows;  // after IDLE was read
    std::optional<bool> answer;
    std::string sentence;
  };
  std::atomic<bool> stop{false};
  const Rows done = {"C: DONE", "S: A4 OK Idle completed"};
  const Rows done_noop = done + answered("A5 NOOP");
  const Case cases[] = {
      {"change",
       Rows{"S: + idling", "S: * OK Still here", "S: * 2 RECENT", "S: * 4 EXISTS"} + done_noop,
       true, ""},
      {"partial line then change",
       Rows{"R: + idling\r\n* 4 EXI", "P: 100", "R: STS\r\n"} + done_noop, true, ""},
      {"quiet", Rows{"S: + idling", "S: * FLAGS (\\Seen)"} + done_noop, false, ""},
      {"refused", Rows{"S: * OK x", "S: A4 NO [LIMIT] Too many IDLEs"} + done, std::nullopt,
       "The server said: [LIMIT] Too many IDLEs"},
      {"ok without continuation", Rows{"S: A4 OK idle done"} + done, std::nullopt,
       "The server ended the wait for new mail before it began."},
      {"unexpected", Rows{"S: + idling", "S: * CAPABILITY IMAP4rev1"} + done, std::nullopt,
       "Unexpected Response: * CAPABILITY IMAP4rev1"},
      {"dropped", Rows{"R: + idling\r\n* OK Still"}, std::nullopt,
       "The connection to the server was lost. Mail will try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s(signed_in() + answered("A3 SELECT \"INBOX\"", "* 3 EXISTS\r\n") +
               Rows{"C: A4 IDLE"} + c.rows);
    auto r = connect(s);
    ASSERT_TRUE(r);
    auto got = r->idle("INBOX", std::chrono::milliseconds(300), stop);
    if (c.answer) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.answer);
      EXPECT_TRUE(r->noop());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.sentence);
    }
  }
}

TEST(Scripted, IdleStopsWithinASliceWhileKeepAlivesCome) {
  std::atomic<bool> stop{false};
  Scripted s(signed_in() + answered("A3 SELECT \"INBOX\"", "* 3 EXISTS\r\n") +
             Rows{"C: A4 IDLE", "S: + idling", "K: * OK Still here", "C: DONE",
                  "S: A4 OK Idle completed"});
  auto r = connect(s);
  ASSERT_TRUE(r);
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop = true;
  });
  auto got = r->idle("INBOX", std::chrono::seconds(300), stop);
  stopper.join();
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(*got);
}

}  // namespace
}  // namespace orlix_mail::remote
