/*
 * Answers the page's suite-account commands, turning what the sign-in library returns into JSON
 * text or an error. Signing in takes several calls: begin_sign_in leaves an open listener in the
 * shared PendingSignIn and answers its port, await_sign_in takes that listener and blocks until
 * the browser comes back, and account_exchange passes the code and verifier on. The site commands
 * run through answer_with_place, which lends them the settings path, token keeper and waits for
 * one call. PendingSignIn is used under its lock, because a cancel can arrive while another thread
 * waits.
 */
#include "account/account.hpp"

#include <cstdlib>
#include <exception>
#include <functional>
#include <utility>

#include "account/pending.hpp"
#include "orlix_base/json.hpp"
#include "orlix_base/utf8.hpp"
#include "orlix_signin/settings.hpp"
#include "webshell/args.hpp"

namespace orlixmail::account {
namespace {

namespace args = webshell::args;
namespace site = orlix_signin::account;
using orlix_base::fail;
using orlix_base::Result;
using orlix_base::Status;

constexpr char kSuiteKey[] = "suite";

std::string callback_json(const orlix_signin::Callback& cb) {
  orlix_base::json::Writer w;
  // An absent value is written as null and its key is kept, so a callback that carries just an
  // error still yields all three keys.
  auto field = [&](const char* key, const std::optional<std::string>& v) {
    w.key(key);
    if (v)
      w.string(*v);
    else
      w.null();
  };
  w.begin_object();
  field("code", cb.code);
  field("state", cb.state);
  field("error", cb.error);
  w.end_object();
  return w.take();
}

// Runs work with the settings file's place; a job that throws still answers, with `prefix`
// before the exception's text.
void answer_with_place(webshell::Invocation& inv, const std::string& prefix,
                       const std::function<Result<std::string>(const site::At&)>& work) {
  try {
    auto path = orlix_signin::settings::settings_path();
    if (!path) return inv.reply.error(std::move(path).error());
    // The At passed to work holds a raw pointer to this Place's keeper, so the Place must outlive
    // the call and work must not store the At.
    const Place place(suite_secrets(inv.app));
    inv.reply.answer(work(place.at(*path)));
  } catch (const std::exception& e) {
    inv.reply.error(prefix + e.what());
  } catch (...) {
    inv.reply.error(prefix + "the task ended without a result");
  }
}

Result<std::string> null_or(Status s) {
  if (!s) return fail(std::move(s).error());
  return std::string("null");
}

// Only a failed Result becomes an error here; a reply that arrived with an unsuccessful status
// still goes to the page as JSON.
Result<std::string> reply_or(Result<site::Reply> r) {
  if (!r) return fail(std::move(r).error());
  return site::reply_json(*r);
}

}  // namespace

Result<std::optional<std::string>> StoreKeeper::get() {
  auto got = store_->get(kSuiteKey);
  // A store failure stays an error and is not turned into an empty optional, so an unreadable
  // store is not mistaken for one without a token.
  if (!got) return fail(got.error().message);
  return *got;
}

Status StoreKeeper::put(const std::string& token) {
  auto done = store_->put(kSuiteKey, token);
  if (!done) return fail(done.error().message);
  return {};
}

Status StoreKeeper::remove() {
  auto done = store_->remove(kSuiteKey);
  if (!done) return fail(done.error().message);
  return {};
}

SuiteSecrets suite_secrets(const webshell::AppHandle& app) {
  // A managed SuiteSecrets wins outright: its store is used even when null, and the environment is
  // not consulted.
  if (auto given = app.try_state<SuiteSecrets>()) return *given;
  SuiteSecrets s;
  const char* choice = std::getenv("ORLIX_MAIL_SECRET_STORE");
  // The null test must come first, since a string_view cannot be built from a null pointer. The
  // match is exact, so "File" or an empty value still selects the keyring.
  if (choice == nullptr || std::string_view(choice) != "file")
    s.store =
        std::make_shared<orlix_mail::secret::Keyring>(orlix_mail::secret::Items::SuiteAccount);
  return s;
}

Place::Place(SuiteSecrets s) : secrets(std::move(s)) {
  // The parameter has been moved from by now, so the body reads the member. Without a store the
  // keeper stays null, and at() hands that null on.
  if (secrets.store) keeper = std::make_unique<StoreKeeper>(secrets.store);
}

site::At Place::at(std::filesystem::path path) const {
  return site::At{std::move(path), keeper.get(), secrets.timing};
}

std::string account_state_json(const AccountState& s) {
  orlix_base::json::Writer w;
  w.begin_object().key("signedIn").boolean(s.signed_in).key("name");
  if (s.name)
    w.string(*s.name);
  else
    w.null();
  w.key("offline").boolean(s.offline).end_object();
  return w.take();
}

std::optional<std::string> shown_name(const nlohmann::json& v) {
  if (!v.is_object()) return std::nullopt;
  // The returned view points into v's own string, so it is copied into a std::string before it
  // leaves shown_name. A missing or non-string member reads as empty.
  auto text = [&](const char* key) -> std::string_view {
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return {};
    return orlix_base::utf8::trim_white_space(it->get_ref<const std::string&>());
  };
  if (auto name = text("name"); !name.empty()) return std::string(name);
  if (auto user = text("username"); !user.empty())
    return std::string(user.substr(0, user.find('@')));
  return std::nullopt;
}

AccountState account_state_at(const site::At& at) {
  if (!site::signed_in_at(at)) return {};
  auto reply = site::whoami_at(at);
  // These two statuses give the default state: signed out, no name, not offline. They are tested
  // first so that they cannot reach the offline answer below.
  if (reply && (reply->status == 0 || reply->status == 401)) return {};
  if (reply && reply->status >= 200 && reply->status <= 299)
    return {true, shown_name(reply->body), false};
  // Reached when the request failed or came back with another status, such as 503. The name then
  // comes from the remembered "accountState" setting; a missing entry becomes a null value, for
  // which shown_name finds no name.
  const auto settings = orlix_signin::settings::read_at(at.path);
  auto it = settings.find("accountState");
  const nlohmann::json remembered = it == settings.end() ? nlohmann::json() : *it;
  return {site::signed_in_at(at), shown_name(remembered), true};
}

void begin_sign_in(webshell::Invocation& inv) {
  // The listener is opened before the lock is taken, because opening can fail and the lock is kept
  // for steps that cannot.
  auto opened = orlix_signin::open_listener();
  if (!opened) return inv.reply.error(std::move(opened).error());
  auto pending = inv.app.try_state<PendingSignIn>();
  if (!pending) return inv.reply.error("Mail is closing.");
  {
    std::lock_guard<std::mutex> hold(pending->lock);
    pending->listener = std::move(opened->listener);  // an older one closes here
  }
  inv.reply.ok(std::to_string(opened->port));
}

void await_sign_in(webshell::Invocation& inv) {
  auto state = args::text(inv.args, inv.name, "state");
  if (!state) return inv.reply.error(std::move(state).error());
  std::optional<orlix_signin::Listener> listener;
  auto pending = inv.app.try_state<PendingSignIn>();
  if (!pending) return inv.reply.error("Mail is closing.");
  {
    std::lock_guard<std::mutex> hold(pending->lock);
    // The swap empties the shared slot, so a second await finds no listener and is refused. Taking
    // the stopper under the same lock leaves no gap for a cancel: it either closes the listener
    // still in the slot or stops the wait.
    listener.swap(pending->listener);
    // Closing Settings while the browser is open cancels the wait.
    if (listener) pending->waiting = listener->stopper();
  }
  if (!listener) return inv.reply.error("the sign-in was not started");
  try {
    orlix_signin::WaitTiming timing;
    timing.deadline = suite_secrets(inv.app).timing.sign_in;
    auto got = orlix_signin::wait_for_callback(std::move(*listener), *state, timing);
    {
      std::lock_guard<std::mutex> hold(pending->lock);
      pending->waiting.reset();
    }
    if (!got) return inv.reply.error(std::move(got).error());
    inv.reply.ok(callback_json(*got));
  } catch (const std::exception& e) {
    inv.reply.error(std::string("the sign-in task failed: ") + e.what());
  } catch (...) {
    inv.reply.error("the sign-in task failed: the wait ended without a result");
  }
}

void cancel_sign_in(webshell::Invocation& inv) {
  auto pending = inv.app.try_state<PendingSignIn>();
  if (!pending) return inv.reply.error("Mail is closing.");
  // Also answers null when nothing is under way, so the page may cancel at any time.
  pending->cancel();
  inv.reply.ok("null");
}

void account_signed_in(webshell::Invocation& inv) {
  const Place place(suite_secrets(inv.app));
  inv.reply.ok(site::signed_in(place.keeper.get()) ? "true" : "false");
}

void account_exchange(webshell::Invocation& inv) {
  auto code = args::text(inv.args, inv.name, "code");
  if (!code) return inv.reply.error(std::move(code).error());
  auto verifier = args::text(inv.args, inv.name, "verifier");
  if (!verifier) return inv.reply.error(std::move(verifier).error());
  answer_with_place(inv, "", [&](const site::At& at) {
    return null_or(site::exchange_at(at, *code, *verifier));
  });
}

void account_sign_out(webshell::Invocation& inv) {
  answer_with_place(inv, "", [](const site::At& at) {
    return null_or(site::sign_out_at(at, at.timing.sign_out));
  });
}

void account_whoami(webshell::Invocation& inv) {
  answer_with_place(inv, "", [](const site::At& at) { return reply_or(site::whoami_at(at)); });
}

void account_destinations(webshell::Invocation& inv) {
  answer_with_place(inv, "",
                    [](const site::At& at) { return reply_or(site::destinations_at(at)); });
}

void mail_account_state(webshell::Invocation& inv) {
  answer_with_place(inv, "", [](const site::At& at) -> Result<std::string> {
    return account_state_json(account_state_at(at));
  });
}

}  // namespace orlixmail::account
