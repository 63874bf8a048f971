// The account site client against the test site (tests/peers/account_site.py) on real files.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "orlix_signin/account.hpp"
#include "peer/account_site.hpp"

namespace fs = std::filesystem;

namespace orlix_signin::account {
namespace {

using namespace std::chrono_literals;

// Holds the token in memory, or refuses everything.
class MemoryKeeper final : public Keeper {
 public:
  explicit MemoryKeeper(bool refuse = false) : refuse_(refuse) {}
  Result<std::optional<std::string>> get() override {
    if (refuse_) return orlix_base::fail("refused");
    return token;
  }
  Status put(const std::string& t) override {
    if (refuse_ || refuse_put) return orlix_base::fail("refused");
    token = t;
    return {};
  }
  Status remove() override {
    // Counted before the refusal, so a refused removal shows here too.
    ++removed;
    if (refuse_) return orlix_base::fail("refused");
    token.reset();
    return {};
  }
  std::optional<std::string> token;
  int removed = 0;
  // Fails put alone, so an older token stays readable while a new one cannot be stored; `refuse_`
  // fails all three calls.
  bool refuse_put = false;

 private:
  bool refuse_;
};

// Each test gets a fresh folder, keeper and test site, tied together by `at_`, which only points
// to `keeper_`. A test calls the client through `at_`, then checks the settings file, the keeper
// and the site's log.
class SiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!site_.ready()) GTEST_SKIP() << "the test account site did not start";
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/orlix-account-XXXXXX";
    dir_ = mkdtemp(tmpl.data());
    at_.path = dir_ / "settings.json";
    at_.keeper = &keeper_;
    at_.timing.request = 2s;
    set("accountSite", site_.base());
  }
  void TearDown() override {
    // The folder name is empty when SetUp skipped before making it; TearDown still runs then.
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void set(const std::string& key, const Map& v) {
    // A failed assert returns from this helper only, and the calling test goes on.
    ASSERT_TRUE(settings::set_at(at_.path, key, v));
  }
  Map settings() { return settings::read_at(at_.path); }
  std::size_t requests() { return site_.log().size(); }
  void expect_no_faults() {
    // Covers every request logged so far in the test, and passes on an empty log.
    for (const auto& r : site_.log()) EXPECT_TRUE(r["faults"].empty()) << r.dump();
  }

  testing::AccountSite site_;
  MemoryKeeper keeper_;
  fs::path dir_;
  At at_;
};

TEST_F(SiteTest, ExchangeStoresTheTokenInTheKeeper) {
  site_.answer_json("/api/token/", 201, {{"token", "t0k"}});
  set("accountToken", "old");
  ASSERT_TRUE(exchange_at(at_, "the code", ""));
  EXPECT_EQ(keeper_.token, "t0k");
  // The old token in the file goes once the keeper has the new one, so a single copy is left.
  EXPECT_FALSE(settings().contains("accountToken"));
  auto log = site_.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["body"], R"({"code":"the code","verifier":""})");
  // The exchange carries no token, although the file still held "old" when it began.
  EXPECT_TRUE(log[0]["authorization"].is_null());
  expect_no_faults();
}

// A 200 is not enough: without a non-empty token the exchange fails. The site's own message is
// passed on when `error` is a string; the number 3 gives the general text. No failure may leave a
// token in either place.
TEST_F(SiteTest, ExchangeAnswers) {
  struct {
    int status;
    bool json;
    Map body;
    std::string text;
    std::string error;  // empty: success
  } cases[] = {
      {200, true, {{"token", ""}}, "", "The site did not send a token."},
      {200, true, Map::array(), "", "The site did not send a token."},
      {400, true, {{"error", "Code expired."}}, "", "Code expired."},
      {400, true, {{"error", 3}}, "", "The site would not issue a token."},
      {400, false, nullptr, "<html>no</html>", "The site would not issue a token."},
      {503, false, nullptr, "", "The site would not issue a token."},
  };
  for (const auto& c : cases) {
    if (c.json)
      site_.answer_json("/api/token/", c.status, c.body);
    else
      site_.answer_text("/api/token/", c.status, c.text);
    auto done = exchange_at(at_, "c", "v");
    ASSERT_FALSE(done) << c.status;
    EXPECT_EQ(done.error(), c.error);
    EXPECT_FALSE(keeper_.token);
    EXPECT_FALSE(settings().contains("accountToken"));
  }
}

TEST_F(SiteTest, RefusingKeeperSendsTheTokenToTheSettingsFile) {
  MemoryKeeper refusing(true);
  // The local keeper outlives each use of `at_`, since TearDown touches only the folder.
  at_.keeper = &refusing;
  site_.answer_json("/api/token/", 200, {{"token", "t"}});
  ASSERT_TRUE(exchange_at(at_, "c", "v"));
  EXPECT_EQ(settings()["accountToken"], "t");
  EXPECT_TRUE(signed_in_at(at_));
  // The file's token is used, byte for byte.
  site_.expect_token("t");
  site_.answer_json("/api/whoami/", 200, {{"name", "A"}});
  auto r = whoami_at(at_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  expect_no_faults();
}

// The keeper can still be read and holds "old" when the exchange begins, yet the lookup must give
// "new". Only that outcome is fixed here, not whether the old item is removed or the file is
// ranked first.
TEST_F(SiteTest, ANewTokenInTheFileIsNotShadowedByAnOldItem) {
  keeper_.token = "old";
  keeper_.refuse_put = true;
  site_.answer_json("/api/token/", 200, {{"token", "new"}});
  ASSERT_TRUE(exchange_at(at_, "c", "v"));
  EXPECT_EQ(settings()["accountToken"], "new");
  EXPECT_EQ(stored_token(at_, settings()), "new");
}

// Fixes the order of forgetting: both copies of the token go before `accountState`, so a write
// that fails there leaves no token behind, only the less sensitive keys.
TEST_F(SiteTest, ForgetStopsAtTheFirstWriteThatFails) {
  keeper_.token = "tok";
  for (auto key : kAccountKeys) set(std::string(key), "x");
  // Fails for one key and passes the others to the real write, so the file shows how far the run
  // got.
  at_.write = [](const fs::path& path, const std::string& key, const Map& value) -> Status {
    if (key == "accountState") return orlix_base::fail("No space left on device");
    return settings::set_at(path, key, value);
  };
  auto done = forget_at(at_);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "No space left on device");
  const Map s = settings();
  EXPECT_FALSE(s.contains("accountToken"));
  EXPECT_TRUE(s.contains("accountState"));
  EXPECT_TRUE(s.contains("accountCache"));
  EXPECT_TRUE(s.contains("accountName"));
  EXPECT_FALSE(keeper_.token);
  // The sign-out gives the same failure.
  EXPECT_EQ(sign_out_at(at_, 300ms).error(), "No space left on device");
}

TEST_F(SiteTest, TheTokenIsSentUntrimmed) {
  keeper_.token = " ";
  site_.expect_token(" ");
  site_.answer_json("/api/destinations/", 200, {{"mail", "x"}});
  auto r = destinations_at(at_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Two spaces: one belongs to the header's form, the other is the token itself. A blank token
  // still counts as a token.
  EXPECT_EQ(site_.log()[0]["authorization"], "Bearer  ");
  expect_no_faults();
}

// The site address is a forbidden one on purpose: the token is looked at first, so the result is
// the empty reply and not the refusal.
TEST_F(SiteTest, NoTokenNoRequest) {
  // An empty string and a number do not count as tokens; storing null erases the key, so the last
  // pass covers a missing one.
  for (const Map& stored : {Map(""), Map(5), Map(nullptr)}) {
    set("accountToken", stored);
    set("accountSite", "http://example.org");
    EXPECT_FALSE(signed_in_at(at_));
    for (auto* call : {&whoami_at, &destinations_at}) {
      auto r = call(at_);
      ASSERT_TRUE(r);
      EXPECT_EQ(reply_json(*r), R"({"status":0,"body":null})");
    }
  }
  EXPECT_EQ(requests(), 0u);
}

// A 401 is handed back as a reply with its body, not as an error. From whoami it also drops the
// token and the account keys; from destinations it leaves them in place.
TEST_F(SiteTest, OnlyWhoAmIForgetsOn401) {
  struct {
    Result<Reply> (*call)(const At&);
    const char* path;
    bool forgets;
  } cases[] = {{&whoami_at, "/api/whoami/", true}, {&destinations_at, "/api/destinations/", false}};
  for (const auto& c : cases) {
    // Set up anew on each pass, because the first case forgets it all.
    keeper_.token = "tok";
    site_.expect_token("tok");
    for (auto key : kAccountKeys) set(std::string(key), "x");
    set("uiTheme", "dark");
    site_.answer_json(c.path, 401, {{"detail", "no"}});
    auto r = c.call(at_);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->body, (Map{{"detail", "no"}}));
    const Map s = settings();
    for (auto key : kAccountKeys) EXPECT_EQ(s.contains(std::string(key)), !c.forgets) << key;
    EXPECT_EQ(keeper_.token.has_value(), !c.forgets);
    EXPECT_EQ(s["uiTheme"], "dark");
  }
  expect_no_faults();
}

// A body that does not parse, or is empty, is no error: the status still reaches the caller, with
// null as the body.
TEST_F(SiteTest, BodiesThatAreNotJsonAreNull) {
  keeper_.token = "tok";
  site_.expect_token("tok");
  site_.answer_text("/api/whoami/", 500, "<html>down</html>");
  auto r = whoami_at(at_);
  ASSERT_TRUE(r);
  EXPECT_EQ(reply_json(*r), R"({"status":500,"body":null})");
  site_.answer_text("/api/whoami/", 200, "");
  EXPECT_EQ(reply_json(*whoami_at(at_)), R"({"status":200,"body":null})");
}

// An answer past the bound is no answer, whichever call asked: the call fails, even when what
// the body would say is a token.
TEST_F(SiteTest, AnAnswerPastItsBoundFailsTheCall) {
  keeper_.token = "tok";
  site_.expect_token("tok");
  // Valid JSON with a token of 2 << 20 = 2097152 characters, so its length is the only reason to
  // fail.
  const std::string big = R"({"token": ")" + std::string(2 << 20, 'x') + R"("})";
  const std::string too_long = "The account site's answer was too long to read.";
  site_.answer_text("/api/token/", 200, big);
  auto exchanged = exchange_at(at_, "c", "v");
  ASSERT_FALSE(exchanged);
  EXPECT_EQ(exchanged.error(), too_long);
  // The failed exchange leaves the earlier token as it was.
  EXPECT_EQ(keeper_.token, "tok");
  site_.answer_text("/api/whoami/", 200, big);
  auto who = whoami_at(at_);
  ASSERT_FALSE(who);
  EXPECT_EQ(who.error(), too_long);
}

TEST_F(SiteTest, SilenceEndsAtTheTimeOut) {
  keeper_.token = "tok";
  site_.expect_token("tok");
  site_.silent("/api/whoami/");
  // Shorter than the fixture's 2 s, to keep the test quick.
  at_.timing.request = 300ms;
  auto r = whoami_at(at_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "account.orlixoffice.org took too long to answer.");
  // Silence says nothing about the token, so it is kept, unlike after a 401.
  EXPECT_TRUE(signed_in_at(at_));
}

// Relies on nothing listening at port 1 of the loopback. The address itself is allowed, so the
// failure comes from connecting and not from the address rules.
TEST_F(SiteTest, UnreachableSite) {
  keeper_.token = "tok";
  set("accountSite", "http://127.0.0.1:1");
  EXPECT_EQ(whoami_at(at_).error(), "Could not reach account.orlixoffice.org.");
}

TEST_F(SiteTest, SignOutForgetsWhateverTheSiteDoes) {
  keeper_.token = "tok";
  site_.expect_token("tok");
  site_.silent("/api/sign-out/");
  // These keys cannot include `accountSite`: "x" would replace the test site's address, and the
  // request counted below would not arrive.
  for (auto key : kAccountKeys) set(std::string(key), "x");
  // The site gets the request and never answers, yet the sign-out succeeds and clears the local
  // state.
  ASSERT_TRUE(sign_out_at(at_, 300ms));
  EXPECT_FALSE(signed_in_at(at_));
  for (auto key : kAccountKeys) EXPECT_FALSE(settings().contains(std::string(key)));
  ASSERT_EQ(requests(), 1u);
  EXPECT_EQ(site_.log()[0]["path"], "/api/sign-out/");
  expect_no_faults();
  // With no token nothing is sent, and the keys still go.
  set("accountCache", 1);
  ASSERT_TRUE(sign_out_at(at_, 300ms));
  EXPECT_FALSE(settings().contains("accountCache"));
  EXPECT_EQ(requests(), 1u);
}

TEST_F(SiteTest, AddressesWithAUserPartSendNothing) {
  const std::string port = std::to_string(site_.port());
  // In the first address the real host, after the "@", is the test site itself, so a request that
  // slipped out would show in the log. The second only looks like the test site and names another
  // host.
  for (const std::string& site :
       {"http://localhost:1@127.0.0.1:" + port, "http://127.0.0.1:" + port + "@example.invalid"}) {
    // Needed on each pass, since the sign-out below empties the keeper.
    keeper_.token = "secret";
    set("accountSite", site);
    set("accountName", "n");
    EXPECT_EQ(whoami_at(at_).error(), kSiteRefused) << site;
    EXPECT_EQ(destinations_at(at_).error(), kSiteRefused) << site;
    EXPECT_EQ(exchange_at(at_, "c", "v").error(), kSiteRefused) << site;
    // A refused address stops the request but not the sign-out, so a bad setting cannot keep the
    // user signed in.
    ASSERT_TRUE(sign_out_at(at_, 300ms));
    EXPECT_FALSE(settings().contains("accountName"));
    EXPECT_FALSE(signed_in_at(at_));
  }
  EXPECT_EQ(requests(), 0u);
}

}  // namespace
}  // namespace orlix_signin::account
