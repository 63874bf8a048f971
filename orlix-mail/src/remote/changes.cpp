// Message changes on the server: flags and labels, moves, deletions, fetch and append.
#include <algorithm>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "orlix_base/ascii.hpp"
#include "orlix_base/utf8.hpp"
#include "orlix_mail/diag.hpp"
#include "session.hpp"

namespace orlix_mail::remote {

namespace utf8 = orlix_base::utf8;

namespace {

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out.push_back(' ');
    out += w;
  }
  return out;
}

Result<void, Error> uid_store(Remote::Conn& c, const std::string& set, std::string_view op) {
  Command cmd("UID STORE ");
  cmd.raw(set).raw(" ").raw(op);
  ORLIX_TRY(c.run(cmd));
  return {};
}

// UID EXPUNGE with UIDPLUS; without it a bare EXPUNGE only when no other message of the
// folder is flagged \Deleted.
Result<void, Error> expunge(Remote::Conn& c, bool uidplus, const std::vector<std::uint32_t>& uids) {
  if (uidplus) {
    Command cmd("UID EXPUNGE ");
    cmd.raw(uid_set(uids));
    ORLIX_TRY(c.run(cmd));
    return {};
  }
  std::vector<std::uint32_t> found;
  ORLIX_TRY(c.run(Command("UID SEARCH DELETED"), [&](const wire::Response& r, const wire::Framed&) {
    if (r.kind == wire::Response::Kind::Search)
      found.insert(found.end(), r.numbers.begin(), r.numbers.end());
  }));
  if (!only_ours(found, uids)) return {};
  ORLIX_TRY(c.run(Command("EXPUNGE")));
  return {};
}

// A keyword as a server lists one (an atom, RFC 3501 section 9), never a system flag. Only such
// text goes back to the server as it is: nothing else can have come from it.
bool listed_keyword(std::string_view word) {
  if (word.empty() || word[0] == '\\') return false;
  return std::all_of(word.begin(), word.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c > 0x20 && c < 0x7f && !std::strchr("(){%*\"\\]", ch);
  });
}

bool ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
}

// What to search for to find the messages that may carry this Message-ID. A server refuses a
// search text that is not UTF-8 (Dovecot answers BAD), and NUL cannot be sent at all: then the
// longest run of plain ASCII stands in, which finds a superset, and the exact comparison of
// the candidates decides. Empty when nothing of the id can be searched for.
std::string_view search_term(std::string_view id) {
  const auto plain = [](char ch) { return ch != '\0' && ch != '\r' && ch != '\n'; };
  if (utf8::valid(id) && std::all_of(id.begin(), id.end(), plain)) return id;
  std::string_view best;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= id.size(); ++i) {
    if (i < id.size() && static_cast<unsigned char>(id[i]) < 0x80 && plain(id[i])) continue;
    if (i - start > best.size()) best = id.substr(start, i - start);
    start = i + 1;
  }
  return best;
}

}  // namespace

Result<std::vector<std::uint32_t>, Error> with_message_id(Remote::Conn& c, std::string_view id) {
  // SEARCH HEADER is a case-insensitive substring match: its hits are only candidates, and a
  // candidate counts only when its Message-ID is the same bytes.
  const std::string_view term = search_term(id);
  std::vector<std::uint32_t> candidates;
  if (!term.empty()) {
    Command search("UID SEARCH ");
    if (!ascii(term)) search.raw("CHARSET UTF-8 ");
    search.raw("HEADER Message-ID ").string(term);
    ORLIX_TRY(c.run(search, [&](const wire::Response& r, const wire::Framed&) {
      if (r.kind == wire::Response::Kind::Search)
        candidates.insert(candidates.end(), r.numbers.begin(), r.numbers.end());
    }));
  }
  std::vector<std::uint32_t> same;
  if (candidates.empty()) return same;
  Command fetch("UID FETCH ");
  fetch.raw(uid_set(candidates)).raw(" (UID ENVELOPE)");
  ORLIX_TRY(c.run(fetch, [&](const wire::Response& r, const wire::Framed&) {
    if (r.kind != wire::Response::Kind::Fetch) return;
    const auto uid = wire::fetch_uid(r.fetch);
    const auto other = wire::fetch_envelope_message_id(r.fetch);
    if (!uid || !other || orlix_base::ascii::trim_c_space(*other) != id) return;
    if (std::find(same.begin(), same.end(), *uid) == same.end()) same.push_back(*uid);
  }));
  return same;
}

Result<std::optional<std::uint32_t>, Failure> Remote::uidvalidity(std::string_view path) {
  ORLIX_TRY(select_checked(path));
  return c_->selected_uidvalidity;
}

Result<std::vector<std::uint32_t>, Failure> Remote::uids_with_message_id(
    std::string_view path, std::string_view message_id) {
  const std::string_view id = orlix_base::ascii::trim_c_space(message_id);
  if (id.empty()) return std::vector<std::uint32_t>{};
  ORLIX_TRY(select_checked(path));
  auto r = with_message_id(*c_, id);
  if (!r) return fail_with(failure(r.error()));
  return std::move(*r);
}

Result<void, Failure> Remote::store_checked(std::string_view path,
                                            const std::vector<std::uint32_t>& uids,
                                            const Flags& change, const RemoteFlags& before) {
  return store_checked(path, uids, change, before.labels);
}

Result<void, Failure> Remote::store_checked(std::string_view path,
                                            const std::vector<std::uint32_t>& uids,
                                            const Flags& change,
                                            const std::vector<std::string>& labels_before) {
  if (uids.empty()) return {};
  std::vector<std::string> added;
  std::vector<std::string> removed;
  const auto flag = [&](const std::optional<bool>& v, const char* word) {
    if (v) (*v ? added : removed).emplace_back(word);
  };
  flag(change.seen, "\\Seen");
  flag(change.flagged, "\\Flagged");
  flag(change.answered, "\\Answered");
  // Labels whose text is a keyword as the server listed it, but none we would write: removed
  // last, each in a STORE of its own, since a server may refuse such a word.
  std::vector<std::string> apart;
  if (change.labels) {
    const std::set<std::string> after(change.labels->begin(), change.labels->end());
    const std::set<std::string> before(labels_before.begin(), labels_before.end());
    std::set<std::string> kept;
    for (const auto& l : after) {
      if (before.count(l)) kept.insert(l);
    }
    // An empty keyword is never sent: a strict server answers BAD and the whole change is lost.
    std::set<std::string> add;
    for (const auto& l : after) {
      if (kept.count(l)) continue;
      if (auto k = keyword(l); !k.empty() && !kept.count(k)) add.insert(std::move(k));
    }
    std::set<std::string> remove;
    for (const auto& l : before) {
      if (after.count(l) || add.count(l) || l.empty()) continue;
      if (keyword(l) == l) {
        remove.insert(l);
      } else if (listed_keyword(l)) {
        apart.push_back(l);
      } else if (auto k = keyword(l); !k.empty() && !kept.count(k) && !add.count(k)) {
        // No server lists such a word: the user typed this label, and its keyword is there.
        remove.insert(std::move(k));
      }
    }
    added.insert(added.end(), add.begin(), add.end());
    removed.insert(removed.end(), remove.begin(), remove.end());
  }
  if (added.empty() && removed.empty() && apart.empty()) return {};  // nothing to send
  ORLIX_TRY(select_checked(path));
  const std::string set = uid_set(uids);
  if (!added.empty()) {
    if (auto r = uid_store(*c_, set, fmt::format("+FLAGS.SILENT ({})", join(added))); !r)
      return fail_with(failure(r.error()));
  }
  if (!removed.empty()) {
    if (auto r = uid_store(*c_, set, fmt::format("-FLAGS.SILENT ({})", join(removed))); !r)
      return fail_with(failure(r.error()));
  }
  for (const auto& word : apart) {
    auto r = uid_store(*c_, set, fmt::format("-FLAGS.SILENT ({})", word));
    if (r) continue;
    Failure f = failure(r.error());
    if (f.kind == FailureKind::Connection) return fail_with(std::move(f));
    diag(fmt::format("{}: the server kept the keyword {} in {}: {}", c_->host, word,
                     utf8::make_valid(path), f.message));
  }
  return {};
}

Result<std::vector<std::uint32_t>, Error> Remote::not_copied(std::string_view path,
                                                             const std::vector<std::uint32_t>& uids,
                                                             std::string_view destination) {
  Conn& c = *c_;
  // (uid, raw trimmed Message-ID) of the source messages that have one.
  std::vector<std::pair<std::uint32_t, std::string>> kept;
  {
    Command cmd("UID FETCH ");
    cmd.raw(uid_set(uids)).raw(" (UID ENVELOPE)");
    ORLIX_TRY(c.run(cmd, [&](const wire::Response& r, const wire::Framed&) {
      if (r.kind != wire::Response::Kind::Fetch) return;
      const auto uid = wire::fetch_uid(r.fetch);
      const auto id = wire::fetch_envelope_message_id(r.fetch);
      if (!uid || !id) return;
      if (std::find(uids.begin(), uids.end(), *uid) == uids.end()) return;
      const std::string_view t = orlix_base::ascii::trim_c_space(*id);
      if (t.empty()) return;
      for (const auto& k : kept) {
        if (k.first == *uid) return;
      }
      kept.emplace_back(*uid, std::string(t));
    }));
  }
  std::vector<std::uint32_t> to_copy;
  for (auto u : uids) {
    if (std::none_of(kept.begin(), kept.end(), [&](const auto& k) { return k.first == u; }))
      to_copy.push_back(u);
  }
  if (kept.empty()) return to_copy;

  c.selected.reset();
  Error e;
  if (auto r = select_mailbox(c, "EXAMINE", destination, &e); !r) return fail_with(e);
  for (const auto& [uid, id] : kept) {
    ORLIX_TRY_ASSIGN(auto same, with_message_id(c, id));
    if (same.empty()) to_copy.push_back(uid);
  }
  if (auto r = select_mailbox(c, "SELECT", path, &e); !r) return fail_with(e);
  return to_copy;
}

Result<CopyUids, Failure> Remote::move_checked(std::string_view path,
                                               const std::vector<std::uint32_t>& uids,
                                               std::string_view destination, bool careful) {
  if (uids.empty()) return CopyUids{};
  ORLIX_TRY(select_checked(path));
  const std::string set = uid_set(uids);
  CopyUids placed;
  const auto told = [&](const wire::StatusText& st, std::size_t most) {
    if (st.status == wire::Status::Ok && st.code == "COPYUID")
      placed = wire::copy_uids(st.code_args, most);
  };
  if (has_capability("MOVE")) {
    Command cmd("UID MOVE ");
    cmd.raw(set).raw(" ").string(destination);
    // RFC 6851 section 4.3: an untagged OK before the EXPUNGEs; some servers tag it instead.
    auto r = c_->run(cmd, [&](const wire::Response& resp, const wire::Framed&) {
      if (resp.kind == wire::Response::Kind::Status) told(resp.status, uids.size());
    });
    if (!r) return fail_with(failure(r.error()));
    told(*r, uids.size());
    return placed;
  }
  std::vector<std::uint32_t> to_copy = uids;
  if (careful) {
    auto r = not_copied(path, uids, destination);
    if (!r) return fail_with(failure(r.error()));
    to_copy = std::move(*r);
  }
  if (!to_copy.empty()) {
    Command cmd("UID COPY ");
    cmd.raw(uid_set(to_copy)).raw(" ").string(destination);
    auto r = c_->run(cmd);
    if (!r) return fail_with(failure(r.error()));
    told(*r, to_copy.size());
  }
  if (auto r = uid_store(*c_, set, "+FLAGS.SILENT (\\Deleted)"); !r)
    return fail_with(failure(r.error()));
  if (auto r = expunge(*c_, has_capability("UIDPLUS"), uids); !r)
    return fail_with(failure(r.error()));
  return placed;
}

Result<void> Remote::delete_messages(std::string_view path,
                                     const std::vector<std::uint32_t>& uids) {
  if (uids.empty()) return {};
  if (!c_->selected || *c_->selected != path) ORLIX_TRY(select(path));
  if (auto r = uid_store(*c_, uid_set(uids), "+FLAGS.SILENT (\\Deleted)"); !r)
    return fail(friendly(r.error()));
  if (auto r = expunge(*c_, has_capability("UIDPLUS"), uids); !r) return fail(friendly(r.error()));
  return {};
}

Result<std::string> Remote::fetch(std::string_view path, std::uint32_t uid) {
  if (!c_->selected || *c_->selected != path) ORLIX_TRY(select(path));
  Command cmd("UID FETCH ");
  cmd.raw(std::to_string(uid)).raw(" BODY.PEEK[]");
  std::optional<std::string> body;
  std::uint64_t oversized = 0;
  auto r = c_->run(
      cmd,
      [&](const wire::Response& resp, const wire::Framed& f) {
        if (resp.kind != wire::Response::Kind::Fetch || body) return;
        if (f.oversized && wire::fetch_uid(resp.fetch) == uid) oversized = f.oversized;
        if (auto b = wire::fetch_body(resp.fetch, "")) body = std::move(*b);
      },
      c_->opts.limits.body);
  if (!r) return fail(friendly(r.error()));
  if (oversized) {
    return fail(
        fmt::format("This message is too large to open here: it has {} MB, and Mail opens messages "
                    "of up to {} MB.",
                    (oversized + (1 << 20) - 1) >> 20, c_->opts.limits.body >> 20));
  }
  if (!body) return fail("The server no longer has this message.");
  return std::move(*body);
}

Result<void, Failure> Remote::append(std::string_view path, std::string_view message, bool seen,
                                     bool draft) {
  Command cmd("APPEND ");
  cmd.string(path).raw(" ");
  std::vector<std::string> flags;
  if (seen) flags.emplace_back("\\Seen");
  if (draft) flags.emplace_back("\\Draft");
  if (!flags.empty()) cmd.raw("(" + join(flags) + ") ");
  cmd.literal(message);
  if (auto r = c_->run(cmd); !r) return fail_with(failure(r.error()));
  return {};
}

}  // namespace orlix_mail::remote
