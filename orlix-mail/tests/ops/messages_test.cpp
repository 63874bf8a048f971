// Listing, snoozing and people suggestions through the service, on a real store file.
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "ops/mail_fixture.hpp"

using namespace orlix_mail;
using namespace orlix_mail::service;
using orlix_mail::ops_testing::MailOps;

namespace {

using Messages = MailOps;

// Builds the exact JSON text that the tests compare events with. The ids go in unescaped, in the
// order given: {"a", "b"} gives {"ids":["a","b"]}, and an empty list gives {"ids":[]}.
std::string ids_event(const std::vector<std::string>& ids) {
  std::string out = "{\"ids\":[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ",\"" : "\"") + ids[i] + "\"";
  return out + "]}";
}

// One batch mixes two stored messages with a malformed id and an id whose message is not stored.
// Neither of the odd ones may fail the call or keep the others from being snoozed, and the event
// still carries all four ids as they were passed.
TEST_F(Messages, SnoozeSetsAndClearsByMessageIdOrIdentifier) {
  const std::string id = add("a@x.org");
  const std::string with_mid = put(id, "INBOX", 1, "inbox");
  Summary bare;
  bare.date = 5;
  const std::string without_mid = put(id, "INBOX", 2, "inbox", bare);
  // Well formed, with the account and folder of a real message, but nothing was stored under UID
  // 77.
  const std::string stale = store::message_id(id, store::split_id(with_mid)->folder, 77);
  const std::vector<std::string> ids = {with_mid, "not an id", stale, without_mid};
  // A missing message and a cleared snooze both come back as nullopt, so the expectation inside is
  // what tells them apart.
  auto snoozed = [&](const std::string& message) -> std::optional<std::int64_t> {
    auto s = in_store([&](store::Store& st) { return st.summary(message); });
    EXPECT_TRUE(s && *s);
    return s && *s ? (*s)->snoozed_until : std::nullopt;
  };

  using Limits = std::numeric_limits<std::int64_t>;
  // Each value overwrites the one before on the same two messages. Zero, negatives and both ends
  // of the range must come back unchanged; only nullopt clears, and it runs last so that there is
  // a value to clear.
  const std::optional<std::int64_t> untils[] = {
      1'900'000'000'000, 1, 0, -1, Limits::max(), Limits::min(), std::nullopt};
  for (const auto& until : untils) {
    SCOPED_TRACE(until ? std::to_string(*until) : "cleared");
    // Drops what earlier steps announced, so the comparison below sees this round's event alone.
    taken_events();
    ASSERT_TRUE(mail->snooze(ids, until));
    EXPECT_EQ(snoozed(with_mid), until);
    EXPECT_EQ(snoozed(without_mid), until);
    EXPECT_EQ(taken_events(), std::vector<std::string>{ids_event(ids)});
  }
  ASSERT_TRUE(mail->snooze({}, 1));
  // A snooze never reaches the server.
  EXPECT_EQ(steps->flushes.load(), 0);
  EXPECT_EQ(peer->count("store"), 0);
}

TEST_F(Messages, ListSelectsByScopeNewestFirst) {
  const std::string a = add("a@x.org");
  const std::string b = add("b@x.org");
  const std::string a_old = put(a, "INBOX", 1, "inbox");
  const std::string a_new = put(a, "INBOX", 9, "inbox");
  const std::string a_work = put(a, "Work", 5);
  const std::string b_in = put(b, "INBOX", 3, "inbox");
  // In the scopes below the first field picks by role, the second by folder path and the third by
  // accounts, where nullopt takes in every account. The expected order of the first case follows
  // the numbers given to put: 9, 3, 1, mixing both accounts.
  struct Case {
    const char* name;
    Scope scope;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"inboxes of every account", {"inbox", std::nullopt, std::nullopt}, {a_new, b_in, a_old}},
      {"one account's inbox", {"inbox", std::nullopt, std::vector<std::string>{b}}, {b_in}},
      {"a folder by path", {std::nullopt, "Work", std::vector<std::string>{a}}, {a_work}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto listed = mail->list(c.scope);
    ASSERT_TRUE(listed) << listed.error();
    std::vector<std::string> got;
    for (const auto& s : *listed) got.push_back(s.id);
    EXPECT_EQ(got, c.ids);
  }
}

TEST_F(Messages, PeopleComeFromStoredMailWithoutTheUsersOwnAddresses) {
  const std::string a = add("Me@X.org");
  auto mail_from = [&](std::uint32_t uid, Person from, std::vector<Person> to,
                       std::vector<Person> cc) {
    Summary m;
    // A higher UID is also a newer message, which decides whose spelling of an address is shown.
    m.date = 1000 * uid;
    m.from = std::move(from);
    m.to = std::move(to);
    m.cc = std::move(cc);
    put(a, "INBOX", uid, "inbox", m);
  };
  mail_from(1, {"José Núñez", "jose@x.org"}, {{"", "me@x.org"}, {"Ann", "ann@y.org"}},
            {{"Ann", "ann@y.org"}});
  mail_from(2, {"", "JOSE@x.org"}, {{"Me", "ME@X.ORG"}}, {});
  mail_from(3, {"Müller, Gustav", "gm@z.org"}, {{"", "undisclosed-recipients"}}, {});

  struct Case {
    std::string typed;
    std::uint32_t limit;
    std::vector<std::string> people;  // "name <address> count"
  };
  // Ann counts 2 from the To and Cc of one message, and the recipient without an @ is no person.
  // Gustav's mail is the newest, yet his count of 1 puts him last. Blanks act like an empty query,
  // and a limit of 0 still gives one person. Matching ignores case and accents and starts at a
  // word, so "nun" finds Núñez while "ller" does not find Müller.
  const Case cases[] = {
      {"", 10, {"José Núñez <JOSE@x.org> 2", "Ann <ann@y.org> 2", "Müller, Gustav <gm@z.org> 1"}},
      {"  ", 0, {"José Núñez <JOSE@x.org> 2"}},
      {"nun", 10, {"José Núñez <JOSE@x.org> 2"}},
      {"muller", 10, {"Müller, Gustav <gm@z.org> 1"}},
      {"GUST", 10, {"Müller, Gustav <gm@z.org> 1"}},
      {"me", 10, {}},
      {"ller", 10, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("typed '" + c.typed + "'");
    auto got = mail->people(c.typed, c.limit);
    ASSERT_TRUE(got) << got.error();
    std::vector<std::string> people;
    for (const auto& p : *got)
      people.push_back(p.name + " <" + p.address + "> " + std::to_string(p.count));
    EXPECT_EQ(people, c.people);
  }
}

TEST_F(Messages, ADeleteFailingInItsSecondFolderLeavesTheFirstDoneAndAnnouncesNothing) {
  const std::string id = add("a@x.org");
  const std::string m1 = put(id, "INBOX", 1, "inbox");
  const std::string m2 = put(id, "Work", 2);
  {
    std::lock_guard l(peer->mu);
    peer->messages["INBOX"][1] = "one";
    peer->messages["Work"][2] = "two";
  }
  settle(id);
  taken_events();
  auto gate = peer->gate("delete");
  gate->close();
  Status result = ok();
  // The delete blocks at the closed gate, so it needs its own thread; result is read only after
  // the join.
  std::thread t([&] { result = mail->delete_messages({m1, m2}); });
  gate->wait_arrived(1);  // the first folder's delete goes through, the other's fails
  // Set only once the first delete has arrived at the gate, since a failure queued earlier would
  // hit that one instead.
  peer->fail_next("delete", "No.");
  peer->fail_next("delete", "No.");  // and so does the job's one retry
  gate->open();
  t.join();
  EXPECT_EQ(result.error(), "No.");
  std::vector<std::string> stored, on_server;
  // Which folder goes first is not assumed. Both lists are filled in the order m1, m2, so they are
  // equal exactly when the store and the server kept the same message.
  for (const auto& m : {m1, m2}) {
    auto s = in_store([&](store::Store& st) { return st.summary(m); });
    ASSERT_TRUE(s) << s.error();
    if (*s) stored.push_back(m);
  }
  {
    std::lock_guard l(peer->mu);
    if (peer->messages["INBOX"].contains(1)) on_server.push_back(m1);
    if (peer->messages["Work"].contains(2)) on_server.push_back(m2);
  }
  EXPECT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored, on_server);
  // Other kinds of event may still turn up here; only one listing message ids would be wrong.
  for (const auto& e : taken_events()) EXPECT_FALSE(e.starts_with("{\"ids\"")) << e;
}

class SlowWorker : public Messages {
 protected:
  // gtest runs the constructor before the test body, so the short wait is in place before any
  // message is opened.
  SlowWorker() { timing.reply = std::chrono::milliseconds(300); }
};

TEST_F(SlowWorker, OpeningGivesUpWhenTheWorkerDoesNotAnswerAndCachesNothing) {
  const std::string id = add("a@x.org");
  const std::string m1 = put(id, "INBOX", 1, "inbox");
  {
    std::lock_guard l(peer->mu);
    peer->messages["INBOX"][1] = "Subject: late\r\n\r\nbody\r\n";
  }
  settle(id);
  auto gate = peer->gate("fetch");
  gate->close();
  EXPECT_EQ(mail->message(m1).error(), "The server took too long to answer.");
  gate->open();
  settle(id);  // the fetch has ended on the worker
  // Checked before the second open, which may store the body itself. The first check below is that
  // the store could be read, the second that it holds no body for UID 1.
  auto cached = in_store([&](store::Store& s) { return s.raw(store::split_id(m1)->folder, 1); });
  ASSERT_TRUE(cached) << cached.error();
  EXPECT_FALSE(*cached);
  // The gate is open now, so this shows that the earlier timeout does not stick to the message.
  auto opened = mail->message(m1);
  ASSERT_TRUE(opened) << opened.error();
}

// Opening and deleting go to a stored UID only while the folder's SELECT answers the
// UIDVALIDITY stored with it: once the folder was made anew on the server (and not synced
// since), that UID may name another message, which is neither shown nor expunged.
TEST_F(Messages, AStoredUidReachesTheServerOnlyUnderItsFoldersUidValidity) {
  for (std::uint32_t now : {7u, 8u}) {
    SCOPED_TRACE(now == 7 ? "the folder as it was synced" : "the folder made anew");
    const std::string id = add(now == 7 ? "same@x.org" : "anew@x.org");
    const std::string m1 = put(id, "INBOX", 1, "inbox");
    const std::string m2 = put(id, "INBOX", 2, "inbox");
    const auto inbox = store::split_id(m1)->folder;
    // The store holds UIDVALIDITY 7 in both rounds; only the server's answer changes, to 8 in the
    // second.
    ASSERT_TRUE(in_store([&](store::Store& s) { return s.set_folder_state(inbox, 7, 3); }));
    {
      std::lock_guard l(peer->mu);
      peer->states["INBOX"].uidvalidity = now;
      // Written again in each round, because the first round's delete has taken UID 2 off the same
      // peer.
      peer->messages["INBOX"][1] = "Subject: one\r\n\r\nbody\r\n";
      peer->messages["INBOX"][2] = "Subject: two\r\n\r\nbody\r\n";
    }
    settle(id);
    auto opened = mail->message(m1);
    auto deleted = mail->delete_messages({m2});
    bool on_server = false;
    {
      std::lock_guard l(peer->mu);
      on_server = peer->messages["INBOX"].contains(2);
    }
    auto stored = in_store([&](store::Store& st) { return st.summary(m2); });
    ASSERT_TRUE(stored);
    if (now == 7) {
      EXPECT_TRUE(opened) << opened.error();
      EXPECT_TRUE(deleted) << deleted.error();
      EXPECT_FALSE(on_server);
      EXPECT_FALSE(*stored);
    } else {
      EXPECT_EQ(opened.error(), kRenumbered);
      EXPECT_EQ(deleted.error(), kRenumbered);
      EXPECT_TRUE(on_server);
      EXPECT_TRUE(*stored);  // kept until the sync refreshes the folder
    }
    // The next round changes the shared peer's UIDVALIDITY, so this round's account must be gone
    // by then.
    ASSERT_TRUE(mail->remove_account(id));
  }
}

}  // namespace
