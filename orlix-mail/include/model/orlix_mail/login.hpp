// What an account signs in with: its password, or a current OAuth 2.0 access token.
// IMAP turns a password into LOGIN and a token into AUTHENTICATE XOAUTH2; SMTP likewise.
#pragma once

#include <string>

namespace orlix_mail {

struct Login {
  enum class Kind { Password, AccessToken };
  Kind kind = Kind::Password;
  std::string secret;  // never logged

  static Login password(std::string p) { return {Kind::Password, std::move(p)}; }
  static Login access_token(std::string t) { return {Kind::AccessToken, std::move(t)}; }
  bool is_token() const { return kind == Kind::AccessToken; }
  bool operator==(const Login&) const = default;
};

}  // namespace orlix_mail
