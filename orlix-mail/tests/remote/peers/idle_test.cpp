// The inbox watch against a real Dovecot that sends its keep-alive every second.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "orlix_mail_testing/dovecot.hpp"

namespace orlix_mail::remote {
namespace {

using namespace std::chrono_literals;
using orlix_test::Dovecot;
using orlix_test::message;

class Idle : public ::testing::Test {
 protected:
  Idle() : d(Dovecot::Config{"", "protocol imap {\n  imap_idle_notify_interval = 1 secs\n}", ""}) {}
  Dovecot d;
  std::atomic<bool> stop{false};
};

TEST_F(Idle, DeliveryWakesTheWaitAndKeepAlivesNeverEndItEarly) {
  ASSERT_TRUE(d.ready());
  auto r = d.connect();
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->has_capability("IDLE"));
  // Keep-alives come every second; a silence limit of 2 s must not run out while they come.
  std::thread later([&] {
    std::this_thread::sleep_for(4s);
    d.deliver("INBOX", message("new", "<new@x>"));
  });
  auto changed = r->idle("INBOX", std::chrono::seconds(2), stop);
  later.join();
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_TRUE(*changed);
  // DONE was sent and completed: the connection takes ordinary commands again.
  EXPECT_TRUE(r->noop());
  auto st = r->sync_folder("INBOX", {}, 500, "a1");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->messages.size(), 1u);
}

TEST_F(Idle, EndsQuietAtTheHardLimitAndWhenStopped) {
  ASSERT_TRUE(d.ready());
  Options o = d.options();
  o.timing.idle_max = 2s;  // one IDLE command ends quiet even while keep-alives come
  auto r = Remote::connect(d.tls(), "alice", Login::password("alicepw"), o);
  ASSERT_TRUE(r) << r.error();
  auto quiet = r->idle("INBOX", std::chrono::seconds(300), stop);
  ASSERT_TRUE(quiet) << quiet.error();
  EXPECT_FALSE(*quiet);
  EXPECT_TRUE(r->noop());

  auto w = d.connect();
  ASSERT_TRUE(w);
  std::thread stopper([&] {
    std::this_thread::sleep_for(500ms);
    stop = true;
  });
  auto stopped = w->idle("INBOX", std::chrono::seconds(300), stop);
  stopper.join();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_FALSE(*stopped);
  EXPECT_TRUE(w->noop());
}

// Mail that comes between two waits is in the next SELECT, not in any IDLE answer.
TEST_F(Idle, MailBetweenTwoQuietWaitsIsAChange) {
  ASSERT_TRUE(d.ready());
  Options o = d.options();
  o.timing.idle_max = 1s;
  auto r = Remote::connect(d.tls(), "alice", Login::password("alicepw"), o);
  ASSERT_TRUE(r) << r.error();
  auto quiet = r->idle("INBOX", std::chrono::seconds(300), stop);
  ASSERT_TRUE(quiet) << quiet.error();
  EXPECT_FALSE(*quiet);

  d.deliver("INBOX", message("between", "<between@x>"));
  auto next = r->idle("INBOX", std::chrono::seconds(300), stop);
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(*next);
  // Once told, the same folder is quiet again.
  auto after = r->idle("INBOX", std::chrono::seconds(300), stop);
  ASSERT_TRUE(after) << after.error();
  EXPECT_FALSE(*after);
  EXPECT_TRUE(r->noop());
}

TEST_F(Idle, MissingFolderIsNamed) {
  ASSERT_TRUE(d.ready());
  auto r = d.connect();
  ASSERT_TRUE(r);
  auto gone = r->idle("Nowhere", std::chrono::seconds(1), stop);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().rfind("Could not open Nowhere: The server said: ", 0), 0u) << gone.error();
}

}  // namespace
}  // namespace orlix_mail::remote
