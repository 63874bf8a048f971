// The token request against loopback HTTP servers that answer what a test asks.
#include <gtest/gtest.h>

#include <cstdint>

#include "oauth/flow.hpp"
#include "oauth/http_stub.hpp"
#include "orlix_mail/oauth.hpp"
#include "orlix_testing/loopback.hpp"

namespace orlix_mail::oauth {
namespace {

using orlix_mail::testing::http_json;
using orlix_mail::testing::HttpStub;
using namespace std::chrono_literals;

Provider test_provider(const std::string& token) {
  Provider p;
  p.name = "test";
  p.label = "Test";
  p.token = token;
  p.scopes = {"mail", "offline_access"};
  p.client_id = "orlixmail-test";
  return p;
}

TEST(Post, SendsTheFormWithClientFieldsAndNoExtraHeaders) {
  HttpStub stub(http_json(200, R"({"access_token":"new-at","expires_in":3600})"));
  Provider p = test_provider(stub.url());
  p.client_secret = "s&cret";
  // Long enough for libcurl to ask for "100-continue" unless told not to.
  const std::string long_token(2 * 1024 * 1024, 'r');
  auto t = refresh(p, long_token, Timing{{}, 20s});
  ASSERT_TRUE(t.has_value()) << t.error();
  EXPECT_EQ(t->access_token, "new-at");
  EXPECT_EQ(t->refresh_token, long_token);  // not rotated: the old one stays
  // Compared without printing: the body holds the token and the client secret.
  EXPECT_TRUE(stub.body() == "grant_type=refresh_token&refresh_token=" + long_token +
                                 "&scope=mail%20offline_access&client_id=orlixmail-test"
                                 "&client_secret=s%26cret");
  const std::string head = stub.head();
  EXPECT_TRUE(head.starts_with("POST /token HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("\r\nContent-Type: application/x-www-form-urlencoded\r\n"), std::string::npos)
      << head;
  EXPECT_EQ(head.find("Expect"), std::string::npos) << head;
  EXPECT_EQ(head.find("Authorization"), std::string::npos) << head;
}

TEST(Post, ExpiryCountsFromTheGivenClock) {
  HttpStub stub(http_json(200, R"({"access_token":"new-at","expires_in":3600})"));
  // A minute short of the hour the provider gave, from the clock's 1,000,000 ms.
  auto t = refresh(test_provider(stub.url()), "rt", Timing{{}, 20s, [] { return 1'000'000; }});
  ASSERT_TRUE(t.has_value()) << t.error();
  EXPECT_EQ(t->expires_at, 1'000'000 + 3'540'000);
}

TEST(Post, FailuresOfTheTokenEndpoint) {
  const struct {
    std::string answer;
    std::string want_prefix;
  } cases[] = {
      {http_json(200, "<html>no</html>"), "Test's answer could not be read: "},
      // A redirect is not followed; its empty body is not an answer.
      {"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/elsewhere\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n",
       "Test's answer could not be read: "},
      {http_json(400, R"({"error":"invalid_request","error_description":"bad"})"),
       "The sign-in was refused: invalid_request bad"},
      {http_json(400, R"({"error":"invalid_grant","error_description":"revoked"})"),
       "Test has signed OrlixMail out of this account. Sign in again from the account's menu."},
  };
  for (const auto& c : cases) {
    HttpStub stub(c.answer);
    auto t = refresh(test_provider(stub.url()), "rt");
    ASSERT_FALSE(t.has_value()) << c.answer;
    EXPECT_TRUE(t.error().starts_with(c.want_prefix)) << t.error();
  }
}

TEST(Post, TheBodyIsReadWhateverTheStatus) {
  HttpStub stub(http_json(500, R"({"access_token":"at","refresh_token":"rt2"})"));
  auto t = refresh(test_provider(stub.url()), "rt");
  ASSERT_TRUE(t.has_value()) << t.error();
  EXPECT_EQ(t->refresh_token, "rt2");
}

TEST(Post, AnEndpointThatIsDownCannotBeReached) {
  // A port that was just free: nothing listens there.
  const std::uint16_t port = orlix_test::just_free_port();
  ASSERT_NE(port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/token";
  auto t = refresh(test_provider(url), "rt");
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(t.error().starts_with("Could not reach Test to sign in: ")) << t.error();

  auto bad = refresh(test_provider("ftp://127.0.0.1/token"), "rt");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("Could not reach Test to sign in: ")) << bad.error();
}

}  // namespace
}  // namespace orlix_mail::oauth
