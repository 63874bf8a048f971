/*
 * Drives the mail service through accounts, views, flags, moves, deletes, opened messages and the
 * agenda, and checks what reaches the store, the fake server and the listeners. Calls run on the
 * test's thread while each account has a worker of its own, so tests settle the worker before they
 * script a failure or count connections, and poll for effects that the worker produces. Reading
 * the events also empties them, so a test takes them once to discard the setup's and again after
 * the call it measures. Several tests make a chosen store write fail to show that a change is kept
 * whole or not at all.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "ops/mail_fixture.hpp"
#include "orlix_mail/calendar.hpp"

using namespace orlix_mail;
using namespace orlix_mail::service;
using orlix_mail::ops_testing::eventually;
using orlix_mail::ops_testing::MailOps;

namespace {

// The whole body is the calendar text, with no other part around it, so opening this one message
// must yield exactly one invitation.
constexpr const char* kInviteMail =
    "From: Org <org@x.org>\r\nTo: me@x.org\r\nSubject: Meet\r\nMessage-ID: <m1@x>\r\n"
    "MIME-Version: 1.0\r\nContent-Type: text/calendar; method=REQUEST\r\n\r\n"
    "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:u1\r\nSUMMARY:Meet\r\n"
    "DTSTART:20300105T100000Z\r\nDTEND:20300105T110000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

// The first half shows how the typed fields are normalised, the second that each refused add
// leaves the one stored account alone.
TEST_F(MailOps, AddingAPasswordAccount) {
  auto c = password_account("  Ann@X.org ");
  c.backend = "anything";
  c.auth = "OAuth";  // only exactly "oauth" signs in through a provider
  c.user = "   ";
  auto id = mail->add_account(c, nullptr);
  ASSERT_TRUE(id) << id.error();
  auto stored = mail->config(*id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->email, "Ann@X.org");
  EXPECT_EQ(stored->backend, "imap");
  EXPECT_EQ(stored->user, "Ann@X.org");
  EXPECT_EQ(stored->auth, "");
  EXPECT_EQ(stored->label, "Ann");
  EXPECT_EQ(stored->password, "");
  // The connection that tested the password was logged out again. This is read before settle,
  // straight after the add.
  EXPECT_EQ(peer->logouts, 1);
  EXPECT_EQ(taken_events(), std::vector<std::string>{R"({"accounts":true})"});
  auto secret = mail->core().keys->secrets().get(*id);
  // Two questions in one: whether the secret store could be read, and whether it holds anything
  // for this account.
  ASSERT_TRUE(secret && *secret);
  EXPECT_EQ(**secret, "pw");

  // The worker's first sign-in must be over before a "connect" failure is scripted below, or the
  // worker could use it up in place of the add.
  settle(*id);
  // Addresses are compared without regard to case, while the sentence repeats the spelling that
  // was typed.
  EXPECT_EQ(mail->add_account(password_account("ann@x.ORG"), nullptr).error(),
            "ann@x.ORG is already in OrlixMail.");
  EXPECT_EQ(mail->add_account(password_account(" x.org "), nullptr).error(),
            "That is not an email address.");
  auto no_pw = password_account("b@x.org");
  no_pw.password.clear();
  EXPECT_EQ(mail->add_account(no_pw, nullptr).error(),
            "Enter the password or app password for this account.");
  peer->fail_next("connect", "imap.x.org refused the user name or password. No.");
  EXPECT_EQ(mail->add_account(password_account("b@x.org"), nullptr).error(),
            "imap.x.org refused the user name or password. No.");
  // None of the four refused adds left a row behind.
  auto accounts = in_store([](store::Store& s) { return s.accounts(); });
  ASSERT_TRUE(accounts);
  EXPECT_EQ(accounts->size(), 1u);
}

// A colour needs no login, servers that are the same after trimming restart the worker, and a
// refused password leaves the old one in place.
TEST_F(MailOps, UpdateChecksAndRestartsOnlyForConnectionChanges) {
  std::string id = add("a@x.org");
  settle(id);
  // Taken after settle, so the worker's own sign-in is already in the count and a login made for
  // the colour would show as a difference.
  int connects = peer->connects;
  AccountPatch color;
  color.color = " red ";
  auto a = mail->update_account(id, color);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->color, "red");
  EXPECT_EQ(peer->connects, connects);  // no test

  ASSERT_TRUE(mail->core().errors->with([&](auto& e) { e[id] = "old error"; }));
  AccountPatch same;
  same.imap = Server{" imap.x.org ", 993, "tls"};
  a = mail->update_account(id, same);
  ASSERT_TRUE(a) << a.error();
  EXPECT_FALSE(a->error);  // cleared, and the worker started again
  // The restarted worker signs in as well, so it has to finish before the next "connect" failure
  // is scripted for the update's check.
  settle(id);

  AccountPatch bad;
  bad.password = "new";
  peer->fail_next("connect", "imap.x.org refused the user name or password. No.");
  EXPECT_EQ(mail->update_account(id, bad).error(),
            "imap.x.org refused the user name or password. No.");
  auto secret = mail->core().keys->secrets().get(id);
  ASSERT_TRUE(secret && *secret);
  EXPECT_EQ(**secret, "pw");

  EXPECT_EQ(mail->update_account("nobody", color).error(), "That account is not in OrlixMail.");
}

// Threads of this process whose name is one of `names`.
int threads_named(const std::vector<std::string>& names) {
  int n = 0;
  // Linux lists each thread of the process as a directory here, with the name in its comm file.
  // The kernel keeps at most 15 characters of a name, so callers pass theirs through
  // util::thread_name before comparing.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    // A thread that ends during the walk leaves its file unreadable; the name then stays empty and
    // matches none of those asked for.
    std::getline(in, name);
    n += std::find(names.begin(), names.end(), name) != names.end() ? 1 : 0;
  }
  return n;
}

TEST_F(MailOps, EachEditOfTheConnectionLeavesNoThreadOfTheOldWorkerBehind) {
  std::string id = add("a@x.org");
  settle(id);
  AccountPatch edit;
  // The same server as stored: no login is needed to check it, yet each update replaces the
  // worker, which makes fifty restarts cheap.
  edit.imap = Server{"imap.x.org", 993, "tls"};
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(mail->update_account(id, edit));
  settle(id);
  // Stopped workers are joined in the background, after update_account has returned, so the count
  // is polled until it reaches zero.
  EXPECT_TRUE(eventually([&] { return mail->core().retired.unjoined() == 0; }))
      << mail->core().retired.unjoined() << " threads of stopped workers are not joined";
  // At most one worker and one idle thread may carry this account's names. It is an upper bound
  // because the fixture's steps do nothing to watch the inbox, so the second need not exist.
  EXPECT_LE(threads_named({util::thread_name("mail-" + id), util::thread_name("idle-" + id)}), 2);
  // Removing the account leaves none of its threads unjoined either.
  ASSERT_TRUE(mail->remove_account(id));
  EXPECT_TRUE(eventually([&] { return mail->core().retired.unjoined() == 0; }));
}

// Removal has to take the configuration, the secret and the folders with it. An unknown id counts
// as already removed: the call succeeds and announces like a real one, hence two events.
TEST_F(MailOps, RemoveTakesRowsAndSecretAndUnknownIdsSucceed) {
  std::string id = add("a@x.org");
  put(id, "INBOX", 1, "inbox");
  settle(id);
  taken_events();
  ASSERT_TRUE(mail->remove_account(id));
  EXPECT_FALSE(mail->config(id));
  auto secret = mail->core().keys->secrets().get(id);
  ASSERT_TRUE(secret);
  EXPECT_FALSE(*secret);
  auto left = in_store([&](store::Store& s) { return s.folders(id); });
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
  ASSERT_TRUE(mail->remove_account("nobody"));
  EXPECT_EQ(taken_events(),
            (std::vector<std::string>{R"({"accounts":true})", R"({"accounts":true})"}));
}

// The account's own view comes first, then the seeded one, then the one saved here, although the
// account's view was not the last or first thing asked for by name.
TEST_F(MailOps, StateListsAccountViewsFirstAndServersOnlyForPasswordAccounts) {
  std::string id = add("a@x.org");
  ASSERT_TRUE(mail->save_view(View{"v1", "Mine", std::nullopt, std::nullopt, "is:flagged"}));
  ASSERT_TRUE(mail->set_setting("theme", json::Value::string("dark")));
  // A setting whose name the window may not change is also kept out of the state it is sent.
  EXPECT_EQ(mail->set_setting("_views_seeded", json::Value::boolean(false)).error(),
            "That setting is not one the window can change.");
  auto st = mail->state();
  ASSERT_TRUE(st) << st.error();
  ASSERT_EQ(st->views.size(), 3u);
  EXPECT_EQ(st->views[0].id, "account-" + id);
  EXPECT_EQ(st->views[1].id, "v-newsletters");
  EXPECT_EQ(st->views[2].id, "v1");
  ASSERT_EQ(st->accounts.size(), 1u);
  EXPECT_TRUE(st->accounts[0].imap);
  // Settings are handed out as JSON text, so the string keeps its quotes.
  EXPECT_EQ(st->settings.at("theme"), "\"dark\"");
  EXPECT_FALSE(st->settings.contains("_views_seeded"));
  // The fixture sets no keyring, so secrets go to the private file.
  EXPECT_EQ(st->secret_store, "file");
}

// Two of the four ids are stored, in different folders. "junk" is not an identifier at all, and
// the stale one is well formed but names UID 99, which the store does not hold.
TEST_F(MailOps, FlagsQueueOnlyStoredMessagesAndAnnounceEveryId) {
  std::string id = add("a@x.org");
  std::string m1 = put(id, "INBOX", 1, "inbox");
  std::string m2 = put(id, "Work", 2);
  std::string stale = store::message_id(id, store::split_id(m1)->folder, 99);
  taken_events();
  Flags seen;
  seen.seen = true;
  std::vector<std::string> ids = {m1, "junk", stale, m2};
  ASSERT_TRUE(mail->set_flags(ids, seen));
  auto pending = in_store([&](store::Store& s) { return s.pending_flags(id); });
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->size(), 2u);
  auto events = taken_events();
  ASSERT_EQ(events.size(), 1u);
  // The event repeats the caller's list in its order, including the two ids for which nothing was
  // queued.
  EXPECT_EQ(events[0], "{\"ids\":[\"" + m1 + "\",\"junk\",\"" + stale + "\",\"" + m2 + "\"]}");
  // Both folders belong to one account, so a single flush by its worker serves them.
  EXPECT_TRUE(eventually([&] { return steps->flushes.load() == 1; }));
}

// A flag change whose store write fails changes nothing, so the error the caller gets is
// the whole truth: no message is marked and none is queued for the server.
TEST_F(MailOps, AFlagChangeWhoseStoreWriteFailsMarksAndQueuesNothing) {
  std::string id = add("a@x.org");
  settle(id);
  Flags seen;
  seen.seen = true;
  // The whole change is one store write. Failing the first write therefore stops it, while failing
  // the second, third or fourth is never reached and the change succeeds. Were it split into
  // several writes, a later round would fail with half of it done.
  for (int failing = 1; failing <= 4; ++failing) {
    // New messages for each round, UIDs 10 and 11, then 20 and 21, so flags set in one round
    // cannot pass for those of the next.
    const auto uid = static_cast<std::uint32_t>(10 * failing);
    const std::vector<std::string> ids = {put(id, "INBOX", uid, "inbox"),
                                          put(id, "INBOX", uid + 1, "inbox")};
    // Armed after the messages are put, because those are writes of this thread too and would be
    // counted.
    fail_my_write(failing);
    const bool done = static_cast<bool>(mail->set_flags(ids, seen));
    writes_go_through();
    const auto folder = store::split_id(ids[0])->folder;
    for (std::uint32_t u : {uid, uid + 1}) {
      auto flags = in_store([&](store::Store& s) { return s.flags(folder, u); });
      ASSERT_TRUE(flags && *flags);
      auto queued = in_store([&](store::Store& s) { return s.pending_uids(folder); });
      ASSERT_TRUE(queued);
      // Mark and queue entry must agree with the answer for both messages, whichever way the round
      // went.
      EXPECT_EQ((*flags)->seen, done) << "write " << failing << ", UID " << u;
      EXPECT_EQ(queued->count(u) == 1, done) << "write " << failing << ", UID " << u;
    }
    EXPECT_EQ(done, failing > 1) << "write " << failing;
  }
}

// The same for a move of several messages: a failed store write queues none of them, so none
// leaves its folder on a later flush while the caller was told the move failed.
TEST_F(MailOps, AMoveWhoseStoreWriteFailsQueuesNothing) {
  const std::string a = add("a@x.org");
  const std::string b = add("b@x.org");
  settle(a);
  settle(b);
  // Both accounts need the destination beforehand, because the target names a path that is looked
  // up in each message's own account.
  folder(a, "Later");
  folder(b, "Later");
  const Target later{std::nullopt, "Later"};
  // Three messages in three groups (two folders of one account, one of another), stored one
  // by one, were three writes.
  for (int failing = 1; failing <= 3; ++failing) {
    SCOPED_TRACE("write " + std::to_string(failing));
    const auto uid = static_cast<std::uint32_t>(10 * failing);
    const std::vector<std::string> ids = {put(a, "INBOX", uid, "inbox"), put(a, "Work", uid + 1),
                                          put(b, "INBOX", uid + 2, "inbox")};
    // Describes a message in one string, such as "INBOX" or "Later (queued)". A queued move
    // already shows the new folder in the summary, while the identifier and the list of moving
    // UIDs still belong to the old one.
    auto where = [&](const std::string& id) {
      auto at = store::split_id(id);
      auto moving = in_store([&](store::Store& s) { return s.moving_uids(at->folder); });
      auto summary = in_store([&](store::Store& s) { return s.summary(id); });
      EXPECT_TRUE(moving && summary && *summary) << id;
      if (!moving || !summary || !*summary) return std::string("?");
      const std::string queued = moving->count(at->uid) == 1 ? " (queued)" : "";
      return (*summary)->folder + queued;
    };
    auto remembered = [&](const std::string& id) {
      auto found = mail->core().moves->with([&](Moves& m) { return m.moved.count(id) == 1; });
      return found && *found;
    };
    // Discards the events of the setup, so that those read after the move are its own.
    id_events();
    fail_my_write(failing);
    const bool done = static_cast<bool>(mail->move_to(ids, later));
    writes_go_through();
    EXPECT_EQ(done, failing > 1);
    if (!done) {
      EXPECT_EQ(where(ids[0]), "INBOX");
      EXPECT_EQ(where(ids[1]), "Work");
      EXPECT_EQ(where(ids[2]), "INBOX");
      for (const auto& id : ids) EXPECT_FALSE(remembered(id)) << id;
      EXPECT_EQ(id_events(), std::vector<std::string>{});
      // The same move is tried again after a failure, which shows that the failed attempt left
      // nothing in the way. Both kinds of round then end in the state checked below.
      ASSERT_TRUE(mail->move_to(ids, later));
    }
    for (const auto& id : ids) {
      EXPECT_EQ(where(id), "Later (queued)");
      EXPECT_TRUE(remembered(id)) << id;
    }
    // One event for the whole move, across folders and accounts, with the ids in the order given.
    const std::string announced =
        "{\"ids\":[\"" + ids[0] + "\",\"" + ids[1] + "\",\"" + ids[2] + "\"]}";
    EXPECT_EQ(id_events(), std::vector<std::string>{announced});
  }
}

// A delete reaches the server first and the store second, so a refusal by the server leaves the
// message where it was.
TEST_F(MailOps, DeleteSendsOnlyStoredUidsAndRemovesThemAfterTheServer) {
  std::string id = add("a@x.org");
  std::string m1 = put(id, "INBOX", 1, "inbox");
  std::string stale = store::message_id(id, store::split_id(m1)->folder, 7);
  {
    std::lock_guard l(peer->mu);
    peer->messages["INBOX"][1] = "a";
    // The server has a message with UID 7 that was never synced. The stale id points at it, and
    // since the store does not know it, it must survive on the server.
    peer->messages["INBOX"][7] = "never seen";
  }
  taken_events();
  ASSERT_TRUE(mail->delete_messages({m1, stale}));
  {
    std::lock_guard l(peer->mu);
    EXPECT_FALSE(peer->messages["INBOX"].contains(1));
    EXPECT_TRUE(peer->messages["INBOX"].contains(7));
  }
  auto gone = in_store([&](store::Store& s) { return s.summary(m1); });
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  auto announced = taken_events();
  // Looked for among the events, not compared with the full list, since others may have been
  // announced too.
  EXPECT_NE(
      std::find(announced.begin(), announced.end(), "{\"ids\":[\"" + m1 + "\",\"" + stale + "\"]}"),
      announced.end());

  std::string m2 = put(id, "INBOX", 2, "inbox");
  // One failure would be hidden by the retry, so two are scripted to let the error reach the
  // caller.
  peer->fail_next("delete", "No.");
  peer->fail_next("delete", "No.");  // the job's one retry as well
  EXPECT_EQ(mail->delete_messages({m2}).error(), "No.");
  auto kept = in_store([&](store::Store& s) { return s.summary(m2); });
  ASSERT_TRUE(kept && *kept);
  // Nothing was deleted, so no event may name a message.
  for (const auto& e : taken_events()) EXPECT_EQ(e.find("\"ids\""), std::string::npos) << e;
}

// A target holds a role and a path. A role the account has no folder for is an error for "junk",
// while for "archive" the folder is created on the server and stored with its role.
TEST_F(MailOps, MovesFindTheirDestination) {
  std::string id = add("a@x.org");
  std::string m1 = put(id, "INBOX", 1, "inbox");
  taken_events();
  EXPECT_EQ(mail->move_to({m1}, Target{}).error(), "Nowhere to move it to.");
  EXPECT_EQ(mail->move_to({m1}, Target{"junk", std::nullopt}).error(),
            "This account has no junk folder.");
  ASSERT_TRUE(mail->move_to({m1}, Target{"archive", std::nullopt}));
  {
    std::lock_guard l(peer->mu);
    EXPECT_EQ(peer->created, std::vector<std::string>{"Archive"});
  }
  auto archive = in_store([&](store::Store& s) { return s.folder_by_role(id, "archive"); });
  ASSERT_TRUE(archive && *archive);
  EXPECT_EQ((*archive)->path, "Archive");
  EXPECT_EQ(taken_events(), std::vector<std::string>{"{\"ids\":[\"" + m1 + "\"]}"});
  // The next archive move finds the folder by its role.
  std::string m2 = put(id, "INBOX", 2, "inbox");
  ASSERT_TRUE(mail->move_to({m2}, Target{"archive", std::nullopt}));
  {
    std::lock_guard l(peer->mu);
    EXPECT_EQ(peer->created, std::vector<std::string>{"Archive"});
  }
  taken_events();
  // Moving it back to where it is on the server cancels the queued move.
  ASSERT_TRUE(mail->move_to({m1}, Target{"archive", "INBOX"}));
  // The fixture's flush leaves the queue alone unless told otherwise, so both moves would still be
  // here if the first had not been cancelled.
  auto moves = in_store([&](store::Store& s) { return s.take_moves(id); });
  ASSERT_TRUE(moves);
  ASSERT_EQ(moves->size(), 1u);
  EXPECT_EQ((*moves)[0].uid, 2u);  // only the second message's move is left
}

// The first open fetches the message, keeps it and stores its invitation, which is announced for
// the account. The second is answered from the store, with no fetch and no event.
TEST_F(MailOps, OpeningFetchesOnceAndStoresTheInvitation) {
  std::string id = add("a@x.org");
  std::string m1 = put(id, "INBOX", 1, "inbox");
  {
    std::lock_guard l(peer->mu);
    peer->messages["INBOX"][1] = kInviteMail;
  }
  taken_events();
  auto opened = mail->message(m1);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->invites.size(), 1u);
  EXPECT_EQ(taken_events(), std::vector<std::string>{"{\"account\":\"" + id + "\"}"});
  auto invites = in_store([](store::Store& s) { return s.invites(); });
  ASSERT_TRUE(invites);
  EXPECT_EQ(invites->size(), 1u);
  int fetches = peer->count("fetch");
  ASSERT_TRUE(mail->message(m1));
  EXPECT_EQ(peer->count("fetch"), fetches);
  EXPECT_TRUE(taken_events().empty());
  EXPECT_EQ(mail->attachment(m1, "f9").error(), "That attachment is not in the message.");
  // The identifier has the right form but names folder 12345, which does not exist.
  EXPECT_EQ(mail->message(id + ":12345:1").error(), "That message is no longer here.");
}

// The refusal goes by the form of the id, as no such account exists here. It announces nothing, so
// the two events belong to the save and to the delete of an unknown view, which succeeds.
TEST_F(MailOps, ViewsAnnounceAndAccountViewsStay) {
  ASSERT_TRUE(mail->save_view(View{"v1", "One", std::nullopt, std::nullopt, "q"}));
  EXPECT_EQ(mail->delete_view("account-a1").error(),
            "An account's own view goes when the account does.");
  ASSERT_TRUE(mail->delete_view("never"));
  EXPECT_EQ(taken_events(), (std::vector<std::string>{R"({"views":true})", R"({"views":true})"}));
}

// The agenda's today is the service's wall clock's: on a chosen day, that day's events show.
class AgendaDay : public MailOps {
 protected:
  void SetUp() override {
    // Set before the base SetUp, which hands the timing to the service as it opens; a later change
    // here would not reach it.
    timing.wall_ms = [] { return std::int64_t{1893456000000}; };  // 2030-01-01T00:00Z
    MailOps::SetUp();
  }
};

TEST_F(AgendaDay, TodayIsTheServiceClocksDay) {
  const std::string id = add("a@x.org");
  settle(id);
  put(id, "INBOX", 1, "inbox");
  // The folder exists already, so this answers its id, which put_invite needs along with the UID
  // of the message.
  const std::int64_t inbox = folder(id, "INBOX", "inbox");
  const std::string invite =
      "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:day\r\nSUMMARY:Planning\r\n"
      "DTSTART:20300105T100000Z\r\nDTEND:20300105T110000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  ASSERT_TRUE(in_store([&](store::Store& s) { return s.put_invite(id, inbox, 1, invite); }));
  auto st = mail->state();
  ASSERT_TRUE(st) << st.error();
  // The event begins on 5 January, four days after the clock's day, so the agenda must reach at
  // least that far ahead.
  ASSERT_EQ(st->agenda.size(), 1u);
  EXPECT_NE(st->agenda[0].find("\"title\":\"Planning\""), std::string::npos) << st->agenda[0];
}

// One invitation of 10,000 daily series with COUNT, most walked from a DTSTART years back and
// one in ten beginning after the window: the agenda of the state expands only the first
// series of the text.
TEST_F(AgendaDay, OneLargeInvitationIsBoundedPerText) {
  const std::string id = add("a@x.org");
  settle(id);
  put(id, "INBOX", 1, "inbox");
  const std::int64_t inbox = folder(id, "INBOX", "inbox");
  std::string text = "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\n";
  // Nine in ten series begin in 2020, and 5000 daily occurrences carry them into 2033, so they are
  // still running in January 2030 after some 3650 earlier days. Every tenth begins in 2031, after
  // the window.
  for (int i = 0; i < 10000; ++i)
    text += fmt::format(
        "BEGIN:VEVENT\r\nUID:s{}\r\nSUMMARY:S{}\r\nDTSTART:{}0101T090000Z\r\n"
        "DURATION:PT30M\r\nRRULE:FREQ=DAILY;COUNT=5000\r\nEND:VEVENT\r\n",
        i, i, i % 10 == 9 ? 2031 : 2020);
  text += "END:VCALENDAR\r\n";
  ASSERT_TRUE(in_store([&](store::Store& s) { return s.put_invite(id, inbox, 1, text); }));
  // How long this takes is bench/calendar_bench.cpp's to say; here, what the agenda holds.
  auto st = mail->state();
  ASSERT_TRUE(st) << st.error();
  // The series after the window hold nothing in it and do not count towards the bound.
  std::map<std::string, int> per_title;
  for (const std::string& entry : st->agenda) {
    const auto at = entry.find("\"title\":\"");
    ASSERT_NE(at, std::string::npos) << entry;
    // The 9 is the length of the text searched for, quotes and colon included, so the slice starts
    // at the title itself and ends before its closing quote.
    const auto end = entry.find('"', at + 9);
    ++per_title[entry.substr(at + 9, end - at - 9)];
  }
  std::map<std::string, int> want;
  // Collects names until the bound is reached, passing over S9, S19 and so on. With a bound of 10
  // it would expect S0 to S8 and S10. Each series counts 15 entries, one for each daily occurrence
  // in the window.
  for (int i = 0; want.size() < calendar::kMaxSeriesPerText; ++i)
    if (i % 10 != 9) want["S" + std::to_string(i)] = 15;
  // Comparing whole maps also catches a series beyond the bound, not just a missing one.
  EXPECT_EQ(per_title, want);
}

}  // namespace
