// Message rows: writing, reading as summaries, the list, flags, the raw cache, removal,
// addresses and counts.
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <climits>
#include <cstdint>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "detail.hpp"
#include "orlix_mail/record.hpp"
#include "orlix_mail/store.hpp"
#include "sql.hpp"

namespace orlix_mail::store {

using detail::run;
using detail::statement;
using namespace std::string_view_literals;

namespace erased {
std::string JsonOf<std::vector<std::string>>::json() const {
  return detail::labels_json(v_);
}
}  // namespace erased

namespace detail {

std::vector<std::string> labels_from_text(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return {};
  auto labels = record::text_list(*v, "labels");
  if (!labels) return {};
  return std::move(*labels);
}

std::string labels_json(const std::vector<std::string>& labels) {
  json::Writer w;
  w.begin_array();
  for (const auto& l : labels) w.string(l);
  w.end_array();
  return w.take();
}

RemoteFlags remote_flags_or_empty(std::string_view text) {
  auto flags = remote_flags_from_text(text);
  return flags ? std::move(*flags) : RemoteFlags{};
}

}  // namespace detail

namespace {

// Read by position in summary_row.
constexpr std::string_view kSummaryColumns =
    "m.folder, m.uid, m.account, m.message_id, m.from_json, m.to_json, m.cc_json, m.subject, "
    "m.preview, m.date, m.seen, m.flagged, m.answered, m.draft, m.list, m.attachments, m.labels, "
    "f.role, f.path, s.until";

// The snooze key is taken from the message's own folder, not the effective one.
constexpr std::string_view kSnoozeJoin =
    " LEFT JOIN snooze s ON s.account = m.account"
    " AND s.key = COALESCE(m.message_id, m.account || ':' || m.folder || ':' || m.uid) ";

Result<RemoteFlags> flags_at(const sql::Stmt& st, int first) {
  RemoteFlags f;
  ORLIX_TRY_ASSIGN(f.seen, st.boolean(first));
  ORLIX_TRY_ASSIGN(f.flagged, st.boolean(first + 1));
  ORLIX_TRY_ASSIGN(f.answered, st.boolean(first + 2));
  ORLIX_TRY_ASSIGN(f.draft, st.boolean(first + 3));
  ORLIX_TRY_ASSIGN(const auto labels, st.text(first + 4));
  f.labels = detail::labels_from_text(labels);
  return f;
}

}  // namespace

Status Store::put_message(std::int64_t folder, std::uint32_t uid, const Summary& s,
                          std::uint32_t size) {
  const erased::JsonOf<Person> from(s.from);
  const erased::JsonOf<std::vector<Person>> to(s.to);
  const erased::JsonOf<std::vector<Person>> cc(s.cc);
  const erased::JsonOf<std::vector<std::string>> labels(s.labels);
  return run(*db_,
             "INSERT INTO message (folder, uid, account, message_id, from_json, to_json, cc_json, "
             "subject, preview, date, seen, flagged, answered, draft, list, attachments, labels, "
             "size) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, "
             "?17, ?18) ON CONFLICT(folder, uid) DO UPDATE SET seen = excluded.seen, "
             "flagged = excluded.flagged, answered = excluded.answered, draft = excluded.draft, "
             "labels = excluded.labels",
             folder, uid, s.account, s.message_id, from.json(), to.json(), cc.json(), s.subject,
             s.preview, s.date, s.seen, s.flagged, s.answered, s.draft, s.list, s.attachments,
             labels.json(), size);
}

namespace {

// Hashes a stored text and a column's view of one alike, so lookups need no copy.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};
template <class T>
using ByText = std::unordered_map<std::string, T, TextHash, std::equal_to<>>;

// ASCII that the JSON writer copies as it is: no control character, quote or backslash.
bool written_as_is(std::string_view text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

// The name and address of a sender column in the shape put_message writes,
// {"name":"..","address":".."}, taken between the fixed pieces; none for any other shape.
std::optional<std::pair<std::string_view, std::string_view>> person_parts(std::string_view text) {
  constexpr std::string_view kHead = R"({"name":")";
  constexpr std::string_view kMiddle = R"(","address":")";
  constexpr std::string_view kTail = R"("})";
  if (!text.starts_with(kHead) || !text.ends_with(kTail)) return std::nullopt;
  const auto middle = text.find(kMiddle, kHead.size());
  if (middle == std::string_view::npos) return std::nullopt;
  const auto address_at = middle + kMiddle.size();
  if (address_at > text.size() - kTail.size()) return std::nullopt;
  return std::pair(text.substr(kHead.size(), middle - kHead.size()),
                   text.substr(address_at, text.size() - kTail.size() - address_at));
}

// The parts when both are ASCII with nothing to escape: the text is then exactly what the
// writer writes for that Person, and the JSON reader reads that Person from it. Most senders
// are such, and taking them so costs less than looking them up.
std::optional<std::pair<std::string_view, std::string_view>> plain_parts(std::string_view text) {
  auto parts = person_parts(text);
  if (!parts || !written_as_is(parts->first) || !written_as_is(parts->second)) return std::nullopt;
  return parts;
}

// The sender column read without the general JSON reader (most of a list's cost when senders
// vary). Taken only when writing the candidate back gives the very same text, so the answer is
// the reader's; else none.
std::optional<Person> plain_person(std::string_view text) {
  const auto parts = person_parts(text);
  if (!parts) return std::nullopt;
  Person p{std::string(parts->first), std::string(parts->second)};
  if (written_as_is(p.name) && written_as_is(p.address)) return p;
  if (to_json(p) != text) return std::nullopt;
  return p;
}

// Address and label columns decoded once per distinct text: senders, the account's own
// address, "[]" and labels repeat from row to row, and decoding is much of a list's cost.
class Decoded {
 public:
  const Person& person(std::string_view text) {
    auto it = persons_.find(text);
    if (it == persons_.end()) {
      auto p = plain_person(text);
      if (!p) p = person_from_text(text).value_or(Person{});
      it = persons_.emplace(text, std::move(*p)).first;
    }
    return it->second;
  }
  const std::vector<Person>& people(std::string_view text) {
    auto it = people_.find(text);
    if (it == people_.end())
      it = people_.emplace(text, persons_from_text(text).value_or(std::vector<Person>{})).first;
    return it->second;
  }
  const std::vector<std::string>& labels(std::string_view text) {
    auto it = labels_.find(text);
    if (it == labels_.end()) it = labels_.emplace(text, detail::labels_from_text(text)).first;
    return it->second;
  }

 private:
  ByText<Person> persons_;
  ByText<std::vector<Person>> people_;
  ByText<std::vector<std::string>> labels_;
};

// One row of the summary column list, every text left in SQLite's buffers (valid until the
// next step). Read in column order, so that of two unreadable columns the first one fails.
struct RowView {
  std::int64_t folder = 0;
  std::int64_t uid = 0;
  std::string_view account;
  std::optional<std::string_view> message_id;
  std::string_view from;
  std::string_view to;
  std::string_view cc;
  std::string_view subject;
  std::string_view preview;
  std::int64_t date = 0;
  bool seen = false;
  bool flagged = false;
  bool answered = false;
  bool draft = false;
  bool list = false;
  std::int64_t attachments = 0;
  std::string_view labels;
  std::optional<std::string_view> role;
  std::string_view path;
  std::optional<std::int64_t> snoozed_until;
};

Status read_row(const sql::Stmt& row, RowView& r) {
  ORLIX_TRY_ASSIGN(r.folder, row.integer(0));
  ORLIX_TRY_ASSIGN(r.uid, row.integer(1));
  ORLIX_TRY_ASSIGN(r.account, row.text_view(2));
  ORLIX_TRY_ASSIGN(r.message_id, row.opt_text_view(3));
  ORLIX_TRY_ASSIGN(r.from, row.text_view(4));
  ORLIX_TRY_ASSIGN(r.to, row.text_view(5));
  ORLIX_TRY_ASSIGN(r.cc, row.text_view(6));
  ORLIX_TRY_ASSIGN(r.subject, row.text_view(7));
  ORLIX_TRY_ASSIGN(r.preview, row.text_view(8));
  ORLIX_TRY_ASSIGN(r.date, row.integer(9));
  ORLIX_TRY_ASSIGN(r.seen, row.boolean(10));
  ORLIX_TRY_ASSIGN(r.flagged, row.boolean(11));
  ORLIX_TRY_ASSIGN(r.answered, row.boolean(12));
  ORLIX_TRY_ASSIGN(r.draft, row.boolean(13));
  ORLIX_TRY_ASSIGN(r.list, row.boolean(14));
  ORLIX_TRY_ASSIGN(r.attachments, row.integer(15));
  ORLIX_TRY_ASSIGN(r.labels, row.text_view(16));
  ORLIX_TRY_ASSIGN(r.role, row.opt_text_view(17));
  ORLIX_TRY_ASSIGN(r.path, row.text_view(18));
  ORLIX_TRY_ASSIGN(r.snoozed_until, row.opt_integer(19));
  return ok();
}

// Fills `s` (a fresh summary) from the row: each text copied once, at its size, from SQLite's
// buffer; the JSON texts decoded once per distinct text.
Status read_summary(const sql::Stmt& row, Decoded& decoded, Summary& s) {
  RowView r;
  ORLIX_TRY(read_row(row, r));
  s.account.assign(r.account);
  append_message_id(s.id, r.account, r.folder, detail::low32(r.uid));
  if (r.message_id) s.message_id.emplace(*r.message_id);
  if (const auto plain = plain_parts(r.from)) {
    s.from.name.assign(plain->first);
    s.from.address.assign(plain->second);
  } else {
    s.from = decoded.person(r.from);
  }
  s.to = decoded.people(r.to);
  s.cc = decoded.people(r.cc);
  s.subject.assign(r.subject);
  s.preview.assign(r.preview);
  s.date = r.date;
  s.seen = r.seen;
  s.flagged = r.flagged;
  s.answered = r.answered;
  s.draft = r.draft;
  s.list = r.list;
  s.attachments = detail::low32(r.attachments);
  s.labels = decoded.labels(r.labels);
  if (r.role) s.role.emplace(*r.role);
  s.folder.assign(r.path);
  s.snoozed_until = r.snoozed_until;
  return ok();
}

// The JSON columns as the writer writes what read_summary reads from them, once per distinct
// text.
class Written {
 public:
  std::string_view person(std::string_view text) {
    if (plain_parts(text)) return text;  // written back, it is this very text
    auto it = persons_.find(text);
    if (it == persons_.end()) it = persons_.emplace(text, to_json(decoded_.person(text))).first;
    return it->second;
  }
  std::string_view people(std::string_view text) {
    auto it = people_.find(text);
    if (it == people_.end()) it = people_.emplace(text, to_json(decoded_.people(text))).first;
    return it->second;
  }
  std::string_view labels(std::string_view text) {
    auto it = labels_.find(text);
    if (it == labels_.end())
      it = labels_.emplace(text, detail::labels_json(decoded_.labels(text))).first;
    return it->second;
  }

 private:
  Decoded decoded_;
  ByText<std::string> persons_;
  ByText<std::string> people_;
  ByText<std::string> labels_;
};

void append_integer(std::string& out, std::int64_t v) {
  std::array<char, std::numeric_limits<std::int64_t>::digits10 + 2> text{};
  out.append(text.data(), std::to_chars(text.begin(), text.end(), v).ptr);
}

void append_boolean(std::string& out, bool v) {
  out.append(v ? "true"sv : "false"sv);
}

void append_optional(std::string& out, const std::optional<std::string_view>& v) {
  if (v)
    json::append_quoted(out, *v);
  else
    out.append("null"sv);
}

// The row as the writer writes its summary: the same keys in the same order, the same
// escaping. `id` is room for the identifier, kept from row to row.
void write_row(const RowView& r, Written& written, std::string& id, std::string& out) {
  id.clear();
  append_message_id(id, r.account, r.folder, detail::low32(r.uid));
  out.append(R"({"id":)"sv);
  json::append_quoted(out, id);
  out.append(R"(,"account":)"sv);
  json::append_quoted(out, r.account);
  out.append(R"(,"role":)"sv);
  append_optional(out, r.role);
  out.append(R"(,"folder":)"sv);
  json::append_quoted(out, r.path);
  out.append(R"(,"from":)"sv);
  out.append(written.person(r.from));
  out.append(R"(,"to":)"sv);
  out.append(written.people(r.to));
  out.append(R"(,"cc":)"sv);
  out.append(written.people(r.cc));
  out.append(R"(,"subject":)"sv);
  json::append_quoted(out, r.subject);
  out.append(R"(,"preview":)"sv);
  json::append_quoted(out, r.preview);
  out.append(R"(,"date":)"sv);
  append_integer(out, r.date);
  out.append(R"(,"seen":)"sv);
  append_boolean(out, r.seen);
  out.append(R"(,"flagged":)"sv);
  append_boolean(out, r.flagged);
  out.append(R"(,"answered":)"sv);
  append_boolean(out, r.answered);
  out.append(R"(,"draft":)"sv);
  append_boolean(out, r.draft);
  out.append(R"(,"attachments":)"sv);
  append_integer(out, detail::low32(r.attachments));
  out.append(R"(,"list":)"sv);
  append_boolean(out, r.list);
  out.append(R"(,"labels":)"sv);
  out.append(written.labels(r.labels));
  out.append(R"(,"snoozedUntil":)"sv);
  if (r.snoozed_until)
    append_integer(out, *r.snoozed_until);
  else
    out.append("null"sv);
  out.append(R"(,"messageId":)"sv);
  append_optional(out, r.message_id);
  out.push_back('}');
}

}  // namespace

Result<Summary> Store::summary_row(const sql::Stmt& row) {
  Decoded decoded;
  Summary s;
  ORLIX_TRY(read_summary(row, decoded, s));
  return s;
}

namespace detail {

std::optional<ListQuery> list_query(const Scope& scope) {
  ListQuery q;
  std::string filters;
  if (scope.role) {
    q.params.push_back(*scope.role);
    filters += fmt::format(" AND f.role = ?{}", q.params.size());
  }
  if (scope.folder) {
    q.params.push_back(*scope.folder);
    filters += fmt::format(" AND f.path = ?{}", q.params.size());
  }
  if (scope.accounts) {
    if (scope.accounts->empty()) return std::nullopt;
    std::string placeholders;
    for (const auto& a : *scope.accounts) {
      q.params.push_back(a);
      if (!placeholders.empty()) placeholders += ',';
      placeholders += fmt::format("?{}", q.params.size());
    }
    // One account is read in date order from its (account, date) index; for several, the
    // unary + keeps the filter off the indexes so the rows come in order from the date index
    // instead of being gathered and sorted.
    filters += scope.accounts->size() == 1 ? fmt::format(" AND m.account = {}", placeholders)
                                           : fmt::format(" AND +m.account IN ({})", placeholders);
  }
  // Walked newest first along a date index and stopped at the limit (the last parameter):
  // no matching row beyond the limit is read and nothing is sorted.
  q.text = fmt::format(
      "SELECT {}{} JOIN folder f ON f.id = {}{}WHERE 1 = 1{} ORDER BY m.date DESC LIMIT ?{}",
      kSummaryColumns, kSource, kEffectiveFolder, kSnoozeJoin, filters, q.params.size() + 1);
  return q;
}

}  // namespace detail

namespace {
// Room made up front for the list's answer; the service asks for 5,000.
constexpr std::size_t kListReserve = 5000;

// Maps the pages of fresh room in one call. The answer's room is megabytes that the allocator
// takes fresh from the kernel, and a fault on each page first written costs more than reading
// the rows on machines where faults are dear (virtual machines). Best effort: kernels without
// MADV_POPULATE_WRITE refuse it and the pages fault one by one as before.
void fault_in(void* start, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  constexpr std::size_t kWorthIt = 256 * 1024;
  if (bytes < kWorthIt) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto from = (reinterpret_cast<std::uintptr_t>(start) + page - 1) & ~(page - 1);
  const auto to = (reinterpret_cast<std::uintptr_t>(start) + bytes) & ~(page - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
  (void)start;
  (void)bytes;
#endif
}
}  // namespace

Result<std::vector<Summary>> Store::list(const Scope& scope, std::size_t limit) {
  const auto query = detail::list_query(scope);
  if (!query) return std::vector<Summary>{};
  ORLIX_TRY_ASSIGN(auto st, db_->prepare(query->text));
  int i = 0;
  for (const auto& p : query->params) ORLIX_TRY(st.bind(++i, p));
  // SQLite's LIMIT is a signed 64-bit integer.
  ORLIX_TRY(st.bind(++i, static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX))));
  Decoded decoded;
  // Each row is read straight into its place in the answer: no summary is moved afterwards.
  std::vector<Summary> out;
  out.reserve(std::min(limit, kListReserve));
  fault_in(out.data(), out.capacity() * sizeof(Summary));
  for (;;) {
    ORLIX_TRY_ASSIGN(const bool row, st.step());
    if (!row) return out;
    ORLIX_TRY(read_summary(st, decoded, out.emplace_back()));
  }
}

Result<std::string> Store::list_json(const Scope& scope, std::size_t limit) {
  std::string out = "[";
  const auto query = detail::list_query(scope);
  if (!query) return out + "]";
  ORLIX_TRY_ASSIGN(auto st, db_->prepare(query->text));
  int i = 0;
  for (const auto& p : query->params) ORLIX_TRY(st.bind(++i, p));
  ORLIX_TRY(st.bind(++i, static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX))));
  Written written;
  std::string id;
  RowView r;
  for (std::size_t rows = 0;; ++rows) {
    ORLIX_TRY_ASSIGN(const bool row, st.step());
    if (!row) break;
    ORLIX_TRY(read_row(st, r));
    if (rows > 0) out.push_back(',');
    write_row(r, written, id, out);
    // Room for the rest at the first row's size, made once, so the text is not copied as it
    // grows row by row.
    if (rows == 0) out.reserve(out.size() * (std::min(limit, kListReserve) + 1) / 4 * 5);
  }
  out.push_back(']');
  return out;
}

Result<std::optional<Summary>> Store::summary(std::string_view id) {
  const auto parts = split_id(id);
  if (!parts) return std::optional<Summary>();
  // The account must match too: work found by this lookup goes to that account's connection.
  const std::string text = fmt::format(
      "SELECT {}{} JOIN folder f ON f.id = COALESCE(d.id, m.folder){}"
      "WHERE m.folder = ?1 AND m.uid = ?2 AND m.account = ?3",
      kSummaryColumns, detail::kSource, kSnoozeJoin);
  ORLIX_TRY_ASSIGN(auto st, statement(*db_, text, parts->folder, parts->uid, parts->account));
  ORLIX_TRY_ASSIGN(const bool row, st.step());
  if (!row) return std::optional<Summary>();
  ORLIX_TRY_ASSIGN(auto s, summary_row(st));
  return std::optional<Summary>(std::move(s));
}

Status Store::set_flags(std::int64_t folder, std::uint32_t uid, const RemoteFlags& flags) {
  return run(*db_,
             "UPDATE message SET seen = ?3, flagged = ?4, answered = ?5, draft = ?6, labels = ?7 "
             "WHERE folder = ?1 AND uid = ?2",
             folder, uid, flags.seen, flags.flagged, flags.answered, flags.draft,
             detail::labels_json(flags.labels));
}

Result<std::optional<RemoteFlags>> Store::flags(std::int64_t folder, std::uint32_t uid) {
  ORLIX_TRY_ASSIGN(auto st, statement(*db_,
                                      "SELECT seen, flagged, answered, draft, labels FROM message "
                                      "WHERE folder = ?1 AND uid = ?2",
                                      folder, uid));
  ORLIX_TRY_ASSIGN(const bool row, st.step());
  if (!row) return std::optional<RemoteFlags>();
  ORLIX_TRY_ASSIGN(auto f, flags_at(st, 0));
  return std::optional<RemoteFlags>(std::move(f));
}

Result<std::unordered_map<std::uint32_t, RemoteFlags>> Store::known(std::int64_t folder) {
  ORLIX_TRY_ASSIGN(auto st, statement(*db_,
                                      "SELECT uid, seen, flagged, answered, draft, labels "
                                      "FROM message WHERE folder = ?1",
                                      folder));
  std::unordered_map<std::uint32_t, RemoteFlags> out;
  for (;;) {
    ORLIX_TRY_ASSIGN(const bool row, st.step());
    if (!row) break;
    ORLIX_TRY_ASSIGN(const auto uid, st.integer(0));
    ORLIX_TRY_ASSIGN(auto f, flags_at(st, 1));
    out.insert_or_assign(detail::low32(uid), std::move(f));
  }
  return out;
}

Result<std::optional<std::string>> Store::raw(std::int64_t folder, std::uint32_t uid) {
  ORLIX_TRY_ASSIGN(
      auto st,
      statement(*db_, "SELECT raw FROM message WHERE folder = ?1 AND uid = ?2", folder, uid));
  ORLIX_TRY_ASSIGN(const bool row, st.step());
  if (!row) return std::optional<std::string>();
  return st.opt_blob(0);
}

Status Store::set_raw(std::int64_t folder, std::uint32_t uid, std::string_view raw) {
  ORLIX_TRY_ASSIGN(
      auto st,
      statement(*db_, "UPDATE message SET raw = ?3 WHERE folder = ?1 AND uid = ?2", folder, uid));
  ORLIX_TRY(st.bind_blob(3, raw));
  return st.run();
}

Status Store::delete_messages(std::int64_t folder, const std::vector<std::uint32_t>& uids) {
  ORLIX_TRY_ASSIGN(auto tx, sql::Tx::begin(*db_));
  // A Thunderbird folder's highest UID stays given when its message goes.
  ORLIX_TRY(keep_thunderbird_top(folder));
  std::vector<sql::Stmt> statements;
  for (const char* text : {"DELETE FROM message WHERE folder = ?1 AND uid = ?2",
                           "DELETE FROM thunderbird_number WHERE folder = ?1 AND uid = ?2",
                           "DELETE FROM pending_flags WHERE folder = ?1 AND uid = ?2",
                           "DELETE FROM pending_move WHERE folder = ?1 AND uid = ?2",
                           "DELETE FROM invite WHERE folder = ?1 AND uid = ?2"}) {
    ORLIX_TRY_ASSIGN(auto st, db_->prepare(text));
    statements.push_back(std::move(st));
  }
  for (const auto uid : uids) {
    for (auto& st : statements) {
      ORLIX_TRY(st.reset());
      ORLIX_TRY(detail::bind_all(st, folder, uid));
      ORLIX_TRY(st.run());
    }
  }
  statements.clear();  // finalised before the commit
  return tx.commit();
}

Result<std::vector<AddressRow>> Store::addresses(std::size_t limit) {
  const auto bounded = std::min<std::uint64_t>(limit, INT64_MAX);
  ORLIX_TRY_ASSIGN(auto st,
                   db_->prepare(fmt::format("SELECT from_json, to_json, cc_json, date FROM message "
                                            "ORDER BY date DESC LIMIT {}",
                                            bounded)));
  return detail::read_rows(st, [](const sql::Stmt& row) -> Result<AddressRow> {
    AddressRow a;
    ORLIX_TRY_ASSIGN(a.from_json, row.text(0));
    ORLIX_TRY_ASSIGN(a.to_json, row.text(1));
    ORLIX_TRY_ASSIGN(a.cc_json, row.text(2));
    ORLIX_TRY_ASSIGN(a.date, row.integer(3));
    return a;
  });
}

Result<std::vector<FolderInfo>> Store::folder_counts(std::string_view account) {
  ORLIX_TRY_ASSIGN(const auto stored, folders(account));
  std::vector<FolderInfo> out;
  out.reserve(stored.size());
  if (stored.empty()) return out;

  // Counted by stored folder from the (account, folder, seen) index, then each message
  // whose move waits for the server is taken from its folder and given to the move's
  // destination (to none when the account has no such folder).
  struct Counts {
    std::int64_t total = 0;
    std::int64_t unread = 0;
  };
  std::unordered_map<std::int64_t, Counts> counts;
  ORLIX_TRY_ASSIGN(auto by_folder, statement(*db_, detail::kCountsByFolder, account));
  for (;;) {
    ORLIX_TRY_ASSIGN(const bool row, by_folder.step());
    if (!row) break;
    ORLIX_TRY_ASSIGN(const auto folder, by_folder.integer(0));
    Counts c;
    ORLIX_TRY_ASSIGN(c.total, by_folder.integer(1));
    ORLIX_TRY_ASSIGN(c.unread, by_folder.integer(2));
    counts.insert_or_assign(folder, c);
  }
  ORLIX_TRY_ASSIGN(auto moved, statement(*db_, detail::kCountsMoved, account));
  for (;;) {
    ORLIX_TRY_ASSIGN(const bool row, moved.step());
    if (!row) break;
    ORLIX_TRY_ASSIGN(const auto from, moved.integer(0));
    ORLIX_TRY_ASSIGN(const auto to, moved.opt_integer(1));
    ORLIX_TRY_ASSIGN(const auto unread, moved.integer(2));
    Counts& source = counts[from];
    source.total -= 1;
    source.unread -= unread;
    if (!to) continue;
    Counts& dest = counts[*to];
    dest.total += 1;
    dest.unread += unread;
  }
  for (const auto& f : stored) {
    const auto it = counts.find(f.id);
    const Counts c = it == counts.end() ? Counts{} : it->second;
    out.push_back(FolderInfo{f.role, f.name, f.path, c.total, c.unread});
  }
  return out;
}

}  // namespace orlix_mail::store
