// The inbox and bridge watchers over scripted connections and an injected sleeper.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sync/fake_server.hpp"

namespace orlix_mail::service {
namespace {

using ::testing::ElementsAre;
using testing::FakeImap;
using namespace std::chrono_literals;

// One scripted connection attempt: a refusal sentence, or a session.
struct Attempt {
  // When set, the connect fails with this sentence and the other fields go unused.
  std::optional<std::string> error;
  std::vector<std::string> caps{"IMAP4rev1", "IDLE"};
  // Answers to successive waits: true for news, false for a quiet wait. The expected logs hold one
  // wait more than is scripted here, and that extra wait is the one that breaks the connection.
  std::deque<Result<bool>> idles;
  bool select_fails = false;
};

// Runs the watcher on the test's own thread, so the log can be read without locking once it
// returns. A run ends when the attempts run out, when the sleep limit is reached, or when the
// watcher gives up by itself.
class WatchTest : public ::testing::Test {
 protected:
  WatchTest() {
    db.exec([](store::Store& s) { return s.put_account("a1", AccountConfig{}); });
    timing.slice = std::chrono::hours(1);  // one sleep per wait, so the waits read plainly
    // Nothing really sleeps. The duration is logged in whole seconds, so a wait below one second
    // would read "sleep 0".
    timing.sleep = [this](std::chrono::milliseconds d) {
      log.push_back(fmt::format("sleep {}", d.count() / 1000));
      // The count starts at 1, so the default limit of -1 is not met and the script has to end the
      // run.
      if (++sleeps == sleep_limit) stop = true;
    };
  }
  void run_inbox() {
    ImapConnect connect = [this]() -> Result<std::unique_ptr<ImapSession>> {
      // Stop is set before failing, or the watcher would go on retrying. Nothing is logged, so
      // each "connect" stands for a scripted attempt.
      if (attempts.empty()) {
        stop = true;
        return fail("No more attempts.");
      }
      Attempt a = attempts.front();
      attempts.pop_front();
      log.push_back("connect");
      if (a.error) return fail(*a.error);
      auto s = std::make_unique<FakeImap>();
      s->caps = a.caps;
      s->idles = a.idles;
      if (a.select_fails) s->uidvalidity_fail = Failure{FailureKind::Connection, "gone"};
      live = s.get();
      // The watcher destroys each session before it returns: what the test reads afterwards
      // is copied out while the session lives.
      s->idles_done = [this, raw = s.get()] {
        // The waits enter the log as one block when the script is used up, so an "ask" stands
        // before the very waits that led to it.
        log.insert(log.end(), raw->calls.begin(), raw->calls.end());
      };
      s->on_logout = [this] { ++logouts; };
      return std::unique_ptr<ImapSession>(std::move(s));
    };
    watch_inbox("a1", connect, *db.store, ask, stop, timing);
  }

  testing::TempStore db;
  Timing timing = Timing::standard();
  std::atomic<bool> stop{false};
  std::deque<Attempt> attempts;
  int logouts = 0;           // of every session
  FakeImap* live = nullptr;  // the last session made; valid only while the watcher holds it
  std::vector<std::string> log;
  int sleeps = 0;
  int sleep_limit = -1;
  // Returning true tells the watcher that the worker still takes requests. A test may replace this
  // before the run starts.
  AskSync ask = [this](const std::optional<std::string>& folder) {
    log.push_back("ask " + folder.value_or("all"));
    return true;
  };
};

// The wording matters: this refusal makes the watcher ask for a full sync, while "Could not reach
// mail.example." leads to nothing but a sleep.
const std::string kRefused = "mail.example refused the user name or password. No.";

TEST_F(WatchTest, NoIdleSignsInOnceAndEnds) {
  attempts = {Attempt{std::nullopt, {"IMAP4rev1"}, {}}, Attempt{}};
  run_inbox();
  EXPECT_THAT(log, ElementsAre("connect"));
  EXPECT_EQ(logouts, 1);
  // The attempt left over shows that no second connection was tried.
  EXPECT_EQ(attempts.size(), 1u);
}

TEST_F(WatchTest, ABurstGivesOneFolderSyncAfterTheQuietSecond) {
  db.exec(
      [](store::Store& s) { return s.put_folder("a1", "Mail/In", "In", std::string("inbox")); });
  // The 300 s wait brings news, two 1 s waits bring more, and the third 1 s wait is quiet, which
  // triggers the one ask. The last false answers a new 300 s wait, and the wait after it breaks.
  attempts = {Attempt{std::nullopt, {"IMAP4rev1", "IDLE"}, {true, true, true, false, false}}};
  run_inbox();
  EXPECT_THAT(
      log, ElementsAre("connect", "ask Mail/In", "idle Mail/In 300", "idle Mail/In 1",
                       "idle Mail/In 1", "idle Mail/In 1", "idle Mail/In 300", "idle Mail/In 300"));
}

TEST_F(WatchTest, NoStoredInboxWatchesINBOX) {
  attempts = {Attempt{std::nullopt, {"IDLE"}, {false}}};
  run_inbox();
  EXPECT_THAT(log, ElementsAre("connect", "idle INBOX 300", "idle INBOX 300"));
}

TEST_F(WatchTest, AWorkerGoneEndsTheWatcher) {
  attempts = {Attempt{std::nullopt, {"IDLE"}, {true, false, false}}, Attempt{}};
  ask = [this](const std::optional<std::string>&) {
    log.push_back("ask");
    return false;
  };
  run_inbox();
  // No waits are logged because one scripted answer is still unused when the watcher ends.
  EXPECT_THAT(log, ElementsAre("connect", "ask"));
  EXPECT_EQ(logouts, 1);
}

TEST_F(WatchTest, RefusedPasswordAsksOnceAndBacksOffToTheLongestWait) {
  for (int i = 0; i < 9; ++i) attempts.push_back(Attempt{kRefused, {}, {}});
  sleep_limit = 9;
  run_inbox();
  std::vector<std::string> want{"connect", "ask all", "sleep 5"};
  // The wait doubles from 5 s; after 160 the next would be 320, so it is held at 300. Later
  // refusals add no further "ask all".
  for (int s : {10, 20, 40, 80, 160, 300, 300, 300}) {
    want.push_back("connect");
    want.push_back(fmt::format("sleep {}", s));
  }
  EXPECT_EQ(log, want);
}

TEST_F(WatchTest, AFirstIdleThatFailsBacksOffAndClearsThePasswordNotice) {
  // A server that refuses IDLE at once must not be logged in to on every round trip.
  attempts = {Attempt{kRefused, {}, {}}, Attempt{}, Attempt{}, Attempt{kRefused, {}, {}}};
  // Neither sign-in resets the wait, since its first IDLE failed: 5, 10, 20, 40. They do clear the
  // password notice, so the second refusal asks again.
  sleep_limit = 4;
  run_inbox();
  // The inbox is synced after each wait that broke, once the next connection selected it.
  EXPECT_THAT(log, ElementsAre("connect", "ask all", "sleep 5", "connect", "idle INBOX 300",
                               "sleep 10", "connect", "ask INBOX", "idle INBOX 300", "sleep 20",
                               "connect", "ask all", "sleep 40"));
}

TEST_F(WatchTest, AConnectionThatServedIsReplacedAtOnce) {
  attempts = {Attempt{"Could not reach mail.example.", {}, {}},
              Attempt{"Could not reach mail.example.", {}, {}},
              Attempt{std::nullopt, {"IDLE"}, {false}},
              Attempt{"Could not reach mail.example.", {}, {}}};
  // The one quiet wait counts as service, so the reconnect comes without a sleep and the next
  // failure starts again at 5 s instead of 20.
  sleep_limit = 3;
  run_inbox();
  EXPECT_THAT(log, ElementsAre("connect", "sleep 5", "connect", "sleep 10", "connect",
                               "idle INBOX 300", "idle INBOX 300", "connect", "sleep 5"));
}

// Mail that came while the watcher was away is no news to a new IDLE: after a connection broke,
// the next one asks for the inbox once its SELECT answered, and only then. The first connection
// asks nothing (the worker's first sync covers it).
TEST_F(WatchTest, AReconnectAfterABreakSyncsTheInboxOnceSelected) {
  ask = [this](const std::optional<std::string>& folder) {
    // True when this session was asked for the UIDVALIDITY of INBOX exactly once and of no other
    // folder.
    const bool selected = live && live->uidvalidity_asked == std::vector<std::string>{"INBOX"};
    log.push_back("ask " + folder.value_or("all") + (selected ? " selected" : ""));
    return true;
  };
  Attempt broken_select{std::nullopt, {"IDLE"}, {}};
  // This session breaks before it can ask, so the owed sync must carry over to the next
  // connection.
  broken_select.select_fails = true;
  attempts = {Attempt{std::nullopt, {"IDLE"}, {false}},
              Attempt{"Could not reach mail.example.", {}, {}}, broken_select,
              Attempt{std::nullopt, {"IDLE"}, {false}}, Attempt{std::nullopt, {"IDLE"}, {false}}};
  run_inbox();
  EXPECT_THAT(log, ElementsAre("connect", "idle INBOX 300", "idle INBOX 300", "connect", "sleep 5",
                               "connect", "sleep 10", "connect", "ask INBOX selected",
                               "idle INBOX 300", "idle INBOX 300", "connect", "ask INBOX selected",
                               "idle INBOX 300", "idle INBOX 300"));
}

TEST_F(WatchTest, AStopIsSeenWithinOneSlice) {
  timing.slice = 250ms;
  std::vector<long> slept;
  timing.sleep = [&](std::chrono::milliseconds d) {
    slept.push_back(d.count());
    stop = true;
  };
  attempts = {Attempt{"Could not reach mail.example.", {}, {}}, Attempt{}};
  run_inbox();
  // The first wait of 5 s would take 20 slices of 250 ms; the stop set during the first slice
  // prevents the other 19.
  EXPECT_THAT(slept, ElementsAre(250));
  EXPECT_EQ(attempts.size(), 1u);
}

class BridgeWatchTest : public WatchTest {
 protected:
  void run_bridge(const std::string& key) {
    EventsConnect connect = [this]() -> Result<std::unique_ptr<BridgeEvents>> {
      if (scripts.empty()) {
        stop = true;
        return fail("No more attempts.");
      }
      auto s = scripts.front();
      scripts.pop_front();
      log.push_back("connect");
      if (!s) return fail("Thunderbird is not running with the OrlixMail add-on.");
      // The fake writes to the log directly, so here waits and asks appear in their true order,
      // unlike in the inbox tests.
      return std::unique_ptr<BridgeEvents>(std::make_unique<testing::FakeEvents>(*s, &log));
    };
    watch_thunderbird(key, connect, ask, stop, timing);
  }
  static Result<std::optional<json::Value>> event(std::optional<std::string> folder) {
    std::vector<json::Value::Member> m;
    if (folder) m.emplace_back("folderId", json::Value::string(*folder));
    return std::optional<json::Value>(json::Value::object(std::move(m)));
  }
  // A successful result holding no value: the wait passed without an event, which differs from a
  // failed one.
  static Result<std::optional<json::Value>> quiet() { return std::optional<json::Value>(); }
  using Script = std::deque<Result<std::optional<json::Value>>>;
  std::deque<std::optional<Script>> scripts;
};

TEST_F(BridgeWatchTest, EventsOfThisAccountEndInOneSync) {
  // Events of acc1 or without a folder keep the burst open. The acc2 event is ignored during a 5 s
  // wait, and during the 1 s wait it ends the burst just as quiet does.
  scripts = {Script{event("acc1://Inbox"), event(std::nullopt), quiet(), event("acc2://Inbox"),
                    event("acc1://Inbox"), event("acc2://Inbox"), quiet()}};
  run_bridge("acc1");
  EXPECT_THAT(log, ElementsAre("connect", "event 5", "event 1", "event 1", "ask all", "event 5",
                               "event 5", "event 1", "ask all", "event 5", "event 5"));
}

TEST_F(BridgeWatchTest, WithoutAKeyOnlyEventsWithoutAFolderCount) {
  scripts = {Script{event("acc1://Inbox"), quiet(), event(std::nullopt), quiet()}};
  run_bridge("");
  EXPECT_THAT(log, ElementsAre("connect", "event 5", "event 5", "event 5", "event 1", "ask all",
                               "event 5"));
}

TEST_F(BridgeWatchTest, AClosedBridgeIsReconnectedAtOnceThenBacksOffToAMinute) {
  scripts = {Script{quiet()}};
  for (int i = 0; i < 6; ++i) scripts.push_back(std::nullopt);
  sleep_limit = 6;
  run_bridge("acc1");
  std::vector<std::string> want{"connect", "event 5", "event 5"};
  // The bridge's cap is 60 s, so 40 is followed by 60 and not 80.
  for (int s : {5, 10, 20, 40, 60, 60}) {
    want.push_back("connect");
    want.push_back(fmt::format("sleep {}", s));
  }
  EXPECT_EQ(log, want);
}

}  // namespace
}  // namespace orlix_mail::service
