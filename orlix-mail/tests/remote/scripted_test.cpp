// Exact bytes and faults no real server gives on request, through a scripted loopback peer:
// each test's script reads the client's lines and answers them, and the test then checks
// every line the client sent.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "orlix_mail/remote.hpp"
#include "orlix_testing/loopback.hpp"

namespace orlix_mail::remote {
namespace {

using namespace std::chrono_literals;

class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  // The next line the client sent, without CR LF; "" at the end of the stream.
  std::string line() {
    for (;;) {
      const std::size_t lf = buf_.find("\r\n");
      if (lf != std::string::npos) {
        std::string l = buf_.substr(0, lf);
        buf_.erase(0, lf + 2);
        std::lock_guard lock(m_);
        lines_.push_back(l);
        return l;
      }
      char tmp[4096];
      const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return "";
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }
  std::string bytes(std::size_t n) {
    while (buf_.size() < n) {
      char tmp[4096];
      const ssize_t got = ::recv(fd_, tmp, sizeof tmp, 0);
      if (got <= 0) break;
      buf_.append(tmp, static_cast<std::size_t>(got));
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, out.size());
    return out;
  }
  void send(std::string_view s) { (void)!::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // Reads the client's next command and answers it OK with its own tag.
  std::string ok(std::string_view untagged = "") {
    const std::string l = line();
    send(untagged);
    send(l.substr(0, l.find(' ')) + " OK done\r\n");
    return l;
  }
  // Greeting, LOGIN and CAPABILITY.
  void sign_in(std::string_view caps = "IMAP4rev1 IDLE LITERAL+") {
    send("* OK ready\r\n");
    ok();
    ok("* CAPABILITY " + std::string(caps) + "\r\n");
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(m_);
    return lines_;
  }

 private:
  int fd_;
  std::string buf_;
  std::mutex m_;
  std::vector<std::string> lines_;
};

class Scripted {
 public:
  explicit Scripted(std::function<void(Peer&)> script) {
    const auto l = orlix_test::listen_loopback(1);
    fd_ = l.fd;
    port_ = l.port;
    thread_ = std::thread([this, script = std::move(script)] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      peer_ = std::make_unique<Peer>(c);
      script(*peer_);
      ::shutdown(c, SHUT_RDWR);
      ::close(c);
      done_ = true;
    });
  }
  ~Scripted() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  Server server(const char* security = "none") const { return {"127.0.0.1", port_, security}; }
  // Every line the client sent, after the script ended.
  std::vector<std::string> lines() {
    join();
    return peer_ ? peer_->lines() : std::vector<std::string>{};
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::unique_ptr<Peer> peer_;
  std::atomic<bool> done_{false};
};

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

TEST(Scripted, StartTlsRefusalsAndInjectedBytes) {
  {
    Scripted s([](Peer& p) {
      p.send("* PREAUTH [CAPABILITY IMAP4rev1] logged in\r\n");
      p.line();
    });
    auto r = connect(s, "starttls");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "127.0.0.1 would not start encryption: unexpected greeting: * PREAUTH [CAPABILITY "
              "IMAP4rev1] logged in");
  }
  {
    Scripted s([](Peer& p) {
      p.send("* OK ready\r\n");
      p.line();
      p.send("* OK noise\r\na0 NO STARTTLS is switched off\r\n");
    });
    auto r = connect(s, "starttls");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "127.0.0.1 would not start encryption: NO STARTTLS is switched off");
    EXPECT_EQ(s.lines(), (std::vector<std::string>{"a0 STARTTLS"}));
  }
  {
    // Bytes sent before the handshake are never read as the server's answers.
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
    // The same PREAUTH greeting is taken without encryption.
    Scripted s([](Peer& p) {
      p.send("* PREAUTH hello\r\n");
      p.ok();
      p.ok("* CAPABILITY IMAP4rev1\r\n");
    });
    EXPECT_TRUE(connect(s));
  }
}

TEST(Scripted, SignInExchanges) {
  {
    // A NO without text; a user name with 8-bit bytes goes as a synchronising literal.
    Scripted s([](Peer& p) {
      p.send("* OK ready\r\n");
      p.line();
      p.send("+ go ahead\r\n");
      p.bytes(5);
      p.line();
      p.send("A1 NO\r\n");
    });
    auto r = Remote::connect(s.server(), "j\xc3\xb6rg", Login::password("pw"), fast());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "127.0.0.1 refused the user name or password. The server refused the request.");
    EXPECT_EQ(s.lines(), (std::vector<std::string>{"A1 LOGIN {5}", " \"pw\""}));
  }
  {
    // An expired token: the error report is answered with an empty line.
    Scripted s([](Peer& p) {
      p.send("* OK ready\r\n");
      p.line();
      p.send("+ \r\n");
      p.line();
      p.send("+ eyJzdGF0dXMiOiI0MDEifQ==\r\n");
      p.line();
      p.send("A1 NO [AUTHENTICATIONFAILED] Invalid token\r\n");
    });
    auto r = connect(s, "none", Login::access_token("tok"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "127.0.0.1 did not accept the sign-in. The server said: [AUTHENTICATIONFAILED] "
              "Invalid token");
    const auto l = s.lines();
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0], "A1 AUTHENTICATE XOAUTH2");
    EXPECT_EQ(l[1], "dXNlcj11c2VyAWF1dGg9QmVhcmVyIHRvawEB");
    EXPECT_EQ(l[2], "");
  }
  {
    // CAPABILITY refused: connected all the same, with no capabilities.
    Scripted s([](Peer& p) {
      p.send("* OK [CAPABILITY IMAP4rev1 LITERAL+] ready\r\n");
      p.ok();
      const std::string l = p.line();
      p.send(l.substr(0, l.find(' ')) + " BAD not now\r\n");
    });
    auto r = connect(s);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->capabilities().empty());
    EXPECT_FALSE(r->has_capability("IDLE"));
  }
}

TEST(Scripted, LiteralsWaitForTheGoAheadUnlessLiteralPlusWasAnnounced) {
  // Before the sign-in only the greeting's capabilities count, after it only CAPABILITY's.
  struct Case {
    const char* greeting;
    const char* user;
    const char* caps;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"* OK [CAPABILITY IMAP4rev1 LITERAL+] ready",
       "j\xc3\xb6rg",
       "IMAP4rev1",
       {"A1 LOGIN {5+}", " \"pw\"", "A2 CAPABILITY", "A3 SELECT {5}", ""}},
      {"* OK ready",
       "user",
       "IMAP4rev1 literal+",
       {"A1 LOGIN \"user\" \"pw\"", "A2 CAPABILITY", "A3 SELECT {5+}", ""}},
  };
  for (const auto& c : cases) {
    Scripted s([&](Peer& p) {
      p.send(std::string(c.greeting) + "\r\n");
      for (std::string l = p.line(); !l.empty() && l.back() == '}'; l = p.line()) {
        if (l.find("+}") == std::string::npos) p.send("+ go ahead\r\n");
        p.bytes(5);
      }
      p.send("A1 OK signed in\r\n");
      p.ok("* CAPABILITY " + std::string(c.caps) + "\r\n");
      const std::string select = p.line();
      if (select.find("+}") == std::string::npos) p.send("+ go ahead\r\n");
      p.bytes(5);
      p.line();
      p.send("* 0 EXISTS\r\nA3 OK selected\r\n");
      p.line();
    });
    auto r = Remote::connect(s.server(), c.user, Login::password("pw"), fast());
    ASSERT_TRUE(r) << c.greeting << ": " << r.error();
    auto box = r->select("Re\xc3\xa7u");
    ASSERT_TRUE(box) << c.greeting << ": " << box.error();
    r = Result<Remote>(fail("closed"));
    EXPECT_EQ(s.lines(), c.lines) << c.greeting;
  }
}

TEST(Scripted, ExactStoreBytes) {
  Scripted s([](Peer& p) {
    p.sign_in();
    p.ok("* 3 EXISTS\r\n");  // SELECT
    for (int i = 0; i < 3; ++i) p.ok();
    p.line();
  });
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
  const auto l = s.lines();
  ASSERT_EQ(l.size(), 7u);
  EXPECT_EQ(l[2], "A3 SELECT \"INBOX\"");
  EXPECT_EQ(l[3], "A4 UID STORE 3,1 +FLAGS.SILENT (\\Seen)");
  EXPECT_EQ(l[4], "A5 UID STORE 2 +FLAGS.SILENT (Read_later)");
  EXPECT_EQ(l[5], "A6 UID STORE 2 -FLAGS.SILENT (Home)");
  EXPECT_EQ(l[6], "A7 LOGOUT");
}

// A label removed under the server's own text when that is no keyword of ours goes last, in a
// STORE of its own: the server's BAD to it leaves that label and takes nothing else back. A
// label that is no atom was never listed by a server (the user typed it): its keyword goes.
TEST(Scripted, AListedKeywordOfOtherCharactersIsRemovedApartAndItsRefusalStandsAlone) {
  Scripted s([](Peer& p) {
    p.sign_in();
    p.ok("* 3 EXISTS\r\n");  // SELECT
    p.ok();                  // +FLAGS
    p.ok();                  // -FLAGS of our keywords
    const std::string l = p.line();
    p.send(l.substr(0, l.find(' ')) + " BAD Invalid keyword\r\n");
    p.line();
  });
  auto r = connect(s);
  ASSERT_TRUE(r) << r.error();
  Flags change;
  change.seen = true;
  change.labels = std::vector<std::string>{"Work", "New one"};
  EXPECT_TRUE(r->store_checked("INBOX", {2}, change,
                               std::vector<std::string>{"Home", "Read later", "Work", "x/y.z"}));
  Remote::logout(std::move(*r));
  const auto l = s.lines();
  ASSERT_EQ(l.size(), 7u);
  EXPECT_EQ(l[3], "A4 UID STORE 2 +FLAGS.SILENT (\\Seen New_one)");
  EXPECT_EQ(l[4], "A5 UID STORE 2 -FLAGS.SILENT (Home Read_later)");
  EXPECT_EQ(l[5], "A6 UID STORE 2 -FLAGS.SILENT (x/y.z)");
  EXPECT_EQ(l[6], "A7 LOGOUT");
}

// Where the server says the moved messages went: in an untagged OK before the EXPUNGEs of a
// MOVE, or in the tagged OK of a COPY.
TEST(Scripted, AMoveAnswersTheCopyUidTheServerGave) {
  struct Case {
    const char* caps;
    std::vector<std::string> answers;  // to the commands after SELECT, in turn
    CopyUids want;
  };
  const Case cases[] = {
      {"IMAP4rev1 MOVE UIDPLUS",
       {"* OK [COPYUID 9 3,5 20:21] Moved\r\n* 1 EXPUNGE\r\n* 2 EXPUNGE\r\n{} OK done\r\n"},
       {9, {{3, 20}, {5, 21}}}},
      {"IMAP4rev1 MOVE",
       {"* 1 EXPUNGE\r\n* 2 EXPUNGE\r\n{} OK [COPYUID 9 3,5 20:21] Moved\r\n"},
       {9, {{3, 20}, {5, 21}}}},
      {"IMAP4rev1 MOVE", {"* 1 EXPUNGE\r\n* 2 EXPUNGE\r\n{} OK Moved\r\n"}, {}},
      {"IMAP4rev1 UIDPLUS",
       {"{} OK [COPYUID 9 3,5 20:21] Copied\r\n", "{} OK done\r\n", "{} OK done\r\n"},
       {9, {{3, 20}, {5, 21}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caps);
    Scripted s([&](Peer& p) {
      p.sign_in(c.caps);
      p.ok("* 2 EXISTS\r\n");  // SELECT
      for (const auto& a : c.answers) {
        const std::string l = p.line();
        p.send(fmt::format(fmt::runtime(a), l.substr(0, l.find(' '))));
      }
      p.line();
    });
    auto r = connect(s);
    ASSERT_TRUE(r) << r.error();
    auto moved = r->move_checked("INBOX", {3, 5}, "Archive", false);
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_EQ(*moved, c.want);
    Remote::logout(std::move(*r));
  }
}

TEST(Scripted, FailedExamineLeavesNoFolderRememberedAndStepsAreNotUndone) {
  Scripted s([](Peer& p) {
    p.sign_in("IMAP4rev1");
    p.ok("* 2 EXISTS\r\n");  // SELECT INBOX
    p.ok("* 1 FETCH (UID 7 ENVELOPE (NIL NIL NIL NIL NIL NIL NIL NIL NIL \"<a@x>\"))\r\n");
    std::string l = p.line();  // EXAMINE Archive
    p.send(l.substr(0, l.find(' ')) + " NO [TRYCREATE] No such folder\r\n");
    p.ok("* 2 EXISTS\r\n");  // SELECT INBOX again
    p.ok();                  // UID COPY
    l = p.line();            // UID STORE \Deleted
    p.send(l.substr(0, l.find(' ')) + " NO [SERVERBUG] Internal error\r\n");
    p.line();
  });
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
  const auto l = s.lines();
  ASSERT_GE(l.size(), 9u);
  EXPECT_EQ(l[2], "A3 SELECT \"INBOX\"");
  EXPECT_EQ(l[3], "A4 UID FETCH 7 (UID ENVELOPE)");
  EXPECT_EQ(l[4], "A5 EXAMINE \"Archive\"");
  EXPECT_EQ(l[5], "A6 SELECT \"INBOX\"");
  EXPECT_EQ(l[6], "A7 UID COPY 7 \"Archive\"");
  EXPECT_EQ(l[7], "A8 UID STORE 7 +FLAGS.SILENT (\\Deleted)");
  EXPECT_EQ(l[8], "A9 LOGOUT");
}

TEST(Scripted, SyncWindowAndChunks) {
  std::vector<std::string> fetches;
  Scripted s([](Peer& p) {
    p.sign_in();
    p.ok("* 1200 EXISTS\r\n* OK [UIDVALIDITY 9] x\r\n* OK [UIDNEXT 1301] x\r\n");
    // The window: 120 messages with uids 1001..1120 (and one \Deleted).
    std::string window;
    for (int i = 0; i < 120; ++i) {
      window += "* " + std::to_string(701 + i) + " FETCH (UID " + std::to_string(1001 + i) +
                " FLAGS (" + (i == 5 ? "\\Deleted" : "\\Seen") + "))\r\n";
    }
    window += "* 800 FETCH (FLAGS (\\Seen))\r\n";  // no UID: skipped
    p.ok(window);
    // The three chunks' header fetches come before any answer; each body fetch once its
    // chunk's headers are in. Answered in the order read.
    for (;;) {
      const std::string l = p.line();
      if (l.empty() || l.find("LOGOUT") != std::string::npos) break;
      const std::string tag = l.substr(0, l.find(' '));
      const std::size_t at = l.find("FETCH ") + 6;
      const std::string first = l.substr(at, l.find_first_of(", ", at) - at);
      const int c = first == "1011" ? 0 : first == "1061" ? 1 : 2;
      if (l.find("BODY.PEEK[HEADER]") != std::string::npos) {
        // Answer only the first uid of each chunk; the others get no answer. The second
        // chunk's part is exactly 16384 bytes: fetched whole.
        const std::string size = c == 1 ? "16384" : "16385";
        p.send("* 1 FETCH (UID " + first +
               " FLAGS (\\Seen) RFC822.SIZE 10 BODYSTRUCTURE (\"text\" \"plain\" NIL NIL NIL "
               "\"7bit\" " +
               size + " 1 NIL NIL NIL NIL) BODY[HEADER] {14}\r\nSubject: s" + first.substr(2) +
               "\r\n)\r\n");
      } else {
        p.send("* 1 FETCH (UID " + first + (c == 1 ? " BODY[1]" : " BODY[1]<0>") +
               " {5}\r\nhello)\r\n");
      }
      p.send(tag + " OK done\r\n");
    }
  });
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
  Remote::logout(std::move(*r));
  const auto l = s.lines();
  ASSERT_GE(l.size(), 11u);
  EXPECT_EQ(l[3], "A4 FETCH 701:* (UID FLAGS)");
  // 110 new uids (1011..1120 without the \Deleted 1006, which is known anyway): 50, 50, 10.
  std::string chunk1 = "A5 UID FETCH ";
  for (std::uint32_t u = 1011; u < 1061; ++u) chunk1 += std::to_string(u) + (u < 1060 ? "," : "");
  EXPECT_EQ(l[4], chunk1 + " (UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER])");
  EXPECT_EQ(l[5].substr(0, 22), "A6 UID FETCH 1061,1062");
  EXPECT_EQ(l[6].substr(0, 22), "A7 UID FETCH 1111,1112");
  EXPECT_EQ(l[7], "A8 UID FETCH 1011 (UID BODY.PEEK[1]<0.16384>)");
  EXPECT_EQ(l[8], "A9 UID FETCH 1061 (UID BODY.PEEK[1])");
  EXPECT_EQ(l[9], "A10 UID FETCH 1111 (UID BODY.PEEK[1]<0.16384>)");
  EXPECT_EQ(st->messages[1].summary.preview, "hello");
}

// Two chunks (uids 1..50 and 51..60) in flight together. The server answers them out of
// order and interleaved; an unasked FLAGS update for a wanted uid is filed to no command.
constexpr const char* kPlain =
    "(\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" 5 1 NIL NIL NIL NIL)";
constexpr const char* kWithInvitation =
    "((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" 6 1 NIL NIL NIL NIL)"
    "(\"text\" \"calendar\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" 32 2 NIL NIL NIL NIL) "
    "\"mixed\" (\"boundary\" \"b\") NIL NIL NIL)";

void two_chunks_window(Peer& p) {
  p.sign_in();
  p.ok("* 60 EXISTS\r\n");
  std::string window;
  for (int i = 1; i <= 60; ++i) window += fmt::format("* {} FETCH (UID {} FLAGS ())\r\n", i, i);
  p.ok(window);
}

std::string header_answer(int uid, const char* structure, const std::string& subject) {
  const std::string header = "Subject: " + subject + "\r\n\r\n";
  return fmt::format("* {} FETCH (UID {} FLAGS () BODYSTRUCTURE {} BODY[HEADER] {{{}}}\r\n{})\r\n",
                     uid, uid, structure, header.size(), header);
}

std::string tag_of(const std::string& line) {
  return line.substr(0, line.find(' '));
}

TEST(Scripted, PipelinedAnswersAreFiledByUidAndItemsWhenInterleaved) {
  Scripted s([](Peer& p) {
    two_chunks_window(p);
    const std::string first = p.line();
    const std::string second = p.line();
    p.send(header_answer(51, kWithInvitation, "fifty-one"));
    p.send("* 1 FETCH (FLAGS (\\Seen) UID 1)\r\n");
    p.send(header_answer(1, kPlain, "one"));
    p.send(tag_of(second) + " OK done\r\n");
    p.send(tag_of(first) + " OK done\r\n");
    const std::string text51 = p.line();
    const std::string invitation51 = p.line();
    const std::string text1 = p.line();
    p.send("* 1 FETCH (UID 1 BODY[1] {5}\r\nfirst)\r\n");
    p.send("* 51 FETCH (UID 51 BODY[2] {32}\r\nBEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n)\r\n");
    p.send("* 51 FETCH (UID 51 BODY[1] {6}\r\nsecond)\r\n");
    p.send(tag_of(text1) + " OK done\r\n");
    p.send(tag_of(text51) + " OK done\r\n");
    p.send(tag_of(invitation51) + " OK done\r\n");
    p.line();
  });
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
  const auto l = s.lines();
  ASSERT_GE(l.size(), 10u);
  EXPECT_EQ(l[4].substr(0, 19), "A5 UID FETCH 1,2,3,");
  EXPECT_EQ(l[5],
            "A6 UID FETCH 51,52,53,54,55,56,57,58,59,60 (UID FLAGS INTERNALDATE RFC822.SIZE "
            "BODYSTRUCTURE BODY.PEEK[HEADER])");
  EXPECT_EQ(l[6], "A7 UID FETCH 51 (UID BODY.PEEK[1])");
  EXPECT_EQ(l[7], "A8 UID FETCH 51 (UID BODY.PEEK[2])");
  EXPECT_EQ(l[8], "A9 UID FETCH 1 (UID BODY.PEEK[1])");
}

// The sentence is that of the first failing command in the order of sending one at a time:
// the first chunk's body fetch comes before the second chunk's headers, though it failed later.
TEST(Scripted, PipelinedFailureReportsTheFirstFailingCommandInOrder) {
  Scripted s([](Peer& p) {
    two_chunks_window(p);
    const std::string first = p.line();
    const std::string second = p.line();
    p.send(tag_of(second) + " NO second chunk refused\r\n");
    p.send(header_answer(1, kPlain, "one"));
    p.send(tag_of(first) + " OK done\r\n");
    const std::string body = p.line();
    p.send(tag_of(body) + " NO body refused\r\n");
    p.ok();  // NOOP: still in step
    p.line();
  });
  auto r = connect(s);
  ASSERT_TRUE(r) << r.error();
  auto st = r->sync_folder("INBOX", {}, 500, "a");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "The server said: body refused");
  EXPECT_TRUE(r->noop());
  Remote::logout(std::move(*r));
  const auto l = s.lines();
  ASSERT_GE(l.size(), 8u);
  EXPECT_EQ(l[6], "A7 UID FETCH 1 (UID BODY.PEEK[1])");
  EXPECT_EQ(l[7], "A8 NOOP");
}

// Answers a body-group or invitation fetch ("TAG UID FETCH 1,2 (UID BODY.PEEK[2])"): the
// text part reads "text {uid}", the invitation part is a calendar.
void answer_parts(Peer& p, const std::string& line) {
  const auto set_at = line.find("UID FETCH ") + 10;
  const std::string set = line.substr(set_at, line.find(' ', set_at) - set_at);
  const std::string section = line.substr(line.find("PEEK[") + 5, 1);
  for (std::size_t at = 0; at < set.size();) {
    const std::size_t comma = std::min(set.find(',', at), set.size());
    const int uid = std::stoi(set.substr(at, comma - at));
    at = comma + 1;
    const std::string data =
        section == "1" ? fmt::format("text {}", uid) : "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n";
    p.send(fmt::format("* {} FETCH (UID {} BODY[{}] {{{}}}\r\n{})\r\n", uid, uid, section,
                       data.size(), data));
  }
  p.send(tag_of(line) + " OK done\r\n");
}

// No answer is waited for that a command does not need: every header fetch of the folder goes
// at once, and a chunk's body and invitation fetches (51 here) as soon as its headers are in,
// while the other chunks' headers are still outstanding.
TEST(Scripted, AFoldersFetchesGoAsSoonAsWhatTheyNeedIsIn) {
  Scripted s([](Peer& p) {
    p.sign_in();
    p.ok("* 120 EXISTS\r\n");
    std::string window;
    for (int i = 1; i <= 120; ++i) window += fmt::format("* {} FETCH (UID {} FLAGS ())\r\n", i, i);
    p.ok(window);
    const std::string headers[] = {p.line(), p.line(), p.line()};
    for (int uid = 1; uid <= 50; ++uid) p.send(header_answer(uid, kWithInvitation, "first"));
    p.send(tag_of(headers[0]) + " OK done\r\n");
    std::vector<std::string> parts;
    for (int i = 0; i < 51; ++i) parts.push_back(p.line());
    for (int uid = 51; uid <= 120; ++uid) p.send(header_answer(uid, kPlain, "later"));
    p.send(tag_of(headers[1]) + " OK done\r\n");
    p.send(tag_of(headers[2]) + " OK done\r\n");
    for (const auto& l : parts) answer_parts(p, l);
    answer_parts(p, p.line());
    answer_parts(p, p.line());
    p.line();
  });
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
  const auto l = s.lines();
  ASSERT_GE(l.size(), 60u);
  EXPECT_EQ(l[6].substr(0, 25), "A7 UID FETCH 101,102,103,");
  std::string group = "A8 UID FETCH ";
  for (int uid = 1; uid <= 50; ++uid) group += std::to_string(uid) + (uid < 50 ? "," : "");
  EXPECT_EQ(l[7], group + " (UID BODY.PEEK[1])");
  EXPECT_EQ(l[8], "A9 UID FETCH 1 (UID BODY.PEEK[2])");
  EXPECT_EQ(l[57], "A58 UID FETCH 50 (UID BODY.PEEK[2])");
  EXPECT_EQ(l[58].substr(0, 25), "A59 UID FETCH 51,52,53,54");
  EXPECT_EQ(l[59].substr(0, 28), "A60 UID FETCH 101,102,103,10");
}

TEST(Scripted, UnreadableWindowItemFailsTheSyncInsteadOfDroppingTheUid) {
  Scripted s([](Peer& p) {
    p.sign_in();
    p.ok("* 2 EXISTS\r\n");
    p.ok("* 1 FETCH (UID 5 FLAGS (\\Seen))\r\n* 2 FETCH (UID 6 FLAGS (\\Seen (oops)))\r\n");
    p.line();
  });
  auto r = connect(s);
  ASSERT_TRUE(r);
  auto st = r->sync_folder("INBOX", {}, 500, "a");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(),
            "The server's list of the messages in INBOX could not be read. Mail will try again.");
}

TEST(Scripted, UnreadableHeaderAnswerIsSkippedAndTriedAgainNextTime) {
  Scripted s([](Peer& p) {
    p.sign_in();
    p.ok("* 2 EXISTS\r\n");
    p.ok("* 1 FETCH (UID 5 FLAGS ())\r\n* 2 FETCH (UID 6 FLAGS (\\Seen))\r\n");
    p.ok(
        "* 1 FETCH (UID 5 BODYSTRUCTURE (\"text\" \"plain\" BODY[HEADER] {3}\r\nx\r\n\r\n"
        "* 2 FETCH (UID 6 BODY[HEADER] {17}\r\nSubject: fine\r\n\r\n)\r\n");
    p.line();
  });
  auto r = connect(s);
  ASSERT_TRUE(r);
  auto st = r->sync_folder("INBOX", {}, 500, "a");
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(st->flags.size(), 2u);  // both stay in the window: nothing stored is deleted
  ASSERT_EQ(st->messages.size(), 1u);
  EXPECT_EQ(st->messages[0].uid, 6u);
  EXPECT_EQ(st->messages[0].summary.subject, "fine");
}

// Dovecot's answer for "Content-Type: text": an empty type and subtype, read as text/plain.
TEST(Scripted, EmptyBodyTypeStillGivesAPreview) {
  Scripted s([](Peer& p) {
    p.sign_in();
    p.ok("* 1 EXISTS\r\n");
    p.ok("* 1 FETCH (UID 7 FLAGS ())\r\n");
    p.ok(
        "* 1 FETCH (UID 7 FLAGS () RFC822.SIZE 60 BODYSTRUCTURE (\"\" \"\" NIL NIL NIL \"7bit\" 6 "
        "1 "
        "NIL NIL NIL NIL) BODY[HEADER] {20}\r\nSubject: no type\r\n\r\n)\r\n");
    p.ok("* 1 FETCH (UID 7 BODY[1] {6}\r\nhello\n)\r\n");
    p.line();
  });
  auto r = connect(s);
  ASSERT_TRUE(r);
  auto st = r->sync_folder("INBOX", {}, 500, "a");
  ASSERT_TRUE(st) << st.error();
  ASSERT_EQ(st->messages.size(), 1u);
  EXPECT_EQ(st->messages[0].summary.subject, "no type");
  EXPECT_EQ(st->messages[0].summary.preview, "hello");
  EXPECT_EQ(st->messages[0].summary.attachments, 0u);
  Remote::logout(std::move(*r));
  const auto l = s.lines();
  ASSERT_GE(l.size(), 6u);
  EXPECT_EQ(l[5], "A6 UID FETCH 7 (UID BODY.PEEK[1])");
}

// A body structure that names no charset for an HTML part: the preview reads the charset the
// part's own <meta> names, as when the server reports us-ascii.
TEST(Scripted, HtmlPartWithoutACharsetParameterIsReadInItsMetaCharset) {
  const std::string html = "<meta charset=windows-1251><p>\xCF\xF0\xE8\xE2\xE5\xF2</p>";
  Scripted s([&](Peer& p) {
    p.sign_in();
    p.ok("* 1 EXISTS\r\n");
    p.ok("* 1 FETCH (UID 7 FLAGS ())\r\n");
    p.ok(
        fmt::format("* 1 FETCH (UID 7 FLAGS () RFC822.SIZE 90 BODYSTRUCTURE (\"text\" \"html\" "
                    "NIL NIL NIL \"8bit\" {} 1 NIL NIL NIL NIL) BODY[HEADER] {{17}}\r\n"
                    "Subject: meta\r\n\r\n)\r\n",
                    html.size()));
    p.ok(fmt::format("* 1 FETCH (UID 7 BODY[1] {{{}}}\r\n{})\r\n", html.size(), html));
    p.line();
  });
  auto r = connect(s);
  ASSERT_TRUE(r);
  auto st = r->sync_folder("INBOX", {}, 500, "a");
  ASSERT_TRUE(st) << st.error();
  ASSERT_EQ(st->messages.size(), 1u);
  EXPECT_EQ(st->messages[0].summary.subject, "meta");
  EXPECT_EQ(st->messages[0].summary.preview, "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82");
  Remote::logout(std::move(*r));
}

// A size that cannot be read through ends the exchange at once, not at the read time-out.
TEST(Scripted, AnImpossiblyLargeLiteralFailsAtOnceAndClosesTheConnection) {
  Scripted s([](Peer& p) {
    p.sign_in();
    p.ok("* 1 EXISTS\r\n");
    p.line();
    p.send("* 1 FETCH (UID 1 BODY[] {999999999999}\r\nxxxx");
    p.line();  // holds the connection open until the client closes it
  });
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
  {
    Scripted s([](Peer& p) {
      p.sign_in();
      p.ok("* 1 EXISTS\r\n");
      p.line();
      p.send("* 1 FETCH (UID 1 BODY[] {100}\r\nonly part");
    });
    auto r = connect(s);
    ASSERT_TRUE(r);
    auto f = r->fetch("INBOX", 1);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), "The connection to the server was lost. Mail will try again.");
    EXPECT_FALSE(r->noop());
  }
  {
    Scripted s([](Peer& p) {
      p.sign_in();
      p.ok("* 1 EXISTS\r\n");
      p.ok("* 1 FETCH (UID 1 BODY[] {3145728}\r\n" + std::string(3145728, 'x') + ")\r\n");
      p.ok();  // NOOP: the connection is still in step
      p.line();
    });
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
    r = Result<Remote>(fail("closed"));
    const auto l = s.lines();
    ASSERT_GE(l.size(), 4u);
    EXPECT_EQ(l[3], "A4 UID FETCH 1 BODY.PEEK[]");
  }
}

// The server goes once it has the APPEND: whether it kept the message is unknown, which the
// failure's kind says; the client sends the message once.
TEST(Scripted, AnAppendCutOffAfterItsCommandIsAConnectionFailure) {
  Scripted s([](Peer& p) {
    p.sign_in();
    p.line();
  });
  auto r = connect(s);
  ASSERT_TRUE(r) << r.error();
  auto a = r->append("Drafts", "Subject: d\r\n\r\nbody\r\n", true, true);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind, FailureKind::Connection);
  EXPECT_EQ(a.error().message, "The connection to the server was lost. Mail will try again.");
  const auto l = s.lines();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[2], "A3 APPEND \"Drafts\" (\\Seen \\Draft) {20+}");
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
    Scripted s([&](Peer& p) {
      p.sign_in();
      const std::string l = p.line();
      (void)p.bytes(message.size());
      (void)p.line();  // the CRLF that ends the command
      p.send(l.substr(0, l.find(' ')) + " " + c.answer + "\r\n");
      p.line();
    });
    auto r = connect(s);
    ASSERT_TRUE(r) << r.error();
    auto a = r->append("Sent", message, true, false);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), (Failure{c.kind, c.sentence}));
  }
}

struct IdleCase {
  const char* name;
  std::function<void(Peer&)> wait;  // after IDLE was read
  std::optional<bool> answer;
  std::string sentence;
  bool done;  // DONE is expected
};

TEST(Scripted, IdleConversations) {
  std::atomic<bool> stop{false};
  const IdleCase cases[] = {
      {"change",
       [](Peer& p) { p.send("+ idling\r\n* OK Still here\r\n* 2 RECENT\r\n* 4 EXISTS\r\n"); }, true,
       "", true},
      {"partial line then change",
       [](Peer& p) {
         p.send("+ idling\r\n* 4 EXI");
         std::this_thread::sleep_for(100ms);
         p.send("STS\r\n");
       },
       true, "", true},
      {"quiet", [](Peer& p) { p.send("+ idling\r\n* FLAGS (\\Seen)\r\n"); }, false, "", true},
      {"refused", [](Peer& p) { p.send("* OK x\r\nA4 NO [LIMIT] Too many IDLEs\r\n"); },
       std::nullopt, "The server said: [LIMIT] Too many IDLEs", true},
      {"ok without continuation", [](Peer& p) { p.send("A4 OK idle done\r\n"); }, std::nullopt,
       "The server ended the wait for new mail before it began.", true},
      {"unexpected", [](Peer& p) { p.send("+ idling\r\n* CAPABILITY IMAP4rev1\r\n"); },
       std::nullopt, "Unexpected Response: * CAPABILITY IMAP4rev1", true},
      {"dropped", [](Peer& p) { p.send("+ idling\r\n* OK Still"); }, std::nullopt,
       "The connection to the server was lost. Mail will try again.", false},
  };
  for (const auto& c : cases) {
    Scripted s([&](Peer& p) {
      p.sign_in();
      p.ok("* 3 EXISTS\r\n");  // SELECT
      p.line();                // IDLE
      c.wait(p);
      if (std::string(c.name) == "dropped") return;
      const std::string done = p.line();
      if (done == "DONE") p.send("A4 OK Idle completed\r\n");
      if (c.answer) p.ok();  // NOOP
    });
    auto r = connect(s);
    ASSERT_TRUE(r) << c.name;
    auto got = r->idle("INBOX", std::chrono::milliseconds(300), stop);
    if (c.answer) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, *c.answer) << c.name;
      EXPECT_TRUE(r->noop()) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.sentence) << c.name;
    }
    r = Result<Remote>(fail("closed"));
    const auto l = s.lines();
    ASSERT_GE(l.size(), 4u) << c.name;
    EXPECT_EQ(l[3], "A4 IDLE") << c.name;
    EXPECT_EQ(l.size() > 4 && l[4] == "DONE", c.done) << c.name;
  }
}

TEST(Scripted, IdleStopsWithinASliceWhileKeepAlivesCome) {
  std::atomic<bool> stop{false};
  std::atomic<bool> go{true};
  Scripted s([&](Peer& p) {
    p.sign_in();
    p.ok("* 3 EXISTS\r\n");
    p.line();
    p.send("+ idling\r\n");
    std::thread keep([&] {
      while (go) {
        p.send("* OK Still here\r\n");
        std::this_thread::sleep_for(50ms);
      }
    });
    const std::string done = p.line();
    go = false;
    keep.join();
    if (done == "DONE") p.send("A4 OK Idle completed\r\n");
    p.line();
  });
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
  r = Result<Remote>(fail("closed"));
  const auto l = s.lines();
  ASSERT_GE(l.size(), 5u);
  EXPECT_EQ(l[4], "DONE");
}

}  // namespace
}  // namespace orlix_mail::remote
