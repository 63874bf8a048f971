// Message rows: writing, reading as summaries, the list, flags, the raw cache, removal,
// addresses and counts.
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <unordered_map>

#include <fmt/format.h>

#include "detail.hpp"
#include "orlix_mail/record.hpp"
#include "orlix_mail/store.hpp"
#include "sql.hpp"

namespace orlix_mail::store {

using detail::run;
using detail::statement;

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

// The sender column as put_message writes it, {"name":"..","address":".."}, read without the
// general JSON reader (most of a list's cost when senders vary). Taken only when writing the
// candidate back gives the very same text, so the answer is the reader's; else none. For
// ASCII with nothing to escape that is so by construction, and the writer is not run.
std::optional<Person> plain_person(std::string_view text) {
  constexpr std::string_view kHead = R"({"name":")";
  constexpr std::string_view kMiddle = R"(","address":")";
  constexpr std::string_view kTail = R"("})";
  if (!text.starts_with(kHead) || !text.ends_with(kTail)) return std::nullopt;
  const auto middle = text.find(kMiddle, kHead.size());
  if (middle == std::string_view::npos) return std::nullopt;
  const auto address_at = middle + kMiddle.size();
  if (address_at > text.size() - kTail.size()) return std::nullopt;
  Person p{std::string(text.substr(kHead.size(), middle - kHead.size())),
           std::string(text.substr(address_at, text.size() - kTail.size() - address_at))};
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

// Fills `s` (a fresh summary) from the row, the JSON texts read in place.
Status read_summary(const sql::Stmt& row, Decoded& decoded, Summary& s) {
  ORLIX_TRY_ASSIGN(const auto folder, row.integer(0));
  ORLIX_TRY_ASSIGN(const auto uid, row.integer(1));
  ORLIX_TRY_ASSIGN(s.account, row.text(2));
  s.id = message_id(s.account, folder, detail::low32(uid));
  ORLIX_TRY_ASSIGN(s.message_id, row.opt_text(3));
  ORLIX_TRY_ASSIGN(const auto from, row.text_view(4));
  s.from = decoded.person(from);
  ORLIX_TRY_ASSIGN(const auto to, row.text_view(5));
  s.to = decoded.people(to);
  ORLIX_TRY_ASSIGN(const auto cc, row.text_view(6));
  s.cc = decoded.people(cc);
  ORLIX_TRY_ASSIGN(s.subject, row.text(7));
  ORLIX_TRY_ASSIGN(s.preview, row.text(8));
  ORLIX_TRY_ASSIGN(s.date, row.integer(9));
  ORLIX_TRY_ASSIGN(s.seen, row.boolean(10));
  ORLIX_TRY_ASSIGN(s.flagged, row.boolean(11));
  ORLIX_TRY_ASSIGN(s.answered, row.boolean(12));
  ORLIX_TRY_ASSIGN(s.draft, row.boolean(13));
  ORLIX_TRY_ASSIGN(s.list, row.boolean(14));
  ORLIX_TRY_ASSIGN(const auto attachments, row.integer(15));
  s.attachments = detail::low32(attachments);
  ORLIX_TRY_ASSIGN(const auto labels, row.text_view(16));
  s.labels = decoded.labels(labels);
  ORLIX_TRY_ASSIGN(s.role, row.opt_text(17));
  ORLIX_TRY_ASSIGN(s.folder, row.text(18));
  ORLIX_TRY_ASSIGN(s.snoozed_until, row.opt_integer(19));
  return ok();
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
  std::vector<sql::Stmt> statements;
  for (const char* text : {"DELETE FROM message WHERE folder = ?1 AND uid = ?2",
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
