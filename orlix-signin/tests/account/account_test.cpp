// The account site's address rules: cleaning `accountSite`, and which addresses may be used.
#include <gtest/gtest.h>

#include "orlix_signin/account.hpp"

namespace orlix_signin::account {
namespace {

// Outer white space goes first, then the slashes at the end, with no second trim: "a/ /" loses its
// last slash and keeps "a/ ". A value that ends up empty or is not a string gives the default
// site.
TEST(SiteAt, CleansOnlyTheEnd) {
  const std::string def(kDefaultSite);
  struct {
    Map value;
    std::string site;
  } cases[] = {
      {"http://localhost:8000/", "http://localhost:8000"},
      {"  https://example.org/base///", "https://example.org/base"},
      {"https://example.org/a/ /", "https://example.org/a/ "},
      {"https://example.org/in/side", "https://example.org/in/side"},
      {"/", def},
      {"   ", def},
      {"", def},
      {"\u00a0https://example.org/\u2003", "https://example.org"},
      {42, def},
      {nullptr, def},
  };
  for (const auto& c : cases) {
    Map settings = Map::object();
    // A null case leaves the key out, so it covers a missing setting.
    if (!c.value.is_null()) settings["accountSite"] = c.value;
    auto got = site_at(settings);
    ASSERT_TRUE(got) << c.value.dump() << ": " << got.error();
    EXPECT_EQ(*got, c.site) << c.value.dump();
  }
  // A well-formed but forbidden address is an error; it does not fall back to the default.
  EXPECT_EQ(site_at(Map{{"accountSite", "http://example.org"}}).error(), kSiteRefused);
}

TEST(SiteIsAllowed, ByteRulesAndWhereCurlSendsIt) {
  struct {
    const char* address;
    bool allowed;
  } cases[] = {
      {"https://example.org", true},
      {"https://", false},
      {"HTTPS://example.org", false},
      {"http://127.0.0.1", true},
      {"http://127.0.0.1:8000/api/whoami/", true},
      {"http://[::1]:9000", true},
      {"http://localhost/x", true},
      {"  http://localhost  ", true},
      {"http://127.0.0.10", false},
      {"http://localhost.example.org", false},
      {"http://example.org", false},
      {"ftp://example.org", false},
      {"http://", false},
      {"", false},
      // The user part hides the host from a prefix check.
      {"http://localhost:1@127.0.0.1:8000/api/whoami/", false},
      {"http://127.0.0.1:80@example.invalid/", false},
      {"http://localhost:1@other.host/", false},
      {"http://user:pw@127.0.0.1/", false},
      {"http://127.0.0.1:8000@[::1]/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(site_is_allowed(c.address), c.allowed) << c.address;
}

// The status is written first although "body" sorts before it, while the keys inside the body are
// sorted: z, a comes out as a, z.
TEST(ReplyJson, StatusBeforeBody) {
  EXPECT_EQ(reply_json(Reply{}), R"({"status":0,"body":null})");
  EXPECT_EQ(reply_json(Reply{401, Map{{"z", 1}, {"a", "b"}}}),
            R"({"status":401,"body":{"a":"b","z":1}})");
}

// Of these codes 28 alone is worded as a time-out; 7 and 6 share one text.
TEST(Offline, TimeOutsAndTheRest) {
  EXPECT_EQ(offline(28), "account.orlixoffice.org took too long to answer.");
  EXPECT_EQ(offline(7), "Could not reach account.orlixoffice.org.");
  EXPECT_EQ(offline(6), "Could not reach account.orlixoffice.org.");
}

}  // namespace
}  // namespace orlix_signin::account
