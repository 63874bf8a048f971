// What the parser and the calendar reader make of every file of the corpus (three sets of
// third-party mail and calendars, beside the checkout), held in tests/data/corpus/expected.jsonl:
// a change to any field of any file fails here until the expected file is rewritten
// (scripts/corpus-expected) and the moved lines are read.
//
// Each set also holds an independent reader's lines. Where we differ from it, the expected line
// carries a one-line reason per field ("oracle wrong: ...", "both defensible: ...", "open: ...");
// a new difference is written "unreviewed" and fails until someone reads it.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <date/tz.h>

#include "calendar/helpers.hpp"
#include "orlix_mail/calendar.hpp"
#include "orlix_mail/parse.hpp"
#include "parse/common.hpp"
#include "parse/mime.hpp"

namespace {

using namespace orlix_mail;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// These folder names are also the first part of every line key, so renaming a set orphans its
// lines in the expected file.
constexpr const char* kSets[] = {"set-1", "set-2", "set-3"};
constexpr const char* kAccount = "corpus";
// [2024-01-01, 2027-01-01) UTC: the window the oracle expanded over.
constexpr std::int64_t kFrom = 1704067200000;
// The end is exclusive. The oracle's occurrences were listed for this same window, so moving
// either end changes the "between" and agenda values and makes the comparison with the oracle
// meaningless.
constexpr std::int64_t kTo = 1798761600000;
// How far from its start an event's first instances are looked for: a century.
constexpr std::int64_t kInstancesSpan = 100LL * 366 * 24 * 3600 * 1000;
constexpr std::size_t kShown = 10;             // instances and agenda entries written out
constexpr std::size_t kPrefix = 200;           // characters of a text written out
constexpr std::size_t kReported = 20;          // differences printed before a count
constexpr std::size_t kAttachmentsRead = 100;  // at each end of a message's files

// An empty variable counts as unset. The default is a folder next to the checkout, not inside it,
// so a plain checkout may well have no corpus; the fixture's SetUp turns that into a failure.
fs::path corpus_dir() {
  if (const char* dir = std::getenv("ORLIX_CORPUS_DIR"); dir && *dir) return dir;
  return fs::path(ORLIX_SOURCE_DIR).parent_path() / "shared" / "corpus";
}

fs::path expected_path() {
  return fs::path(ORLIX_TEST_DATA) / "corpus" / "expected.jsonl";
}

// Binary mode keeps line ends as they are, which the hashes and the header block test depend on. A
// file that cannot be opened reads as empty text, without an error here.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives lower-case hex, high half of the byte first, so a byte of 10 is written "0a".
std::string sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// The first n characters of valid UTF-8.
std::string first_chars(std::string_view text, std::size_t n) {
  // Each round takes one lead byte and then its continuation bytes (10xxxxxx), so the cut never
  // falls inside a character: of "éa", one character is two bytes. Text shorter than n comes back
  // whole.
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

// Absent text is null, while empty text is an object with length 0, so the two stay apart in the
// expected file. The length is in bytes although the prefix is counted in characters, and the hash
// covers the whole text, so a change past the prefix is still seen.
Json text_value(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return Json{{"first_200", first_chars(*text, kPrefix)},
              {"length", text->size()},
              {"sha256", sha256(*text)}};
}

Json person(const Person& p) {
  return Json{{"name", p.name}, {"address", p.address}};
}

Json persons(const std::vector<Person>& ps) {
  Json out = Json::array();
  for (const Person& p : ps) out.push_back(person(p));
  return out;
}

// The key stays in the line with null when there is no value. The parentheses around the value
// matter: with braces nlohmann::json may build a one-element array instead.
template <class T>
Json optional_value(const std::optional<T>& v) {
  if (!v) return nullptr;
  return Json(*v);
}

// The corpus tests of the quicker summary paths use this form too, so that a failure prints the
// fields; they also compare the structs themselves.
Json summary_json(const Summary& s) {
  return Json{{"from", person(s.from)},
              {"to", persons(s.to)},
              {"cc", persons(s.cc)},
              {"subject", s.subject},
              {"preview", s.preview},
              {"date", s.date},
              {"attachments", s.attachments},
              {"list", s.list},
              {"message_id", optional_value(s.message_id)}};
}

Json invitation_json(const Invitation& i) {
  Json attendees = Json::array();
  for (const Attendee& a : i.attendees)
    attendees.push_back(Json{{"name", a.name}, {"address", a.address}, {"status", a.status}});
  return Json{{"method", i.method},
              {"uid", i.uid},
              {"title", i.title},
              {"start", i.start},
              {"end", i.end},
              {"all_day", i.all_day},
              {"location", i.location},
              {"organizer", person(i.organizer)},
              {"attendees", attendees},
              {"cancelled", i.cancelled},
              {"repeats", optional_value(i.repeats)}};
}

// The message is parsed with the summary made just before it, and "summary_unchanged" records
// whether that summary comes back equal. Files are listed from the message, then fetched again one
// by one through parse::attachment, so "message.files" and "attachments" check two routes to the
// same parts.
Json message_line(const std::string& path, const std::string& raw) {
  const Summary s = parse::summary(raw, kAccount);
  const Message m = parse::message(raw, s);
  Json files = Json::array();
  Json contents = Json::array();
  for (std::size_t i = 0; i < m.files.size(); ++i) {
    const FileInfo& f = m.files[i];
    files.push_back(Json{{"id", f.id},
                         {"name", f.name},
                         {"type", f.type},
                         {"size", f.size},
                         {"inline", f.inline_},
                         {"cid", optional_value(f.cid)},
                         {"url", f.url ? Json{{"length", f.url->size()}, {"sha256", sha256(*f.url)}}
                                       : Json(nullptr)}});
    // Each attachment call parses the message again: of a message with thousands of files, the
    // first and the last ones are read.
    if (i >= kAttachmentsRead && i + kAttachmentsRead < m.files.size()) continue;
    // With 201 files just the one at index 100 is skipped; with 200 or fewer none is. The contents
    // list can therefore be shorter than the file list, which is why its entries carry the id.
    const auto a = parse::attachment(raw, f.id);
    // An id that parse::attachment does not find is written as "missing" rather than left out, so
    // a file that is listed but cannot be fetched shows in the expected file.
    contents.push_back(a ? Json{{"id", f.id},
                                {"name", a->name},
                                {"type", a->type},
                                {"size", a->contents.size()},
                                {"sha256", sha256(a->contents)}}
                         : Json{{"id", f.id}, {"missing", true}});
  }
  Json invites = Json::array();
  for (const Invitation& i : m.invites) invites.push_back(invitation_json(i));
  const parse::ThreadHeaders th = parse::thread_headers(raw);
  return Json{{"path", path},
              {"kind", "message"},
              {"sha256", sha256(raw)},
              {"summary", summary_json(s)},
              {"message", Json{{"summary_unchanged", m.summary == s},
                               {"text", text_value(m.text)},
                               {"html", text_value(m.html)},
                               {"files", files},
                               {"reply_to", persons(m.reply_to)},
                               {"references", m.references},
                               {"invites", invites}}},
              {"attachments", contents},
              {"calendar_of", text_value(parse::calendar_of(raw))},
              {"thread_headers",
               Json{{"message_id", optional_value(th.message_id)}, {"references", th.references}}}};
}

// Writes the wall time without a zone mark, since it is not an instant.
Json wall_json(const std::optional<calendar::Wall>& w) {
  if (!w) return nullptr;
  // Rounding down, not toward zero, keeps times before 1970 right: one second before the epoch
  // belongs to 1969-12-31 and leaves 23:59:59, where truncation would give 1970-01-01 and a
  // negative time.
  const auto days = std::chrono::floor<std::chrono::days>(*w);
  const std::chrono::year_month_day ymd{days};
  const std::chrono::hh_mm_ss hms{*w - days};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                static_cast<long>(hms.seconds().count()));
  return buf;
}

// UTC is recognised by pointer, so this depends on Zone::utc() handing out one shared object, and
// the test must come before the other two. For a VTIMEZONE just the number of parts is written; a
// change inside a part shows through the event's instants.
Json zone_json(const std::shared_ptr<const calendar::Zone>& z) {
  if (!z) return nullptr;
  if (z == calendar::Zone::utc()) return "UTC";
  if (z->tz()) return "tz:" + std::string(z->tz()->name());
  return "vtimezone:" + std::to_string(z->parts().size()) + " parts";
}

// A BYDAY entry becomes "ordinal/weekday" with Sunday as 0, so "-1SU" is written "-1/0" and a
// plain "MO" with ordinal 0 is "0/1".
Json rule_json(const std::optional<calendar::Rule>& r) {
  if (!r) return nullptr;
  Json by_day = Json::array();
  for (const calendar::ByDay& d : r->by_day)
    by_day.push_back(std::to_string(d.ordinal) + "/" + std::to_string(d.weekday.c_encoding()));
  return Json{{"freq", r->freq},
              {"interval", r->interval},
              {"count", optional_value(r->count)},
              {"until", optional_value(r->until)},
              {"by_day", by_day},
              {"by_month", r->by_month},
              {"by_month_day", r->by_month_day},
              {"by_set_pos", r->by_set_pos},
              {"week_start", r->week_start.c_encoding()},
              {"unsupported", r->unsupported}};
}

std::vector<std::int64_t> starts(const std::vector<calendar::Occurrence>& os) {
  std::vector<std::int64_t> out;
  for (const calendar::Occurrence& o : os) out.push_back(o.start_ms);
  return out;
}

// A list of instants as its count, its first ten and a hash of all.
Json instants_json(const std::vector<std::int64_t>& all) {
  // The comma after each number keeps lists apart that would otherwise join to the same digits,
  // such as 1, 23 and 12, 3. The oracle's occurrences go through this same function, so both sides
  // must keep the same order and form for the hashes to agree.
  std::string joined;
  for (const std::int64_t v : all) joined += std::to_string(v) + ",";
  return Json{{"count", all.size()},
              {"first_10",
               std::vector<std::int64_t>(all.begin(), all.begin() + std::min(all.size(), kShown))},
              {"sha256", sha256(joined)}};
}

// The instances from the event's own start on, as many as the expansion's caps give.
std::vector<std::int64_t> first_instances(const calendar::Event& e) {
  // The window starts at the event's own start, not at kFrom, so events long before 2024 still
  // show how their rule begins. An event with fewer than kShown instances in that century gives a
  // shorter list.
  std::vector<std::int64_t> all = starts(e.between(e.start_ms, e.start_ms + kInstancesSpan));
  if (all.size() > kShown) all.resize(kShown);
  return all;
}

// The index is the event's position in the calendar and becomes part of the line key, so a reader
// that returns events in another order moves values between keys. The expansion appears twice:
// over the oracle's window and from the event's own start.
Json event_line(const std::string& path, std::size_t index, const calendar::Event& e) {
  Json attendees = Json::array();
  for (const Attendee& a : e.attendees)
    attendees.push_back(Json{{"name", a.name}, {"address", a.address}, {"status", a.status}});
  Json exdate_days = Json::array();
  for (const calendar::Wall& w : e.exdate_days) exdate_days.push_back(wall_json(w));
  return Json{{"path", path},
              {"index", index},
              {"kind", "event"},
              {"uid", e.uid},
              {"summary", e.summary},
              {"location", e.location},
              {"organizer_name", e.organizer_name},
              {"organizer_address", e.organizer_address},
              {"attendees", attendees},
              {"sequence", e.sequence},
              {"cancelled", e.cancelled},
              {"all_day", e.all_day},
              {"start", wall_json(e.start)},
              {"start_ms", e.start_ms},
              {"end_ms", e.end_ms},
              {"zone", zone_json(e.zone)},
              {"rule", rule_json(e.rule)},
              {"exdates", e.exdates},
              {"exdate_days", exdate_days},
              {"recurrence_id", optional_value(e.recurrence_id)},
              {"recurrence_date", wall_json(e.recurrence_date)},
              {"recurrence_date_only", e.recurrence_date_only},
              {"recurrence_line", optional_value(e.recurrence_line)},
              {"between", instants_json(starts(e.between(kFrom, kTo)))},
              {"first_instances", first_instances(e)}};
}

// The calendar's own line comes first and event i follows at position i + 1. match_events and
// against_oracle both count on this and start their event loops at 1.
std::vector<Json> calendar_lines(const std::string& path, const std::string& text) {
  const calendar::Calendar cal = calendar::events(text);
  // The agenda is asked for with this file as its single invite, so the entries come from this
  // calendar alone.
  const calendar::Invite invite{kAccount, path, text, 0};
  const std::vector<calendar::AgendaEntry> agenda = calendar::agenda({&invite, 1}, kFrom, kTo);
  std::string joined;
  Json first = Json::array();
  for (const calendar::AgendaEntry& a : agenda) {
    const calendar::Occurrence& o = a.occurrence;
    // Every agenda entry goes into the hash, while just the first ten are written out, so a change
    // further down still moves the line without making it long.
    joined += o.uid + "|" + std::to_string(o.start_ms) + "|" + std::to_string(o.end_ms) + "|" +
              o.summary + "|" + a.account + "|" + a.message + "\n";
    if (first.size() < kShown)
      first.push_back(Json{{"uid", o.uid},
                           {"summary", o.summary},
                           {"start_ms", o.start_ms},
                           {"end_ms", o.end_ms},
                           {"all_day", o.all_day},
                           {"account", a.account},
                           {"message", a.message}});
  }
  std::vector<Json> out;
  out.push_back(Json{
      {"path", path},
      {"kind", "calendar"},
      {"sha256", sha256(text)},
      {"method", cal.method},
      {"events", cal.events.size()},
      {"agenda", Json{{"count", agenda.size()}, {"first_10", first}, {"sha256", sha256(joined)}}}});
  for (std::size_t i = 0; i < cal.events.size(); ++i)
    out.push_back(event_line(path, i, cal.events[i]));
  return out;
}

// Works on the relative paths input_files gives, which have forward slashes on every platform. It
// decides both which reader a file gets and which oracle table it is compared with.
bool is_calendar(const std::string& path) {
  return path.find("/ics/") != std::string::npos;
}

// A calendar is "set-1/ics/x.ics" and its first event "set-1/ics/x.ics#0". The line must have a
// "path": reading a missing member of a const JSON value is undefined.
std::string key_of(const Json& line) {
  std::string key = line["path"].get<std::string>();
  if (line.contains("index")) key += "#" + std::to_string(line["index"].get<std::size_t>());
  return key;
}

// Every input file of the sets, "set-N/mail/..." or "set-N/ics/...", sorted.
std::vector<std::string> input_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const char* set : kSets)
    for (const char* kind : {"mail", "ics"}) {
      const fs::path root = dir / set / kind;
      // A missing set or kind is passed over here without an error; its lines in the expected file
      // then come up in problems() as lines without their file.
      if (!fs::is_directory(root)) continue;
      for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file() || entry.path().filename() == "PROVENANCE.md") continue;
        // The path is taken relative to the corpus folder, so keys do not depend on where the
        // corpus lies.
        out.push_back(fs::relative(entry.path(), dir).generic_string());
      }
    }
  // Directory iteration has no defined order; sorting keeps the order of the expected file stable
  // between machines and runs.
  std::sort(out.begin(), out.end());
  return out;
}

// The cut is at 300 bytes and can split a character, which is fine for a message. The dump itself
// throws on invalid UTF-8, so values must have passed through lines_of first or come from parsed
// JSON.
std::string brief(const Json& j) {
  std::string s = j.dump();
  return s.size() > 300 ? s.substr(0, 300) + "..." : s;
}

// ---- The oracle

struct Oracle {
  std::map<std::string, Json> files;                // by "set-N/mail/..." or "set-N/ics/..."
  std::map<std::string, std::vector<Json>> events;  // a calendar's vevent lines, in order
};

Oracle read_oracle(const fs::path& dir) {
  Oracle o;
  for (const char* set : kSets)
    for (const char* kind : {"mail", "ics"}) {
      // An oracle file that is not there yields no lines, so its inputs later count as having no
      // oracle line.
      std::ifstream in(dir / set / (std::string(kind) + ".oracle.jsonl"));
      for (std::string l; std::getline(in, l);) {
        if (l.empty()) continue;
        Json j = Json::parse(l);
        // The oracle's "file" is joined to the set name and must then equal a path from
        // input_files, so it has to start with "mail/" or "ics/". The path is built before the
        // line is moved away.
        const std::string path = std::string(set) + "/" + j["file"].get<std::string>();
        if (j.value("type", "") == "vevent")
          o.events[path].push_back(std::move(j));
        else
          o.files[path] = std::move(j);
      }
    }
  return o;
}

// An empty result means the oracle is sure of the line. Callers test just for emptiness; the text
// itself is printed as a note beside a failure.
std::string unsure_of(const Json& j) {
  if (!j.contains("unsure")) return {};
  std::string out;
  for (const Json& u : j["unsure"]) out += (out.empty() ? "" : ", ") + u.get<std::string>();
  return out;
}

// A member of a member, null where either is missing.
Json member(const Json& j, const char* a, const char* b) {
  if (!j.is_object() || !j.contains(a) || !j[a].is_object() || !j[a].contains(b)) return nullptr;
  return j[a][b];
}

// The oracle writes null for an absent text where the engine has an empty one. Mapping null to ""
// keeps that from counting as a difference.
Json or_empty(const Json& j) {
  return j.is_null() ? Json("") : j;
}

// Drops the names, because the oracle's "to" and "cc" are compared as plain address lists.
Json addresses(const Json& ps) {
  Json out = Json::array();
  for (const Json& p : ps) out.push_back(p["address"]);
  return out;
}

struct Difference {
  std::string field;
  Json oracle;
  Json ours;
};

// One oracle key beside the engine's field it is compared with; keys with no counterpart
// (defects, errors, calendar_parts, tzid, tz_source, floating, rrule, overridden_ms) are not.
struct Compared {
  // The key is also the name under which the expected file keeps the reason for a difference.
  // Renaming one makes the old reason stale and the difference unreviewed, so problems() reports
  // both.
  const char* key;
  Json (*oracle)(const Json& oracle_line);
  Json (*ours)(const Json& our_line);
};

// Each side is first brought to one form: a missing subject or sender counts as "", a missing date
// as 0. What remains different after that is a real disagreement that needs a reason.
const Compared kMailFields[] = {
    {"from.address", [](const Json& o) { return or_empty(member(o, "from", "address")); },
     [](const Json& l) { return l["summary"]["from"]["address"]; }},
    {"from.name", [](const Json& o) { return or_empty(member(o, "from", "name")); },
     [](const Json& l) { return l["summary"]["from"]["name"]; }},
    {"to", [](const Json& o) { return o["to"]; },
     [](const Json& l) { return addresses(l["summary"]["to"]); }},
    {"cc", [](const Json& o) { return o["cc"]; },
     [](const Json& l) { return addresses(l["summary"]["cc"]); }},
    {"subject", [](const Json& o) { return or_empty(o["subject"]); },
     [](const Json& l) { return l["summary"]["subject"]; }},
    {"date_ms", [](const Json& o) { return o["date_ms"].is_null() ? Json(0) : o["date_ms"]; },
     [](const Json& l) { return l["summary"]["date"]; }},
    {"message_id", [](const Json& o) { return o["message_id"]; },
     [](const Json& l) { return l["thread_headers"]["message_id"]; }},
    {"has_html", [](const Json& o) { return o["has_html"]; },
     [](const Json& l) { return Json(!l["message"]["html"].is_null()); }},
    {"text_plain_200", [](const Json& o) { return o["text_plain_200"]; },
     [](const Json& l) {
       // Text is null when the message has none. Otherwise just the first 200 characters are
       // compared, since that is what the oracle keeps.
       const Json& t = l["message"]["text"];
       return t.is_null() ? Json(nullptr) : t["first_200"];
     }},
};

const Compared kCalendarFields[] = {
    {"method",
     [](const Json& o) {
       // The oracle gives a list of methods where the engine has one string, so the first is taken
       // and an empty list counts as "".
       const Json m = o.value("method", Json::array());
       return m.empty() ? Json("") : m[0];
     },
     [](const Json& l) { return l["method"]; }},
    {"vevents", [](const Json& o) { return o["vevents"]; },
     [](const Json& l) { return l["events"]; }},
};

const Compared kEventFields[] = {
    {"summary", [](const Json& o) { return or_empty(o["summary"]); },
     [](const Json& l) { return l["summary"]; }},
    {"sequence", [](const Json& o) { return o["sequence"]; },
     [](const Json& l) { return l["sequence"]; }},
    {"all_day", [](const Json& o) { return o["all_day"]; },
     [](const Json& l) { return l["all_day"]; }},
    {"dtstart_ms", [](const Json& o) { return o["dtstart_ms"]; },
     [](const Json& l) { return l["start_ms"]; }},
    {"recurrence_id_ms", [](const Json& o) { return o["recurrence_id_ms"]; },
     [](const Json& l) { return l["recurrence_id"]; }},
    {"first_instances_ms",
     [](const Json& o) {
       // A line without this key becomes null, which never equals the engine's array, so it shows
       // as a difference and needs a reason.
       return o.contains("first_instances_ms") ? o["first_instances_ms"] : Json();
     },
     [](const Json& l) { return l["first_instances"]; }},
    {"occurrences",
     [](const Json& o) {
       // The oracle's plain list is turned into count, first ten and hash by the same function as
       // ours, so a disagreement anywhere in the window shows, even past the tenth occurrence.
       std::vector<std::int64_t> all = o["occurrences"];
       return instants_json(all);
     },
     [](const Json& l) { return l["between"]; }},
};

void compare(const Compared* begin, const Compared* end, const Json& oracle, const Json& ours,
             std::vector<Difference>& out) {
  // Differences are added in table order. Numbers compare by value in nlohmann::json, so a signed
  // and an unsigned reading of the same number are equal.
  for (const Compared* c = begin; c != end; ++c) {
    Json o = c->oracle(oracle);
    Json us = c->ours(ours);
    if (o != us) out.push_back({c->key, std::move(o), std::move(us)});
  }
}

// An attachment's fields, each compared over the items the oracle is sure of.
void compare_attachments(const Json& oracle, const Json& ours, std::vector<Difference>& out) {
  const Json& theirs = oracle["attachments"];
  const Json& files = ours["message"]["files"];
  const Json& contents = ours["attachments"];
  // Attachments are paired by position, so with different counts a field comparison would set
  // unrelated files side by side. The count is then the single difference reported.
  if (theirs.size() != files.size()) {
    out.push_back({"attachments.count", theirs.size(), files.size()});
    return;
  }
  struct Field {
    const char* key;
    const char* oracle;
    Json (*ours)(const Json& file, const Json& contents);
  };
  static const Field kFields[] = {
      {"attachments.content_type", "content_type",
       [](const Json& f, const Json&) { return f["type"]; }},
      {"attachments.filename", "filename", [](const Json& f, const Json&) { return f["name"]; }},
      {"attachments.size", "size",
       [](const Json&, const Json& c) { return c.value("size", Json()); }},
      {"attachments.sha256", "sha256",
       [](const Json&, const Json& c) { return c.value("sha256", Json()); }},
  };
  for (const Field& field : kFields) {
    Json o = Json::array(), us = Json::array();
    for (std::size_t i = 0; i < theirs.size(); ++i) {
      // Looked up by id and not by position, because the contents list leaves out the middle files
      // of a very large message.
      const auto c = std::find_if(contents.begin(), contents.end(),
                                  [&](const Json& x) { return x["id"] == files[i]["id"]; });
      // A skipped item is left out of both arrays, which keeps them aligned. Items the oracle
      // doubts and items whose contents were not read are skipped this way for all four fields.
      if (theirs[i].contains("unsure") || c == contents.end()) continue;
      o.push_back(theirs[i][field.oracle]);
      us.push_back(field.ours(files[i], *c));
    }
    // A field gives at most one difference for the whole message, holding both arrays, so one
    // reason covers the field for all its attachments.
    if (o != us) out.push_back({field.key, std::move(o), std::move(us)});
  }
}

// A calendar's vevent lines matched with its events: same UID and RECURRENCE-ID, else the next
// of the same UID. The engine leaves out events without UID or DTSTART.
std::map<std::size_t, const Json*> match_events(const std::vector<Json>& lines,
                                                const std::vector<Json>& vevents) {
  std::map<std::size_t, const Json*> out;
  std::set<std::size_t> used;
  // The exact pass must finish for all vevents before the loose one starts. Otherwise a vevent
  // whose RECURRENCE-ID we read differently could take the line that belongs exactly to a later
  // vevent of the same UID.
  for (int pass = 0; pass < 2; ++pass)
    for (const Json& v : vevents) {
      // A vevent matched in the first pass is not offered again in the second. The result holds
      // pointers into the given vevents, so these must outlive it.
      if (v["uid"].is_null() ||
          std::any_of(out.begin(), out.end(), [&](const auto& m) { return m.second == &v; }))
        continue;
      for (std::size_t i = 1; i < lines.size(); ++i) {
        if (used.count(i) || lines[i]["uid"] != v["uid"]) continue;
        // The master event has null on both sides, which compares equal, so it pairs with the
        // master and not with one of its overrides.
        if (pass == 0 && lines[i]["recurrence_id"] != v["recurrence_id_ms"]) continue;
        used.insert(i);
        out[i] = &v;
        break;
      }
    }
  return out;
}

struct Compared_line {
  std::vector<Difference> differences;
  std::string unsure;  // the oracle's doubt on the line, which is then not compared
};

// Each line of one file against the oracle, by line key.
std::map<std::string, Compared_line> against_oracle(const std::vector<Json>& lines,
                                                    const Oracle& oracle) {
  std::map<std::string, Compared_line> out;
  // Needs at least one line, which lines_of always gives.
  const std::string path = lines.front()["path"];
  const auto file = oracle.files.find(path);
  if (file == oracle.files.end()) {
    // Without an oracle line, every line of the file gets a "present" difference with null on the
    // oracle's side. An event that merely found no vevent gets false there instead.
    for (const Json& l : lines) out[key_of(l)].differences.push_back({"present", nullptr, true});
    return out;
  }
  // The reference stays valid while event entries are added below, because inserting into a
  // std::map does not move its elements.
  Compared_line& first = out[key_of(lines.front())];
  first.unsure = unsure_of(file->second);
  if (!is_calendar(path)) {
    if (first.unsure.empty()) {
      compare(std::begin(kMailFields), std::end(kMailFields), file->second, lines.front(),
              first.differences);
      compare_attachments(file->second, lines.front(), first.differences);
    }
    return out;
  }
  // Doubt on the calendar's line stops just that line's comparison; its events are still compared,
  // each under its own doubt.
  if (first.unsure.empty())
    compare(std::begin(kCalendarFields), std::end(kCalendarFields), file->second, lines.front(),
            first.differences);
  static const std::vector<Json> kNone;
  const auto ev = oracle.events.find(path);
  const auto matched = match_events(lines, ev == oracle.events.end() ? kNone : ev->second);
  // The loop goes over our events, so a vevent the engine left out gets no entry of its own; it
  // shows through the "vevents" count of the calendar's line. Each line still gets an entry here,
  // matched or not, as problems() and write_expected() look every key up with at().
  for (std::size_t i = 1; i < lines.size(); ++i) {
    Compared_line& c = out[key_of(lines[i])];
    const auto m = matched.find(i);
    if (m == matched.end()) {
      c.differences.push_back({"present", false, true});
      continue;
    }
    c.unsure = unsure_of(*m->second);
    if (c.unsure.empty())
      compare(std::begin(kEventFields), std::end(kEventFields), *m->second, lines[i],
              c.differences);
  }
  return out;
}

// ---- The expected file

// The calendar's texts are the file's own bytes, which need not be UTF-8: each line holds its
// text as JSON will write it, with U+FFFD for such bytes.
std::vector<Json> lines_of(const std::string& path, const std::string& bytes) {
  std::vector<Json> out = is_calendar(path) ? calendar_lines(path, bytes)
                                            : std::vector<Json>{message_line(path, bytes)};
  // Writing and parsing again gives values the same form as those read from the expected file, and
  // makes the strict dump in write_expected possible. The hashes were made from the original bytes
  // before this step, so replaced bytes still count in them.
  for (Json& l : out) l = Json::parse(l.dump(-1, ' ', false, Json::error_handler_t::replace));
  return out;
}

struct Reading {
  std::vector<Json> lines;  // sorted by key, without reasons
  // Holds an entry for every line, also where there is nothing to report.
  std::map<std::string, Compared_line> oracle;
  // Fields of a zoned, timed event that a viewer in Tokyo reads otherwise, by line key.
  std::map<std::string, std::map<std::string, std::string>> tokyo;
};

// The instants of a zoned event that are not all-day: the same for a viewer in any zone.
constexpr const char* kZoneFree[] = {"start_ms",      "end_ms",  "exdates",
                                     "recurrence_id", "between", "first_instances"};

// The kind is tested first because message and calendar lines have neither "zone" nor "all_day",
// and a const JSON value must not be asked for a missing key.
bool zone_free(const Json& l) {
  return l["kind"] == "event" && !l["zone"].is_null() && !l["all_day"].get<bool>();
}

// The calendars read again by a viewer in Tokyo, beside the UTC reading.
void read_in_tokyo(const fs::path& dir, Reading& r) {
  // Points into r.lines, which must therefore stay unchanged during this function. The lines must
  // have been read under UTC beforehand, since they are the side the Tokyo reading is held
  // against.
  std::map<std::string, const Json*> utc;
  for (const Json& l : r.lines)
    if (zone_free(l)) utc[key_of(l)] = &l;
  calendar::test::ScopedTz tokyo("Asia/Tokyo");
  for (const std::string& path : input_files(dir)) {
    if (!is_calendar(path)) continue;
    for (const Json& l : lines_of(path, read_all(dir / path))) {
      const auto u = utc.find(key_of(l));
      // Lines that were not zone-free in the UTC reading are passed over: floating and all-day
      // events are meant to move with the viewer.
      if (u == utc.end()) continue;
      // An entry is made just when a field differs, so a key missing from r.tokyo means that the
      // event reads the same in both zones.
      for (const char* field : kZoneFree)
        if ((*u->second)[field] != l[field])
          r.tokyo[u->first][field] =
              "UTC " + brief((*u->second)[field]) + ", Asia/Tokyo " + brief(l[field]);
    }
  }
}

Reading read_corpus(const fs::path& dir) {
  const Oracle oracle = read_oracle(dir);
  Reading r;
  for (const std::string& path : input_files(dir)) {
    std::vector<Json> ls = lines_of(path, read_all(dir / path));
    // The comparison comes before the move below, which leaves the lines empty. Paths are unique,
    // so no key is lost in the merge.
    r.oracle.merge(against_oracle(ls, oracle));
    for (Json& l : ls) r.lines.push_back(std::move(l));
  }
  return r;
}

std::map<std::string, Json> read_expected(const fs::path& p) {
  std::map<std::string, Json> out;
  // A missing file gives an empty map, and every line of the corpus is then reported as not
  // expected, which also lets the first rewrite start from nothing.
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) {
      Json j = Json::parse(l);
      // The key is taken in its own step, before the move empties the line it is read from.
      std::string key = key_of(j);
      out[std::move(key)] = std::move(j);
    }
  return out;
}

// Leaf differences between two values, by field path.
void leaf_changes(const std::string& at, const Json& expected, const Json& got,
                  std::vector<std::string>& out, const std::string& prefix) {
  // Objects are compared over the keys of both sides, with null for a missing one. A key that is
  // there with null and a key that is absent therefore count as equal, and the order of keys does
  // not matter.
  if (expected.is_object() && got.is_object()) {
    for (const auto& [k, v] : expected.items())
      leaf_changes(at.empty() ? k : at + "." + k, v, got.contains(k) ? got[k] : Json(), out,
                   prefix);
    for (const auto& [k, v] : got.items())
      if (!expected.contains(k))
        leaf_changes(at.empty() ? k : at + "." + k, Json(), v, out, prefix);
    return;
  }
  // Arrays of equal length are compared item by item, giving paths such as
  // "message.files[2].size". With different lengths the items have no sure partner, so the whole
  // array is reported as one change.
  if (expected.is_array() && got.is_array() && expected.size() == got.size()) {
    for (std::size_t i = 0; i < expected.size(); ++i)
      leaf_changes(at + "[" + std::to_string(i) + "]", expected[i], got[i], out, prefix);
    return;
  }
  if (expected != got)
    out.push_back(prefix + ": " + at + ": expected " + brief(expected) + ", got " + brief(got));
}

// Everything that differs between the expected file and today's reading, one line each.
std::vector<std::string> problems(const std::map<std::string, Json>& expected,
                                  const Reading& today) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const Json& line : today.lines) {
    const std::string key = key_of(line);
    seen.insert(key);
    const auto e = expected.find(key);
    if (e == expected.end()) {
      out.push_back(key + ": no line in the expected file");
      continue;
    }
    const Compared_line& oracle = today.oracle.at(key);
    const std::string note = oracle.unsure.empty() ? "" : " (oracle unsure: " + oracle.unsure + ")";
    // When the input itself has changed, its other differences would only be noise, so the rest of
    // the line is skipped. Event lines carry no hash of their own, so the events of a changed
    // calendar are still compared.
    if (line.contains("sha256") && e->second.value("sha256", "") != line["sha256"]) {
      out.push_back(key + ": input changed");
      continue;
    }
    // The reasons exist just in the expected file; left in, they would show up as differences from
    // today's line.
    Json want = e->second;
    want.erase("oracle");
    want.erase("in_tokyo");
    std::vector<std::string> fields;
    leaf_changes("", want, line, fields, key);
    for (std::string& f : fields) out.push_back(f + note);
    const Json reasons = e->second.value("oracle", Json::object());
    std::set<std::string> differing;
    for (const Difference& d : oracle.differences) {
      differing.insert(d.field);
      const std::string reason = reasons.value(d.field, "");
      // A missing reason and "unreviewed" fail alike, so rewriting the expected file cannot by
      // itself make a new disagreement pass.
      if (reason.empty() || reason == "unreviewed")
        out.push_back(key + ": differs from the oracle without a reason: " + d.field + ": oracle " +
                      brief(d.oracle) + ", ours " + brief(d.ours));
    }
    // A reason has to go once its difference is gone, or it would quietly excuse a later one. A
    // line the oracle is unsure of has no differences, so reasons on it are reported here as well.
    for (const auto& [field, reason] : reasons.items())
      if (!differing.count(field))
        out.push_back(key + ": a reason where the oracle agrees: " + field);
    // A zoned event read otherwise in Tokyo: each field with a reason, each reason a field.
    const Json in_tokyo = e->second.value("in_tokyo", Json::object());
    const auto t = today.tokyo.find(key);
    if (t != today.tokyo.end())
      for (const auto& [field, how] : t->second) {
        const std::string reason = in_tokyo.value(field, "");
        if (reason.empty() || reason == "unreviewed")
          out.push_back(key + ": read otherwise in Asia/Tokyo without a reason: " + field + ": " +
                        how);
      }
    for (const auto& [field, reason] : in_tokyo.items())
      if (t == today.tokyo.end() || !t->second.count(field))
        out.push_back(key + ": a reason where Asia/Tokyo reads the same: " + field);
  }
  // Catches lines left over from removed files, and events that a calendar no longer gives.
  for (const auto& [key, line] : expected)
    if (!seen.count(key)) out.push_back(key + ": a line without its file");
  return out;
}

// Today's reading with the reasons of the expected file where the field still differs, and
// "unreviewed" for a new difference; gives each unreviewed one with both values, to be read.
std::vector<std::string> write_expected(const fs::path& p, const std::map<std::string, Json>& old,
                                        const Reading& today) {
  std::vector<std::string> unreviewed;
  // Opening the file empties it at once, so the old lines must have been read into memory before
  // this call.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  for (Json line : today.lines) {
    const std::string key = key_of(line);
    const auto e = old.find(key);
    const Json reasons =
        e == old.end() ? Json::object() : e->second.value("oracle", Json::object());
    Json kept = Json::object();
    for (const Difference& d : today.oracle.at(key).differences) {
      // A reason is carried over by field name, even if the values on either side have moved
      // since. Reasons for fields that now agree are not copied, so a rewrite also clears stale
      // ones.
      kept[d.field] = reasons.value(d.field, "unreviewed");
      if (kept[d.field] == "unreviewed")
        unreviewed.push_back(key + ": " + d.field + ": oracle " + brief(d.oracle) + ", ours " +
                             brief(d.ours));
    }
    // Written even when empty, while "in_tokyo" is written just for lines that differ there. New
    // Tokyo differences are marked "unreviewed" too, but they are not in the returned list;
    // problems() reports them.
    line["oracle"] = kept;
    if (const auto t = today.tokyo.find(key); t != today.tokyo.end()) {
      const Json old_tokyo =
          e == old.end() ? Json::object() : e->second.value("in_tokyo", Json::object());
      Json tokyo = Json::object();
      for (const auto& [field, how] : t->second)
        tokyo[field] = old_tokyo.value(field, "unreviewed");
      line["in_tokyo"] = tokyo;
    }
    // The strict handler throws on invalid UTF-8 instead of altering it, which holds because
    // lines_of has already replaced such bytes.
    out << line.dump(-1, ' ', false, Json::error_handler_t::strict) << "\n";
  }
  return unreviewed;
}

// With 25 problems it prints 20 and then "... and 5 more".
std::string report(const std::vector<std::string>& ps) {
  std::string out;
  for (std::size_t i = 0; i < ps.size() && i < kReported; ++i) out += ps[i] + "\n";
  if (ps.size() > kReported) out += "... and " + std::to_string(ps.size() - kReported) + " more\n";
  return out;
}

// The corpus read once for every test of the suite, under TZ=UTC.
class Corpus : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returns without failing and leaves today_ null; SetUp then fails each test with the folder's
    // name.
    if (!fs::is_directory(corpus_dir())) return;
    calendar::test::ScopedTz utc("UTC");
    // Held by a unique_ptr until both readings are done, so today_ is set either to a complete
    // reading or not at all. The UTC setting must cover this first reading, as floating times
    // follow the system zone.
    auto r = std::make_unique<Reading>(read_corpus(corpus_dir()));
    read_in_tokyo(corpus_dir(), *r);
    today_ = r.release();
  }
  static void TearDownTestSuite() {
    delete today_;
    today_ = nullptr;
  }
  void SetUp() override {
    // Run without its folder the suite fails: it never passes having read nothing.
    ASSERT_TRUE(today_) << "no corpus at " << corpus_dir() << " (ORLIX_CORPUS_DIR names another)";
  }
  static const Reading* today_;
};
const Reading* Corpus::today_ = nullptr;

TEST_F(Corpus, EveryFileReadsAsExpected) {
  ASSERT_FALSE(today_->lines.empty());
  const auto expected = read_expected(expected_path());
  // Just the exact value "1" rewrites. The old lines were read above, before the file is emptied.
  if (const char* w = std::getenv("ORLIX_CORPUS_REWRITE"); w && std::string(w) == "1")
    for (const std::string& u : write_expected(expected_path(), expected, *today_))
      std::printf("unreviewed: %s\n", u.c_str());
  // The file is read again instead of reusing the map, so after a rewrite the check runs on what
  // was written. A rewrite with unreviewed differences therefore still fails.
  const auto ps = problems(read_expected(expected_path()), *today_);
  EXPECT_TRUE(ps.empty()) << ps.size() << " differences from " << expected_path() << ":\n"
                          << report(ps);
}

TEST_F(Corpus, EveryFileHasAnOracleLine) {
  const Oracle oracle = read_oracle(corpus_dir());
  // A missing oracle line also gives a "present" difference, which a reason could excuse; this
  // check accepts no excuse.
  for (const std::string& path : input_files(corpus_dir()))
    EXPECT_TRUE(oracle.files.count(path)) << path;
}

TEST_F(Corpus, ChangedExpectedValuesFailNamingFileAndField) {
  const auto expected = read_expected(expected_path());
  // The cases below count exact numbers of problems, so they make sense just when the unchanged
  // file gives none.
  ASSERT_TRUE(problems(expected, *today_).empty());
  const Json& message = *std::find_if(today_->lines.begin(), today_->lines.end(),
                                      [](const Json& l) { return l["kind"] == "message"; });
  const Json& event = *std::find_if(today_->lines.begin(), today_->lines.end(),
                                    [](const Json& l) { return l["kind"] == "event"; });
  struct Change {
    std::string key;
    Json::json_pointer field;
    std::string named;  // what the failure must name
  };
  const Change changes[] = {
      {key_of(message), Json::json_pointer("/summary/subject"), "summary.subject"},
      {key_of(message), Json::json_pointer("/message/files"), "message.files"},
      {key_of(event), Json::json_pointer("/between/count"), "between.count"},
      {key_of(event), Json::json_pointer("/start_ms"), "start_ms"},
  };
  for (const Change& c : changes) {
    auto changed = expected;
    // Each change is made in a fresh copy of the expected lines. A number goes up by one and
    // anything else becomes a string; for "/message/files" that sets a string against an array,
    // which leaf_changes reports as one change of the whole field.
    Json& v = changed.at(c.key)[c.field];
    v = v.is_number() ? Json(v.get<std::int64_t>() + 1) : Json("changed");
    const auto ps = problems(changed, *today_);
    ASSERT_EQ(ps.size(), 1u) << c.named << "\n" << report(ps);
    // Searching backwards from position 0 can match just at the start, so this tests that the
    // message begins with key and field.
    EXPECT_EQ(ps[0].rfind(c.key + ": " + c.named + ": expected ", 0), 0u) << ps[0];
  }
  // A changed input, a missing line, a line without its file, and a reason taken away.
  {
    auto changed = expected;
    changed.at(key_of(message))["sha256"] = "0";
    const auto ps = problems(changed, *today_);
    ASSERT_EQ(ps.size(), 1u);
    EXPECT_EQ(ps[0], key_of(message) + ": input changed");
  }
  {
    auto changed = expected;
    changed.erase(key_of(event));
    // Copied from today's line under a path that no set has, so its key is in the expected lines
    // but never read.
    Json extra = message;
    extra["path"] = "set-9/mail/none";
    changed[key_of(extra)] = extra;
    const auto ps = problems(changed, *today_);
    // The order is fixed: problems() goes through today's lines first and adds the lines without a
    // file at the end.
    EXPECT_EQ(ps, (std::vector<std::string>{key_of(event) + ": no line in the expected file",
                                            "set-9/mail/none: a line without its file"}));
  }
  {
    auto changed = expected;
    const auto reasoned = std::find_if(changed.begin(), changed.end(), [](const auto& kv) {
      return !kv.second.value("oracle", Json::object()).empty();
    });
    // The corpus must hold at least one reasoned difference for this part to test anything.
    ASSERT_NE(reasoned, changed.end());
    const std::string field = reasoned->second["oracle"].begin().key();
    reasoned->second["oracle"][field] = "unreviewed";
    // Two faults on one line: a difference whose reason is taken back, and a reason for a field
    // that does not differ. They are reported in that order.
    reasoned->second["oracle"]["no-such-field"] = "both defensible: none";
    const auto ps = problems(changed, *today_);
    ASSERT_EQ(ps.size(), 2u) << report(ps);
    EXPECT_NE(ps[0].find(reasoned->first + ": differs from the oracle without a reason: " + field),
              std::string::npos)
        << ps[0];
    EXPECT_EQ(ps[1], reasoned->first + ": a reason where the oracle agrees: no-such-field");
  }
}

// A folder sync summarizes the header block the server hands over, read without a whole
// message where the block allows: every field is the same as the whole-message parse of the
// same block gives, and most blocks of the corpus go that quicker way.
TEST_F(Corpus, HeaderBlocksSummarizeAsAWholeMessageParseOfThem) {
  std::size_t blocks = 0, quick = 0;
  for (const std::string& path : input_files(corpus_dir())) {
    if (is_calendar(path)) continue;
    const std::string raw = read_all(corpus_dir() / path);
    // Up to the first empty line, with its line end, as BODY[HEADER] gives it.
    std::size_t end = raw.size();
    // Both kinds of line end are searched and the earlier one wins, since a message with bare line
    // feeds in its header may hold the other form further down. Without an empty line the whole
    // file is the block.
    for (const std::string_view blank : {"\r\n\r\n", "\n\n"})
      if (const auto at = raw.find(blank); at != std::string::npos)
        end = std::min(end, at + blank.size());
    const std::string block = raw.substr(0, end);
    ++blocks;
    // An empty result means that the block needs the whole-message parse. Such a block is not a
    // failure; it just does not count as quick.
    const auto read = parse::detail::header_summary(block, kAccount);
    if (!read) continue;
    ++quick;
    // Compared first against the slow path called directly, as JSON so that a failure shows the
    // fields, and then as a struct against the public parse::summary.
    EXPECT_EQ(summary_json(*read),
              summary_json(parse::detail::summary_through_message(block, kAccount)))
        << path;
    EXPECT_EQ(*read, parse::summary(block, kAccount)) << path;
  }
  EXPECT_GT(blocks, 500u);
  // More than half must go the quick way. Without this bound the test would still pass if
  // header_summary declined everything, as nothing would then be compared.
  EXPECT_GT(quick * 2, blocks) << quick << " of " << blocks << " read without a message";
}

// A whole message of one text part is summarized without a GMime message where its header
// block allows: every field is the same as the whole-message parse gives.
TEST_F(Corpus, OneTextPartMessagesSummarizeAsAWholeMessageParseOfThem) {
  std::size_t messages = 0, quick = 0;
  for (const std::string& path : input_files(corpus_dir())) {
    if (is_calendar(path)) continue;
    const std::string raw = read_all(corpus_dir() / path);
    ++messages;
    const auto read = parse::detail::single_part_summary(raw, kAccount);
    if (!read) continue;
    ++quick;
    EXPECT_EQ(summary_json(*read),
              summary_json(parse::detail::summary_through_message(raw, kAccount)))
        << path;
    EXPECT_EQ(*read, parse::summary(raw, kAccount)) << path;
  }
  EXPECT_GT(messages, 500u);
  // The bound is lower here, more than a tenth.
  EXPECT_GT(quick * 10, messages) << quick << " of " << messages << " read without a message";
}

// A multipart message is split at its boundaries without a GMime message where its structure
// allows: every field is the same as the whole-message parse gives, and most multipart messages
// of the corpus go that quicker way.
TEST_F(Corpus, MultipartMessagesSummarizeAsAWholeMessageParseOfThem) {
  std::size_t multiparts = 0, quick = 0;
  for (const std::string& path : input_files(corpus_dir())) {
    if (is_calendar(path)) continue;
    const std::string raw = read_all(corpus_dir() / path);
    const auto m = mime::parse(raw);
    // Decided by GMime itself, independently of the quick path, so that the check below can catch
    // a message the quick path wrongly takes for a multipart.
    const bool multipart = m && GMIME_IS_MULTIPART(g_mime_message_get_mime_part(m.get()));
    multiparts += multipart ? 1 : 0;
    const auto read = parse::detail::multipart_summary(raw, kAccount);
    if (!read) continue;
    EXPECT_TRUE(multipart) << path;
    ++quick;
    EXPECT_EQ(summary_json(*read),
              summary_json(parse::detail::summary_through_message(raw, kAccount)))
        << path;
    EXPECT_EQ(*read, parse::summary(raw, kAccount)) << path;
  }
  EXPECT_GT(multiparts, 200u);
  EXPECT_GT(quick * 2, multiparts) << quick << " of " << multiparts << " read without a message";
  std::cout << quick << " of " << multiparts << " multipart messages read without a message\n";
}

// An event with a zone (a TZID found, or Z) that is not all-day gives the same instants to a
// viewer in Tokyo as in UTC; where it does not, its line says why ("in_tokyo", checked by
// EveryFileReadsAsExpected).
TEST_F(Corpus, ZonedEventsAreReadAgainInTokyo) {
  const auto zoned = std::count_if(today_->lines.begin(), today_->lines.end(), zone_free);
  EXPECT_GT(zoned, 1000);
  // Some events may differ for a stated reason, but not all of them; that would mean the zones are
  // not applied at all.
  EXPECT_LT(today_->tokyo.size(), static_cast<std::size_t>(zoned));
  // The pass sees a floating DTEND beside a UTC DTSTART (read in the viewer's zone), so it would
  // see any other value read there.
  const std::string text =
      calendar::test::ics({"BEGIN:VCALENDAR", "BEGIN:VEVENT", "UID:u", "DTSTART:20240108T090000Z",
                           "DTEND:20240108T100000", "END:VEVENT", "END:VCALENDAR"});
  // The process id keeps test runs that go on at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("orlix-corpus-" + std::to_string(getpid()));
  // The layout has to be that of a real set, or input_files and is_calendar would not find the
  // file.
  fs::create_directories(dir / "set-1" / "ics");
  // The stream is a temporary, so the file is written and closed at the end of this statement,
  // before it is read back.
  std::ofstream(dir / "set-1" / "ics" / "x.ics", std::ios::binary) << text;
  Reading r;
  {
    calendar::test::ScopedTz utc("UTC");
    r.lines = lines_of("set-1/ics/x.ics", text);
  }
  read_in_tokyo(dir, r);
  // Removed before the checks, so a failed assertion does not leave the folder behind.
  fs::remove_all(dir);
  // One line for the calendar and one for its event, whose key then ends in "#0".
  ASSERT_EQ(r.lines.size(), 2u);
  ASSERT_EQ(r.tokyo.size(), 1u);
  EXPECT_EQ(r.tokyo.begin()->first, "set-1/ics/x.ics#0");
  // The floating 10:00 is 10:00 UTC in the first reading and 01:00 UTC in Tokyo, so the end must
  // be among the fields that differ.
  EXPECT_EQ(r.tokyo.begin()->second.count("end_ms"), 1u);
}

}  // namespace
