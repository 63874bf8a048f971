/*
 * Checks how one HTTP request line becomes a Callback, without any sockets. A table pairs lines
 * with the expected code, state and error, and a second test covers separators outside ASCII.
 * Malformed input is never an error here: it yields absent fields or text kept as it stands.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "orlix_signin/listener.hpp"

namespace orlix_signin {

// GoogleTest finds this by the namespace of Callback, so it has to stay outside the unnamed
// namespace below. It makes failures readable and tells an absent value from an empty one.
void PrintTo(const Callback& c, std::ostream* os) {
  auto f = [&](const char* k, const std::optional<std::string>& v) {
    *os << k << "=" << (v ? "\"" + *v + "\"" : "none") << " ";
  };
  f("code", c.code);
  f("state", c.state);
  f("error", c.error);
}

namespace {

using S = std::optional<std::string>;

struct Case {
  const char* line;
  Callback want;
};

TEST(ParseRequestLine, TakesCodeStateAndErrorFromTheQuery) {
  // An empty pair of braces means absent, S("") present but empty. A bare plus becomes a space
  // while %2B becomes a plus, so "a%2Bb+c" gives "a+b c". Incomplete escapes stay as written, and
  // invalid UTF-8 becomes U+FFFD. Keys are matched undecoded and by case, and the last repeat
  // wins.
  const Case cases[] = {
      {"GET /?code=abc&state=xyz HTTP/1.1\r\n", {S("abc"), S("xyz"), {}}},
      {"GET /callback?error=access_denied&state=s HTTP/1.1", {{}, S("s"), S("access_denied")}},
      // The path and the method are not looked at.
      {"POST /favicon.ico?code=1 HTTP/1.1", {S("1"), {}, {}}},
      {"GET /favicon.ico HTTP/1.1\r\n", {}},
      {"GET", {}},
      {"", {}},
      {"GET\t/?code=tab\tHTTP/1.1", {S("tab"), {}, {}}},
      {"  GET   /?state=spaced   ", {{}, S("spaced"), {}}},
      // Decoding of values.
      {"GET /?code=a%2Bb+c HTTP/1.1", {S("a+b c"), {}, {}}},
      {"GET /?code=%41%6a%6A HTTP/1.1", {S("Ajj"), {}, {}}},
      {"GET /?code=ab%4 HTTP/1.1", {S("ab%4"), {}, {}}},
      {"GET /?code=ab% HTTP/1.1", {S("ab%"), {}, {}}},
      {"GET /?code=%zz%g1 HTTP/1.1", {S("%zz%g1"), {}, {}}},
      {"GET /?code=%E2%82%AC HTTP/1.1", {S("\xE2\x82\xAC"), {}, {}}},
      {"GET /?code=a%FFb%E2%82 HTTP/1.1",
       {S("a\xEF\xBF\xBD"
          "b\xEF\xBF\xBD"),
        {},
        {}}},
      // Presence, repeats and keys.
      {"GET /?code=&state= HTTP/1.1", {S(""), S(""), {}}},
      {"GET /?code&state=s HTTP/1.1", {{}, S("s"), {}}},
      {"GET /?code=1&code=2 HTTP/1.1", {S("2"), {}, {}}},
      {"GET /?Code=1&co%64e=2&x=3&&=4 HTTP/1.1", {}},
      {"GET /?code=a=b&state=s?t HTTP/1.1", {S("a=b"), S("s?t"), {}}},
      {"GET /a?b?code=c HTTP/1.1", {{}, {}, {}}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_request_line(c.line), c.want) << c.line;
}

TEST(ParseRequestLine, SplitsOnUnicodeWhiteSpace) {
  // U+3000 IDEOGRAPHIC SPACE separates the method from the target.
  EXPECT_EQ(parse_request_line("GET\xE3\x80\x80/?code=w HTTP/1.1").code, S("w"));
  // A no-break space inside the target ends it too.
  EXPECT_EQ(parse_request_line("GET /?code=a\xC2\xA0"
                               "b")
                .code,
            S("a"));
}

}  // namespace
}  // namespace orlix_signin
