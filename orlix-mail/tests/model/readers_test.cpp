// Record readers: what each record accepts and refuses, object and array forms.
#include <gtest/gtest.h>

#include "orlix_mail/model.hpp"

namespace orlix_mail {
namespace {

// A parse failure is recorded without stopping the test, and a default value is returned in its
// place, so the caller still has something to hand to a reader.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error());
  return v ? *v : json::Value();
}

struct Case {
  const char* json;
  bool accepted;
  const char* error_part = "";  // a piece of the error text, for refusals
};

// Runs one reader over a whole table. The checks are non-fatal, so a failing row prints its JSON
// and the later rows still run.
template <class T>
void run_table(const std::vector<Case>& cases, Result<T> (*reader)(const json::Value&)) {
  for (const auto& c : cases) {
    auto r = reader(parsed(c.json));
    EXPECT_EQ(r.has_value(), c.accepted) << c.json;
    // The error text exists only on a refusal, and it is compared only when the refusal was
    // expected and the row names a piece of it. A wrongly accepted row has already failed on the
    // check above.
    if (!r && !c.accepted && *c.error_part) {
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.json << " -> " << r.error();
    }
  }
}

// The port must be written as an integer: 80.0 and 8e1 are refused although both equal 80, and
// 65535 passes where 65536 does not. The array form takes two or three elements, because security
// may be left out, yet an explicit null for it is refused.
TEST(ServerReader, TypesRangesAndArrayLengths) {
  run_table<Server>(
      {
          {R"({"host":"h","port":80})", true},
          {R"({"host":"h","port":80.0})", false, "port"},
          {R"({"host":"h","port":8e1})", false, "port"},
          {R"({"host":"h","port":"80"})", false, "port"},
          {R"({"host":"h","port":65535})", true},
          {R"({"host":"h","port":65536})", false, "port"},
          {R"({"host":"h","port":70000})", false, "port"},
          {R"({"host":"h","port":-1})", false, "port"},
          {R"({"host":"h","port":18446744073709551616})", false, "port"},
          {R"({"host":"h","port":1,"security":null})", false, "security"},
          {R"({"port":1})", false, "host"},
          {R"({})", false, "host"},  // host is named before port
          {R"({"host":"h"})", false, "port"},
          {R"({"host":"h","port":1,"host":"g"})", false, "duplicate"},
          {R"({"Host":"h","port":1})", false, "host"},
          {R"(["h",1])", true},
          {R"(["h",1,"tls"])", true},
          {R"(["h"])", false, "length"},
          {R"(["h",1,"tls",4])", false, "length"},
          {R"("h")", false, "Server"},
          {R"(null)", false, "Server"},
      },
      &read_server);
  // An unknown key is skipped along with its nested value, and a missing security reads as an
  // empty string.
  auto s = read_server(parsed(R"({"host":"h","port":993,"x":{"a":[1,2]}})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (Server{"h", 993, ""}));
}

// In object form a missing name becomes empty, but a null name is refused. The array form must
// have exactly two elements, so a lone "a@b" is a length error and is not taken as the address.
TEST(PersonReader, AddressIsRequiredAndArrayNeedsBoth) {
  run_table<Person>(
      {
          {R"({"address":"a@b"})", true},
          {R"(["Ann","a@b"])", true},
          {R"(["a@b"])", false, "length"},
          {R"(["Ann","a@b","x"])", false, "length"},
          {R"({"name":"Ann"})", false, "address"},
          {R"({"name":null,"address":"a@b"})", false, "name"},
      },
      &read_person);
  EXPECT_EQ(*read_person(parsed(R"({"address":"a@b"})")), (Person{"", "a@b"}));
}

// Only the email is required. A one-element array gives the same record as the object form, so
// trailing elements that are left out take their defaults.
TEST(AccountConfigReader, DefaultsNullsAndNestedServers) {
  auto only_email = read_account_config(parsed(R"({"email":"me@x"})"));
  ASSERT_TRUE(only_email);
  AccountConfig expected;
  expected.email = "me@x";
  EXPECT_EQ(*only_email, expected);
  EXPECT_EQ(*read_account_config(parsed(R"(["me@x"])")), expected);

  // A null imap reaches the Server reader and is refused there, while provider, thunderbird and
  // identity accept null. Duplicates matter only for known keys, and an email nested inside an
  // unknown key does not count. Arrays of 1 and 13 elements pass; 0 and 14 fail. The 14-element
  // row also has null servers but must report the length, so the length is checked first.
  run_table<AccountConfig>(
      {
          {R"({"email":"me@x","imap":null})", false, "Server"},
          {R"({"email":"me@x","imap":["h",993]})", true},
          {R"({"email":"me@x","imap":{"host":"h","port":1,"port":2}})", false, "duplicate"},
          {R"({"email":"me@x","provider":null,"thunderbird":null,"identity":null})", true},
          {R"({"Email":"me@x"})", false, "email"},
          {R"({"email":"me@x","unknown":null,"other":{"email":1}})", true},
          {R"({"email":"me@x","unknown":1,"unknown":2})", true},  // repeated unknown key is skipped
          {R"({"email":"me@x","email":"you@x"})", false, "duplicate"},
          {R"(["me@x","","","","imap",{"host":"h","port":1},["s",2],"u","p","oauth","google",null,null])",
           true},
          {R"(["me@x","","","","imap",null,null,"u","p","","google",null,null,"extra"])", false,
           "length"},
          {R"([])", false, "length"},
      },
      &read_account_config);
}

// Here the array form has no optional tail: seven nulls equal an empty patch, and six are refused.
// A null imap reads as unset, unlike in an account config, where it is an error.
TEST(AccountPatchReader, SevenElementsAndNullsMeanNoChange) {
  auto nulls = read_account_patch(parsed("[null,null,null,null,null,null,null]"));
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*nulls, AccountPatch{});
  EXPECT_FALSE(read_account_patch(parsed("[null,null,null,null,null,null]")));
  auto imap_null = read_account_patch(parsed(R"({"imap":null,"label":"Work"})"));
  ASSERT_TRUE(imap_null);
  EXPECT_FALSE(imap_null->imap.has_value());
  EXPECT_EQ(imap_null->label, "Work");
}

// Null and missing both pass for the optional object fields, but the array forms still need their
// full length: three elements for a scope and four for flags, even when the values are null.
TEST(WorkRecordReaders, ScopeTargetFlags) {
  run_table<Scope>({{"{}", true},
                    {R"({"role":null,"folder":null,"accounts":null})", true},
                    {R"({"accounts":["a",1]})", false, "accounts"},
                    {"[null,null]", false, "length"},
                    {"[null,null,[]]", true}},
                   &read_scope);
  EXPECT_EQ(read_scope(parsed(R"({"accounts":[]})"))->accounts, std::vector<std::string>{});
  run_table<Target>({{R"({"role":"archive"})", true}, {"[null]", false, "length"}}, &read_target);
  run_table<Flags>({{"{}", true},
                    {R"({"seen":1})", false, "seen"},
                    {"[true,null,null,null]", true},
                    {"[true,null,null]", false, "length"}},
                   &read_flags);
}

// Only the account is required. An absent field takes its default, but an explicit null is refused
// for subject, to and files, while html accepts it.
TEST(DraftReader, DefaultsAndRefusals) {
  auto d = read_draft(parsed(R"({"account":"a1"})"));
  ASSERT_TRUE(d);
  Draft expected;
  expected.account = "a1";
  EXPECT_EQ(*d, expected);
  // The quotes inside pieces such as "to" make the check match the quoted key, not the same
  // letters within another word. Size is an unsigned 64-bit integer, so 18446744073709551615
  // passes and one more fails. Repeated keys are refused in a known record such as a person, but
  // ignored inside an unknown value. The array form takes 9 or 10 elements, as only the last may
  // be left out.
  run_table<Draft>(
      {
          {R"({"account":"a1","subject":null})", false, "subject"},
          {R"({"account":"a1","to":null})", false, R"("to")"},
          {R"({"account":"a1","cc":{"address":"c@d"}})", false, R"("cc")"},
          {R"({"account":"a1","bcc":["c@d"]})", false, "Person"},
          {R"({"account":"a1","files":null})", false, R"("files")"},
          {R"({"account":"a1","html":null})", true},
          {R"({"account":"a1","to":[["Ann","a@b"],{"address":"c@d"}]})", true},
          {R"({"account":"a1","to":[{"name":"Ann"}]})", false, "address"},
          {R"({"account":"a1","cc":[{"address":"a@b","address":"c@d"}]})", false, "duplicate"},
          {R"({"account":"a1","files":[{"name":"f","x":{"name":1,"name":2}}]})", true},
          {R"({"account":"a1","files":[{"name":"f"}]})", true},
          {R"({"account":"a1","files":[{"type":"x"}]})", false, "name"},
          {R"({"account":"a1","files":[{"name":"f","size":-1}]})", false, "size"},
          {R"({"account":"a1","files":[{"name":"f","size":1.5}]})", false, "size"},
          {R"({"account":"a1","files":[{"name":"f","size":18446744073709551615}]})", true},
          {R"({"account":"a1","files":[{"name":"f","size":18446744073709551616}]})", false, "size"},
          {R"({"account":"a1","files":[{"name":"f","size":"3"}]})", false, "size"},
          {R"({"account":"a1","files":[["f","t",3,null,null]]})", false, "length"},
          {R"({"to":[]})", false, "account"},
          {R"(["a1",[],[],[],"","",null,[],null])", true},
          {R"(["a1",[],[],[],"","",null,[],null,"a1:2:3"])", true},
          {R"(["a1",[],[],[],"","",null,[]])", false, "length"},
      },
      &read_draft);
  // With just a name, the size is 0 and the three optional fields stay unset.
  auto f = read_draft(parsed(R"({"account":"a","files":[{"name":"f"}]})"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->files[0], (DraftFile{"f", "", 0, std::nullopt, std::nullopt, std::nullopt}));
}

// The text must hold exactly one JSON value: surrounding whitespace is fine, but a trailing x or a
// second object is refused. The array form needs all five elements, with null holding the place of
// an unused one.
TEST(ViewReader, StoredTextRules) {
  EXPECT_TRUE(view_from_text(R"({"id":"v","name":"V","query":"q"})"));
  EXPECT_TRUE(view_from_text(R"(["v","V",null,null,"q"])"));
  EXPECT_TRUE(view_from_text(" {\"id\":\"v\",\"name\":\"V\",\"query\":\"q\"} \n"));
  EXPECT_FALSE(view_from_text(R"({"id":"v","name":"V","query":"q"}x)"));
  EXPECT_FALSE(view_from_text(R"({"id":"v","name":"V","query":"q"}{})"));
  EXPECT_FALSE(view_from_text(R"(["v","V",null,"q"])"));
  EXPECT_FALSE(view_from_text(R"({"id":"v","name":"V","query":"q","id":"w"})"));
  EXPECT_FALSE(view_from_text(R"({"id":"v","query":"q"})"));
}

// The keys come in the reverse of the field order, so a reader that relied on position would fail.
// The last case lacks only labels and is refused, so even an empty list has to be written out.
TEST(RemoteFlagsReader, AllFiveKeysAnyOrder) {
  auto f = remote_flags_from_text(
      R"({"labels":["x"],"draft":true,"answered":false,"flagged":true,"seen":false,"z":1})");
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (RemoteFlags{false, true, false, true, {"x"}}));
  EXPECT_TRUE(remote_flags_from_text(R"([true,false,false,false,[]])"));
  EXPECT_FALSE(
      remote_flags_from_text(R"({"seen":true,"flagged":false,"answered":false,"draft":false})"));
}

// The byte 0xff can never occur in valid UTF-8. The 100000 open brackets must come back as an
// ordinary failure and not exhaust the stack, while 200 closed levels must parse, so a depth limit
// cannot be set below 200.
TEST(JsonReader, RefusesMalformedAndTooDeepText) {
  EXPECT_FALSE(json::parse("{\"a\":\"\xff\"}"));
  EXPECT_FALSE(json::parse("[1,]"));
  EXPECT_FALSE(json::parse(""));
  EXPECT_FALSE(json::parse(std::string(100000, '[')));
  EXPECT_TRUE(json::parse(std::string(200, '[') + std::string(200, ']')));
}

}  // namespace
}  // namespace orlix_mail
