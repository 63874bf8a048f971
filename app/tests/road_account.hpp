// The road tests' page-side account: Dovecot's test user, added through the page's backend.
#pragma once

namespace app_test {

// Defines `addAlice(imap, smtp)` in a page script: adds the user "alice" with its password as
// an IMAP account on the given servers and answers the new account's id.
inline constexpr char kAddAlice[] = R"js(
  const addAlice = (imap, smtp) => MailBackend.addAccount({
    email: "alice@example.org", name: "Alice", label: "Road", color: "#336699",
    backend: "imap", auth: "", provider: null, imap, smtp, user: "alice", password: "alicepw",
  });
)js";

}  // namespace app_test
