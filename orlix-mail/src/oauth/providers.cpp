/*
 * Describes the mail providers that can be signed in to, and picks one from an email address.
 * provider_for_email gives a name that provider() understands, or nothing; provider() turns the
 * name into a full record of endpoints, scopes, client fields and mail servers. Client settings
 * are read from the environment on each call and nothing is cached. A record without a client id
 * is refused at the end, so callers do not start a sign-in that cannot work.
 */
#include <cstdlib>

#include <charconv>

#include <fmt/format.h>

#include "flow.hpp"
#include "orlix_base/ascii.hpp"
#include "orlix_base/utf8.hpp"

namespace orlix_mail::oauth {

namespace ascii = orlix_base::ascii;
namespace utf8 = orlix_base::utf8;
namespace {

constexpr std::uint16_t kTestImapPort = 13144;
constexpr std::uint16_t kTestSmtpPort = 13025;

// An unsigned 16-bit decimal number, one leading "+" allowed.
std::optional<std::uint16_t> port_number(std::string_view s) {
  // from_chars accepts no plus sign, so one is removed here. "+" alone leaves nothing and "++5"
  // still starts with a sign; both are refused.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  std::uint16_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used: "13144x" stops early and "70000" does not fit 16 bits, so both
  // give nothing.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::string> env(const char* name) {
  const char* raw = std::getenv(name);
  if (!raw) return std::nullopt;
  const std::string_view v(raw);
  if (!utf8::valid(v)) return std::nullopt;
  // Copied into a string because getenv's pointer may not survive a later change to the
  // environment.
  if (!utf8::trim_white_space(v).empty()) return std::string(v);
  return std::nullopt;
}

Result<Provider> provider(std::string_view name) {
  Provider p;
  if (name == "test") {
    // The paths are appended as they are, so this value should have no trailing slash.
    const auto base = env("ORLIX_MAIL_OAUTH_TEST");
    if (!base) return fail("There is no test sign-in server.");
    const auto port = env("ORLIX_MAIL_OAUTH_TEST_IMAP_PORT");
    const auto smtp_port = env("ORLIX_MAIL_OAUTH_TEST_SMTP_PORT");
    // A port that is unset or unreadable falls back to its default without an error, since
    // port_number("") gives nothing.
    p = Provider{
        .name = "test",
        .label = "Test",
        .authorize = *base + "/authorize",
        .token = *base + "/token",
        .scopes = {"mail", "offline_access"},
        .client_id = "orlixmail-test",
        .extra = {},
        .imap = {"127.0.0.1", port_number(port.value_or("")).value_or(kTestImapPort), "none"},
        .smtp = {"127.0.0.1", port_number(smtp_port.value_or("")).value_or(kTestSmtpPort), "none"},
        .client_secret = std::nullopt};
  } else if (name == "google") {
    // access_type=offline asks Google for a refresh token, and prompt=consent makes it give one
    // again to a user who agreed before. sign_in fails without one.
    p = Provider{.name = "google",
                 .label = "Google",
                 .authorize = "https://accounts.google.com/o/oauth2/v2/auth",
                 .token = "https://oauth2.googleapis.com/token",
                 .scopes = {"https://mail.google.com/"},
                 .client_id = env("ORLIX_MAIL_GOOGLE_CLIENT_ID").value_or(""),
                 .extra = {{"access_type", "offline"}, {"prompt", "consent"}},
                 .imap = {"imap.gmail.com", 993, "tls"},
                 .smtp = {"smtp.gmail.com", 465, "tls"},
                 .client_secret = env("ORLIX_MAIL_GOOGLE_CLIENT_SECRET")};
  } else if (name == "microsoft") {
    // Here the offline_access scope is what asks for the refresh token. With no client secret in
    // the record, post sends none.
    p = Provider{.name = "microsoft",
                 .label = "Microsoft",
                 .authorize = "https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
                 .token = "https://login.microsoftonline.com/common/oauth2/v2.0/token",
                 .scopes = {"https://outlook.office.com/IMAP.AccessAsUser.All",
                            "https://outlook.office.com/SMTP.Send", "offline_access"},
                 .client_id = env("ORLIX_MAIL_MICROSOFT_CLIENT_ID").value_or(""),
                 .extra = {{"prompt", "select_account"}},
                 .imap = {"outlook.office365.com", 993, "tls"},
                 .smtp = {"smtp.office365.com", 587, "starttls"},
                 .client_secret = std::nullopt};
  } else {
    return fail(fmt::format("OrlixMail cannot sign in to {} yet.", name));
  }
  // Reached with an empty id when the provider's client id variable is unset or blank; "test" has
  // a fixed id and passes.
  if (p.client_id.empty())
    return fail(fmt::format(
        "Signing in with {0} needs OrlixMail registered with {0}, and that registration is not "
        "set up yet. Until it is, connect this account through Thunderbird.",
        p.label));
  return p;
}

// Takes what follows the last "@", or the whole text when there is none, so a bare domain works
// too. Only the input is lowered, so the listed domains must be in lower case.
std::optional<std::string> provider_for_email(std::string_view address) {
  const std::size_t at = address.rfind('@');
  const std::string domain =
      ascii::lower(at == std::string_view::npos ? address : address.substr(at + 1));
  for (std::string_view d : kGoogleConsumerDomains)
    if (domain == d) return "google";
  for (std::size_t i = 0; i < kMicrosoftConsumerDomains.size(); ++i) {
    const std::string_view d = kMicrosoftConsumerDomains[i];
    if (domain == d) return "microsoft";
    // Depends on the order of kMicrosoftConsumerDomains: a new entry among the first three would
    // gain this matching. The label keeps its dot, so "outlook.com" gives "outlook.", which
    // matches "outlook.de" but not "outlooks.de".
    if (i < 3) {  // country variants of the first three: outlook.de, hotmail.co.uk, live.fr
      const std::string_view label = d.substr(0, d.find('.') + 1);
      if (domain.starts_with(label)) return "microsoft";
    }
  }
  return std::nullopt;
}

}  // namespace orlix_mail::oauth
