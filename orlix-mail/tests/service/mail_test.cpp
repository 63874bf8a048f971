#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <thread>

#include "orlix_mail/service.hpp"
#include "orlix_mail_testing/eventually.hpp"
#include "orlix_mail_testing/fakes.hpp"
#include "orlix_testing/temp_dir.hpp"
#include "service/core.hpp"
#include "store/sql.hpp"

using namespace orlix_mail;
using namespace orlix_mail::service;
using namespace std::chrono_literals;
using orlix_test::TempDir;

namespace {

using orlix_mail::testing_support::eventually;

// The sync and flush as scripted by a test.
class StepsFake final : public Steps {
 public:
  Status sync_account(Link&, AccountWork& a, const std::optional<std::string>& folder) override {
    {
      std::lock_guard l(mu);
      syncs.push_back(folder.value_or("*"));
    }
    if (sync_gate) sync_gate->pass();
    if (write_folder) {
      auto w = a.store.write([&](store::Store& s) -> Status {
        ORLIX_TRY(s.put_folder(a.id, *write_folder, *write_folder, std::nullopt));
        return ok();
      });
      if (!w) return fail(w.error());
      std::lock_guard l(mu);
      wrote.push_back(*w);
    }
    std::lock_guard l(mu);
    if (!sync_failures.empty()) {
      auto f = sync_failures.front();
      sync_failures.pop_front();
      return fail(f);
    }
    return ok();
  }
  Result<bool> sync_one(Link&, AccountWork&, const store::FolderRow& row) override {
    std::lock_guard l(mu);
    synced_rows.push_back(row.path);
    return true;
  }
  Result<Flushed> flush(Link&, AccountWork&) override {
    std::lock_guard l(mu);
    return flushed;
  }
  void watch_inbox(AccountWork, util::Sender<Job>,
                   std::shared_ptr<std::atomic<bool>> stop) override {
    watched(std::move(stop));
  }
  void watch_thunderbird(AccountWork, util::Sender<Job>,
                         std::shared_ptr<std::atomic<bool>> stop) override {
    watched(std::move(stop));
  }
  // Watchers run on their own detached threads: the flag is handed over under the lock.
  void watched(std::shared_ptr<std::atomic<bool>> stop) {
    {
      std::lock_guard l(mu);
      last_stop_ = std::move(stop);
    }
    watchers_started++;
  }
  std::shared_ptr<std::atomic<bool>> last_stop() {
    std::lock_guard l(mu);
    return last_stop_;
  }
  std::size_t sync_count() {
    std::lock_guard l(mu);
    return syncs.size();
  }

  std::mutex mu;
  std::vector<std::string> syncs;
  std::deque<std::string> sync_failures;
  std::shared_ptr<fakes::Gate> sync_gate;
  std::optional<std::string> write_folder;
  std::vector<bool> wrote;
  std::vector<std::string> synced_rows;
  Flushed flushed;
  std::atomic<int> watchers_started{0};
  std::shared_ptr<std::atomic<bool>> last_stop_;
};

struct MailFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<fakes::Peer> peer = std::make_shared<fakes::Peer>();
  std::shared_ptr<fakes::BridgeFake> bridge = std::make_shared<fakes::BridgeFake>(peer);
  std::shared_ptr<StepsFake> steps = std::make_shared<StepsFake>();
  std::shared_ptr<Mail> mail;
  std::mutex notes_mu;
  std::vector<std::string> notes;
  Timing timing = Timing::standard();
  bool real_steps = false;  // the service's own sync, flush and watchers instead of `steps`

  MailFixture() { timing.idle_imap = timing.idle_bridge = 60'000ms; }
  ~MailFixture() override {
    mail.reset();
    // Workers end on their own after the stop; wait so none outlives what it reports to.
    eventually([&] {
      std::lock_guard l(peer->mu);
      return peer->open_sessions == 0;
    });
  }

  static AccountConfig imap_config() { return fakes::imap_account(); }
  static AccountConfig thunderbird_config() {
    AccountConfig c = imap_config();
    c.backend = "thunderbird";
    c.thunderbird = "account1";
    return c;
  }
  void store_account(const std::string& id, const AccountConfig& c) {
    auto s = store::Store::open((dir.path / "mail.sqlite3").string());
    ASSERT_TRUE(s) << s.error();
    ASSERT_TRUE(s->put_account(id, c));
  }
  void open() {
    Options o;
    o.backends.imap = std::make_shared<fakes::ImapConnectorFake>(peer);
    o.backends.bridge = bridge;
    o.timing = timing;
    o.keyring = std::shared_ptr<secret::Store>();  // the private file only
    if (!real_steps) o.steps = steps;
    auto m = Mail::open(
        dir.path,
        [this](const json::Value& v) {
          std::lock_guard l(notes_mu);
          notes.push_back(v.dump());
        },
        std::move(o));
    ASSERT_TRUE(m) << m.error();
    mail = *m;
  }
  // An IMAP account with a password, started and through its first sync.
  void open_with_account(const AccountConfig& c = imap_config()) {
    store_account("a1", c);
    auto secrets = secret::Secrets::with(dir.path, nullptr);
    ASSERT_TRUE(secrets.put_or("a1", "pw", false));
    open();
    ASSERT_TRUE(eventually([&] { return steps->sync_count() >= 1; }));
    ASSERT_TRUE(barrier());
  }
  Core& core() { return mail->core(); }
  Status barrier() {
    return ask(core(), "a1", [](Reply r) { return Job(job::Store{std::move(r), "", {}, {}, {}}); });
  }
  // The path the worker created the folder under, or its sentence.
  Result<std::string> create_folder(const std::string& name) {
    auto [reply, waiter] = util::reply_slot<Result<std::string>>();
    ORLIX_TRY(send_job(core(), "a1", job::CreateFolder{std::move(reply), name}));
    auto made = waiter.wait(timing.reply);
    if (!made) return fail(unanswered(waiter));
    return std::move(*made);
  }
  Status ask_delete() {
    return ask(core(), "a1", [](Reply r) {
      return Job(job::Delete{std::move(r), "INBOX", {1}, std::nullopt});
    });
  }
  std::vector<std::string> notes_copy() {
    std::lock_guard l(notes_mu);
    return notes;
  }
  std::optional<std::string> error_entry() {
    return *core().errors->with([](auto& m) -> std::optional<std::string> {
      auto it = m.find("a1");
      if (it == m.end()) return std::nullopt;
      return it->second;
    });
  }
};

TEST_F(MailFixture, DefaultViewIsSeededOncePerStore) {
  open();
  auto views = core().store->with([](store::Store& s) { return s.views(); });
  ASSERT_EQ(views->size(), 1u);
  EXPECT_EQ((*views)[0],
            (View{"v-newsletters", "Newsletters", "newsletter", std::nullopt, "is:list"}));
  mail.reset();
  open();
  EXPECT_EQ(core().store->with([](store::Store& s) { return s.views(); })->size(), 1u);
  ASSERT_TRUE(core().store->with([](store::Store& s) { return s.delete_view("v-newsletters"); }));
  mail.reset();
  open();
  EXPECT_TRUE(core().store->with([](store::Store& s) { return s.views(); })->empty());
  // No accounts: no worker, and a sync asks nobody.
  mail->sync();
  EXPECT_TRUE(core().workers.with([](auto& w) { return w.empty(); }).value_or(false));
}

TEST_F(MailFixture, DataFolderIsCreatedPrivateAndAFileInTheWayIsReported) {
  const auto folder = dir.path / "data" / "orlix";
  auto m =
      Mail::open(folder, nullptr, Options{{}, timing, std::shared_ptr<secret::Store>(), steps});
  ASSERT_TRUE(m) << m.error();
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::ofstream(dir.path / "plain") << "x";
  auto blocked = Mail::open(dir.path / "plain" / "inside", nullptr, {});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(),
            "Could not create " + (dir.path / "plain" / "inside").string() + ": Not a directory");
}

// A mail file of a later layout is refused in its own words, not as an unreadable one; an
// unreadable one says so.
TEST_F(MailFixture, AMailFileOfALaterLayoutOrUnreadableIsRefusedWithItsSentence) {
  const std::string file = (dir.path / "mail.sqlite3").string();
  store_account("a1", imap_config());
  {
    auto db = sql::Db::open(file, SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("PRAGMA user_version = " + std::to_string(store::kSchemaVersion + 1)));
  }
  auto later =
      Mail::open(dir.path, nullptr, Options{{}, timing, std::shared_ptr<secret::Store>(), steps});
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), store::newer_file_sentence(file));
  std::filesystem::remove(file);
  std::ofstream(file) << "these are not the pages of a database, just a line of text that is "
                         "long enough to fill the header SQLite reads first\n";
  auto unreadable =
      Mail::open(dir.path, nullptr, Options{{}, timing, std::shared_ptr<secret::Store>(), steps});
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(),
            "The local copy of your mail could not be read: file is not a database");
}

TEST_F(MailFixture, AnOpenDataFolderIsClosedAndAnotherUsersIsRefused) {
  const auto folder = dir.path / "open";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  {
    auto m =
        Mail::open(folder, nullptr, Options{{}, timing, std::shared_ptr<secret::Store>(), steps});
    ASSERT_TRUE(m) << m.error();
  }
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  const auto theirs = dir.path / "theirs";
  ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
  const uid_t other = ::geteuid() == 0 ? 65534 : 0;
  if (::chown(theirs.c_str(), other, static_cast<gid_t>(-1)) != 0)
    GTEST_SKIP() << "cannot give a folder to another user here";
  auto refused =
      Mail::open(theirs, nullptr, Options{{}, timing, std::shared_ptr<secret::Store>(), steps});
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error(),
      theirs.string() + " belongs to another user, so OrlixMail will not keep your mail there.");
  EXPECT_FALSE(std::filesystem::exists(theirs / "mail.sqlite3"));
}

TEST_F(MailFixture, WorkerSyncsAtOnceAndAgainWhenTheIdleWaitRunsOut) {
  timing.idle_imap = 20ms;
  open_with_account();
  ASSERT_TRUE(eventually([&] { return steps->sync_count() >= 3; }));
  EXPECT_EQ(peer->connects, 1);  // the connection is kept between jobs
  EXPECT_EQ(steps->watchers_started, 1);
  auto threads = core().workers.with([](auto& w) { return w.size(); });
  EXPECT_EQ(*threads, 1u);
}

TEST_F(MailFixture, FailedJobsSetTheErrorAndAnnounceOnlyChangesBeforeTheAnswer) {
  open_with_account();
  peer->fail_next("delete", "The server said no.");
  peer->fail_next("delete", "The server said no.");  // and again on the retry
  auto first = ask_delete();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "The server said no.");
  // Announced before the caller had its answer.
  EXPECT_EQ(notes_copy(), (std::vector<std::string>{"{\"accounts\":true}"}));
  EXPECT_EQ(error_entry(), "The server said no.");

  peer->fail_next("delete", "The server said no.");
  ASSERT_FALSE(ask_delete());  // on a fresh connection: no retry, same text, no announcement
  EXPECT_EQ(notes_copy().size(), 1u);

  ASSERT_TRUE(ask_delete());
  EXPECT_EQ(error_entry(), std::nullopt);
  EXPECT_EQ(notes_copy().size(), 2u);
}

// The server refuses the password to the watcher while the worker is still signed in on an
// older connection, which goes on working: the account's note is announced all the same, once.
TEST_F(MailFixture, APasswordRefusedToTheWatcherIsAnnouncedWhileTheWorkerStillWorks) {
  real_steps = true;
  timing.reconnect_first = 5ms;
  timing.slice = 1ms;
  // Only the watcher's reconnect pauses sleep: their count tells its later rounds.
  auto slept = std::make_shared<std::atomic<int>>(0);
  timing.sleep = [slept](std::chrono::milliseconds d) {
    ++*slept;
    std::this_thread::sleep_for(d);
  };
  peer->messages["INBOX"];
  peer->roles["INBOX"] = "inbox";
  auto idle = peer->gate("idle");
  idle->close();
  store_account("a1", imap_config());
  ASSERT_TRUE(secret::Secrets::with(dir.path, nullptr).put_or("a1", "pw", false));
  open();
  ASSERT_TRUE(barrier());
  idle->wait_arrived(1);
  const auto before = notes_copy().size();

  peer->fail_next("idle", "The connection to imap.example.org was lost.");
  peer->fail_next("connect", "imap.example.org refused the user name or password. No.");
  idle->open();
  ASSERT_TRUE(eventually([&] { return notes_copy().size() > before; }));
  EXPECT_EQ(notes_copy().back(), R"({"accounts":true})");
  auto st = mail->state();
  ASSERT_TRUE(st);
  ASSERT_EQ(st->accounts.size(), 1u);
  EXPECT_TRUE(st->accounts[0].needs_password);
  EXPECT_EQ(st->accounts[0].error,
            "imap.example.org refused the user name or password. No. Enter the password again.");
  EXPECT_EQ(error_entry(), std::nullopt);
  ASSERT_TRUE(barrier());  // the worker's connection still answers

  // Later signing-in attempts fail on the note alone and announce nothing new. The pauses
  // after the refused round and the next one are 5 and 10 sleeps of 1 ms: 16 more sleeps from
  // here lie past at least two later rounds, and the barrier past what they asked the worker.
  const int at = slept->load();
  ASSERT_TRUE(eventually([&] { return slept->load() >= at + 16; }));
  ASSERT_TRUE(barrier());
  EXPECT_EQ(notes_copy().size(), before + 1);
}

TEST_F(MailFixture, RetryRulesPerJobKind) {
  open_with_account();
  peer->messages["INBOX"][7] = "raw";
  // A fetch on a connection opened earlier is run once more on a new one.
  peer->fail_next("fetch", "Connection reset.");
  auto raw = ask_fetch(core(), "a1", "INBOX", 7, std::nullopt);
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_EQ(*raw, "raw");
  EXPECT_EQ(peer->connects, 2);

  // An append is never retried.
  peer->fail_next("append", "Connection reset.");
  auto append = ask(core(), "a1", [](Reply r) {
    return Job(job::Append{std::move(r), "Sent", "bytes", false, ""});
  });
  ASSERT_FALSE(append);
  EXPECT_EQ(peer->count("append"), 1);

  // The failure dropped the connection; a failure on the fresh one is not retried either.
  peer->fail_next("fetch", "Connection reset.");
  EXPECT_FALSE(ask_fetch(core(), "a1", "INBOX", 7, std::nullopt));
  EXPECT_EQ(peer->connects, 3);

  // A live connection is probed before an append; a dead one is replaced first.
  ASSERT_TRUE(ask_delete());
  const int before = peer->connects;
  peer->fail_next("noop", "Connection reset.");
  ASSERT_TRUE(ask(core(), "a1", [](Reply r) {
    return Job(job::Append{std::move(r), "Drafts", "draft bytes", true, ""});
  }));
  EXPECT_EQ(peer->connects, before + 1);
  EXPECT_EQ(peer->appended.back(), "Drafts|seen=1|draft=1|draft bytes");
}

// Work that is never run again promises no retry when the connection goes under it: the caller
// and the account's error say what may have become of it, and nothing is sent a second time.
struct NeverRetried {
  const char* what;
  const char* op;  // as the fake server counts it
  Job (*job)(Reply);
  FailureKind kind;
  const char* said;  // by the server or the bridge
  const char* sentence;
};

void run_never_retried(MailFixture& f, const std::vector<NeverRetried>& rows) {
  for (const auto& row : rows) {
    const int before = f.peer->count(row.op);
    f.peer->fail_next(row.op, row.said, row.kind);
    auto answer = ask(f.core(), "a1", row.job);
    ASSERT_FALSE(answer) << row.what;
    EXPECT_EQ(answer.error(), row.sentence) << row.what;
    EXPECT_EQ(f.error_entry(), row.sentence) << row.what;
    EXPECT_EQ(f.peer->count(row.op), before + 1) << row.what;
  }
}

TEST_F(MailFixture, AppendsLostWithTheirConnectionSayWhatBecameOfThem) {
  open_with_account();
  constexpr const char* kLost = "The connection to the server was lost. Mail will try again.";
  run_never_retried(
      *this,
      {
          {"a draft", "append",
           [](Reply r) {
             return Job(job::Append{std::move(r), "Drafts", "draft", true, ""});
           },
           FailureKind::Connection, kLost,
           "The connection to the server was lost, so the draft was not saved. Save it again "
           "when the connection is back."},
          // Looked for again on a new connection, it is not there.
          {"a draft not stored", "append",
           [](Reply r) {
             return Job(job::Append{std::move(r), "Drafts", "draft", true, "<draft@example.org>"});
           },
           FailureKind::Connection, kLost,
           "The connection to the server was lost, so the draft was not saved. Save it again "
           "when the connection is back."},
          {"the copy of a sent message", "append",
           [](Reply r) {
             return Job(job::Append{std::move(r), "Sent", "sent", false, ""});
           },
           FailureKind::Connection, "The server stopped answering. Mail will try again.",
           "The message was sent, but the connection was lost before its copy was put in Sent."},
          {"a refused draft keeps the server's words", "append",
           [](Reply r) {
             return Job(job::Append{std::move(r), "Drafts", "draft", true, ""});
           },
           FailureKind::Refused, "The server said: over quota", "The server said: over quota"},
      });
}

TEST_F(MailFixture, ThunderbirdWorkLostWithItsConnectionSaysWhatBecameOfIt) {
  open_with_account(thunderbird_config());
  run_never_retried(
      *this,
      {
          {"a draft", "save_draft:id1:0",
           [](Reply r) {
             return Job(job::SaveDraft{std::move(r), "id1", {}, {}});
           },
           FailureKind::Connection, "Thunderbird did not answer: Connection timed out",
           "The connection to the server was lost, so the draft was not saved. Save it again "
           "when the connection is back."},
      });
}

TEST_F(MailFixture, BarrierNeedsOnlyAConnection) {
  open_with_account();
  EXPECT_TRUE(barrier());
  EXPECT_EQ(peer->count("store"), 0);
  peer->fail_next("delete", "x");
  peer->fail_next("delete", "x");
  ASSERT_FALSE(ask_delete());  // drops the connection
  peer->fail_next("connect", "Could not reach imap.example.org.");
  auto b = barrier();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "Could not reach imap.example.org.");
}

TEST_F(MailFixture, JobsThatOneBackendCannotDo) {
  open_with_account();
  EXPECT_EQ(ask(core(), "a1",
                [](Reply r) {
                  return Job(job::SaveDraft{std::move(r), "id1", {}, {}});
                })
                .error(),
            "This account saves drafts by IMAP.");
  auto made = create_folder("Archive");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, "Archive");
  EXPECT_EQ(peer->created, (std::vector<std::string>{"Archive"}));
}

TEST_F(MailFixture, ThunderbirdAccountJobs) {
  open_with_account(thunderbird_config());
  EXPECT_EQ(peer->users.front(), "account1");
  EXPECT_EQ(create_folder("x").error(),
            "Folders for a Thunderbird account are made in Thunderbird.");
  EXPECT_TRUE(ask(core(), "a1", [](Reply r) {
    return Job(job::Append{std::move(r), "Sent", "bytes", false, ""});
  }));
  EXPECT_TRUE(peer->appended.empty());
  // Only a message the store holds is asked of Thunderbird, by the number it has there.
  EXPECT_EQ(ask_fetch(core(), "a1", "unused", 9, std::nullopt).error(),
            "Thunderbird no longer has this message: it may have been moved or deleted there.");
  ASSERT_TRUE(core().store->with([](store::Store& s) -> Status {
    ORLIX_TRY_ASSIGN(auto folder, s.put_folder("a1", "account1://INBOX", "Inbox", std::nullopt));
    Summary m;
    m.account = "a1";
    return s.put_message(folder, 9, m, 10);
  }));
  EXPECT_EQ(*ask_fetch(core(), "a1", "account1://INBOX", 9, std::nullopt), "bridge message 9");
}

TEST_F(MailFixture, BridgeChangeSeenDuringAJobBringsOneSync) {
  open_with_account(thunderbird_config());
  const auto syncs = steps->sync_count();
  bridge->last.load()->change_seen_ = true;
  ASSERT_TRUE(ask_delete());
  ASSERT_TRUE(barrier());
  EXPECT_EQ(steps->sync_count(), syncs + 1);
  // Seen during a sync: no second one.
  bridge->last.load()->change_seen_ = true;
  mail->sync();
  ASSERT_TRUE(barrier());
  ASSERT_TRUE(barrier());
  EXPECT_EQ(steps->sync_count(), syncs + 2);
}

TEST_F(MailFixture, FlushSyncsTouchedFoldersStillStoredAndAnnounces) {
  open_with_account();
  ASSERT_TRUE(core().store->with([](store::Store& s) {
    return s.put_folder("a1", "Archive", "Archive", std::string("archive"));
  }));
  steps->flushed = {{"Gone", "Archive"}, false};
  ASSERT_TRUE(send_job(core(), "a1", job::Flush{}));
  ASSERT_TRUE(barrier());
  EXPECT_EQ(steps->synced_rows, (std::vector<std::string>{"Archive"}));
  EXPECT_EQ(notes_copy(), (std::vector<std::string>{"{\"account\":\"a1\"}"}));

  steps->flushed = {};
  ASSERT_TRUE(send_job(core(), "a1", job::Flush{}));
  ASSERT_TRUE(barrier());
  EXPECT_EQ(notes_copy().size(), 1u);  // nothing changed: nothing announced
}

TEST_F(MailFixture, JobsForAnAccountWithoutWorker) {
  open();
  EXPECT_EQ(send_job(core(), "a9", job::Sync{}).error(), "That account is not connected.");
  ASSERT_TRUE(core().errors->with([](auto& m) { m["a9"] = "The password is wrong."; }));
  EXPECT_EQ(send_job(core(), "a9", job::Sync{}).error(), "The password is wrong.");
}

TEST_F(MailFixture, DeadWorkerAnswersAtOnce) {
  timing.reply = 3'600'000ms;  // a caller that waited for the time-out would hang the test
  open_with_account();
  core().store->break_for_test("a crash under the lock");
  auto dropped = ask_delete();
  ASSERT_FALSE(dropped);
  // Not a slow server: the worker went without answering, and says why.
  EXPECT_EQ(dropped.error(),
            "The mail service stopped before it finished this. The local copy of your mail could "
            "not be read: a crash under the lock");
  ASSERT_TRUE(eventually([&] {
    auto s = send_job(core(), "a1", job::Sync{});
    return !s && s.error() == "That account's connection has stopped.";
  }));
}

TEST_F(MailFixture, StopDuringALongJobReturnsAtOnceAndQueuedJobsStillRun) {
  open_with_account();
  steps->sync_gate = std::make_shared<fakes::Gate>();
  steps->sync_gate->close();
  mail->sync();
  steps->sync_gate->wait_arrived(1);
  auto [reply, waiter] = util::reply_slot<Status>();
  ASSERT_TRUE(send_job(core(), "a1", job::Delete{std::move(reply), "INBOX", {1}, std::nullopt}));
  ASSERT_TRUE(eventually([&] { return steps->last_stop() != nullptr; }));
  auto stop_flag = steps->last_stop();
  ASSERT_TRUE(stop(core(), "a1"));  // returns while the sync is held
  EXPECT_TRUE(stop_flag->load());
  EXPECT_EQ(send_job(core(), "a1", job::Sync{}).error(), "That account is not connected.");
  steps->sync_gate->open();
  auto answer = waiter.wait(60'000ms);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(*answer);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard l(peer->mu);  // the worker signs out on its own thread
    return peer->logouts == 1;
  }));
}

// The flag each watcher was started with is set by removing its account and by releasing the
// service.
TEST_F(MailFixture, RemovingAnAccountAndReleasingTheServiceStopTheWatchers) {
  store_account("a2", imap_config());
  open_with_account();
  ASSERT_TRUE(eventually([&] { return steps->watchers_started == 2; }));
  auto flag = [&](const std::string& id) {
    return *core().workers.with([&](auto& w) { return w.at(id).stop; });
  };
  auto first = flag("a1");
  auto second = flag("a2");
  ASSERT_TRUE(mail->remove_account("a1"));
  EXPECT_TRUE(first->load());
  EXPECT_FALSE(second->load());
  mail.reset();
  EXPECT_TRUE(second->load());
}

TEST_F(MailFixture, TwoSyncRequestsRunTwoSyncs) {
  open_with_account();
  const auto before = steps->sync_count();
  mail->sync();
  mail->sync();
  ASSERT_TRUE(barrier());
  EXPECT_EQ(steps->sync_count(), before + 2);
}

TEST_F(MailFixture, RemovedAccountGetsNoRowsFromARunningSync) {
  open_with_account();
  steps->sync_gate = std::make_shared<fakes::Gate>();
  steps->sync_gate->close();
  steps->write_folder = "INBOX";
  mail->sync();
  steps->sync_gate->wait_arrived(1);
  ASSERT_TRUE(core().store->with([](store::Store& s) { return s.delete_account("a1"); }));
  steps->sync_gate->open();
  ASSERT_TRUE(barrier());
  EXPECT_EQ(steps->wrote, (std::vector<bool>{false}));
  EXPECT_TRUE(core().store->with([](store::Store& s) { return s.folders("a1"); })->empty());

  // While the row exists the same write goes through.
  ASSERT_TRUE(
      core().store->with([](store::Store& s) { return s.put_account("a1", imap_config()); }));
  steps->sync_gate.reset();
  mail->sync();
  ASSERT_TRUE(barrier());
  EXPECT_EQ(steps->wrote, (std::vector<bool>{false, true}));
  EXPECT_EQ(core().store->with([](store::Store& s) { return s.folders("a1"); })->size(), 1u);
}

// The real sync and flush, held at one call to the server while the account is removed: when
// the call comes back, nothing of the account is written again and no error is kept for it.
class RemovedDuringSync : public MailFixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(RemovedDuringSync, LeavesNoRowsOfTheAccount) {
  real_steps = true;
  peer->capabilities = {"IMAP4rev1"};  // no IDLE: the watcher signs in once and ends
  peer->messages["INBOX"];
  peer->roles["INBOX"] = "inbox";
  service::FolderState inbox;
  inbox.uidvalidity = 7;
  for (std::uint32_t uid : {1u, 2u}) {
    inbox.flags.emplace_back(uid, RemoteFlags{});
    service::NewMessage m;
    m.uid = uid;
    m.size = 10;
    m.summary.subject = "new";
    inbox.messages.push_back(m);
  }
  inbox.calendars.emplace_back(1, "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n");
  peer->states["INBOX"] = inbox;

  // A stored message with a queued flag change and a queued move, so the flush has work.
  store_account("a1", imap_config());
  {
    auto s = store::Store::open((dir.path / "mail.sqlite3").string());
    ASSERT_TRUE(s);
    auto f = s->put_folder("a1", "INBOX", "INBOX", "inbox");
    ASSERT_TRUE(f);
    Summary m;
    m.account = "a1";
    ASSERT_TRUE(s->put_message(*f, 9, m, 10));
    RemoteFlags seen;
    seen.seen = true;
    ASSERT_TRUE(s->queue_flags(*f, 9, "a1", RemoteFlags{}, seen));
    ASSERT_TRUE(s->queue_move("a1", *f, 9, "INBOX", "Archive"));
  }
  auto secrets = secret::Secrets::with(dir.path, nullptr);
  ASSERT_TRUE(secrets.put_or("a1", "pw", false));

  auto held = peer->gate(GetParam());
  held->close();
  open();
  held->wait_arrived(1);
  ASSERT_TRUE(mail->remove_account("a1"));
  held->open();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(peer->mu);
    return peer->open_sessions == 0 && peer->logouts >= 1;
  }));

  auto db = sql::Db::open((dir.path / "mail.sqlite3").string(), SQLITE_OPEN_READONLY);
  ASSERT_TRUE(db) << db.error();
  for (const char* table : {"folder", "message", "pending_flags", "pending_move", "invite"}) {
    auto q = db->prepare(fmt::format("SELECT COUNT(*) FROM {} WHERE account = 'a1'", table));
    ASSERT_TRUE(q) << q.error();
    ASSERT_TRUE(q->step());
    EXPECT_EQ(*q->integer(0), 0) << table;
  }
  EXPECT_EQ(error_entry(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(HeldAt, RemovedDuringSync,
                         ::testing::Values("store", "move", "folders", "sync_folder"));

}  // namespace
