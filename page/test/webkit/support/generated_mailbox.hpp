// A generated mailbox of many summaries for the page's window tests and its list benchmark:
// the program's side of mail_state, mail_list and mail_sync, answered from memory.
#pragma once

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orlix_base/json.hpp"
#include "webshell/app.hpp"

namespace page_test {

using orlix_base::json::Value;

inline constexpr std::int64_t kHour = 3600000;
inline constexpr std::int64_t kDay = 24 * kHour;

// Local midnight at the start of today, in milliseconds.
inline std::int64_t local_midnight_ms() {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  t.tm_hour = 0;
  t.tm_min = 0;
  t.tm_sec = 0;
  // With -1, mktime works out for itself whether summer time held at midnight. Keeping the flag of
  // the present moment would put the result an hour off on a day when the clocks change.
  t.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&t)) * 1000;
}

inline Value person(const std::string& name, const std::string& address) {
  return Value::object({{"name", Value::string(name)}, {"address", Value::string(address)}});
}

// A null role is written as JSON null rather than as a string, for a folder with no special part
// to play.
inline Value folder(const char* role, const char* name, const char* path, int total, int unread) {
  return Value::object({{"role", role ? Value::string(role) : Value::null()},
                        {"name", Value::string(name)},
                        {"path", Value::string(path)},
                        {"total", Value::integer(total)},
                        {"unread", Value::integer(unread)}});
}

// One generated message as the engine lists it.
struct Mail {
  std::string id, account, role, folder, from_name, from_address, subject, preview;
  std::int64_t date = 0;
  bool seen = true;
  int attachments = 0;
  // Zero stands for a message that is not snoozed; json() then writes null instead of a time.
  std::int64_t snoozed_until = 0;

  Value json() const {
    return Value::object({
        {"id", Value::string(id)},
        {"account", Value::string(account)},
        {"role", Value::string(role)},
        {"folder", Value::string(folder)},
        {"from", person(from_name, from_address)},
        {"to", Value::array({person("", account == "a1" ? "me@home.example" : "me@work.example")})},
        {"cc", Value::array()},
        {"subject", Value::string(subject)},
        {"preview", Value::string(preview)},
        {"date", Value::integer(date)},
        {"seen", Value::boolean(seen)},
        {"flagged", Value::boolean(false)},
        {"answered", Value::boolean(false)},
        {"draft", Value::boolean(false)},
        {"attachments", Value::integer(attachments)},
        {"list", Value::boolean(false)},
        {"labels", Value::array()},
        {"snoozedUntil", snoozed_until ? Value::integer(snoozed_until) : Value::null()},
        {"messageId", Value::string("<" + id + "@gen.example>")},
    });
  }
};

// n inbox messages, newest first: three today, two yesterday, the rest from fifteen days
// back, one every twenty hours; every third unread, every fiftieth from the eighth snoozed
// for a week; two accounts in turn. One archived message besides: "Quaternion notes".
inline std::vector<Mail> generate(int n, std::int64_t midnight) {
  static const char* const kNames[] = {"Ann Archer", "Ben Brook", "Cara Cole",     "Émile Durand",
                                       "Dan Dale",   "Zoë Quinn", "Ann-Marie Lee", "Hal North"};
  static const char* const kTopics[] = {"Invoice for March", "Lunch plans",  "Café opening",
                                        "Invoice overdue",   "Weekly notes", "Résumé review",
                                        "Trip photos",       "Board meeting"};
  std::vector<Mail> out;
  for (int i = 0; i < n; ++i) {
    Mail m;
    m.account = i % 2 == 0 ? "a1" : "a2";
    // The last part counts across both accounts, so it is unique in the whole inbox: i = 0 gives
    // "a1:1:1" and i = 1 gives "a2:1:2".
    m.id = m.account + ":1:" + std::to_string(i + 1);
    m.role = "inbox";
    m.folder = "INBOX";
    const char* name = kNames[i % 8];
    m.from_name = name;
    std::string local;
    // Keeps just the ASCII capitals, in lower case, as the local part: "Ann Archer" gives "aa" and
    // "Ann-Marie Lee" gives "aml". The bytes of an accented capital fall outside A to Z, so "Émile
    // Durand" gives "d" and the address stays ASCII.
    for (const char* p = name; *p; ++p)
      if (*p >= 'A' && *p <= 'Z') local += static_cast<char>(*p - 'A' + 'a');
    // Eight names against thirteen numbers make 104 different senders before a pair comes back:
    // message 0 is from aa0, message 8 from aa8, and message 104 from aa0 again.
    m.from_address = local + std::to_string(i % 13) + "@people.example";
    // Adding i / 8 moves the topics on by one after each round of names, so a sender does not keep
    // one topic. Ann Archer sends "Invoice for March 0" and then, at i = 8, topic (1 + 8) % 8 = 1,
    // "Lunch plans 8". The number at the end keeps subjects distinct.
    m.subject = std::string(kTopics[(i / 8 + i) % 8]) + " " + std::to_string(i);
    m.preview = "A short preview of message " + std::to_string(i) +
                ", with an invoice mentioned now and then.";
    // Dates fall as i grows: messages 0 to 2 lie three, two and one hours after midnight, 3 and 4
    // lie three and six hours before it, and 5 lies exactly fifteen days back. Nothing falls
    // between yesterday and that day.
    if (i < 3)
      m.date = midnight + (3 - i) * kHour;
    else if (i < 5)
      m.date = midnight - (i - 2) * 3 * kHour;
    else
      m.date = midnight - 15 * kDay - (i - 5) * 20 * kHour;
    m.seen = i % 3 != 0;
    m.attachments = i % 7 == 0 ? 1 : 0;
    // Picks messages 7, 57, 107 and so on. They keep the inbox role, so state_of() still counts
    // them there.
    if (i % 50 == 7) m.snoozed_until = midnight + 7 * kDay;
    out.push_back(std::move(m));
  }
  Mail a;
  // The middle part is 3 where inbox ids have 1, so this id cannot clash with a generated one.
  a.id = "a1:3:1";
  a.account = "a1";
  a.role = "archive";
  a.folder = "Archive";
  a.from_name = "Rowan Hamilton";
  a.from_address = "rowan@bridge.example";
  a.subject = "Quaternion notes";
  a.preview = "Carved into the bridge.";
  // It comes last in the vector whatever its date. From n = 37 on, the inbox reaches further back
  // than forty days, so the end of the vector is then no longer in date order.
  a.date = midnight - 40 * kDay;
  out.push_back(std::move(a));
  return out;
}

// Builds the answer to mail_state from the same mails that mail_list filters, so the inbox counts
// agree with the rows. With generate(6, ...) each account has three inbox messages, one of them
// unread.
inline Value state_of(const std::vector<Mail>& mails) {
  auto account = [](const char* id, const char* email, const char* label, const char* color) {
    return Value::object({{"id", Value::string(id)},
                          {"email", Value::string(email)},
                          {"name", Value::string("Ada")},
                          {"label", Value::string(label)},
                          {"color", Value::string(color)},
                          {"backend", Value::string("imap")},
                          {"aliases", Value::array()},
                          {"needsPassword", Value::boolean(false)}});
  };
  // Index 0 is "a1" and index 1 any other account, the same k that the folders lambda takes.
  int unread[2] = {0, 0}, total[2] = {0, 0};
  for (const auto& m : mails) {
    if (m.role != "inbox") continue;
    int k = m.account == "a1" ? 0 : 1;
    total[k] += 1;
    unread[k] += m.seen ? 0 : 1;
  }
  // Only the inbox counts are computed. The archive's 1 for the first account matches the single
  // archived message of generate(), and has to change along with it; the drafts are bare numbers
  // with no messages behind them.
  auto folders = [&](const char* id, int k) {
    return Value::object(
        {{"account", Value::string(id)},
         {"folders", Value::array({folder("inbox", "Inbox", "INBOX", total[k], unread[k]),
                                   folder("archive", "Archive", "Archive", k == 0 ? 1 : 0, 0),
                                   folder("drafts", "Drafts", "Drafts", 2 + k, 0)})}});
  };
  return Value::object({
      {"accounts", Value::array({account("a1", "me@home.example", "Home", "#3b8beb"),
                                 account("a2", "me@work.example", "Work", "#8b5cf6")})},
      {"folders", Value::array({folders("a1", 0), folders("a2", 1)})},
      {"views", Value::array()},
      {"agenda", Value::array()},
      {"settings", Value::object({{"theme", Value::string("light")},
                                  {"remoteAlways", Value::boolean(false)},
                                  {"remoteSenders", Value::array()}})},
      {"secretStore", Value::string("keyring")},
  });
}

// Answers the page's state, list and sync commands, remembering each call with its scope.
struct Mailbox {
  // Must stay declared before state: members are initialised in this order, and state is computed
  // from mails after the constructor has moved the vector in.
  std::vector<Mail> mails;
  // Computed once at construction, so a later change to mails does not reach the counts in it.
  Value state;
  // Guards asked alone, so that count() can be called while commands are being recorded; mails and
  // state are read without it.
  std::mutex lock;
  std::vector<std::pair<std::string, std::string>> asked;  // name, argument JSON

  explicit Mailbox(std::vector<Mail> m) : mails(std::move(m)), state(state_of(mails)) {}

  // Empty args count each call of that name. Otherwise the text must equal the dumped arguments
  // exactly, so key order and spacing matter.
  std::size_t count(std::string_view name, std::string_view args = {}) {
    std::lock_guard g(lock);
    std::size_t n = 0;
    for (const auto& [cmd, a] : asked) n += cmd == name && (args.empty() || a == args);
    return n;
  }

  bool handle(webshell::Invocation& inv) {
    {
      // The inner block lets go of the lock before any reply is made. A command is recorded even
      // when handle() then declines it.
      std::lock_guard g(lock);
      asked.emplace_back(inv.name, inv.args.dump());
    }
    if (inv.name == "mail_state") {
      inv.reply.ok(state.dump());
    } else if (inv.name == "mail_list") {
      const Value* scope = inv.args.find("scope");
      // Treats a missing scope, a missing key and a JSON null alike: each gives a null pointer,
      // which below means no filter.
      auto text = [&](const char* key) -> const Value* {
        const Value* v = scope && scope->is_object() ? scope->find(key) : nullptr;
        return v && !v->is_null() ? v : nullptr;
      };
      const Value* role = text("role");
      const Value* path = text("folder");
      const Value* accounts = text("accounts");
      std::vector<Value> out;
      for (const auto& m : mails) {
        // A filter that is present but not a string matches no message, rather than being ignored.
        if (role && (!role->is_string() || role->as_string() != m.role)) continue;
        if (path && (!path->is_string() || path->as_string() != m.folder)) continue;
        // The message's account must be among those listed, so an empty list gives an empty
        // answer, while a null one lets both accounts through.
        if (accounts) {
          bool found = false;
          for (const auto& a : accounts->items())
            found = found || (a.is_string() && a.as_string() == m.account);
          if (!found) continue;
        }
        out.push_back(m.json());
      }
      inv.reply.ok(Value::array(std::move(out)).dump());
    } else if (inv.name == "mail_sync") {
      inv.reply.ok("null");
    } else {
      return false;
    }
    return true;
  }
};

}  // namespace page_test
