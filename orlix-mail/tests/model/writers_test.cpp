// Writers: exact bytes, key order, left-out keys and escaping.
#include <gtest/gtest.h>

#include "orlix_mail/model.hpp"

namespace orlix_mail {
namespace {

// Shared by the summary and the message tests, so a change here must be made in both expected
// texts. The role, snoozed_until and message_id stay unset on purpose: the summary test wants them
// as null, while the message test fills them in first.
Summary sample_summary() {
  Summary s;
  s.id = "a1:3:7";
  s.account = "a1";
  s.folder = "INBOX";
  s.from = {"Ann", "ann@x"};
  s.to = {{"", "me@x"}};
  s.subject = "Hi";
  s.preview = "Hello";
  s.date = -5;
  s.attachments = 2;
  return s;
}

// The whole text is compared, so key order and the lack of spaces are part of what is checked. An
// unset optional keeps its key with null, and an empty list such as cc is written as [].
TEST(SummaryWriter, NullsForAbsentOptionals) {
  EXPECT_EQ(
      to_json(sample_summary()),
      R"({"id":"a1:3:7","account":"a1","role":null,"folder":"INBOX",)"
      R"("from":{"name":"Ann","address":"ann@x"},"to":[{"name":"","address":"me@x"}],"cc":[],)"
      R"("subject":"Hi","preview":"Hello","date":-5,"seen":false,"flagged":false,)"
      R"("answered":false,"draft":false,"attachments":2,"list":false,"labels":[],)"
      R"("snoozedUntil":null,"messageId":null})");
}

TEST(MessageWriter, FlatObjectFromIdToInvites) {
  Message m;
  m.summary = sample_summary();
  m.summary.role = "inbox";
  m.summary.message_id = "<m@x>";
  m.summary.snoozed_until = 9;
  m.html = "<p>x</p>";
  // The last two values are the optional cid and url; left unset, they must come out as null and
  // not lose their keys.
  m.files = {{"1", "a.png", "image/png", 10, true, std::nullopt, std::nullopt}};
  Invitation inv;
  inv.method = "REQUEST";
  inv.uid = "u";
  inv.organizer = {"", "o@x"};
  inv.attendees = {{"B", "b@x", "NEEDS-ACTION"}};
  m.invites = {inv};
  const std::string out = write_message_answer(std::move(m));
  // Only the start, the stretch from snoozedUntil onwards and the end are compared here; the keys
  // between are covered by the summary test.
  EXPECT_TRUE(out.starts_with(R"({"id":"a1:3:7","account":"a1","role":"inbox",)"));
  EXPECT_NE(
      out.find(R"("snoozedUntil":9,"messageId":"<m@x>","text":null,"html":"<p>x</p>",)"
               R"("files":[{"id":"1","name":"a.png","type":"image/png","size":10,"inline":true,)"
               R"("cid":null,"url":null}],"replyTo":[],"references":[],"invites":[)"
               R"({"method":"REQUEST","uid":"u","title":"","start":0,"end":0,"allDay":false,)"
               R"("location":"","organizer":{"name":"","address":"o@x"},)"
               R"("attendees":[{"name":"B","address":"b@x","status":"NEEDS-ACTION"}],)"
               R"("cancelled":false}]})"),
      std::string::npos)
      << out;
  // With this ending nothing can follow the invites: the brackets close the invitation, the list
  // and then the message, so the message's keys lie beside the summary's and are not nested.
  EXPECT_TRUE(out.ends_with(R"("cancelled":false}]})"));
}

// An invitation without repeats has no such key at all, as the one in the message test above
// shows; when present it comes last, after cancelled.
TEST(InvitationWriter, RepeatsOnlyWhenPresent) {
  Invitation inv;
  inv.repeats = "Every week";
  EXPECT_NE(to_json(inv).find(R"("cancelled":false,"repeats":"Every week"})"), std::string::npos);
}

TEST(AccountWriter, ErrorLeftOutServersLeftOutProviderNullNoticesInOrder) {
  Account a;
  a.id = "a1";
  a.email = "me@x";
  a.backend = "imap";
  a.user = "me";
  a.imap = Server{"imap.x", 993, "tls"};
  // A server that is set is written in full, so an empty security stays as an empty string.
  a.smtp = Server{"smtp.x", 587, ""};
  EXPECT_EQ(to_json(a),
            R"({"id":"a1","email":"me@x","name":"","label":"","color":"","backend":"imap",)"
            R"("provider":null,"aliases":[],"notices":[],"needsPassword":false,)"
            R"("imap":{"host":"imap.x","port":993,"security":"tls"},)"
            R"("smtp":{"host":"smtp.x","port":587,"security":""},"user":"me"})");
  // The opposite case: neither server is set, so both keys go, while error now appears between
  // aliases and notices. An unset provider is null, but an unset error has no key.
  Account oauth;
  oauth.id = "a2";
  oauth.provider = "google";
  oauth.error = "Bad.";
  oauth.needs_password = true;
  oauth.notices = {{"n1", "Moved.", false}, {"n7", "Dropped \"x\".", true}};
  EXPECT_EQ(to_json(oauth), R"({"id":"a2","email":"","name":"","label":"","color":"","backend":"",)"
                            R"("provider":"google","aliases":[],"error":"Bad.",)"
                            R"("notices":[{"id":"n1","text":"Moved.","dismissable":false},)"
                            R"({"id":"n7","text":"Dropped \"x\".","dismissable":true}],)"
                            R"("needsPassword":true,"user":""})");
}

TEST(ListAnswers, ArraysOfRecords) {
  EXPECT_EQ(to_json(std::vector<PersonSeen>{}), "[]");
  // 1700000000000 does not fit in 32 bits, and -1 needs a sign, so last has to pass through as a
  // signed 64-bit number, written in plain digits.
  EXPECT_EQ(
      to_json(std::vector<PersonSeen>{{"Ann", "ann@x", 3, 1700000000000}, {"", "b@x", 0, -1}}),
      R"([{"name":"Ann","address":"ann@x","count":3,"last":1700000000000},)"
      R"({"name":"","address":"b@x","count":0,"last":-1}])");
}

TEST(StateWriter, EmptyAndRawMembersInKeyOrder) {
  State s;
  s.secret_store = "keyring";
  // The writer is given a copy, because s is filled further below and written a second time. With
  // nothing set, lists are [] and settings is {}, never null.
  EXPECT_EQ(
      write_state_answer(State(s)),
      R"({"accounts":[],"folders":[],"views":[],"agenda":[],"settings":{},"secretStore":"keyring"})");
  // Each value is JSON text already, so "compact" brings its own quotes and 1.5 stays a number.
  // Keys come out in byte order: Z (0x5a), d (0x64), z (0x7a), then the first byte of é (0xc3).
  s.settings = {{"zoom", "1.5"}, {"Zed", "true"}, {"density", "\"compact\""}, {"\xc3\xa9", "1"}};
  // An agenda entry is copied as it stands: b stays before a, which parsing and sorting the object
  // again would change.
  s.agenda = {R"({"b":1,"a":2})"};
  // The unset icon is left out, but a color set to an empty string is kept: being set decides, not
  // being empty.
  s.views = {{"v", "V", std::nullopt, std::string(), "q"}};
  s.folders = {{"a1", {{std::string("inbox"), "Inbox", "INBOX", 3, 1}}, std::nullopt}};
  EXPECT_EQ(
      write_state_answer(std::move(s)),
      R"({"accounts":[],"folders":[{"account":"a1","folders":[{"role":"inbox","name":"Inbox",)"
      R"("path":"INBOX","total":3,"unread":1}]}],"views":[{"id":"v","name":"V","color":"",)"
      R"("query":"q"}],"agenda":[{"b":1,"a":2}],"settings":{"Zed":true,"density":"compact",)"
      R"("zoom":1.5,"é":1},"secretStore":"keyring"})");
}

// A Thunderbird account's folders carry Thunderbird's count, null where none is known; an
// IMAP account's have no such member.
TEST(StateWriter, ThunderbirdFoldersCarryTheirCount) {
  State s;
  // The map is keyed by path. Inbox is missing from it and Empty is there without a value, and
  // both must give null; Bulk gives 2000 while its total stays 0. Account i1 has no map, so its
  // folder gets no count key.
  s.folders = {{"t1",
                {{std::string("inbox"), "Inbox", "a://Inbox", 3, 1},
                 {std::nullopt, "Bulk", "a://Bulk", 0, 0},
                 {std::nullopt, "Empty", "a://Empty", 0, 0}},
                std::map<std::string, std::optional<std::int64_t>>{{"a://Bulk", 2000},
                                                                   {"a://Empty", std::nullopt}}},
               {"i1", {{std::nullopt, "Work", "Work", 0, 0}}, std::nullopt}};
  const std::string out = write_state_answer(std::move(s));
  EXPECT_NE(out.find(R"("path":"a://Inbox","total":3,"unread":1,"thunderbirdCount":null})"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"("path":"a://Bulk","total":0,"unread":0,"thunderbirdCount":2000})"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"("path":"a://Empty","total":0,"unread":0,"thunderbirdCount":null})"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"({"account":"i1","folders":[{"role":null,"name":"Work","path":"Work",)"
                     R"("total":0,"unread":0}]})"),
            std::string::npos)
      << out;
}

TEST(StringEscaping, ControlCharactersAndInvalidUtf8) {
  // The control character row is built with an explicit length, since its zero byte would
  // otherwise end the text early. The literal with 0xff is split because a following b would be
  // read as one more hex digit.
  struct {
    std::string in, out;
  } cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"\x7f/", "\"\x7f/\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a\xff"
       "b",
       "\"a\xef\xbf\xbd"
       "b\""},
      {"\xe2\x82", "\"\xef\xbf\xbd\""},  // truncated sequence: one replacement
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // surrogate: each byte
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                  // overlong
  };
  for (const auto& c : cases) {
    std::string out;
    json::append_quoted(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

// Long plain runs are copied eight bytes at a time: each byte that needs more, at every place
// in a run and at every place against the end, is still seen.
TEST(StringEscaping, EveryPlaceInALongRun) {
  // The unescaped marks sit right beside the limits: space follows 0x1f, ! and # surround the
  // quote, and [ and ] surround the backslash. A comparison that is off by one would show here.
  const struct {
    std::string in, out;
  } marks[] = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\x01", "\\u0001"},
      {"\x1f", "\\u001f"},
      {"\n", "\\n"},
      {std::string(1, '\0'), "\\u0000"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xff", "\xef\xbf\xbd"},
      {" ", " "},
      {"\x7f", "\x7f"},
      {"!", "!"},
      {"#", "#"},
      {"[", "["},
      {"]", "]"},
  };
  // Up to 17 bytes before the mark cover two full groups of eight and a little more. With 7
  // before, the mark is the last byte of the first group; with 8, it opens the second.
  for (const auto& m : marks)
    for (std::size_t before = 0; before < 18; ++before)
      for (const std::size_t after : {std::size_t{0}, std::size_t{3}, std::size_t{9}}) {
        const std::string a(before, 'a'), b(after, 'b');
        std::string out;
        json::append_quoted(out, a + m.in + b);
        EXPECT_EQ(out, "\"" + a + m.out + b + "\"") << before << " " << after;
      }
}

TEST(StoredConfig, NeverAPasswordOptionalKeysOnlyWhenSet) {
  AccountConfig c;
  c.email = "me@x";
  c.backend = "thunderbird";
  c.password = "secret";
  c.thunderbird = "account1";
  const std::string text = stored_config_json(c);
  EXPECT_EQ(
      text,
      R"({"email":"me@x","name":"","label":"","color":"","backend":"thunderbird",)"
      R"("imap":{"host":"","port":0,"security":""},"smtp":{"host":"","port":0,"security":""},)"
      R"("user":"","thunderbird":"account1"})");
  auto back = account_config_from_text(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->password, "");
  // The password was never written, so the text read back has none. It is cleared here so that the
  // whole-record comparison can hold for all other fields.
  c.password.clear();
  EXPECT_EQ(*back, c);
  // The comma at the end of the expected text shows that another key follows auth: thunderbird,
  // still set from above.
  c.auth = "oauth";
  EXPECT_NE(stored_config_json(c).find(R"("user":"","auth":"oauth",)"), std::string::npos);
}

TEST(ViewWriter, SameBytesStoredAndAnswered) {
  // The icon is set and the color is not, so only the icon's key is written; reading the text back
  // must give an equal view, with the color unset again.
  View v{"v1", "Work", std::string("star"), std::nullopt, "from:boss"};
  const std::string text = to_json(v);
  EXPECT_EQ(text, R"({"id":"v1","name":"Work","icon":"star","query":"from:boss"})");
  auto back = view_from_text(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);
}

TEST(FlagsAppliedTo, PatchesOnlyGivenMarksAndSortsLabels) {
  const RemoteFlags now{true, true, true, true, {"z", "a"}};
  // With nothing given, the labels keep their order z, a: only labels that are given get sorted.
  EXPECT_EQ(Flags{}.applied_to(now), now);
  Flags unseen;
  unseen.seen = false;
  EXPECT_EQ(unseen.applied_to(now), (RemoteFlags{false, true, true, true, {"z", "a"}}));
  Flags labels;
  // Sorting drops nothing: the second b and the empty label both survive.
  labels.labels = std::vector<std::string>{"\xc3\xa9", "b", "a", "b", "", "ab"};
  // Byte order: a non-ASCII text sorts after every ASCII one.
  EXPECT_EQ(labels.applied_to(now).labels,
            (std::vector<std::string>{"", "a", "ab", "b", "b", "\xc3\xa9"}));
  // A given but empty list clears the labels, unlike an unset one, which leaves them alone.
  labels.labels = std::vector<std::string>{};
  EXPECT_TRUE(labels.applied_to(now).labels.empty());
}

}  // namespace
}  // namespace orlix_mail
