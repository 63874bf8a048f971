/*
 * Checks the parts of the sign-in that need no server: settings from the environment, provider
 * presets, the guess from an address, percent-encoding, the PKCE values, the authorize address and
 * the reading of token answers. Tests call these functions directly, mostly over tables of input
 * and wanted result. The presets read the environment when provider is called, so a test has to
 * set its variables before that call. Token answers are judged against a time passed in, which
 * makes the expiry exact.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>

#include "oauth/flow.hpp"
#include "orlix_mail/oauth.hpp"
#include "orlix_testing/scoped_env.hpp"

namespace orlix_mail::oauth {
namespace {

using orlix_test::ScopedEnv;
using Opt = std::optional<std::string>;

// A variable that the presets start to read must be added here too, or a value from the
// developer's own shell could change the results.
const char* const kVars[] = {"ORLIX_MAIL_GOOGLE_CLIENT_ID",     "ORLIX_MAIL_GOOGLE_CLIENT_SECRET",
                             "ORLIX_MAIL_MICROSOFT_CLIENT_ID",  "ORLIX_MAIL_OAUTH_TEST",
                             "ORLIX_MAIL_OAUTH_TEST_IMAP_PORT", "ORLIX_MAIL_OAUTH_TEST_SMTP_PORT"};

// Every variable the presets read, unset unless the test sets it.
struct CleanEnv : ScopedEnv {
  // Clears the whole list first; a test then sets just what it needs on the same object, so the
  // order matters.
  CleanEnv() {
    for (const char* v : kVars) set(v, std::nullopt);
  }
};

TEST(Env, BlankOrNonUnicodeCountsAsUnsetAndNothingIsTrimmed) {
  // The three bytes E3 80 80 are the ideographic space, so blank covers Unicode spaces as well as
  // ASCII ones. A lone FF is not valid UTF-8. Text with something visible in it keeps its outer
  // spaces.
  const struct {
    Opt value;
    Opt want;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t\n", std::nullopt},
      {"\xE3\x80\x80", std::nullopt},
      {"\xFF"
       "abc",
       std::nullopt},
      {" x ", " x "},
      {"a", "a"},
      {"\xC3\xA9", "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    ScopedEnv e;
    e.set("ORLIX_MAIL_ENV_PROBE", c.value);
    EXPECT_EQ(env("ORLIX_MAIL_ENV_PROBE"), c.want) << c.value.value_or("(unset)");
  }
}

TEST(Provider, PresetsTakeClientsFromTheEnvironment) {
  CleanEnv e;
  e.set("ORLIX_MAIL_GOOGLE_CLIENT_ID", "gid")
      .set("ORLIX_MAIL_GOOGLE_CLIENT_SECRET", "gsecret")
      .set("ORLIX_MAIL_MICROSOFT_CLIENT_ID", "mid")
      .set("ORLIX_MAIL_OAUTH_TEST", "http://127.0.0.1:9/base/");

  auto g = provider("google");
  // This has to stop the test on failure, since the lines below read through the result and there
  // would be no provider to read. The same holds for the other two presets.
  ASSERT_TRUE(g.has_value()) << g.error();
  EXPECT_EQ(g->label, "Google");
  EXPECT_TRUE(g->authorize.ends_with("/o/oauth2/v2/auth"));
  EXPECT_TRUE(g->authorize.starts_with("https://"));
  EXPECT_TRUE(g->token.ends_with("/token"));
  EXPECT_EQ(g->scopes.size(), 1u);
  EXPECT_EQ(g->client_id, "gid");
  EXPECT_EQ(g->client_secret, "gsecret");
  // The order counts as well as the content, because the authorize address adds these pairs in the
  // order they stand.
  EXPECT_EQ(g->extra, (Form{{"access_type", "offline"}, {"prompt", "consent"}}));
  EXPECT_EQ(g->imap.port, 993);
  EXPECT_EQ(g->imap.security, "tls");
  EXPECT_EQ(g->smtp.port, 465);
  EXPECT_EQ(g->smtp.security, "tls");

  auto m = provider("microsoft");
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->label, "Microsoft");
  EXPECT_TRUE(m->authorize.ends_with("/common/oauth2/v2.0/authorize"));
  EXPECT_TRUE(m->token.ends_with("/common/oauth2/v2.0/token"));
  ASSERT_EQ(m->scopes.size(), 3u);
  EXPECT_TRUE(m->scopes[0].ends_with("IMAP.AccessAsUser.All"));
  EXPECT_TRUE(m->scopes[1].ends_with("SMTP.Send"));
  EXPECT_EQ(m->scopes[2], "offline_access");
  EXPECT_EQ(m->client_id, "mid");
  // Unlike the Google preset, this one carries no client secret.
  EXPECT_EQ(m->client_secret, std::nullopt);
  EXPECT_EQ(m->extra, (Form{{"prompt", "select_account"}}));
  EXPECT_EQ(m->imap.port, 993);
  EXPECT_EQ(m->smtp.port, 587);
  EXPECT_EQ(m->smtp.security, "starttls");

  auto t = provider("test");
  ASSERT_TRUE(t.has_value()) << t.error();
  EXPECT_EQ(t->label, "Test");
  EXPECT_EQ(t->authorize, "http://127.0.0.1:9/base//authorize");  // the base is used unchanged
  EXPECT_EQ(t->token, "http://127.0.0.1:9/base//token");
  EXPECT_EQ(t->scopes, (std::vector<std::string>{"mail", "offline_access"}));
  EXPECT_EQ(t->client_id, "orlixmail-test");
  EXPECT_EQ(t->client_secret, std::nullopt);
  EXPECT_TRUE(t->extra.empty());
  // Both ports are the defaults here, since CleanEnv unset the two port variables and this test
  // sets neither.
  EXPECT_EQ(t->imap, (Server{"127.0.0.1", 13144, "none"}));
  EXPECT_EQ(t->smtp, (Server{"127.0.0.1", 13025, "none"}));
}

TEST(Provider, Refusals) {
  const std::string google_unregistered =
      "Signing in with Google needs OrlixMail registered with Google, and that registration is "
      "not set up yet. Until it is, connect this account through Thunderbird.";
  // Each row for a known provider spoils only its own setting and leaves the others filled, so the
  // refusal can come from nothing else. Unknown names are refused with everything set. Names are
  // matched exactly, which is why "Google" is refused, and it is quoted back as it was given.
  const struct {
    const char* name;
    Opt google_id, microsoft_id, test_base;
    std::string want;
  } cases[] = {
      {"yahoo", "g", "m", "http://t", "OrlixMail cannot sign in to yahoo yet."},
      {"Google", "g", "m", "http://t", "OrlixMail cannot sign in to Google yet."},
      {"", "g", "m", "http://t", "OrlixMail cannot sign in to  yet."},
      {"test", "g", "m", std::nullopt, "There is no test sign-in server."},
      {"test", "g", "m", "  ", "There is no test sign-in server."},
      {"google", std::nullopt, "m", "http://t", google_unregistered},
      {"google", " ", "m", "http://t", google_unregistered},
      {"microsoft", "g", std::nullopt, "http://t",
       "Signing in with Microsoft needs OrlixMail registered with Microsoft, and that "
       "registration is not set up yet. Until it is, connect this account through Thunderbird."},
  };
  for (const auto& c : cases) {
    CleanEnv e;
    e.set("ORLIX_MAIL_GOOGLE_CLIENT_ID", c.google_id)
        .set("ORLIX_MAIL_MICROSOFT_CLIENT_ID", c.microsoft_id)
        .set("ORLIX_MAIL_OAUTH_TEST", c.test_base);
    auto p = provider(c.name);
    // The error may only be read when there is no value, so a provider that is wrongly accepted
    // has to end the test here.
    ASSERT_FALSE(p.has_value()) << c.name;
    EXPECT_EQ(p.error(), c.want);
  }
}

TEST(Provider, TestImapPortIsAnUnsigned16BitNumber) {
  // One leading plus is taken, but spaces, a minus, a second plus or a hex prefix are not. 65535
  // is the highest port; 65536 falls back to 13144 and does not wrap round to 0. A bad value never
  // makes the provider fail.
  const struct {
    Opt value;
    std::uint16_t want;
  } cases[] = {
      {std::nullopt, 13144}, {"", 13144},      {"1200", 1200},   {"+1200", 1200},  {" 1200", 13144},
      {"1200 ", 13144},      {"99999", 13144}, {"65536", 13144}, {"65535", 65535}, {"abc", 13144},
      {"++1200", 13144},     {"-1", 13144},    {"+", 13144},     {"0x10", 13144},
  };
  for (const auto& c : cases) {
    CleanEnv e;
    e.set("ORLIX_MAIL_OAUTH_TEST", "http://t").set("ORLIX_MAIL_OAUTH_TEST_IMAP_PORT", c.value);
    auto p = provider("test");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->imap.port, c.want) << c.value.value_or("(unset)");
  }
}

TEST(ProviderForEmail, ConsumerDomainsOnly) {
  // The domain is what follows the last @, or the whole text when there is none, and case is
  // ignored. It must match as a whole: mail.gmail.com, gmail.com.example and notoutlook.com give
  // nothing. Outlook, Hotmail and Live are also known under country endings, but msn.co.uk is not.
  const struct {
    const char* address;
    Opt want;
  } cases[] = {
      {"Someone@GMail.COM", "google"},
      {"x@googlemail.com", "google"},
      {"a@b@gmail.com", "google"},
      {"gmail.com", "google"},
      {"x@outlook.com", "microsoft"},
      {"x@Hotmail.Co.UK", "microsoft"},
      {"x@outlook.de", "microsoft"},
      {"x@live.fr", "microsoft"},
      {"x@msn.com", "microsoft"},
      {"x@windowslive.com", "microsoft"},
      {"x@msn.co.uk", std::nullopt},
      {"x@company.com", std::nullopt},
      {"x@mail.gmail.com", std::nullopt},
      {"x@gmail.com.example", std::nullopt},
      {"x@notoutlook.com", std::nullopt},
      {"x@", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(provider_for_email(c.address), c.want) << c.address;
}

TEST(Encode, KeepsOnlyUnreservedCharacters) {
  // Encoding works byte by byte with upper-case hex digits, so é becomes two escapes and even
  // invalid UTF-8 passes through as %FF. A space is %20, never a plus.
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {" ", "%20"},
      {"/", "%2F"},
      {"a b@c", "a%20b%40c"},
      {"+*!'()&=?#%", "%2B%2A%21%27%28%29%26%3D%3F%23%25"},
      {"\xC3\xA9", "%C3%A9"},
      {"\xFF\n", "%FF%0A"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.in), c.want) << c.in;
}

TEST(Pkce, RandomValuesAndChallengeHaveTheirLengths) {
  auto state = random(16);
  auto verifier = random(48);
  ASSERT_TRUE(state.has_value() && verifier.has_value());
  // The argument counts random bytes, and the text has six bits per character without padding: 16
  // bytes are 128 bits, so 22 characters, and 48 bytes give exactly 64.
  EXPECT_EQ(state->size(), 22u);
  EXPECT_EQ(verifier->size(), 64u);
  EXPECT_EQ(verifier->find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // A second draw must differ; a match by chance among 128 random bits can be ruled out in
  // practice.
  EXPECT_NE(*random(16), *state);
  // The challenge is a SHA-256 hash of 32 bytes, so 256 bits at six per character round up to 43.
  EXPECT_EQ(challenge(*verifier).size(), 43u);
  // The example pair of RFC 7636, appendix B.
  EXPECT_EQ(challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(AuthorizeUrl, ParametersInOrderWithTheHintOnlyWhenGiven) {
  Provider p;
  p.authorize = "https://id.example/auth";
  p.client_id = "my client";
  p.scopes = {"mail", "offline_access"};
  // A fixed verifier keeps the address predictable: its challenge is the known one from the RFC
  // pair tested above.
  const char* verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  const std::string head =
      "https://id.example/auth?client_id=my%20client&response_type=code"
      "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2F&scope=mail%20offline_access&state=st-_1"
      "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&code_challenge_method=S256";
  // An empty hint leaves out the whole login_hint parameter and not just its value.
  EXPECT_EQ(authorize_url(p, "http://127.0.0.1:5000/", "st-_1", verifier, ""), head);
  EXPECT_EQ(authorize_url(p, "http://127.0.0.1:5000/", "st-_1", verifier, "a b@c.d"),
            head + "&login_hint=a%20b%40c.d");
  // The provider's extra pairs go at the very end, after the hint.
  p.extra = {{"access_type", "offline"}, {"prompt", "consent"}};
  EXPECT_EQ(authorize_url(p, "http://127.0.0.1:5000/", "st-_1", verifier, "h"),
            head + "&login_hint=h&access_type=offline&prompt=consent");
}

// When want is set, the tokens must equal it and error is not looked at; when it is empty, error
// holds the sentence expected. The earlier value is the refresh token held before this answer.
struct TokenCase {
  const char* answer;
  Opt earlier;
  std::optional<Tokens> want;  // with expires_at relative to kNow
  std::string error;
};

// A fixed present in milliseconds, passed in instead of the real clock so that expiry times can be
// compared exactly.
constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Takes the lifetime in milliseconds and adds it to kNow. The default access token is the "a" that
// the successful answers carry, so a row names only what differs.
Tokens tok(std::int64_t after, Opt refresh = std::nullopt, std::string access = "a") {
  return Tokens{std::move(access), std::move(refresh), kNow + after};
}

TEST(TokensFrom, AnswerRules) {
  // Worked lifetimes: 3600 less 60 is 3540 seconds, 62 gives 2, and 30 would give -30 and is
  // raised to 1. A number in quotes or with a decimal point is not an integer and counts as
  // missing, as does a refresh token that is not text. The spaced description is trimmed only
  // after it is joined on, so two spaces remain inside the sentence.
  const TokenCase cases[] = {
      // "error" wins, whatever its value, before the access token is looked at.
      {R"({"error":"invalid_grant","error_description":"D"})",
       {},
       {},
       "The sign-in was refused: invalid_grant D"},
      {R"({"error":"invalid_grant"})", {}, {}, "The sign-in was refused: invalid_grant"},
      {R"({"access_token":"a","error":5})", {}, {}, "The sign-in was refused: error"},
      {R"({"error":null,"error_description":7})", {}, {}, "The sign-in was refused: error"},
      {R"({"error":"e","error_description":" spaced \n"})",
       {},
       {},
       "The sign-in was refused: e  spaced"},
      {R"({"access_token":5})", {}, {}, "The sign-in gave no access token."},
      {R"({})", {}, {}, "The sign-in gave no access token."},
      {R"(["access_token"])", {}, {}, "The sign-in gave no access token."},
      // Lifetimes: 60 s early, at least 1 s, 3540 s when not an integer.
      {R"({"access_token":"a","expires_in":3600})", {}, tok(3'540'000), ""},
      {R"({"access_token":"a","expires_in":30})", {}, tok(1000), ""},
      {R"({"access_token":"a","expires_in":61})", {}, tok(1000), ""},
      {R"({"access_token":"a","expires_in":62})", {}, tok(2000), ""},
      {R"({"access_token":"a","expires_in":-5})", {}, tok(1000), ""},
      {R"({"access_token":"a","expires_in":"3600"})", {}, tok(3'540'000), ""},
      {R"({"access_token":"a","expires_in":3600.0})", {}, tok(3'540'000), ""},
      {R"({"access_token":"a","expires_in":null})", {}, tok(3'540'000), ""},
      {R"({"access_token":"a"})", {}, tok(3'540'000), ""},
      {R"({"access_token":"a","expires_in":-9223372036854775808})", {}, tok(1000), ""},
      // Refresh tokens: the answer's, else the earlier one.
      {R"({"access_token":"a","refresh_token":"new"})", "old", tok(3'540'000, "new"), ""},
      {R"({"access_token":"a"})", "old", tok(3'540'000, "old"), ""},
      {R"({"access_token":"a","refresh_token":5})", "old", tok(3'540'000, "old"), ""},
      {R"({"access_token":"a","refresh_token":5})", {}, tok(3'540'000), ""},
  };
  for (const TokenCase& c : cases) {
    auto v = json::parse(c.answer);
    ASSERT_TRUE(v.has_value()) << c.answer;
    auto t = tokens_from(*v, c.earlier, kNow);
    // The row decides which side is checked, and each side first makes sure that its half of the
    // result exists.
    if (c.want) {
      ASSERT_TRUE(t.has_value()) << c.answer << ": " << t.error();
      EXPECT_EQ(*t, *c.want) << c.answer;
    } else {
      ASSERT_FALSE(t.has_value()) << c.answer;
      EXPECT_EQ(t.error(), c.error);
    }
  }
}

TEST(TokensFrom, HugeLifetimesSaturate) {
  // Three ways to overflow. The first number exceeds a signed 64-bit integer, yet must not count
  // as a missing lifetime. The second overflows when turned into milliseconds. The third still
  // fits after that, with about 60 seconds to spare once the early minute is taken off, and
  // overflows only when kNow is added.
  for (const char* answer : {R"({"access_token":"a","expires_in":18446744073709551615})",
                             R"({"access_token":"a","expires_in":9223372036854775807})",
                             R"({"access_token":"a","expires_in":9223372036854775})"}) {
    auto t = tokens_from(*json::parse(answer), std::nullopt, kNow);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->expires_at, kMax) << answer;
  }
  // Here the lifetime is ordinary and the clock is near its end: ten milliseconds are left, so
  // adding 3,540,000 has to stop at the maximum and not wrap to a negative time.
  auto late = tokens_from(*json::parse(R"({"access_token":"a","expires_in":3600})"), std::nullopt,
                          kMax - 10);
  EXPECT_EQ(late->expires_at, kMax);
}

}  // namespace
}  // namespace orlix_mail::oauth
