// The pieces of the state snapshot: account views, accounts as the page sees them and the agenda.
#include <time.h>

#include <fmt/format.h>

#include "ops.hpp"
#include "orlix_mail/calendar.hpp"
#include "orlix_mail/diag.hpp"
#include "orlix_mail/oauth_values.hpp"

namespace orlix_mail::service {
namespace {

bool thunderbird(const AccountConfig& c) {
  return c.backend == "thunderbird";
}
bool oauth(const AccountConfig& c) {
  return c.auth == "oauth";
}

std::string read_failed(const std::string& e) {
  return fmt::format("The local copy of your mail could not be read: {}", e);
}

}  // namespace

// An account with id 7 gets the view id account-7 and the query account:7; the query carries the
// id, so two accounts with the same label stay apart.
View account_view(const store::StoredAccount& account) {
  View v;
  v.id = "account-" + account.id;
  v.name = account.config.label;
  v.color = account.config.color;
  v.query = "account:" + account.id;
  return v;
}

// Error text wins over the note in the record, but the note still counts towards the password flag
// when both are present.
Account account_record(const store::StoredAccount& account, const std::optional<std::string>& error,
                       const std::optional<std::string>& note, bool sending_refused) {
  const AccountConfig& c = account.config;
  Account a;
  a.id = account.id;
  a.email = c.email;
  a.name = c.name;
  a.label = c.label;
  a.color = c.color;
  a.backend = c.backend;
  if (oauth(c) && c.provider) a.provider = c.provider;
  // The sign-in test below reads this merged text, so a note can ask for a sign-in too when there
  // is no error.
  a.error = error ? error : note;
  const bool no_password = oauth(c) || thunderbird(c);
  if (oauth(c) && !thunderbird(c) && a.error)
    a.needs_sign_in = a.error->find(oauth::kSignedOut) != std::string::npos ||
                      a.error->starts_with(oauth::kRenewalLostStart) || *a.error == kSignInMissing;
  // Server settings and the user name are filled in only for accounts that use a password; for
  // OAuth and Thunderbird accounts they stay as Account initialises them.
  if (!no_password) {
    // A note or a refused send is enough without any error. The last test matches part of a
    // sentence, so rewording that failure where it is produced would stop the flag from being set.
    a.needs_password =
        note.has_value() || sending_refused ||
        (error && (*error == kMissingPassword ||
                   error->find("refused the user name or password") != std::string::npos));
    a.imap = c.imap;
    a.smtp = c.smtp;
    a.user = c.user;
  }
  return a;
}

// Gives the local midnight that began the day, in milliseconds. If the time cannot be converted or
// the date is not accepted, the instant passed in comes back instead: 1700000000 gives
// 1700000000000.
std::int64_t day_start_ms(std::int64_t now_seconds) {
  time_t t = static_cast<time_t>(now_seconds);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return now_seconds * 1000;
  // tm_year counts from 1900 and tm_mon from 0, so 9 March 2025 arrives as 125, 2, 9 and is passed
  // on as 2025, 3, 9.
  auto w = calendar::wall(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                          static_cast<unsigned>(local.tm_mday));
  if (!w) return now_seconds * 1000;
  // local_ms reads a midnight that the clocks skip (a change at 00:00) with the offset before
  // the gap, which is the instant the day begins.
  return calendar::local_ms(*w);
}

// Both reads finish before any entry is built, so a failed one returns the error sentence and
// never a partial agenda.
Result<std::vector<std::string>> agenda_of(store::Store& store, std::int64_t from,
                                           std::int64_t to) {
  auto rows = store.invites();
  if (!rows) return fail(read_failed(rows.error()));
  auto accounts = store.accounts();
  if (!accounts) return fail(read_failed(accounts.error()));
  std::map<std::string, std::string> colors;
  for (const auto& a : *accounts) colors.emplace(a.id, a.config.color);
  std::vector<calendar::Invite> invites;
  invites.reserve(rows->size());
  for (const auto& r : *rows) invites.push_back({r.account, r.id, r.body, r.date});
  std::vector<std::string> out;
  calendar::LeftOut left;
  for (const auto& entry : calendar::agenda(invites, from, to, &left))
    out.push_back(calendar::entry_json(entry, colors));
  // Series over the limit do not fail the call: they are only reported here, and the entries that
  // were expanded are still returned.
  if (left.series > 0)
    diag(
        fmt::format("the agenda expands at most {} repeating events of one invitation; {} more "
                    "in {} of them were left out",
                    calendar::kMaxSeriesPerText, left.series, left.texts));
  return out;
}

}  // namespace orlix_mail::service
