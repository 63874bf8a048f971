/*
 * Turns a title, notes, an optional priority and an optional due date into one JSON POST to the
 * OrlixList site, and the answer into compact JSON text or one sentence for the user.
 * mail_add_task reads the typed arguments, add_task finds the settings file and turns exceptions
 * into failures, and add_task_at does the checks and the request. The checks come before the
 * settings and the token are read, so a refused value costs no request. The request runs on the
 * calling thread, which waits for it.
 */
#include "tasks/tasks.hpp"

#include <exception>

#include <nlohmann/json.hpp>

#include "account/account.hpp"
#include "orlix_base/utf8.hpp"
#include "orlix_signin/settings.hpp"
#include "webshell/args.hpp"

namespace orlixmail::tasks {
namespace {

namespace args = webshell::args;
namespace site = orlix_signin::account;
using orlix_base::fail;
using orlix_base::Result;
using Json = nlohmann::json;

constexpr std::size_t kTitleLength = 255;

// The words joined by one space, cut to the first 255 scalar values.
std::string clean_title(std::string_view t) {
  std::string joined;
  std::size_t i = 0;
  while (i < t.size()) {
    // The result is the byte length of the white space at i, 0 where there is none, so multi-byte
    // spaces such as U+3000 part words too.
    if (std::size_t ws = orlix_base::utf8::white_space_at(t, i)) {
      i += ws;
      continue;
    }
    std::size_t end = i;
    while (end < t.size() && orlix_base::utf8::white_space_at(t, end) == 0) ++end;
    // Added only before a second or later word, so neither end gets a space: " a \n b" becomes "a
    // b".
    if (!joined.empty()) joined.push_back(' ');
    joined.append(t.substr(i, end - i));
    i = end;
  }
  std::size_t cut = 0;
  // Counts scalar values but moves cut by bytes, so a multi-byte character is kept or dropped
  // whole. Where sequence_length gives 0 the step is one byte, which keeps the loop moving.
  for (std::size_t scalars = 0; cut < joined.size() && scalars < kTitleLength; ++scalars) {
    const std::size_t n = orlix_base::utf8::sequence_length(joined, cut);
    cut += n == 0 ? 1 : n;
  }
  joined.resize(cut);
  return joined;
}

// An empty string passes; good_date fixes the lengths before it asks.
bool digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Checks the shape and the ranges, not the calendar: 2026-02-31 passes, 2026-10-32 does not. The
// size is in bytes, and testing it first keeps the fixed indexes inside the string.
bool good_date(std::string_view d) {
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  const std::string_view y = d.substr(0, 4), m = d.substr(5, 2), day = d.substr(8, 2);
  if (!digits(y) || !digits(m) || !digits(day)) return false;
  const int month = (m[0] - '0') * 10 + (m[1] - '0');
  const int dd = (day[0] - '0') * 10 + (day[1] - '0');
  return month >= 1 && month <= 12 && dd >= 1 && dd <= 31;
}

// With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the default handler would
// throw. The indent of -1 gives one line.
std::string dump(const Json& v) {
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The message of the first member (in key order) of a 400 answer.
std::string first_complaint(const Json& body) {
  const std::string fallback = "OrlixList did not accept that task.";
  if (!body.is_object() || body.empty()) return fallback;
  const auto first = body.begin();
  const Json& v = first.value();
  const Json* message = nullptr;
  if (v.is_string())
    message = &v;
  else if (v.is_array() && !v.empty() && v[0].is_string())
    message = &v[0];
  if (message == nullptr) return fallback;
  const std::string& text = message->get_ref<const std::string&>();
  // These two keys name no field of the task, so their text stands alone. Another key is put in
  // front: {"title": ["Too long."]} gives "title: Too long."
  if (first.key() == "detail" || first.key() == "non_field_errors") return text;
  return first.key() + ": " + text;
}

Result<std::string> answer_of(const site::Answer& a) {
  switch (a.status) {
    case 200:
    case 201:
      return dump(a.body);
    case 400:
      return fail(first_complaint(a.body));
    case 401:
      return fail("Sign in again with your OrlixOffice account.");
    case 403:
      // The body is const, and operator[] on a const object needs the key to exist, so contains
      // has to come first.
      if (a.body.is_object() && a.body.contains("detail") && a.body["detail"].is_string())
        return fail(a.body["detail"].get<std::string>());
      return fail("OrlixList would not accept this account.");
    case 503:
      return fail("The OrlixOffice account service cannot be reached. Try again shortly.");
    default:
      return fail("OrlixList answered with status " + std::to_string(a.status) + ".");
  }
}

}  // namespace

Result<std::string> add_task_at(const site::At& at, const std::string& title,
                                const std::string& notes, std::optional<std::uint8_t> priority,
                                const std::optional<std::string>& due_date) {
  Json task = Json::object();
  const std::string t = clean_title(title);
  if (t.empty()) return fail("A task needs a title.");
  task["title"] = t;
  // Notes of white space alone are left out; others are sent as given, untrimmed.
  if (!orlix_base::utf8::trim_white_space(notes).empty()) task["notes"] = notes;
  if (priority) {
    if (*priority < 1 || *priority > 3)
      return fail("A task's priority is 1 (low), 2 (medium) or 3 (high).");
    task["priority"] = *priority;
  }
  if (due_date) {
    const std::string_view d = orlix_base::utf8::trim_white_space(*due_date);
    // A blank due date counts as none and is not an error.
    if (!d.empty()) {
      if (!good_date(d)) return fail("A due date is written year-month-day, such as 2026-10-30.");
      task["due_date"] = std::string(d);
    }
  }
  // Nothing before this line touches the settings or the token, so a bad value is reported even to
  // a user who is not signed in.
  const auto settings = orlix_signin::settings::read_at(at.path);
  auto token = site::stored_token(at, settings);
  if (!token) return fail("Sign in with your OrlixOffice account to add tasks.");
  auto address = site::site_at(settings);
  if (!address) return fail(std::move(address).error());
  site::install_tls_provider();
  site::Request r;
  r.method = "POST";
  r.url = *address + "/api/todos/";
  r.token = std::move(token);
  r.json = dump(task);
  r.user_agent = std::string(kUserAgent);
  r.connect = at.timing.connect;
  r.timeout = at.timing.request;
  auto answered = site::send(r);
  if (!answered) return fail(std::move(answered).error());
  return answer_of(*answered);
}

Result<std::string> add_task(const webshell::AppHandle& app, const std::string& title,
                             const std::string& notes, std::optional<std::uint8_t> priority,
                             const std::optional<std::string>& due_date) {
  auto path = orlix_signin::settings::settings_path();
  if (!path) return fail(std::move(path).error());
  try {
    const account::Place place(account::suite_secrets(app));
    return add_task_at(place.at(*path), title, notes, priority, due_date);
  } catch (const std::exception& e) {
    return fail(std::string("The task could not be sent: ") + e.what());
  } catch (...) {
    return fail("The task could not be sent: the task ended without a result");
  }
}

void mail_add_task(webshell::Invocation& inv) {
  auto title = args::text(inv.args, inv.name, "title");
  if (!title) return inv.reply.error(std::move(title).error());
  auto notes = args::text(inv.args, inv.name, "notes");
  if (!notes) return inv.reply.error(std::move(notes).error());
  // The range only makes the value fit the uint8_t below. 0 or 4 gets through here and is refused
  // by add_task_at with its own sentence.
  auto priority = args::optional_integer(inv.args, inv.name, "priority", 0, 255);
  if (!priority) return inv.reply.error(std::move(priority).error());
  auto due = args::optional_text(inv.args, inv.name, "dueDate");
  if (!due) return inv.reply.error(std::move(due).error());
  std::optional<std::uint8_t> p;
  // The outer value is the parse result, already checked; the inner one is empty when no priority
  // was given.
  if (*priority) p = static_cast<std::uint8_t>(**priority);
  inv.reply.answer(add_task(inv.app, *title, *notes, p, *due));
}

}  // namespace orlixmail::tasks
