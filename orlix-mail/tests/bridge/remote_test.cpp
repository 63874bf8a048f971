/*
 * Runs BridgeRemote and find_account against a scripted FakeAddon and checks both what they return
 * and the exact request lines they wrote. Replies are matched to requests by position: connecting
 * sends "hello" as id 1 and uses up the first reply, so a test's own calls start at id 2. The
 * add-on's thread ends only once its connection is closed, so a BridgeRemote either sits in an
 * inner block or is declared after its FakeAddon, to be destroyed before that thread is joined.
 * Requests can be compared as whole strings because their object keys are written in sorted order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/fake_addon.hpp"
#include "orlix_base/base64.hpp"
#include "orlix_mail/bridge.hpp"

namespace {

using orlix_mail::Draft;
using orlix_mail::FailureKind;
using orlix_mail::Flags;
using orlix_mail::bridge::BridgeRemote;
using orlix_mail::bridge::ListedFolder;
using orlix_mail::json::Value;
using orlix_test::FakeAddon;

// One answer line; `result` may be written over several lines.
std::string answer(std::string result) {
  // A raw newline ends a message on the wire, so one left inside the result would split the answer
  // in two.
  std::erase(result, '\n');
  return "{\"id\":$ID,\"result\":" + result + "}\n";
}
// The session, 7, comes back as uidvalidity in the Sync tests.
const std::string kHello = answer(R"({"addon":"1.0","thunderbird":"153.9.0","session":7})");

// The requests after "hello", once the backend is gone.
std::vector<std::string> after_hello(FakeAddon& addon) {
  // requests() joins the add-on's thread, so this blocks while a BridgeRemote still holds the
  // connection open. The copy is needed because requests() returns a const reference.
  auto r = addon.requests();
  if (!r.empty()) r.erase(r.begin());
  return r;
}

TEST(Open, TakesTheSessionNumberWhenItIsANonNegativeInteger) {
  struct Case {
    std::string hello;
    // An integer too large for 32 bits keeps its low bits: 4294967301 is 2^32 + 5, so 5 is
    // expected. Negative or fractional numbers, a missing key and a result that is no object all
    // give 0, and connecting still succeeds.
    std::uint32_t session;
  } cases[] = {{R"({"session":7})", 7},          {R"({})", 0},
               {R"({"session":-1})", 0},         {R"({"session":1.5})", 0},
               {R"({"session":4294967301})", 5}, {R"([7])", 0}};
  for (const auto& c : cases) {
    FakeAddon addon;
    addon.serve({answer(c.hello)});
    auto r = BridgeRemote::connect("acc");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->session(), c.session) << c.hello;
  }
  // Each FakeAddon points the socket variable at itself and unsets it when destroyed, so this one
  // is made after those of the loop are gone.
  FakeAddon refused;
  refused.serve({"{\"id\":$ID,\"error\":\"not ready\"}\n"});
  auto r = BridgeRemote::connect("acc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Thunderbird said: not ready");
}

// The list mixes good and odd entries. "Arch" takes the archive role from the first of its two
// uses, and "Arch2" gets no role at all, not even "sent", which no other folder holds. For "D" the
// unknown "templates" and the number 5 are passed over until "drafts". A specialUse that is a
// string instead of an array gives no role. Entries without an id, or that are no object, stay in
// the result with empty fields, so the count matches the list.
TEST(Folders, GiveEachRoleToTheFirstFolderThatHasIt) {
  FakeAddon addon;
  addon.serve({kHello, answer(R"([
    {"id":"a://in","name":"INBOX","path":"/x","specialUse":["inbox"]},
    {"id":"a://in2","name":"Other","specialUse":["inbox"]},
    {"id":"a://arch","name":"Arch","specialUse":["archives","sent"]},
    {"id":"a://arch2","name":"Arch2","specialUse":["archives","sent"]},
    {"id":"a://d","name":"D","specialUse":["templates",5,"drafts"]},
    {"id":"a://o","name":"Out","specialUse":"sent"},
    {"name":"NoId","specialUse":[]},
    7])")});
  {
    // The block closes the connection, without which after_hello below would wait forever.
    auto r = BridgeRemote::connect("acc1");
    ASSERT_TRUE(r);
    auto folders = r->folders();
    ASSERT_TRUE(folders) << folders.error();
    EXPECT_EQ(*folders, (std::vector<ListedFolder>{{"a://in", "Inbox", "inbox"},
                                                   {"a://in2", "Other", std::nullopt},
                                                   {"a://arch", "Arch", "archive"},
                                                   {"a://arch2", "Arch2", std::nullopt},
                                                   {"a://d", "D", "drafts"},
                                                   {"a://o", "Out", std::nullopt},
                                                   {"", "NoId", std::nullopt},
                                                   {"", "", std::nullopt}}));
  }
  EXPECT_EQ(
      after_hello(addon),
      (std::vector<std::string>{R"({"id":2,"method":"folders","params":{"accountId":"acc1"}})"}));
}

// Only names that occur more than once are replaced by the path: "/Clients/Acme" loses its leading
// slash and becomes "Clients / Acme", while the single "Work" keeps its name. The folder with the
// inbox role stays "Inbox" although another folder has that name too.
TEST(Folders, WithTheSameNameShowTheirWholePath) {
  FakeAddon addon;
  addon.serve({kHello, answer(R"([
    {"id":"a://in","name":"Inbox","path":"/INBOX","specialUse":["inbox"]},
    {"id":"a://old","name":"Inbox","path":"/Old/Inbox"},
    {"id":"a://c","name":"Acme","path":"/Clients/Acme"},
    {"id":"a://v","name":"Acme","path":"/Vendors/Acme"},
    {"id":"a://w","name":"Work","path":"/Work"}])")});
  auto r = BridgeRemote::connect("acc1");
  ASSERT_TRUE(r);
  auto folders = r->folders();
  ASSERT_TRUE(folders) << folders.error();
  EXPECT_EQ(*folders, (std::vector<ListedFolder>{{"a://in", "Inbox", "inbox"},
                                                 {"a://old", "Old / Inbox", std::nullopt},
                                                 {"a://c", "Clients / Acme", std::nullopt},
                                                 {"a://v", "Vendors / Acme", std::nullopt},
                                                 {"a://w", "Work", std::nullopt}}));
}

// The address is compared as given, so a leading space is enough to miss. The failure sentence
// lists the addresses as Thunderbird spells them and leaves out empty or absent ones. A null
// result counts as a list without accounts.
TEST(FindAccount, MatchesTheAddressByAsciiCaseOnly) {
  const std::string accounts = R"([
    {"id":"account1","name":"Work","identities":[{"id":"id1","email":"","name":"x"},
                                                 {"id":"id2","email":"Ann@Example.org","name":"Ann"}]},
    {"id":"account2","identities":[{"id":"id3","name":"No mail"},{"id":"id4","email":"b@x.org"}]}])";
  struct Case {
    std::string accounts, email, got;
  } cases[] = {
      {accounts, "ann@example.ORG", "account1 id2 Ann Work"},
      {accounts, "b@x.org", "account2 id4  "},
      {accounts, " ann@example.org",
       "Thunderbird has no account for  ann@example.org. It has Ann@Example.org, b@x.org."},
      {R"([{"id":"a","identities":[{"email":""}]},{"id":"b"}])", "c@x.org",
       "Thunderbird has no account for c@x.org. It has no accounts that send mail."},
      {"null", "c@x.org",
       "Thunderbird has no account for c@x.org. It has no accounts that send mail."},
  };
  for (const auto& c : cases) {
    FakeAddon addon;
    addon.serve({kHello, answer(c.accounts)});
    auto r = orlix_mail::bridge::find_account(c.email);
    // Joins the four fields with spaces, so an absent name and label show up as the two trailing
    // spaces of "account2 id4  ".
    EXPECT_EQ(r ? r->account + " " + r->identity + " " + r->name + " " + r->label : r.error(),
              c.got);
    EXPECT_EQ(addon.requests().size(), 2u);  // closed before it answers
  }
}

// A list entry for message `id`.
std::string entry(int id, const std::string& more = "") {
  // `more` is spliced in before the closing brace and so must start with a comma. The 5 among the
  // recipients is there to be skipped, leaving two of them.
  return "{\"id\":" + std::to_string(id) +
         ",\"author\":\"Ann <ann@x.org>\",\"recipients\":[\"b@x.org\",5,\"c@x.org\"],"
         "\"ccList\":[],\"subject\":\"S" +
         std::to_string(id) + "\"" + more + "}";
}

std::string heads_for(const std::vector<int>& ids) {
  std::string out = "[";
  for (int id : ids) {
    if (out.size() > 1) out += ",";
    // The subject "head N" differs from the "SN" of entry(), which lets a test tell whether a
    // summary came from the fetched head or from the list.
    const std::string head = "From: h" + std::to_string(id) + "@x.org\r\nSubject: head " +
                             std::to_string(id) + "\r\n\r\nbody";
    out +=
        "{\"id\":" + std::to_string(id) + ",\"data\":\"" + orlix_base::base64::encode(head) + "\"}";
  }
  return out + "]";
}

// The ids 30 to 1 without the known 3 make 29 to ask for: the first chunk is 30 down to 6, the
// second 5, 4, 2, 1. The second reply also carries a head for 3, which must not turn into a
// message.
TEST(Sync, AsksForHeadsInChunksOf25InTheListsOrder) {
  std::string list = "[";
  std::vector<int> first, last;
  for (int id = 30; id >= 1; --id) {
    if (list.size() > 1) list += ",";
    list += entry(id);
    (first.size() < 25 ? first : last).push_back(id);
  }
  list += "]";
  FakeAddon addon;
  addon.serve({kHello, answer(list), answer(heads_for(first)), answer(heads_for(last))});
  {
    auto r = BridgeRemote::connect("acc");
    ASSERT_TRUE(r);
    // Message 3 is passed as already known: it still gets its flags, hence 30 of them, but its
    // head is not asked for.
    auto state = r->sync_folder("a://in", {{3, {}}}, 500, "local");
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->uidvalidity, 7u);
    EXPECT_EQ(state->flags.size(), 30u);
    ASSERT_EQ(state->messages.size(), 29u);  // 3 is known
    EXPECT_EQ(state->messages.front().uid, 30u);
    EXPECT_EQ(state->messages.front().summary.subject, "head 30");
    EXPECT_EQ(state->messages.back().uid, 1u);
  }
  auto req = after_hello(addon);
  ASSERT_EQ(req.size(), 3u);
  EXPECT_EQ(req[0], R"({"id":2,"method":"list","params":{"folderId":"a://in","limit":500}})");
  EXPECT_TRUE(
      req[1].starts_with(R"({"id":3,"method":"heads","params":{"bytes":16384,"ids":[30,29,)"))
      << req[1];
  EXPECT_EQ(req[2], R"({"id":4,"method":"heads","params":{"bytes":16384,"ids":[5,4,2,1]}})");
}

// Three messages cover the three ways a head can turn out: 9 gets an error instead of data, 8 gets
// data that is no Base64, and 7 gets a good head. For the first two the summary is built from the
// list entry alone.
TEST(Sync, ReadsTheListAndFallsBackToASyntheticHead) {
  const std::string list =
      "[" +
      entry(
          9,
          R"(,"read":true,"tags":["b","B",3,"a"],"date":1700000000000,"headerMessageId":"<<m9@x>>")") +
      "," + entry(8, R"(,"read":1,"flagged":true,"headerMessageId":null,"size":-4)") + "," +
      entry(7, R"(,"size":1234,"headerMessageId":"m7@x")") +
      ",{\"id\":-1},{\"id\":2.5},{\"read\":true}]";
  // substr(1) drops the opening bracket of heads_for's array, so that its entry continues this
  // one.
  const std::string heads =
      R"([{"id":9,"error":"gone"},{"id":8,"data":"%%%"},)" + heads_for({7}).substr(1);
  FakeAddon addon;
  addon.serve({kHello, answer(list), answer(heads)});
  auto r = BridgeRemote::connect("acc");
  ASSERT_TRUE(r);
  auto state = r->sync_folder("f", {}, 500, "local");
  ASSERT_TRUE(state) << state.error();
  // The entries with id -1, with id 2.5 and with no id are left out.
  ASSERT_EQ(state->flags.size(), 3u);
  // Labels are sorted by byte, upper case before lower, and the number 3 among the tags is
  // dropped.
  EXPECT_EQ(state->flags[0].second.labels, (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_TRUE(state->flags[0].second.seen);
  EXPECT_FALSE(state->flags[1].second.seen);  // 1 is not the JSON value true
  EXPECT_TRUE(state->flags[1].second.flagged);
  ASSERT_EQ(state->messages.size(), 3u);
  const auto& m9 = state->messages[0].summary;
  EXPECT_EQ(m9.from.address, "ann@x.org");
  EXPECT_EQ(m9.to.size(), 2u);
  EXPECT_EQ(m9.subject, "S9");
  EXPECT_EQ(m9.preview, "");
  EXPECT_EQ(m9.date, 1700000000000);
  // The list gave "<<m9@x>>": surplus brackets are reduced to one pair, and the bare "m7@x" below
  // gains a pair.
  EXPECT_EQ(m9.message_id, "<m9@x>");
  EXPECT_EQ(m9.labels, (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ(m9.account, "local");
  const auto& m8 = state->messages[1];
  EXPECT_EQ(m8.summary.subject, "S8");  // undecodable data: the synthetic head
  EXPECT_EQ(m8.summary.message_id, std::nullopt);
  // The list's size of -4 counts as 0.
  EXPECT_EQ(m8.size, 0u);
  const auto& m7 = state->messages[2];
  EXPECT_EQ(m7.summary.subject, "head 7");
  EXPECT_EQ(m7.summary.message_id, "<m7@x>");
  EXPECT_EQ(m7.size, 1234u);
}

// Sixty messages need chunks of 25, 25 and 10. The first succeeds and the second is refused, and
// the 25 heads already received must not come back as if they were the whole folder.
TEST(Sync, AFailedChunkReturnsNothingOfTheFolder) {
  std::string list = "[";
  std::vector<int> ids;
  for (int id = 60; id >= 1; --id) {
    if (list.size() > 1) list += ",";
    list += entry(id);
    ids.push_back(id);
  }
  list += "]";
  FakeAddon addon;
  addon.serve({kHello, answer(list), answer(heads_for({ids.begin(), ids.begin() + 25})),
               "{\"id\":$ID,\"error\":\"folder busy\"}\n"});
  auto r = BridgeRemote::connect("acc");
  ASSERT_TRUE(r);
  auto state = r->sync_folder("f", {}, 500, "local");
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error(), "Thunderbird said: folder busy");
}

// `answered` is never part of a request. A patch that holds nothing else succeeds without writing
// a line, and beside other flags it is simply left out.
TEST(Changes, SendOnlyWhatThunderbirdKeeps) {
  struct Case {
    Flags patch;
    std::string request;  // empty: none
  };
  std::vector<Case> cases(3);
  cases[0].patch.answered = true;
  cases[1].patch.seen = false;
  cases[1].patch.labels = std::vector<std::string>{"a", "b"};
  cases[1].request =
      R"({"id":2,"method":"update","params":{"ids":[7,9],"labels":["a","b"],"read":false}})";
  cases[2].patch.flagged = true;
  cases[2].patch.answered = false;
  // Labels that are set but empty go out as [], which differs from labels that are not set and do
  // not appear at all.
  cases[2].patch.labels = std::vector<std::string>{};
  cases[2].request =
      R"({"id":2,"method":"update","params":{"flagged":true,"ids":[7,9],"labels":[]}})";
  for (const auto& c : cases) {
    FakeAddon addon;
    addon.serve({kHello, answer("true")});
    {
      auto r = BridgeRemote::connect("acc");
      ASSERT_TRUE(r);
      EXPECT_TRUE(r->store_checked("f", {7, 9}, c.patch));
    }
    auto req = after_hello(addon);
    EXPECT_EQ(req,
              c.request.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.request});
  }
  FakeAddon addon;
  // An error that is not a string still refuses the change, with a general wording in place of
  // Thunderbird's own.
  addon.serve({kHello, "{\"id\":$ID,\"error\":[1]}\n"});
  auto r = BridgeRemote::connect("acc");
  ASSERT_TRUE(r);
  Flags seen;
  seen.seen = true;
  auto refused = r->store_checked("f", {1}, seen);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FailureKind::Refused);
  EXPECT_EQ(refused.error().message, "Thunderbird said: an error");
}

// The match is case-sensitive: "@Archive" is taken for an ordinary folder id and goes out as a
// move. The source folder "f" appears in none of the requests, since message ids alone name the
// messages.
TEST(Changes, ArchiveIsOnlyTheExactTarget) {
  FakeAddon addon;
  addon.serve({kHello, answer("true"), answer("true"), answer("true")});
  {
    auto r = BridgeRemote::connect("acc");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->move_checked("f", {1, 2}, "@archive"));
    EXPECT_TRUE(r->move_checked("f", {3}, "@Archive"));
    EXPECT_TRUE(r->delete_messages({4}));
  }
  EXPECT_EQ(after_hello(addon),
            (std::vector<std::string>{
                R"({"id":2,"method":"archive","params":{"ids":[1,2]}})",
                R"({"id":3,"method":"move","params":{"folderId":"@Archive","ids":[3]}})",
                R"({"id":4,"method":"remove","params":{"ids":[4]}})"}));
}

// The data must be a string inside an object: the bare string "QUJD" is valid Base64 and still
// counts as no message. When the data itself cannot be decoded, the decoder's own error is passed
// on.
TEST(Fetch, DecodesTheRawMessage) {
  struct Case {
    std::string result, got;
  } cases[] = {
      {R"({"data":")" + orlix_base::base64::encode("Subject: x\r\n\r\nhi") + "\"}",
       "Subject: x\r\n\r\nhi"},
      {"{}", "Thunderbird sent no message."},
      {R"({"data":null})", "Thunderbird sent no message."},
      {"\"QUJD\"", "Thunderbird sent no message."},
      {R"({"data":"QUJ"})", orlix_base::base64::decode("QUJ").error()},
  };
  for (const auto& c : cases) {
    FakeAddon addon;
    addon.serve({kHello, answer(c.result)});
    auto r = BridgeRemote::connect("acc");
    ASSERT_TRUE(r);
    auto raw = r->fetch("f", 12);
    EXPECT_EQ(raw ? *raw : raw.error(), c.got);
  }
}

Draft draft() {
  Draft d;
  d.to = {{"  Ann\t", "ann@x.org"}, {" ", "b@x.org"}, {"", " c@x.org"}};
  d.cc = {{"\"Q, R\"", "q@x.org"}};
  d.subject = "Hi";
  return d;
}

// A name that already carries its quotes is written as it stands. A draft without HTML gives null
// rather than an empty string, and an attachment without a type or content keeps those keys as
// empty strings.
TEST(Compose, WritesPeopleAndAttachmentsAsTheAddonReadsThem) {
  Draft d = draft();
  auto v = orlix_mail::bridge::compose_details(
      "id7", d, {{"a.txt", "", "abc"}, {"e.bin", "application/x", ""}});
  EXPECT_EQ(orlix_mail::bridge::sorted_json(v),
            R"({"attachments":[{"data":"YWJj","name":"a.txt","type":""},)"
            R"({"data":"","name":"e.bin","type":"application/x"}],"bcc":[],)"
            R"("cc":["\"Q, R\" <q@x.org>"],"html":null,"identityId":"id7","subject":"Hi",)"
            R"("text":"","to":["Ann <ann@x.org>","b@x.org"," c@x.org"]})");
}

// save_draft and send write the same details plus `replyTo`, which is null unless send is given a
// message id. A send counts as done even when the answer's headerMessageId is null.
TEST(Compose, SaveAndSendSayWhatTheyAnswer) {
  FakeAddon addon;
  addon.serve({kHello, answer("true"), answer(R"({"headerMessageId":null})"),
               answer(R"({"headerMessageId":"<a@b>"})")});
  {
    auto r = BridgeRemote::connect("acc");
    ASSERT_TRUE(r);
    Draft d;
    d.html = "<p>x</p>";
    EXPECT_TRUE(r->save_draft("i", d, {}));
    EXPECT_TRUE(r->send("i", d, {}, std::nullopt));
    EXPECT_TRUE(r->send("i", d, {}, 42u));
  }
  // In sorted order `replyTo` comes right after these keys, so the three requests can share this
  // beginning.
  const std::string body =
      R"("attachments":[],"bcc":[],"cc":[],"html":"<p>x</p>","identityId":"i",)";
  EXPECT_EQ(after_hello(addon),
            (std::vector<std::string>{R"({"id":2,"method":"saveDraft","params":{)" + body +
                                          R"("replyTo":null,"subject":"","text":"","to":[]}})",
                                      R"({"id":3,"method":"send","params":{)" + body +
                                          R"("replyTo":null,"subject":"","text":"","to":[]}})",
                                      R"({"id":4,"method":"send","params":{)" + body +
                                          R"("replyTo":42,"subject":"","text":"","to":[]}})"}));
}

// Base64 turns 3 bytes into 4, so 31 MiB grow to about 41.3 MiB. The refused send uses up no
// request id either: the removal that follows is number 2.
TEST(Compose, AMessageTooLargeForThunderbirdIsRefusedBeforeAByteGoes) {
  FakeAddon addon;
  addon.serve({kHello, answer("true")});
  {
    auto r = BridgeRemote::connect("acc");
    ASSERT_TRUE(r);
    // 31 MiB of file is more than 40 MiB in Base64.
    std::string big(31u << 20, 'z');
    auto sent = r->send("i", draft(), {{"big.bin", "application/octet-stream", big}}, std::nullopt);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(),
              (orlix_mail::Failure{orlix_mail::FailureKind::Refused,
                                   "This message is too large to send through Thunderbird, which "
                                   "takes about 30 MB of files from OrlixMail. Attach large files "
                                   "in Thunderbird itself."}));
    EXPECT_TRUE(r->delete_messages({1}));  // the connection still works
  }
  EXPECT_EQ(after_hello(addon),
            (std::vector<std::string>{R"({"id":2,"method":"remove","params":{"ids":[1]}})"}));
}

TEST(Compose, AConnectionClosedDuringSendIsNotRunning) {
  FakeAddon addon;
  // The add-on reads the send request, then closes without answering a byte.
  addon.serve({kHello, "<close>"});
  auto r = BridgeRemote::connect("acc");
  ASSERT_TRUE(r);
  auto sent = r->send("i", draft(), {}, std::nullopt);
  ASSERT_FALSE(sent);
  // Whether Thunderbird sent it is unknown: the kind says the connection went.
  EXPECT_EQ(sent.error(), (orlix_mail::Failure{orlix_mail::FailureKind::Connection,
                                               orlix_mail::bridge::kNotRunning}));
}

}  // namespace
