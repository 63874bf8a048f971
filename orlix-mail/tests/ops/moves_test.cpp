// Moves that follow a message to its new place, the retry of a move refused while the last one
// is being sent, and Thunderbird's own archive.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "ops/mail_fixture.hpp"

using namespace orlix_mail;
using namespace orlix_mail::service;
using orlix_mail::ops_testing::eventually;
using orlix_mail::ops_testing::MailOps;

namespace {

class Moves : public MailOps {
 protected:
  std::string ids_event(const std::vector<std::string>& ids) {
    std::string out = "{\"ids\":[";
    for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ",\"" : "\"") + ids[i] + "\"";
    return out + "]}";
  }
  // UIDs of the folder whose move is queued, being sent or not.
  std::set<std::uint32_t> moving(std::int64_t folder) {
    auto uids = in_store([&](store::Store& s) { return s.moving_uids(folder); });
    EXPECT_TRUE(uids) << uids.error();
    return uids ? *uids : std::set<std::uint32_t>{};
  }
  static Target to(const std::string& path) { return Target{std::nullopt, path}; }

  // Two inbox messages and the folders Work and Later, with m1's move to Work being sent now
  // (the flush held at its gate) and the events so far taken.
  struct InFlight {
    std::string id, m1, m2;
    std::int64_t inbox = 0, work = 0, later = 0;
  };
  InFlight first_move_in_flight() {
    InFlight f;
    f.id = add("a@x.org");
    f.m1 = put(f.id, "INBOX", 1, "inbox");
    f.m2 = put(f.id, "INBOX", 2, "inbox");
    f.inbox = store::split_id(f.m1)->folder;
    f.work = folder(f.id, "Work");
    f.later = folder(f.id, "Later");
    steps->take_moves = true;
    steps->carry_moves = true;
    steps->flush_gate->close();
    EXPECT_TRUE(mail->move_to({f.m1}, to("Work")));
    steps->flush_gate->wait_arrived(1);
    taken_events();
    return f;
  }
};

TEST_F(Moves, ASecondMoveFollowsTheMessageToWhereTheFirstTookIt) {
  for (bool on_sync : {false, true}) {
    SCOPED_TRACE(on_sync ? "the copy shows up with a sync of the destination"
                         : "the copy is stored by the flush");
    const std::string id = add(on_sync ? "late@x.org" : "soon@x.org");
    const std::string m1 = put(id, "INBOX", 1, "inbox");
    const std::int64_t work = folder(id, "Work");
    folder(id, "Later");
    steps->take_moves = true;
    steps->carry_moves = true;
    steps->arrive_on_sync = on_sync;
    steps->next_uid = 100;
    taken_events();

    ASSERT_TRUE(mail->move_to({m1}, to("Work")));
    settle(id);  // the flush has carried the move out
    steps->carry_moves = false;
    const std::string there = store::message_id(id, work, 100);
    auto gone = in_store([&](store::Store& s) { return s.summary(m1); });
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
    const auto syncs = steps->synced_folders().size();

    ASSERT_TRUE(mail->move_to({m1}, to("Later")));
    EXPECT_EQ(moving(work), std::set<std::uint32_t>{100});
    EXPECT_EQ(id_events(), (std::vector<std::string>{ids_event({m1}), ids_event({there})}));
    auto synced = steps->synced_folders();
    EXPECT_EQ(std::vector<std::string>(synced.begin() + static_cast<long>(syncs), synced.end()),
              on_sync ? std::vector<std::string>{"Work"} : std::vector<std::string>{});
    auto placed = mail->recover_moved({m1, "not an id"});
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_EQ(*placed, (std::vector<std::pair<std::string, std::string>>{{m1, there}}));
    // The steps are shared: this account's worker must not carry its second move, still taken,
    // under the next round's numbers.
    ASSERT_TRUE(mail->remove_account(id));
  }
}

TEST_F(Moves, AMoveRefusedWhileTheLastOneIsSentIsMadeFromWhereThatOneEnded) {
  const auto [id, m1, m2, inbox, work, later] = first_move_in_flight();
  Status second = ok();
  std::thread t([&] { second = mail->move_to({m1, m2}, to("Later")); });
  // m2 comes after m1 in the same folder, so once its move is queued, m1's was refused.
  EXPECT_TRUE(eventually([&] { return moving(inbox).contains(2); }));
  steps->flush_gate->open();
  t.join();
  ASSERT_TRUE(second) << second.error();
  const std::string there = store::message_id(id, work, 100);
  EXPECT_EQ(id_events(), std::vector<std::string>{ids_event({m2, there})});
}

// The retry is a store write of its own, after the first pass's has committed. When it fails,
// what the first pass queued is still flushed and announced; the caller gets the error.
TEST_F(Moves, ARetryWhoseStoreWriteFailsLeavesTheFirstPassMovesFlushedAndAnnounced) {
  const auto [id, m1, m2, inbox, work, later] = first_move_in_flight();
  Status second = ok();
  std::thread t([&] {
    // The first write queues m2 (m1's move is refused); the second is m1's retry from Work.
    fail_my_write(2);
    second = mail->move_to({m1, m2}, to("Later"));
    writes_go_through();
  });
  EXPECT_TRUE(eventually([&] { return moving(inbox).contains(2); }));
  steps->flush_gate->open();
  t.join();
  EXPECT_FALSE(second);
  EXPECT_TRUE(moving(work).empty());
  EXPECT_EQ(id_events(), std::vector<std::string>{ids_event({m2})});
  settle(id);  // the flush sent for m2 has carried it to Later
  EXPECT_TRUE(moving(inbox).empty());
  auto there =
      in_store([&](store::Store& s) { return s.summary(store::message_id(id, later, 101)); });
  ASSERT_TRUE(there);
  EXPECT_TRUE(*there);
}

TEST_F(Moves, AMoveStillBeingSentAfterTheRetryIsReported) {
  struct Case {
    std::vector<std::uint32_t> sending;
    std::string error;
  };
  const Case cases[] = {
      {{1},
       "That message is still being moved by the last move, so this one was not made. Try again "
       "in a moment."},
      {{1, 3},
       "2 of these messages are still being moved by the last move, so they were not moved "
       "again. Try again in a moment."},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const std::string id = add("u" + std::to_string(++n) + "@x.org");
    std::map<std::uint32_t, std::string> ids;
    for (std::uint32_t uid : {1u, 2u, 3u}) ids[uid] = put(id, "INBOX", uid, "inbox");
    folder(id, "Work");
    folder(id, "Later");
    // The flush takes the moves and never learns how they ended.
    steps->take_moves = true;
    std::vector<std::string> first;
    for (auto uid : c.sending) first.push_back(ids[uid]);
    ASSERT_TRUE(mail->move_to(first, to("Work")));
    settle(id);
    taken_events();

    EXPECT_EQ(mail->move_to({ids[1], ids[2], ids[3]}, to("Later")).error(), c.error);
    std::vector<std::string> moved;
    for (std::uint32_t uid : {1u, 2u, 3u})
      if (std::find(c.sending.begin(), c.sending.end(), uid) == c.sending.end())
        moved.push_back(ids[uid]);
    EXPECT_EQ(id_events(), std::vector<std::string>{ids_event(moved)});
  }
}

TEST_F(Moves, FoldersOfTwoAccountsGiveOneFlushPerAccountAndOneEvent) {
  const std::string a = add("a@x.org");
  const std::string b = add("b@x.org");
  const std::vector<std::string> ids = {put(a, "INBOX", 1, "inbox"), put(b, "INBOX", 2, "inbox"),
                                        put(a, "Work", 3)};
  settle(a);
  settle(b);
  const int flushes = steps->flushes.load();
  taken_events();
  ASSERT_TRUE(mail->move_to(ids, to("Later")));
  settle(a);
  settle(b);
  EXPECT_EQ(steps->flushes.load() - flushes, 2);
  auto events = id_events();
  ASSERT_EQ(events.size(), 1u);
  for (const auto& id : ids) EXPECT_NE(events[0].find("\"" + id + "\""), std::string::npos) << id;
}

TEST_F(Moves, ThunderbirdArchivesWithItsOwnCommand) {
  bridge->found = ThunderbirdAccount{"account1", "id1", "Ann", "Ann's"};
  auto config = password_account("ann@x.org");
  config.backend = "thunderbird";
  auto id = mail->add_account(config, nullptr);
  ASSERT_TRUE(id) << id.error();
  const std::string m = put(*id, "account1://INBOX", 4, "inbox");
  ASSERT_TRUE(mail->move_to({m}, Target{"archive", std::nullopt}));
  auto moves = in_store([&](store::Store& s) { return s.take_moves(*id); });
  ASSERT_TRUE(moves) << moves.error();
  ASSERT_EQ(moves->size(), 1u);
  EXPECT_EQ((*moves)[0].dest, "@archive");
  {
    std::lock_guard l(thunderbird->mu);
    EXPECT_TRUE(thunderbird->created.empty());
  }
  auto archive = in_store([&](store::Store& s) { return s.folder_by_role(*id, "archive"); });
  ASSERT_TRUE(archive);
  EXPECT_FALSE(*archive);
}

}  // namespace

namespace {

// A flag set later under a moved message's old id goes to the UID the server's COPYUID gave it
// only while the destination is stored under the UIDVALIDITY that UID came with. Once the
// destination was made anew, its UID 19 is another message: the moved message is found by its
// Message-ID, or the change is not made and the account says so.
TEST_F(Moves, AFlagUnderTheOldIdReachesTheMovedMessageOnlyUnderItsUidValidity) {
  struct Case {
    const char* what;
    std::uint32_t stored;                 // the destination's UIDVALIDITY in the store now
    std::optional<std::uint32_t> moved;   // where the moved message is stored there, if it is
    std::optional<std::uint32_t> marked;  // the message the change reaches
  };
  const Case cases[] = {
      {"the destination as the move left it", 7, 19, 19},
      {"made anew without the moved message", 9, std::nullopt, std::nullopt},
      {"made anew, the moved message under another UID", 9, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string a = add(std::string("m") + std::to_string(c.stored) +
                              (c.moved ? std::to_string(*c.moved) : "x") + "@x.org");
    settle(a);
    const std::int64_t archive = folder(a, "Archive", "archive");
    ASSERT_TRUE(
        in_store([&](store::Store& s) { return s.set_folder_state(archive, c.stored, 50); }));
    Summary other;
    other.account = a;
    other.subject = "another";
    other.message_id = "<other@x>";
    put(a, "Archive", 19, "archive", other);
    if (c.moved && *c.moved != 19) {
      Summary m = other;
      m.subject = "moved";
      m.message_id = "<moved@x>";
      put(a, "Archive", *c.moved, "archive", m);
    }
    const std::string old = store::message_id(a, archive - 1, 5);
    ASSERT_TRUE(mail->core().moves->with([&](service::Moves& m) {
      m.moved[old] = MovedTo{a, archive, std::string("<moved@x>"), 19, old, 7};
    }));
    Flags seen;
    seen.seen = true;
    ASSERT_TRUE(mail->set_flags({old}, seen));
    std::vector<std::uint32_t> marked;
    for (std::uint32_t uid : {1u, 19u}) {
      auto s = in_store(
          [&](store::Store& st) { return st.summary(store::message_id(a, archive, uid)); });
      ASSERT_TRUE(s);
      if (*s && (*s)->seen) marked.push_back(uid);
    }
    EXPECT_EQ(marked,
              c.marked ? std::vector<std::uint32_t>{*c.marked} : std::vector<std::uint32_t>{});
    std::vector<std::string> told;
    auto st = mail->state();
    ASSERT_TRUE(st);
    for (const auto& acc : st->accounts)
      if (acc.id == a)
        for (const auto& n : acc.notices) told.push_back(n.text);
    EXPECT_EQ(told,
              c.marked ? std::vector<std::string>{} : std::vector<std::string>{kChangeNotPlaced});
    ASSERT_TRUE(mail->remove_account(a));
  }
}

}  // namespace
