/*
 * Exercises the channel, the one-shot reply slot, thread naming and Guarded from
 * service/threads.hpp, mostly by letting one side wait while the other sends, closes or goes away.
 * Timed waits use either 1ms, where running out is the expected result, or kForever, where
 * something must wake the waiter first. The ways a wait can end are checked apart from each other:
 * a value, a time-out, and an end that went away. Threads are joined inside the test that started
 * them, so captured locals outlive their use.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>
#include <thread>

#include "service/threads.hpp"

using namespace orlix_mail;
using namespace std::chrono_literals;

namespace {

// Long enough that a missed wake-up fails the test instead of passing by luck.
constexpr auto kForever = std::chrono::milliseconds(60'000);

TEST(Channel, ReceiverDrainsThenSeesTheEndWhenTheLastSenderGoes) {
  auto [tx, rx] = util::channel<int>();
  auto second = tx;
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(second.send(2));
  tx.reset();
  std::optional<int> got;
  EXPECT_EQ(rx.recv_for(kForever, got), util::Wait::Item);
  EXPECT_EQ(got, 1);
  // The last live sender moves into this thread, as tx is already reset, so the channel can end
  // only when s.reset() runs. The sleep gives the main thread time to take the queued 2 and block
  // in recv_for, which tests the wake-up rather than an already closed channel.
  std::thread drop([s = std::move(second)]() mutable {
    std::this_thread::sleep_for(20ms);
    s.reset();
  });
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv_for(kForever, got), util::Wait::Closed);  // wakes when the last one goes
  drop.join();
}

TEST(Channel, WaitRunsOutWithoutValues) {
  auto [tx, rx] = util::channel<int>();
  std::optional<int> got;
  EXPECT_EQ(rx.recv_for(1ms, got), util::Wait::TimedOut);
}

TEST(Channel, SendFailsOnceTheReceiverIsGoneAndQueuedValuesAreDropped) {
  auto [tx, rx] = util::channel<util::ReplySender<int>>();
  auto [reply, waiter] = util::reply_slot<int>();
  // Moving the reply into the queue leaves the channel as its only owner, so nothing but closing
  // the receiver can release the waiter below.
  ASSERT_TRUE(tx.send(std::move(reply)));
  rx.close();
  // The queued job's reply slot went with the receiver: its waiter hears so at once.
  EXPECT_EQ(waiter.wait(kForever), std::nullopt);
  auto [reply2, waiter2] = util::reply_slot<int>();
  EXPECT_FALSE(tx.send(std::move(reply2)));
}

TEST(ReplySlot, CarriesOneAnswerAndWakesWhenTheAnswerGoesMissing) {
  {
    auto [reply, waiter] = util::reply_slot<std::string>();
    std::thread t([r = std::move(reply)]() mutable { EXPECT_TRUE(r.send("bytes")); });
    EXPECT_EQ(waiter.wait(kForever), "bytes");
    t.join();
  }
  {
    auto [reply, waiter] = util::reply_slot<std::string>();
    // Nothing is sent here: r is destroyed with the thread's closure, and that must wake the
    // waiter with no value.
    std::thread t([r = std::move(reply)]() mutable { std::this_thread::sleep_for(10ms); });
    EXPECT_EQ(waiter.wait(kForever), std::nullopt);
    t.join();
  }
  {
    auto [reply, waiter] = util::reply_slot<std::string>();
    EXPECT_EQ(waiter.wait(1ms), std::nullopt);  // time ran out
    // The reply is still alive in this scope, so an empty result here means only that the time ran
    // out.
    EXPECT_FALSE(waiter.dropped());
  }
  {
    // A dropped reply is told from a time-out, with its reason when one was left.
    auto [reply, waiter] = util::reply_slot<std::string>();
    std::thread t([r = std::move(reply)]() mutable { r.abandon("The disk is full."); });
    EXPECT_EQ(waiter.wait(kForever), std::nullopt);
    EXPECT_TRUE(waiter.dropped());
    EXPECT_EQ(waiter.cause(), "The disk is full.");
    t.join();
  }
  {
    auto [reply, waiter] = util::reply_slot<std::string>();
    { auto gone = std::move(reply); }
    EXPECT_EQ(waiter.wait(kForever), std::nullopt);
    EXPECT_TRUE(waiter.dropped());
    EXPECT_EQ(waiter.cause(), std::nullopt);
  }
  // Declared outside the block so that the sender outlives its waiter.
  util::ReplySender<std::string> late;
  {
    auto [reply, waiter] = util::reply_slot<std::string>();
    late = std::move(reply);
  }
  EXPECT_FALSE(late.send("too late"));
}

TEST(NamedThread, NamesAreCutTo15BytesWithoutSplittingACharacter) {
  EXPECT_EQ(util::thread_name("mail-a1"), "mail-a1");
  EXPECT_EQ(util::thread_name("mail-a1b2c3d4e5f6g7"), "mail-a1b2c3d4e5");
  // The prefix takes 14 bytes and the accented letter two, so a plain cut at 15 would keep only
  // its first byte; the whole letter goes instead.
  EXPECT_EQ(util::thread_name("idle-abcdefghi\xC3\xA9z"), "idle-abcdefghi");
  std::string seen;
  auto t = util::start_thread("events-a1b2c3d4e5f6", [&] {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen = name;
  });
  ASSERT_TRUE(t);
  // The join must come before seen is read, since the thread writes it without a lock.
  t->join();
  EXPECT_EQ(seen, "events-a1b2c3d4");
}

TEST(Guarded, StaysFailedOnceAnOperationBrokeUnderIt) {
  util::Guarded<int> g(1);
  EXPECT_EQ(*g.with([](int& v) { return v + 1; }), 2);
  // The exception does not leave with(): it comes back as an error built from its what() text.
  auto broke = g.with([](int&) -> Status { throw std::runtime_error("disk on fire"); });
  ASSERT_FALSE(broke);
  EXPECT_EQ(broke.error(), "The mail service stopped: disk on fire");
  bool ran = false;
  auto later = g.with([&](int&) { ran = true; });
  ASSERT_FALSE(later);
  EXPECT_FALSE(ran);
  EXPECT_EQ(later.error(), "The mail service stopped: disk on fire");
  EXPECT_TRUE(g.failed());
}

}  // namespace
