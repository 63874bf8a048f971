// Sending through a real SMTP server (aiosmtpd sink) over STARTTLS, implicit TLS and loopback.
#include <gmime/gmime.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "orlix_mail/net.hpp"
#include "orlix_mail/smtp.hpp"
#include "orlix_mail_testing/smtp_sink.hpp"
#include "orlix_testing/temp_dir.hpp"

namespace fs = std::filesystem;

namespace orlix_mail::smtp {
namespace {

// A throw-away CA-less certificate for localhost/127.0.0.1 that the client trusts directly.
struct Certificate {
  // Holds both files, and is declared before the paths that the constructor builds from it.
  orlix_test::TempDir dir{"orlix-smtp-cert"};
  fs::path cert, key;
  Certificate() {
    cert = dir.path / "cert.pem";
    key = dir.path / "key.pem";
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key.string() +
                            " -out " + cert.string() +
                            " -days 2 -subj /CN=localhost -addext "
                            "subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null";
    // An empty cert path is the sign that openssl failed; SetUp turns it into a skipped test.
    if (std::system(cmd.c_str()) != 0) cert.clear();
  }
};

using Sink = orlix_test::SmtpSink;

// Fixture for sends to a sink process that each test starts for itself with the options it needs.
// One certificate is made before the first test of the suite and deleted after the last, so the
// tests share it and must not change its files.
class SendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cert_ = new Certificate(); }
  static void TearDownTestSuite() { delete cert_; }
  // Skipping in SetUp keeps the test body from running, so no sink is started with an empty
  // certificate path.
  void SetUp() override {
    if (cert_->cert.empty()) GTEST_SKIP() << "openssl could not make a certificate";
  }
  // The default host is a name the certificate covers, so its name check can pass. Tests pass
  // another host to reach the rules for blank, padded or remote names.
  AccountConfig account(std::uint16_t port, std::string security, std::string host = "localhost") {
    AccountConfig a;
    a.email = "me@example.com";
    a.name = "Me";
    a.user = "me";
    a.smtp = {std::move(host), port, std::move(security)};
    return a;
  }
  // Builds the message the tests send. The line that begins with a dot must be escaped during SMTP
  // transfer, the hidden recipient exists only in the envelope, and the attachment is binary. Port
  // 0 does no harm because nothing connects while a message is being written.
  Built message() {
    Draft d;
    d.account = "a1";
    d.to = {{"Ann", "ann@example.org"}};
    d.bcc = {{"", "hidden@example.org"}};
    d.subject = "Grüße";
    d.text = ".leading dot\nsecond\n";
    auto b = build(account(0, ""), d, {{"a.bin", "application/octet-stream", "\x01\x02"}},
                   std::nullopt, std::chrono::system_clock::now());
    EXPECT_TRUE(b);
    return *b;
  }
  // Names the self-signed certificate itself as the trusted one; a send without this refuses the
  // sink.
  Trust trust() { return Trust{cert_->cert.string()}; }
  static Certificate* cert_;
};
Certificate* SendTest::cert_ = nullptr;

TEST_F(SendTest, StartTlsWithPasswordDelivers) {
  Sink sink({"--starttls", cert_->cert.string(), cert_->key.string(), "--require-tls", "--auth",
             "me:pw"});
  ASSERT_NE(sink.port(), 0);
  const Built m = message();
  auto r = send(account(sink.port(), "starttls"), Login::password("pw"), m, trust());
  ASSERT_TRUE(r) << r.error();
  auto got = sink.messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("X-Sink-From: me@example.com"), std::string::npos);
  // The hidden recipient is delivered to through the envelope, although the message bytes do not
  // name it.
  EXPECT_NE(got[0].find("X-Sink-To: ann@example.org, hidden@example.org"), std::string::npos);
  EXPECT_NE(got[0].find("X-Sink-TLS: True"), std::string::npos);
  EXPECT_NE(got[0].find("X-Sink-Auth: me"), std::string::npos);
  // What arrived is what was written, byte for byte (dot-stuffing undone by the server).
  const auto start = got[0].find("\r\nFrom: ");
  ASSERT_NE(start, std::string::npos);
  EXPECT_EQ(got[0].substr(start + 2), m.bytes);
}

TEST_F(SendTest, ImplicitTlsAndXoauth2) {
  Sink sink({"--implicit-tls", cert_->cert.string(), cert_->key.string(), "--xoauth2", "me:tok"});
  ASSERT_NE(sink.port(), 0);
  auto ok = send(account(sink.port(), "tls"), Login::access_token("tok"), message(), trust());
  ASSERT_TRUE(ok) << ok.error();
  auto bad = send(account(sink.port(), "tls"), Login::access_token("wrong"), message(), trust());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("localhost refused the user name or password for sending. "))
      << bad.error();
  // Only the first send was accepted; the one with the wrong token left nothing behind.
  EXPECT_EQ(sink.messages().size(), 1u);
}

TEST_F(SendTest, RefusalsAndTheirSentences) {
  Sink sink({"--starttls", cert_->cert.string(), cert_->key.string(), "--auth", "me:pw"});
  ASSERT_NE(sink.port(), 0);
  auto wrong = send(account(sink.port(), "starttls"), Login::password("nope"), message(), trust());
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().starts_with("localhost refused the user name or password for sending."))
      << wrong.error();
  // Without the test certificate the server is not trusted.
  auto untrusted = send(account(sink.port(), "starttls"), Login::password("pw"), message());
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().starts_with("Could not send through localhost: "))
      << untrusted.error();
  // A plain connection towards a server that offers STARTTLS is still refused off loopback,
  // and STARTTLS asked of a server that has none fails the send.
  EXPECT_EQ(send(account(sink.port(), "none", "mail.example.org"), Login::password("pw"), message())
                .error(),
            "OrlixMail will not send a password over an unencrypted connection.");
  // A host made only of blanks counts as no server at all.
  EXPECT_EQ(send(account(sink.port(), "", "  "), Login::password("pw"), message()).error(),
            "This account has no SMTP server to send through.");
  // None of the refusals above may have handed over a message, whether they came before
  // connecting, during the TLS handshake or at sign-in.
  EXPECT_TRUE(sink.messages().empty());
  Sink plain({"--auth", "me:pw"});
  // This sink offers no STARTTLS. The send has to fail rather than carry on unencrypted, even
  // though the host is loopback.
  auto no_tls = send(account(plain.port(), "starttls"), Login::password("pw"), message(), trust());
  ASSERT_FALSE(no_tls);
  EXPECT_TRUE(no_tls.error().starts_with("Could not send through localhost: ")) << no_tls.error();
  EXPECT_TRUE(plain.messages().empty());
  // On this machine a plain connection is allowed.
  ASSERT_TRUE(send(account(plain.port(), "none", " localhost "), Login::password("pw"), message()));
  EXPECT_EQ(plain.messages().size(), 1u);
}

// The server kept the message and the connection went before its reply: no copy will be filed,
// so only a recipient can tell whether it arrived.
TEST_F(SendTest, AConnectionLostAfterTheDotSendsTheUserToARecipient) {
  // With this option the sink stores the message and then closes the connection without the final
  // reply.
  Sink sink({"--auth", "me:pw", "--close-after-dot"});
  ASSERT_NE(sink.port(), 0);
  auto sent = send(account(sink.port(), "none"), Login::password("pw"), message());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(),
            "The connection to localhost was lost after the message was handed over; it may have "
            "been sent. Ask a recipient whether it arrived before sending it again.");
  // The message did arrive although send reported an error, so sending again without asking would
  // deliver it twice.
  EXPECT_EQ(sink.messages().size(), 1u);
}

// The sends of one owner share their TLS settings; a certificate refused on them is tried once
// more on fresh ones, so a server trusted meanwhile is reached.
TEST_F(SendTest, TlsSettingsAreSharedAndBuiltAfreshOnARefusal) {
  Sink sink({"--implicit-tls", cert_->cert.string(), cert_->key.string(), "--auth", "me:pw"});
  ASSERT_NE(sink.port(), 0);
  orlix_test::TempDir dir("orlix-smtp-trust");
  const fs::path file = dir.path / "trust.pem";
  // Makes a second certificate for the same name but with another key. Trusting this one means
  // that the sink's certificate is refused.
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -keyout " +
                         (dir.path / "key.pem").string() + " -out " + file.string() +
                         " -days 2 -subj /CN=localhost 2>/dev/null")
                            .c_str()),
            0);
  // Both the file's path and the shared contexts stay the same for the rest of the test; only the
  // file's content changes.
  const Trust shared{file.string(), std::make_shared<net::TlsContexts>()};
  auto refused = check(account(sink.port(), "tls"), Login::password("pw"), shared);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Could not send through localhost: ")) << refused.error();
  // One context for the first attempt and one for the single retry after the refusal.
  EXPECT_EQ(shared.contexts->built(), 2u);
  // Replaces the trusted certificate in place with the one the sink uses. The context already
  // built still holds the old content.
  fs::copy_file(cert_->cert, file, fs::copy_options::overwrite_existing);
  auto sent = send(account(sink.port(), "tls"), Login::password("pw"), message(), shared);
  ASSERT_TRUE(sent) << sent.error();
  // The send first meets a refusal on the old context, then builds a third from the new file and
  // gets through.
  EXPECT_EQ(shared.contexts->built(), 3u);
  EXPECT_TRUE(check(account(sink.port(), "tls"), Login::password("pw"), shared));
  // The context that worked is kept, so another connection adds no build.
  EXPECT_EQ(shared.contexts->built(), 3u);
  // The two checks only sign in, so the one send accounts for the one message.
  EXPECT_EQ(sink.messages().size(), 1u);
}

TEST_F(SendTest, CheckSignsInWithoutSending) {
  Sink sink({"--starttls", cert_->cert.string(), cert_->key.string(), "--auth", "me:pw"});
  ASSERT_NE(sink.port(), 0);
  EXPECT_TRUE(check(account(sink.port(), "starttls"), Login::password("pw"), trust()));
  // A wrong password must fail here too, which shows that check really signs in and does not stop
  // at connecting.
  EXPECT_FALSE(check(account(sink.port(), "starttls"), Login::password("x"), trust()));
  EXPECT_TRUE(sink.messages().empty());
}

}  // namespace
}  // namespace orlix_mail::smtp
