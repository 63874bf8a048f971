/*
 * Exercises the service's helpers on small inputs with exact expected results: text folding,
 * address suggestions, account ids, grouping of message ids, day starts, the agenda, account
 * records and the rules on what may be changed. Most cases pass plain values straight in.
 * GroupTest and AgendaTest fill a store first and build message ids from the folder ids that
 * put_folder returned, so the folders have to exist before the ids are made. The day-start cases
 * change the process's time zone for the length of a block.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "orlix_mail/json.hpp"
#include "service/ops.hpp"
#include "store/fixture.hpp"

using namespace orlix_mail;
using namespace orlix_mail::service;
using orlix_mail::store::AddressRow;
using orlix_mail::store::testing::StoreTest;

namespace {

TEST(Fold, LowerCasesThenFoldsTheTable) {
  // One letter may become two, as in "Ærø": "Æ" gives "ae" and "ø" gives "o", so "aero". Letters
  // outside the table pass through: in "ığșĉŭ" only the dotless "ı" changes. "Ţ" with a cedilla
  // folds to "t", while "ș" with a comma below stays.
  const std::pair<const char*, const char*> cases[] = {
      {"José", "jose"},
      {"MÜLLER", "muller"},
      {"Straße", "strasse"},
      {"Ærø", "aero"},
      {"Œuvre", "oeuvre"},
      {"ŁÓDŹ", "lodz"},
      {"ığșĉŭ", "iğșĉŭ"},
      {"Ţara Ţ", "tara t"},
      {"plain ascii", "plain ascii"},
      {"ÀÉÎÕÜÝÇÑ", "aeiouycn"},
      {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(fold(in), want) << in;
}

TEST(Trim, CutsUnicodeWhiteSpace) {
  // The no-break space in front and the tab and em space behind are cut; the space between the
  // letters stays.
  EXPECT_EQ(trim_white_space("\u00a0 a b\t\u2003"), "a b");
  EXPECT_EQ(trim_white_space("   "), "");
}

AddressRow row(std::vector<Person> from_to, std::int64_t date, std::vector<Person> cc = {}) {
  // The first person is the sender and the rest become "To", so from_to must hold at least one
  // person: front() and erase() on an empty vector are undefined. It is taken by value, which
  // keeps the erase from reaching the caller.
  AddressRow r;
  r.from_json = to_json(from_to.front());
  from_to.erase(from_to.begin());
  r.to_json = to_json(from_to);
  r.cc_json = to_json(cc);
  r.date = date;
  return r;
}

std::vector<std::string> addresses(const std::vector<PersonSeen>& people) {
  std::vector<std::string> out;
  for (const auto& p : people) out.push_back(p.address);
  return out;
}

TEST(Suggest, MatchesFoldedPrefixesOfAddressNameAndWords) {
  std::vector<AddressRow> rows = {
      row({{"José Álvarez", "jose@x.org"}, {"Müller, Anna", "anna@x.org"}}, 50),
      row({{"Æsa Bø", "aesa@x.org"}, {"Group", "undisclosed-recipients"}}, 40),
  };
  auto find = [&](std::string_view q) { return addresses(suggest(rows, {}, q, 10)); };
  // The query matches the start of the second word of the name, after "Álvarez" is folded to
  // "alvarez".
  EXPECT_EQ(find("alv"), std::vector<std::string>{"jose@x.org"});
  EXPECT_EQ(find("MULLER"), std::vector<std::string>{"anna@x.org"});
  EXPECT_EQ(find("anna"), std::vector<std::string>{"anna@x.org"});  // after the comma
  EXPECT_EQ(find("ae"), std::vector<std::string>{"aesa@x.org"});
  EXPECT_TRUE(find("lvarez").empty());       // middle of a word
  EXPECT_TRUE(find("undisclosed").empty());  // no "@"
}

TEST(Suggest, MergesByAddressAndLeavesOutOwnAddresses) {
  std::vector<AddressRow> rows = {
      row({{"", "Bob@X.org"}, {"Me", "ME@mine.org"}}, 300, {{"", "bob@x.org"}}),
      row({{"Bobby", "bob@x.org"}}, 200),
      row({{"Robert", "BOB@x.org"}}, 100),
  };
  auto people = suggest(rows, {"me@mine.org"}, "", 10);
  ASSERT_EQ(people.size(), 1u);
  EXPECT_EQ(people[0].address, "Bob@X.org");  // as in the newest sighting
  EXPECT_EQ(people[0].name, "Bobby");         // the newest name, the newest sighting having none
  EXPECT_EQ(people[0].count, 4u);             // "To" and "Cc" of one message count twice
  EXPECT_EQ(people[0].last, 300);
}

TEST(Suggest, OrdersByCountWithoutQueryAndByRecencyWithOne) {
  std::vector<AddressRow> rows = {
      row({{"Ann New", "ann.new@x.org"}}, 900),
      row({{"Ann Often", "ann.often@x.org"}}, 500),
      row({{"Ann Often", "ann.often@x.org"}}, 400),
      row({{"Ann Tie", "ann.tie@x.org"}}, 400),
  };
  // A query of spaces counts as none. Ann Often comes first with two sightings; the other two have
  // one each, so the newer date, 900 against 400, decides.
  EXPECT_EQ(addresses(suggest(rows, {}, "  ", 10)),
            (std::vector<std::string>{"ann.often@x.org", "ann.new@x.org", "ann.tie@x.org"}));
  // With a query the last sighting decides: 900, 500, 400. The higher count of Ann Often no longer
  // helps her.
  EXPECT_EQ(addresses(suggest(rows, {}, "ann", 10)),
            (std::vector<std::string>{"ann.new@x.org", "ann.often@x.org", "ann.tie@x.org"}));
  // A limit of 0 still gives one person.
  EXPECT_EQ(suggest(rows, {}, "ann", 0).size(), 1u);
  EXPECT_EQ(suggest(rows, {}, "ann", 2).size(), 2u);
}

TEST(AccountIds, Base36OfTheClockAndNeverATakenOne) {
  // The id is "a" followed by the base 36 digits of the number. Zero adds no digit, 35 is "z" and
  // 36 is "10".
  EXPECT_EQ(id_of(0), "a");
  EXPECT_EQ(id_of(35), "az");
  EXPECT_EQ(id_of(36), "a10");
  std::string first = new_id();
  // Twelve digits after the "a" mean a clock value from 36^11 up to 36^12, the range that today's
  // nanoseconds since 1970 fall in.
  EXPECT_EQ(first.size(), 13u);
  EXPECT_NE(first, new_id(std::set<std::string>{first}));
  // A clock stepped back onto ids in use: the next free one is made instead.
  EXPECT_EQ(new_id({id_of(5), id_of(6)}, 5), id_of(7));
  EXPECT_EQ(new_id({}, 0), "a");
}

class GroupTest : public StoreTest {};

TEST_F(GroupTest, SkipsUnsplittableGoneAndForeignFolders) {
  auto a_inbox = store().put_folder("A", "INBOX", "Inbox", "inbox");
  auto a_arch = store().put_folder("A", "Archive", "Archive", "archive");
  auto b_inbox = store().put_folder("B", "INBOX", "Inbox", "inbox");
  ASSERT_TRUE(a_inbox && a_arch && b_inbox);
  // Four of the eight ids survive. An id counts only if its folder exists and belongs to the
  // account that the id names, so a real folder under the wrong account is passed over without an
  // error.
  std::vector<std::string> ids = {
      store::message_id("A", *a_inbox, 7),
      "not an id",
      store::message_id("B", *a_inbox, 8),  // names A's folder under B
      store::message_id("A", 9999, 1),      // folder gone
      store::message_id("A", *a_arch, 3),
      store::message_id("A", *a_inbox, 5),
      store::message_id("A", *a_inbox, 7),
      store::message_id("A", *b_inbox, 2),  // names B's folder under A
  };
  auto groups = group_ids(store(), ids);
  ASSERT_TRUE(groups) << groups.error();
  // Groups come in the order in which their folders first appear, although the Archive id stands
  // between those of INBOX. Uids keep their input order and a repeated one stays, hence 7, 5, 7.
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ((*groups)[0].account, "A");
  EXPECT_EQ((*groups)[0].folder.path, "INBOX");
  EXPECT_EQ((*groups)[0].uids, (std::vector<std::uint32_t>{7, 5, 7}));
  EXPECT_EQ((*groups)[1].folder.path, "Archive");
  EXPECT_EQ((*groups)[1].uids, (std::vector<std::uint32_t>{3}));
}

// Runs with TZ set, restoring it after.
class InZone {
 public:
  explicit InZone(const char* tz) {
    // The old value is copied before setenv, which may invalidate the pointer that getenv
    // returned.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~InZone() {
    // A TZ that was not set is removed again, since an empty TZ means something else to the C
    // library than a missing one.
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// The argument is in seconds and the result in milliseconds.
TEST(DayStart, IsTheFirstInstantOfTheLocalDay) {
  {
    InZone z("Europe/Berlin");
    // 2024-07-10 15:00 in Berlin (UTC+2) begins at 2024-07-09T22:00Z.
    EXPECT_EQ(day_start_ms(1720616400), 1720562400000);
  }
  {
    // The moment passed in is 13:00 local time, yet the day began only 12 hours before it, because
    // the hour after midnight was skipped.
    InZone z("America/Santiago");
    // On 2022-09-11 the clocks went from 00:00 to 01:00: the day begins at 04:00Z, the
    // change itself, not at midnight read as UTC.
    EXPECT_EQ(day_start_ms(1662912000), 1662868800000);
  }
}

Summary summary_of(const std::string& account, std::int64_t folder, std::uint32_t uid) {
  Summary s;
  s.id = store::message_id(account, folder, uid);
  s.account = account;
  s.subject = "s";
  s.date = 1000;
  return s;
}

// The event lies on 5 January 2030, 10:00 to 11:00 UTC. The caller passes a different UID for each
// folder, so the invitations are separate events.
std::string invite(const std::string& uid) {
  return "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nSUMMARY:Planning\r\nDTSTART:20300105T100000Z\r\nDTEND:20300105T110000Z\r\n"
         "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

class AgendaTest : public StoreTest {};

TEST_F(AgendaTest, EntriesCarryTheAccountColorAndLeaveOutTheTrash) {
  AccountConfig c;
  c.email = "a@x.org";
  c.color = "#123456";
  c.backend = "imap";
  ASSERT_TRUE(store().put_account("A", c));
  auto inbox = store().put_folder("A", "INBOX", "Inbox", "inbox");
  auto trash = store().put_folder("A", "Trash", "Trash", "trash");
  auto other = store().put_folder("Z", "INBOX", "Inbox", "inbox");
  ASSERT_TRUE(inbox && trash && other);
  // Three invitations go in and two entries are expected, as the one in the trash is left out.
  // Account "Z" has a folder but was never stored with put_account, so its entry has a null color.
  for (auto [acc, folder] : {std::pair{"A", *inbox}, {"A", *trash}, {"Z", *other}}) {
    ASSERT_TRUE(store().put_message(folder, 1, summary_of(acc, folder, 1), 10));
    ASSERT_TRUE(store().put_invite(acc, folder, 1, invite(std::to_string(folder))));
  }
  const std::int64_t from = 1893456000000;  // 2030-01-01T00:00Z
  auto agenda = agenda_of(store(), from, from + kAgendaSpan);
  ASSERT_TRUE(agenda) << agenda.error();
  ASSERT_EQ(agenda->size(), 2u);
  std::vector<std::string> colors;
  for (const auto& text : *agenda) {
    auto v = json::parse(text);
    ASSERT_TRUE(v) << text;
    EXPECT_NE(text.find("\"title\":\"Planning\""), std::string::npos) << text;
    colors.push_back(text.find("\"color\":null") != std::string::npos ? "null" : "set");
    if (text.find("\"account\":\"A\"") != std::string::npos) {
      EXPECT_NE(text.find("\"color\":\"#123456\""), std::string::npos) << text;
    }
  }
  // Sorted so that the check does not depend on which account's entry comes first.
  std::sort(colors.begin(), colors.end());
  EXPECT_EQ(colors, (std::vector<std::string>{"null", "set"}));
  // The next window starts where the first one ended and holds no event.
  auto none = agenda_of(store(), from + kAgendaSpan, from + 2 * kAgendaSpan);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(AccountRecord, PasswordStateByKind) {
  store::StoredAccount pw{"p", {}};
  pw.config.backend = "imap";
  pw.config.user = "u";
  pw.config.provider = "google";
  pw.config.imap.host = "imap.x.org";
  // Copied only after pw is filled in, so the three accounts differ just in id and in sign-in
  // method or backend.
  store::StoredAccount oa = pw;
  oa.id = "o";
  oa.config.auth = "oauth";
  store::StoredAccount tb = pw;
  tb.id = "t";
  tb.config.backend = "thunderbird";
  const std::string refused = "imap.x.org refused the user name or password. No.";
  // A password is asked for only when the account signs in with one itself: a refusal, a missing
  // password or a bare note sets the flag for "p", but a refusal does not for the OAuth account,
  // nor a note for the Thunderbird one. An unreachable server does not set it either. The note is
  // shown when there is no error.
  struct Case {
    const store::StoredAccount* account;
    std::optional<std::string> error, note;
    bool needs;
    std::optional<std::string> shown;
  } cases[] = {
      {&pw, refused, std::nullopt, true, refused},
      {&pw, std::string(kMissingPassword), std::nullopt, true, std::string(kMissingPassword)},
      {&pw, std::string("Could not reach it."), std::nullopt, false,
       std::string("Could not reach it.")},
      {&pw, std::nullopt, std::string("noted"), true, std::string("noted")},
      {&pw, std::nullopt, std::nullopt, false, std::nullopt},
      {&oa, refused, std::nullopt, false, refused},
      {&tb, std::nullopt, std::string("noted"), false, std::string("noted")},
  };
  for (const auto& c : cases) {
    Account a = account_record(*c.account, c.error, c.note);
    EXPECT_EQ(a.needs_password, c.needs) << c.account->id << " " << c.error.value_or("-");
    EXPECT_EQ(a.error, c.shown);
  }
  Account p = account_record(pw, std::nullopt, std::nullopt);
  // The config names a provider, but the record leaves it out for a password account. The OAuth
  // record does the reverse: it has the provider and no servers or user name.
  EXPECT_FALSE(p.provider);
  EXPECT_TRUE(p.imap && p.smtp);
  EXPECT_EQ(p.user, "u");
  Account o = account_record(oa, std::nullopt, std::nullopt);
  EXPECT_EQ(o.provider, "google");
  EXPECT_FALSE(o.imap || o.smtp);
  EXPECT_EQ(o.user, "");
  View v = account_view(pw);
  EXPECT_EQ(v.id, "account-p");
  EXPECT_EQ(v.query, "account:p");
  EXPECT_EQ(v.color, "");
  EXPECT_FALSE(v.icon);
}

TEST(Rules, AccountViewsAndEngineSettingsAreOffLimits) {
  EXPECT_EQ(may_delete_view("account-a1").error(),
            "An account's own view goes when the account does.");
  // The prefix "account-" alone is enough to refuse, even with no id behind it. It is compared
  // with its hyphen and in lower case, so the two names below pass.
  EXPECT_FALSE(may_delete_view("account-"));
  EXPECT_TRUE(may_delete_view("accounts"));
  EXPECT_TRUE(may_delete_view("Account-a1"));
  EXPECT_EQ(may_set_setting("_views_seeded").error(),
            "That setting is not one the window can change.");
  EXPECT_TRUE(may_set_setting(""));
  EXPECT_TRUE(may_set_setting("theme"));
}

}  // namespace
