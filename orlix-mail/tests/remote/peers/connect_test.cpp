// Connecting and signing in to a real Dovecot: encryption modes, certificate checks,
// passwords and XOAUTH2 tokens, the trace, and the folder list.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "orlix_base/base64.hpp"
#include "orlix_mail_testing/dovecot.hpp"
#include "orlix_testing/loopback.hpp"
#include "orlix_testing/scoped_env.hpp"
#include "orlix_testing/temp_dir.hpp"

namespace orlix_mail::remote {
namespace {

using orlix_test::Dovecot;

// Dovecot's oauth2 passdb asks this endpoint whether a token is active (introspection_mode =
// post); only "good-token" is, for alice.
class Introspection {
 public:
  // fd_ and port_ are set before the thread starts, so serve() can read them without a lock and
  // url() is valid as soon as the constructor returns.
  Introspection() {
    const auto l = orlix_test::listen_loopback(8);
    fd_ = l.fd;
    port_ = l.port;
    thread_ = std::thread([this] { serve(); });
  }
  // The thread may be blocked in accept(); shutting the listening socket down makes that call
  // fail, and serve() takes the failure as its end. The flag covers a thread that is busy
  // answering a request at that moment.
  ~Introspection() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // A std::thread that is still joinable when destroyed terminates the program, and serve() uses
    // the members until it returns.
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/introspect"; }

 private:
  // Connections are served one after another on a single thread: read one whole request, answer
  // it, close. A client that keeps its connection open without finishing its request holds up the
  // next one.
  void serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      for (;;) {
        // A request may arrive in pieces, so this looks for its end again after each read. With
        // the blank line found at offset 100 and a Content-Length of 16, the request is complete
        // at 100 + 4 + 16 = 120 bytes. Without that header it counts as complete at the blank
        // line.
        const std::size_t head = req.find("\r\n\r\n");
        if (head != std::string::npos) {
          const std::size_t cl = req.find("Content-Length: ");
          const std::size_t want =
              cl == std::string::npos ? 0 : std::strtoul(req.c_str() + cl + 16, nullptr, 10);
          if (req.size() >= head + 4 + want) break;
        }
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        // A peer that closes or fails early ends the reading too; the answer is then made from
        // whatever has arrived.
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      // The search runs over the whole request, headers and body alike, so the form body needs no
      // parsing.
      const bool good = req.find("token=good-token") != std::string::npos;
      // Both verdicts go out with status 200, since introspection reports an inactive token in the
      // JSON and not as an HTTP error.
      const std::string body =
          good ? R"({"active":true,"username":"alice"})" : R"({"active":false})";
      const std::string resp =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)!::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The tests of this suite share one Dovecot, started once. What a test leaves on the server, such
// as the folders made for bob, is still there for the tests after it.
class DovecotTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The endpoint comes first because Dovecot's configuration needs its URL, and with it the port
    // that was picked.
    introspection_ = new Introspection();
    dovecot_ = new Dovecot(Dovecot::Config{introspection_->url(), "", ""});
  }
  static void TearDownTestSuite() {
    // Taken down in the reverse order, so that the endpoint outlives the server that asks it.
    delete dovecot_;
    delete introspection_;
  }
  // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a server that
  // is not there.
  void SetUp() override { ASSERT_TRUE(dovecot_->ready()) << "Dovecot did not start"; }
  static Introspection* introspection_;
  static Dovecot* dovecot_;
};
Introspection* DovecotTest::introspection_ = nullptr;
Dovecot* DovecotTest::dovecot_ = nullptr;

TEST_F(DovecotTest, SignsInOverEachModeAndReadsCapabilities) {
  const Dovecot& d = *dovecot_;
  const Login pw = Login::password("alicepw");
  const Server servers[] = {
      {"  localhost ", d.tls_port(), "tls"},  // the host is trimmed
      {"localhost", d.tls_port(), ""},        // an unknown port means implicit TLS
      {"localhost", d.tls_port(), "TLS"},  // compared byte for byte: upper case is the default rule
      {"127.0.0.1", d.tls_port(), "tls"},  // an address is checked against the certificate's IP
                                           // entry
      {"localhost", d.port(), "starttls"},
      {"127.0.0.1", d.port(), "none"},
      {"localhost", d.port(), "none"},
  };
  // One sign-in for each row, with the same checks, so a difference between the encryption modes
  // shows up as a failure that names its row.
  for (const auto& s : servers) {
    auto r = Remote::connect(s, "alice", pw, d.options());
    ASSERT_TRUE(r) << s.host << ":" << s.port << " " << s.security << ": " << r.error();
    EXPECT_TRUE(r->has_capability("IDLE"));
    EXPECT_TRUE(r->has_capability("MOVE"));
    EXPECT_TRUE(r->has_capability("UIDPLUS"));
    // The names are looked up in upper case although Dovecot writes IMAP4rev1, and an atom can
    // also be found in its ATOM("...") form.
    EXPECT_TRUE(r->capabilities().count("IMAP4REV1"));
    EXPECT_TRUE(r->capabilities().count("ATOM(\"IDLE\")"));
    // Signing in opens no folder; selected() stays empty until a command selects one.
    EXPECT_FALSE(r->selected());
    // logout takes the connection over by move, so r must not be used after this.
    Remote::logout(std::move(*r));
  }
}

TEST_F(DovecotTest, UnencryptedOnlyToThisMachineCheckedBeforeAnyNetwork) {
  const Login pw = Login::password("alicepw");
  for (const char* host : {"LOCALHOST", "10.255.255.1", "127.0.0.2", "mail.example.org"}) {
    auto r = Remote::connect({host, dovecot_->port(), "none"}, "alice", pw, dovecot_->options());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "OrlixMail will not send a password over an unencrypted connection.");
  }
  // The host is trimmed before it is checked, so three blanks count as no host at all.
  auto empty = Remote::connect({"   ", 993, "tls"}, "alice", pw);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "There is no IMAP server to connect to.");
}

TEST_F(DovecotTest, CertificatesAreChecked) {
  const Login pw = Login::password("alicepw");
  // Only the system trust store: Dovecot's own certificate is refused.
  auto r = Remote::connect(dovecot_->tls(), "alice", pw);
  ASSERT_FALSE(r);
  // rfind with position 0 tests for a prefix. The rest of the text gives the reason for the
  // failure, which the test leaves open.
  EXPECT_EQ(r.error().rfind("The secure connection failed: ", 0), 0u) << r.error();
  // STARTTLS begins in the clear and must check the certificate just as strictly once it switches
  // to TLS.
  auto s = Remote::connect({"localhost", dovecot_->port(), "starttls"}, "alice", pw);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().rfind("The secure connection failed: ", 0), 0u) << s.error();

  // A certificate for another name, from a trusted CA, is refused too.
  Dovecot other(Dovecot::Config{"", "", "mail.other.test"});
  ASSERT_TRUE(other.ready());
  // These options come from the second server itself, so its CA is trusted and the name is what is
  // left to fail.
  auto w = Remote::connect(other.tls(), "alice", pw, other.options());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().rfind("The secure connection failed: ", 0), 0u) << w.error();
  // An address has to match the certificate as well; a trusted issuer alone does not let it
  // through.
  auto ip = Remote::connect({"127.0.0.1", other.tls_port(), "tls"}, "alice", pw, other.options());
  ASSERT_FALSE(ip);
}

// One set of TLS settings per kind of trust, built once and shared, from threads at once too;
// the system store alone is another kind.
TEST_F(DovecotTest, TlsSettingsAreBuiltOncePerKindOfTrust) {
  Options o = dovecot_->options();
  // A fresh set of contexts makes built() start at zero, whatever the other tests have connected
  // to.
  o.tls_contexts = std::make_shared<net::TlsContexts>();
  const Login pw = Login::password("alicepw");
  const Server servers[] = {{"localhost", dovecot_->tls_port(), "tls"},
                            {"localhost", dovecot_->port(), "starttls"},
                            {"127.0.0.1", dovecot_->tls_port(), "tls"}};
  std::vector<std::thread> threads;
  std::mutex m;
  std::vector<std::string> failed;
  // Two rounds over three servers make six threads that sign in at once, so several of them can
  // ask for the settings before they exist.
  for (int round = 0; round < 2; ++round) {
    for (const auto& s : servers) {
      // Each thread gets its own copy of the server entry; the options, the lock and the list of
      // failures are shared by reference.
      threads.emplace_back([&, s] {
        auto r = Remote::connect(s, "alice", pw, o);
        // The lock is taken after connect, so the sign-ins really overlap and just the reporting
        // is serialized.
        std::lock_guard lock(m);
        if (!r) failed.push_back(s.host + " " + s.security + ": " + r.error());
        if (r) Remote::logout(std::move(*r));
      });
    }
  }
  for (auto& t : threads) t.join();
  // front() would be undefined on an empty vector, but gtest evaluates the message just when the
  // check fails.
  EXPECT_TRUE(failed.empty()) << failed.front();
  // Implicit TLS, STARTTLS and a different host name all use the same settings: trust decides, not
  // the server or the mode.
  EXPECT_EQ(o.tls_contexts->built(), 1u);

  // The copy holds the same shared_ptr, so what it builds is counted in o.tls_contexts too: 1
  // before, plus 2 here, gives 3.
  Options system_only = o;
  system_only.extra_ca_file.clear();
  ASSERT_FALSE(Remote::connect(servers[0], "alice", pw, system_only));
  // The shared settings of the system store, and the fresh ones of the one retry.
  EXPECT_EQ(o.tls_contexts->built(), 3u);
  // The refusal under the other kind of trust must not have pushed out the settings of this one,
  // so nothing new is built.
  ASSERT_TRUE(Remote::connect(servers[1], "alice", pw, o));
  EXPECT_EQ(o.tls_contexts->built(), 3u);
}

// A trust store that changes while the program runs: a certificate refused on the shared
// settings is tried once more on settings built afresh, which then replace them.
TEST_F(DovecotTest, ACertificateRefusedOnSharedSettingsIsTriedOnFreshOnes) {
  orlix_test::TempDir dir("orlix-trust");
  // The path stays the same for the whole test while the file's content changes, so the path alone
  // cannot tell that the settings are stale.
  const std::string trust = (dir.path / "trust.pem").string();
  // At first the trusted file holds some other certificate.
  orlix_test::run_output("openssl req -x509 -newkey rsa:2048 -nodes -keyout " +
                         (dir.path / "key.pem").string() + " -out " + trust +
                         " -days 2 -subj /CN=localhost 2>/dev/null");
  // The result of the openssl call is not looked at, so the file itself has to show that it
  // worked.
  ASSERT_TRUE(std::filesystem::exists(trust));
  Options o = dovecot_->options();
  o.extra_ca_file = trust;
  o.tls_contexts = std::make_shared<net::TlsContexts>();
  const Login pw = Login::password("alicepw");
  // The cases depend on their order, as they share the contexts and the trust file. built is the
  // running total after the case, not its own share: it goes from 0 to 2, then 3, then 4, where it
  // stays.
  struct Case {
    Server server;
    bool trusted;  // Dovecot's certificate is in the file by now
    std::size_t built;
  };
  const Case cases[] = {
      {{"localhost", dovecot_->tls_port(), "tls"}, false, 2},   // built, refused; fresh, refused
      {{"localhost", dovecot_->port(), "starttls"}, false, 3},  // shared refused; fresh refused
      {{"localhost", dovecot_->tls_port(), "tls"}, true, 4},    // stale shared; fresh accepted
      {{"localhost", dovecot_->port(), "starttls"}, true, 4},   // the fresh ones are shared now
      {{"localhost", dovecot_->tls_port(), "tls"}, true, 4},
  };
  for (const auto& c : cases) {
    // The file is already there, so the copy has to overwrite it. The later trusted cases copy the
    // same content again, which changes nothing.
    if (c.trusted)
      std::filesystem::copy_file(dovecot_->ca(), trust,
                                 std::filesystem::copy_options::overwrite_existing);
    auto r = Remote::connect(c.server, "alice", pw, o);
    if (c.trusted) {
      ASSERT_TRUE(r) << c.server.security << ": " << r.error();
      Remote::logout(std::move(*r));
    } else {
      ASSERT_FALSE(r) << c.server.security;
      EXPECT_EQ(r.error().rfind("The secure connection failed: ", 0), 0u) << r.error();
    }
    EXPECT_EQ(o.tls_contexts->built(), c.built) << c.server.security << " " << c.trusted;
  }
}

TEST_F(DovecotTest, RefusedSignInsSayWhatToDo) {
  auto r = Remote::connect(dovecot_->tls(), "alice", Login::password("wrong"), dovecot_->options());
  ASSERT_FALSE(r);
  // The full text is compared: it names the host, says what was refused and passes on the server's
  // own answer with its bracketed code.
  EXPECT_EQ(r.error(),
            "localhost refused the user name or password. The server said: [AUTHENTICATIONFAILED] "
            "Authentication failed.");

  // A refused token gets its own wording, because advice about a password would mislead someone
  // who never typed one.
  auto t = Remote::connect(dovecot_->tls(), "alice", Login::access_token("stale-token"),
                           dovecot_->options());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().rfind("localhost did not accept the sign-in. The server said: ", 0), 0u)
      << t.error();
  EXPECT_EQ(t.error().find("refused the user name or password"), std::string::npos);

  // This goes through the introspection endpoint and succeeds, so the refusal above was about the
  // token and not about a broken oauth2 setup. Listing folders shows that the session can be used.
  auto ok = Remote::connect(dovecot_->tls(), "alice", Login::access_token("good-token"),
                            dovecot_->options());
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(ok->folders());
}

TEST_F(DovecotTest, NothingListeningIsNamed) {
  // The port is free and nothing is bound to it, so the connection is refused before any TLS
  // starts and the test needs no trust options.
  const std::uint16_t port = orlix_test::free_port();
  auto r = Remote::connect({"127.0.0.1", port, "tls"}, "alice", Login::password("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error(),
      fmt::format("Could not reach 127.0.0.1 on port {}: nothing answered there. Check the server "
                  "name and port under Servers.",
                  port));
}

TEST_F(DovecotTest, TraceShowsTheExchangeAfterSignInButNoSecret) {
  orlix_test::ScopedEnv debug("ORLIX_MAIL_DEBUG", "");
  std::mutex m;
  std::vector<std::string> lines;
  Options o = dovecot_->options();
  // The view is copied into a string, as it need not outlive the call, and the lock makes it
  // unimportant which thread calls the sink.
  o.trace_sink = [&](std::string_view line) {
    std::lock_guard lock(m);
    lines.emplace_back(line);
  };
  for (const Login& login : {Login::password("alicepw"), Login::access_token("good-token")}) {
    // Cleared for each login, so that front() is the first line of this session.
    lines.clear();
    auto r = Remote::connect(dovecot_->tls(), "alice", login, o);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->folders());
    Remote::logout(std::move(*r));
    ASSERT_FALSE(lines.empty());
    // The server speaks first in IMAP, so a trace that begins with a client line has left out the
    // greeting.
    EXPECT_EQ(lines.front().rfind("C: ", 0), 0u);
    bool saw_list = false;
    // This is the XOAUTH2 response as it goes over the wire; searching for the bare token would
    // miss it once encoded. The literal is split after \x01 because a hex escape takes in every
    // hex digit that follows, and the "a" of "auth" is one.
    const std::string b64 = orlix_base::base64::encode(
        "user=alice\x01"
        "auth=Bearer good-token\x01\x01");
    for (const auto& l : lines) {
      EXPECT_TRUE(l.rfind("C: ", 0) == 0 || l.rfind("S: ", 0) == 0) << l;
      EXPECT_EQ(l.find(login.secret), std::string::npos) << l;
      EXPECT_EQ(l.find(b64), std::string::npos) << l;
      // The command words are looked for in the client's lines alone, since a server may use them
      // in its own text.
      if (l.rfind("C: ", 0) == 0) {
        EXPECT_EQ(l.find("LOGIN"), std::string::npos) << l;
        EXPECT_EQ(l.find("AUTHENTICATE"), std::string::npos) << l;
      }
      // Without one recorded answer, the checks for secrets could pass on a trace that shows next
      // to nothing.
      saw_list = saw_list || l.find("S: * LIST") == 0;
    }
    EXPECT_TRUE(saw_list);
  }
  // The sink is still set in o, so the empty list at the end shows that the environment variable
  // decides, not the sink.
  debug.set("ORLIX_MAIL_DEBUG", std::nullopt);
  lines.clear();
  auto quiet = Remote::connect(dovecot_->tls(), "alice", Login::password("alicepw"), o);
  ASSERT_TRUE(quiet);
  ASSERT_TRUE(quiet->folders());
  EXPECT_TRUE(lines.empty());
}

TEST_F(DovecotTest, FoldersWithRolesAndDecodedNames) {
  auto r = dovecot_->connect("bob", "bobpw");
  ASSERT_TRUE(r) << r.error();
  // This is modified UTF-7, as IMAP sends folder names: APw is the base64 of the bytes 00 FC, the
  // letter U+00FC. The label below holds it as UTF-8, C3 BC.
  ASSERT_TRUE(r->create("Entw&APw-rfe"));
  ASSERT_TRUE(r->create("Projects/Notes"));
  auto dup = r->create("Entw&APw-rfe");
  ASSERT_FALSE(dup);
  EXPECT_EQ(friendly(dup.error()).rfind("The server said: ", 0), 0u);
  auto list = r->folders();
  ASSERT_TRUE(list) << list.error();
  // The key is the name as sent on the wire, which later commands need; the label is for display.
  // Looking up a missing folder with [] gives an empty entry, so the comparison fails instead of
  // crashing.
  std::map<std::string, ListedFolder> by_name;
  for (const auto& f : *list) by_name[f.name] = f;
  EXPECT_EQ(by_name["INBOX"], (ListedFolder{"INBOX", "Inbox", "inbox"}));
  for (const char* role : {"Drafts", "Sent", "Trash", "Junk", "Archive"}) {
    std::string lower(role);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "draft") lower = "drafts";
    EXPECT_EQ(by_name[role].role, lower) << role;
  }
  EXPECT_EQ(by_name["Entw&APw-rfe"].label, "Entw\xc3\xbcrfe");
  // The label is the last part of the path, without its parent folder.
  EXPECT_EQ(by_name["Projects/Notes"].label, "Notes");
  EXPECT_FALSE(r->selected());

  // select puts the folder's name in front of the server's words, while select_checked returns the
  // kind of failure with the bare message.
  auto bad = r->select("No such folder");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("Could not open No such folder: The server said: ", 0), 0u)
      << bad.error();
  auto checked = r->select_checked("No such folder");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind, FailureKind::Refused);
  EXPECT_EQ(checked.error().message.rfind("The server said: ", 0), 0u);
  // A refused SELECT must leave the connection fit for further commands.
  EXPECT_TRUE(r->noop());
}

}  // namespace
}  // namespace orlix_mail::remote
