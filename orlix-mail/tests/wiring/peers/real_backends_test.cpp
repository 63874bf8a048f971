// The service's neighbour interfaces on the real modules, against a real Dovecot.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "orlix_mail/wiring.hpp"
#include "orlix_mail_testing/dovecot.hpp"
#include "orlix_mail_testing/eventually.hpp"

namespace orlix_mail::service {
namespace {

TEST(RealBackends, ImapSessionSignsInListsAppendsAndFetches) {
  orlix_test::Dovecot dovecot;
  ASSERT_TRUE(dovecot.ready());
  const Backends b = real_backends(RealOptions{dovecot.ca()});
  auto refused = b.imap->connect(dovecot.tls(), "alice", Login::password("wrong"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("refused the user name or password"), std::string::npos);

  auto s = b.imap->connect(dovecot.tls(), "alice", Login::password("alicepw"));
  ASSERT_TRUE(s) << s.error();
  auto& session = **s;
  bool idle = false;
  for (const auto& c : session.capabilities()) idle |= c.find("IDLE") != std::string::npos;
  EXPECT_TRUE(idle);
  auto folders = session.folders();
  ASSERT_TRUE(folders) << folders.error();
  bool sent = false;
  for (const auto& f : *folders) sent |= f.role == std::optional<std::string>("sent");
  EXPECT_TRUE(sent);
  const std::string raw =
      "From: a@example.org\r\nSubject: hi\r\nMessage-ID: <w1@x>\r\n\r\nbody\r\n";
  ASSERT_TRUE(session.append("Sent", raw, true, false));
  auto state = session.sync_folder("Sent", {}, 500, "a1", std::nullopt);
  ASSERT_TRUE(state) << state.error();
  ASSERT_EQ(state->messages.size(), 1u);
  EXPECT_EQ(state->messages[0].summary.subject, "hi");
  auto bytes = session.fetch("Sent", state->messages[0].uid);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, raw);
  EXPECT_TRUE(session.noop());
  session.logout();
}

// With verbose_proctitle, Dovecot names the command an imap process is in ("[alice ... IDLE]").
bool dovecot_idles() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline");
    std::string title;
    std::getline(in, title, '\0');
    if (title.starts_with("dovecot/imap ") && title.find(" IDLE]") != std::string::npos)
      return true;
  }
  return false;
}

TEST(RealBackends, IdleEndsOnTheStopFlagAndTheSessionGoesOn) {
  orlix_test::Dovecot::Config config;
  config.extra = "verbose_proctitle = yes";
  orlix_test::Dovecot dovecot(config);
  ASSERT_TRUE(dovecot.ready());
  const Backends b = real_backends(RealOptions{dovecot.ca()});
  auto s = b.imap->connect(dovecot.tls(), "alice", Login::password("alicepw"));
  ASSERT_TRUE(s) << s.error();
  std::atomic<bool> stop{false};
  auto waited = std::async(std::launch::async, [&] { return (*s)->idle("INBOX", 300, stop); });
  // The flag is raised only once the server is in IDLE, so it is the flag that ends the wait.
  EXPECT_TRUE(orlix_mail::testing_support::eventually(dovecot_idles));
  stop = true;
  // Without the flag the wait would last its 300 s; the cap only keeps a broken test finite.
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  auto answer = waited.get();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_FALSE(*answer);
  // DONE went out and was completed: ordinary commands work again.
  EXPECT_TRUE((*s)->noop());
  auto state = (*s)->sync_folder("INBOX", {}, 500, "a1", std::nullopt);
  EXPECT_TRUE(state) << state.error();
  (*s)->logout();
}

}  // namespace
}  // namespace orlix_mail::service
