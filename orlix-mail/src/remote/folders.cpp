// Folder list, roles, modified UTF-7 names and selection.
#include <algorithm>
#include <cctype>
#include <set>

#include <fmt/format.h>

#include "orlix_base/ascii.hpp"
#include "orlix_base/utf8.hpp"
#include "orlix_mail/folder_label.hpp"
#include "session.hpp"

namespace orlix_mail::remote {

namespace ascii = orlix_base::ascii;
namespace utf8 = orlix_base::utf8;

namespace {

using ascii::lower;

// The comma of modified UTF-7 never arrives here, because decode_utf7 rewrites it to "/" first. An
// "=" left inside a run gives -1 and makes decode_run reject the whole run.
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Base64 without padding whose unused low bits must be zero.
std::optional<std::string> decode_run(std::string_view run) {
  // One leftover character carries only six bits, too few for a byte, so lengths such as 1, 5 or 9
  // cannot be valid.
  if (run.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : run) {
    const int v = b64_value(c);
    if (v < 0) return std::nullopt;
    // Older bits simply shift off the top of acc. At most 12 low bits are pending at any time, so
    // 32 are plenty.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // "AGE" yields the bytes 0x00 0x61 and two zero bits left over; "AGF" ends in the bits 01 and is
  // rejected.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Matches the last path component as a whole, so "Work/Sent Items" gives "sent" but "Sent-old"
// gives nothing. "inbox" is compared with the full path, so a nested "Archive/Inbox" gets no role.
std::optional<std::string> role_by_name(std::string_view path) {
  const std::string l = lower(path);
  if (l == "inbox") return "inbox";
  // Both "/" and "." count as separators here, whatever delimiter the server reported for the
  // folder.
  const std::size_t cut = l.find_last_of("/.");
  const std::string last = cut == std::string::npos ? l : l.substr(cut + 1);
  static const std::pair<const char*, const char*> table[] = {
      {"sent", "sent"},
      {"sent mail", "sent"},
      {"sent items", "sent"},
      {"sent messages", "sent"},
      {"draft", "drafts"},
      {"drafts", "drafts"},
      {"archive", "archive"},
      {"archives", "archive"},
      {"trash", "trash"},
      {"bin", "trash"},
      {"deleted", "trash"},
      {"deleted items", "trash"},
      {"deleted messages", "trash"},
      {"junk", "junk"},
      {"spam", "junk"},
      {"bulk mail", "junk"},
      {"junk email", "junk"},
      {"junk e-mail", "junk"},
  };
  for (const auto& [name, role] : table) {
    if (last == name) return std::string(role);
  }
  return std::nullopt;
}

// The first known attribute in the server's order decides. The table keys must stay lower case,
// because each attribute is lowered before the comparison.
std::optional<std::string> role_by_attribute(const std::vector<std::string>& attrs) {
  static const std::pair<const char*, const char*> table[] = {
      {"\\all", "all"},   {"\\archive", "archive"}, {"\\drafts", "drafts"},
      {"\\junk", "junk"}, {"\\sent", "sent"},       {"\\trash", "trash"},
  };
  for (const auto& a : attrs) {
    const std::string l = lower(a);
    for (const auto& [attr, role] : table) {
      if (l == attr) return std::string(role);
    }
  }
  return std::nullopt;
}

}  // namespace

// Never fails: text outside the runs is copied, and a run that cannot be decoded stays as it was.
// "A&-B" becomes "A&B" and "&AGE-" becomes "a". Copied bytes are not checked as UTF-8, so the
// callers here pass the result through make_valid.
std::string decode_utf7(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    const std::size_t amp = in.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(in.substr(i));
      break;
    }
    out.append(in.substr(i, amp - i));
    const std::size_t dash = in.find('-', amp + 1);
    // A run without its closing "-" is kept as plain text, the "&" included.
    if (dash == std::string_view::npos) {
      out.append(in.substr(amp));
      break;
    }
    const std::string_view run = in.substr(amp + 1, dash - amp - 1);
    if (run.empty()) {
      out.push_back('&');
    } else {
      // Modified UTF-7 writes "," where Base64 has "/". Trailing "=" padding is tolerated although
      // the modified form leaves it out.
      std::string copy(run);
      std::replace(copy.begin(), copy.end(), ',', '/');
      while (!copy.empty() && copy.back() == '=') copy.pop_back();
      auto bytes = decode_run(copy);
      if (!bytes) {
        out.push_back('&');
        out.append(run);
        out.push_back('-');
      } else {
        std::vector<char16_t> units;
        // The bytes are UTF-16 code units, high byte first; an odd last byte is dropped.
        for (std::size_t k = 0; k + 1 < bytes->size(); k += 2) {
          units.push_back(static_cast<char16_t>((static_cast<unsigned char>((*bytes)[k]) << 8) |
                                                static_cast<unsigned char>((*bytes)[k + 1])));
        }
        for (std::size_t k = 0; k < units.size(); ++k) {
          const char16_t u = units[k];
          // A surrogate pair makes one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
          // = 0x1F600. The extra step of k passes over the low half, which would otherwise be read
          // again as a lone surrogate.
          if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units.size() && units[k + 1] >= 0xDC00 &&
              units[k + 1] <= 0xDFFF) {
            utf8::append_code_point(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                                             (static_cast<char32_t>(units[k + 1]) - 0xDC00));
            ++k;
          } else if (u >= 0xD800 && u <= 0xDFFF) {
            // A lone surrogate has no valid UTF-8 form, so the replacement character stands in for
            // it.
            utf8::append_code_point(out, 0xFFFD);
          } else {
            utf8::append_code_point(out, u);
          }
        }
      }
    }
    i = dash + 1;
  }
  return out;
}

namespace {

// Whether the folder lies under one of the non-empty prefixes.
bool under(std::string_view name, const std::vector<std::string>& prefixes) {
  for (const auto& p : prefixes) {
    // Every name starts with an empty prefix, so it would claim all folders; has_empty() reports
    // that case separately.
    if (p.empty()) continue;
    if (name.starts_with(p)) return true;
    // The namespace's own node, listed without its trailing delimiter.
    if (p.size() == name.size() + 1 && std::string_view(p).starts_with(name)) return true;
  }
  return false;
}

bool has_empty(const std::vector<std::string>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [](const auto& p) { return p.empty(); });
}

bool inbox_or_child(std::string_view name, std::string_view delim) {
  // The delimiter must follow directly: with ".", "INBOX.Work" passes and "INBOXES" does not.
  // Without a delimiter only INBOX itself passes.
  if (name.size() < 5 || !ascii::iequals(name.substr(0, 5), "INBOX")) return false;
  return name.size() == 5 || (!delim.empty() && name.substr(5).starts_with(delim));
}

// How far a folder may take this account's roles.
enum class Own { No, ByAttribute, Yes };

// The foreign prefixes are tested first, so a shared folder that lies below INBOX or a personal
// prefix still takes no role.
Own ownership(std::string_view name, std::string_view delim, const Namespaces& ns) {
  if (under(name, ns.foreign)) return Own::No;
  // Shared folders listed at the top level, beside the account's own.
  if (!has_empty(ns.foreign)) return Own::Yes;
  // Reached only when a foreign namespace has the empty prefix, where standing at the top level no
  // longer shows whose folder it is.
  if (inbox_or_child(name, delim) || under(name, ns.personal)) return Own::Yes;
  // The personal prefix is empty too: only a special-use attribute tells the folder's own.
  return has_empty(ns.personal) ? Own::ByAttribute : Own::No;
}

// A top-level folder, or a direct child of INBOX, in the folder's own delimiter.
bool shallow(std::string_view name, std::string_view delim) {
  // With no delimiter there is no hierarchy, so each name is top level.
  if (delim.empty()) return true;
  std::size_t at = name.find(delim);
  if (at == std::string_view::npos) return true;
  if (!ascii::iequals(name.substr(0, at), "INBOX")) return false;
  // With "/", "INBOX/Sent" is shallow, while "INBOX/Work/Sent" and "Work/Sent" are not.
  return name.find(delim, at + delim.size()) == std::string_view::npos;
}

}  // namespace

// Works in two stages: the loop over the entries collects folders and their claims to roles, then
// the roles are handed out once all claims are known. The labels are settled last, since the inbox
// role replaces its folder's label.
std::vector<ListedFolder> folders_from_list(const std::vector<wire::ListEntry>& entries,
                                            const Namespaces& namespaces) {
  struct Claim {
    // An index rather than a pointer, because out may reallocate while it grows.
    std::size_t index;
    std::string role;
    bool strong;  // a special-use attribute, or the name of a shallow folder
  };
  std::vector<ListedFolder> out;
  std::vector<Claim> claims;
  std::vector<std::string> delimiters;  // of each folder of out
  for (const auto& e : entries) {
    bool noselect = false;
    for (const auto& a : e.attributes) noselect = noselect || ascii::iequals(a, "\\Noselect");
    // Skipped before anything is pushed, so such a folder neither claims a role nor upsets the
    // match between out and delimiters.
    if (noselect) continue;
    // A missing delimiter counts as "/" when the label is cut, but as empty for ownership() and
    // shallow(), which then treat the name as flat.
    const std::string delim = e.delimiter.value_or("/");
    const Own own = ownership(e.name, e.delimiter.value_or(""), namespaces);
    if (own != Own::No) {
      // An attribute outranks the name, and a folder makes at most one claim. out.size() is the
      // index the folder gets when it is pushed at the end of this pass.
      if (auto role = role_by_attribute(e.attributes)) {
        claims.push_back({out.size(), std::move(*role), true});
      } else if (auto named = own == Own::Yes ? role_by_name(e.name) : std::nullopt) {
        claims.push_back(
            {out.size(), std::move(*named), shallow(e.name, e.delimiter.value_or(""))});
      }
    }
    ListedFolder f;
    f.name = e.name;
    std::string_view last = e.name;
    // The raw name is cut before it is decoded, because a decoded run may contain the delimiter as
    // an ordinary character.
    if (!delim.empty()) {
      const std::size_t cut = last.rfind(delim);
      if (cut != std::string_view::npos) last = last.substr(cut + delim.size());
    }
    f.label = utf8::make_valid(decode_utf7(last));
    out.push_back(std::move(f));
    delimiters.push_back(delim);
  }
  // Each role goes to its first strong claim in LIST order; a nested folder's name only
  // counts when nothing stronger claims the role.
  std::set<std::string> given;
  // If "Work/Sent" is listed before "Sent Items", the strong pass gives "sent" to "Sent Items" and
  // the weak pass then finds the role taken.
  for (bool strong : {true, false}) {
    for (const auto& c : claims) {
      if (c.strong != strong || given.count(c.role)) continue;
      given.insert(c.role);
      out[c.index].role = c.role;
      if (c.role == "inbox") out[c.index].label = "Inbox";
    }
  }
  // Without a claimed archive, the folder of all mail serves as one. It trades its role for the
  // new one, so no folder is left with "all".
  if (!given.count("archive")) {
    for (auto& f : out) {
      if (f.role == "all") {
        f.role = "archive";
        break;
      }
    }
  }
  // Gives the path of folder i as decoded parts, split by that folder's own delimiter:
  // "INBOX.Work.2024" becomes INBOX, Work and 2024.
  label_shared_names_by_path(out, [&](std::size_t i) {
    std::vector<std::string> parts;
    std::string_view rest = out[i].name;
    const std::string& delim = delimiters[i];
    // The test for an empty delimiter keeps the loop finite: find() would match it at 0 and
    // remove_prefix(0) would never shorten rest.
    for (std::size_t cut; !delim.empty() && (cut = rest.find(delim)) != std::string_view::npos;
         rest.remove_prefix(cut + delim.size()))
      parts.push_back(utf8::make_valid(decode_utf7(rest.substr(0, cut))));
    parts.push_back(utf8::make_valid(decode_utf7(rest)));
    return parts;
  });
  return out;
}

Namespaces foreign_namespaces(std::string_view bytes, int depth) {
  // "* NAMESPACE (personal) (other users) (shared)", each NIL or a list of (prefix delimiter).
  Namespaces out;
  // Upper-casing ASCII keeps the length, so the offset found in the copy also holds in bytes. The
  // 10 added below is the length of "NAMESPACE ".
  const std::size_t at = ascii::upper(bytes).find("NAMESPACE ");
  if (at == std::string_view::npos) return out;
  std::size_t pos = at + 10;
  for (int group = 0; group < 3; ++group) {
    while (pos < bytes.size() && bytes[pos] == ' ') ++pos;
    auto v = wire::parse_value(bytes, pos, depth);
    // An unreadable group ends the parsing, and the prefixes gathered so far are kept.
    if (!v) break;
    // A NIL group still uses up its turn, so the personal group remains number 0.
    if (!v->is_list()) continue;
    for (const auto& ns : v->items) {
      // The other users' and the shared group both end up in foreign: (("" "/")) (("~" "/")) NIL
      // gives personal {""} and foreign {"~"}.
      if (ns.is_list() && !ns.items.empty() && ns.items[0].is_text())
        (group == 0 ? out.personal : out.foreign).push_back(ns.items[0].bytes);
    }
  }
  return out;
}

namespace {

// The server's namespaces; none without the capability, or when it refuses the command.
Result<Namespaces> namespaces_of(Remote::Conn& c, bool announced) {
  Namespaces namespaces;
  if (!announced) return namespaces;
  auto r = c.run(Command("NAMESPACE"), [&](const wire::Response& resp, const wire::Framed& f) {
    if (resp.kind == wire::Response::Kind::Other && resp.name == "NAMESPACE")
      namespaces = foreign_namespaces(f.bytes, c.opts.limits.depth);
  });
  // A refusal on a working connection falls through to the empty result; only a broken connection
  // is an error.
  if (!r && c.broken) return fail(friendly(r.error()));
  return namespaces;
}

}  // namespace

// An empty string means either that no personal namespace is known or that its prefix is empty.
Result<std::string> Remote::personal_prefix() {
  ORLIX_TRY_ASSIGN(auto namespaces, namespaces_of(*c_, has_capability("NAMESPACE")));
  if (namespaces.personal.empty()) return std::string();
  return namespaces.personal.front();
}

Result<std::vector<ListedFolder>> Remote::folders() {
  // A refusal leaves the listing as it would be without the capability.
  ORLIX_TRY_ASSIGN(auto namespaces, namespaces_of(*c_, has_capability("NAMESPACE")));
  std::vector<wire::ListEntry> entries;
  Command cmd("LIST ");
  // The empty reference with the pattern "*" asks for the folders of all levels at once.
  cmd.string("").raw(" ").string("*");
  auto r = c_->run(cmd, [&](const wire::Response& resp, const wire::Framed&) {
    if (resp.kind == wire::Response::Kind::List) entries.push_back(resp.list);
  });
  if (!r) return fail(friendly(r.error()));
  return folders_from_list(entries, namespaces);
}

Result<bool, Failure> Remote::listed(std::string_view path) {
  // The name goes as a LIST pattern: a wildcard in it may list others, so only the exact name
  // counts, and only as a folder that can be opened (as the folder list keeps it).
  Command cmd("LIST ");
  cmd.string("").raw(" ").string(path);
  bool found = false;
  auto r = c_->run(cmd, [&](const wire::Response& resp, const wire::Framed&) {
    if (resp.kind != wire::Response::Kind::List || resp.list.name != path) return;
    const auto& attributes = resp.list.attributes;
    // Several lines may carry the name, and one that can be opened is enough.
    found = found || std::none_of(attributes.begin(), attributes.end(), [](const std::string& a) {
              return ascii::iequals(a, "\\Noselect") || ascii::iequals(a, "\\NonExistent");
            });
  });
  if (!r) return fail_with(failure(r.error()));
  return found;
}

namespace {

// Called for each response as it arrives, so a value sent twice ends up as the later one. Fields
// the server does not mention keep their initial state.
void take_box(Mailbox& box, const wire::Response& resp) {
  if (resp.kind == wire::Response::Kind::Exists) box.exists = resp.number;
  if (resp.kind == wire::Response::Kind::Status && resp.status.status == wire::Status::Ok) {
    if (resp.status.code == "UIDVALIDITY") box.uidvalidity = wire::number32(resp.status.code_args);
    if (resp.status.code == "UIDNEXT") box.uidnext = wire::number32(resp.status.code_args);
  }
}

// The shared ending of select_mailbox() and select_answer(). The caller gets readable text in the
// result and, through error when it is not null, the raw error for classifying the failure.
Result<Mailbox> selected_box(Remote::Conn& c, std::string_view verb, std::string_view path,
                             const Result<wire::StatusText, Error>& answer, const Mailbox& box,
                             Error* error) {
  if (!answer) {
    if (error) *error = answer.error();
    return fail(
        fmt::format("Could not open {}: {}", utf8::make_valid(path), friendly(answer.error())));
  }
  // Only SELECT records the folder. After any other verb c.selected stays empty, as
  // select_mailbox() left it.
  if (verb == "SELECT") {
    c.selected = std::string(path);
    c.selected_uidvalidity = box.uidvalidity;
  }
  return box;
}

Command select_command(std::string_view verb, std::string_view path) {
  Command cmd(verb);
  cmd.raw(" ").string(path);
  return cmd;
}

}  // namespace

Result<Mailbox> select_mailbox(Remote::Conn& c, std::string_view verb, std::string_view path,
                               Error* error) {
  // Cleared before sending, because a SELECT that fails leaves no folder selected on the server,
  // not the previous one.
  c.selected.reset();
  c.selected_uidvalidity.reset();
  Mailbox box;
  auto r = c.run(select_command(verb, path),
                 [&](const wire::Response& resp, const wire::Framed&) { take_box(box, resp); });
  return selected_box(c, verb, path, r, box, error);
}

// Tells whether SELECT can be written without stopping for the server's "+". That holds with
// LITERAL+, or when the path fits a quoted string; a path with non-ASCII bytes becomes a literal.
bool select_goes_at_once(const Remote::Conn& c, std::string_view path) {
  if (c.literal_plus) return true;
  const Command cmd = select_command("SELECT", path);
  return std::none_of(cmd.chunks().begin(), cmd.chunks().end(),
                      [](const Command::Chunk& chunk) { return chunk.literal; });
}

// First half of a split SELECT: returns the tag that select_answer() needs to finish it. Until
// then no folder counts as selected. Untagged responses read while waiting to send a literal are
// dropped, as no handler is given.
Result<std::string, Error> send_select(Remote::Conn& c, std::string_view path) {
  c.selected.reset();
  c.selected_uidvalidity.reset();
  return c.send(select_command("SELECT", path), {});
}

Result<Mailbox> select_answer(Remote::Conn& c, std::string_view path, const std::string& tag) {
  Mailbox box;
  auto r = c.complete(
      tag, [&](const wire::Response& resp, const wire::Framed&) { take_box(box, resp); },
      c.small_cap());
  return selected_box(c, "SELECT", path, r, box, nullptr);
}

Result<Mailbox> Remote::select(std::string_view path) {
  return select_mailbox(*c_, "SELECT", path, nullptr);
}

Result<void, Failure> Remote::select_checked(std::string_view path) {
  // A folder already selected is not selected again, so no exchange with the server takes place.
  if (c_->selected && *c_->selected == path) return {};
  Error e;
  auto r = select_mailbox(*c_, "SELECT", path, &e);
  if (!r) return fail_with(failure(e));
  return {};
}

// Different labels can give the same keyword, as "a b" and "a_b" do, so the label cannot be
// recovered from it. "Très bon!" becomes "Tr_s_bon_".
std::string keyword(std::string_view label) {
  std::string out;
  std::size_t i = 0;
  while (i < label.size()) {
    const auto c = static_cast<unsigned char>(label[i]);
    // The bound of 0x80 keeps the result ASCII even in a locale where isalnum() accepts more; the
    // unsigned value keeps the argument in its valid range.
    if (std::isalnum(c) && c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else if (c == '$' || c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
      ++i;
    } else {
      // One "_" per character, not per byte.
      out.push_back('_');
      const std::size_t n = c < 0x80 ? 1 : utf8::sequence_length(label, i);
      // A length of 0 marks an invalid sequence, which is stepped over by its own length and still
      // gives one "_".
      i += n == 0 ? utf8::invalid_length(label, i) : n;
    }
  }
  return out;
}

RemoteFlags flags_of(const std::vector<std::string>& flags) {
  RemoteFlags f;
  for (const auto& w : flags) {
    const std::string l = lower(w);
    if (l == "\\seen") {
      f.seen = true;
    } else if (l == "\\flagged") {
      f.flagged = true;
    } else if (l == "\\answered") {
      f.answered = true;
    } else if (l == "\\draft") {
      // Unhandled system flags, "$" keywords and these marker words are not shown as labels. The
      // words match in any case, while a real label keeps its spelling.
      f.draft = true;
    } else if (w.empty() || w[0] == '$' || w[0] == '\\' || l == "old" || l == "junk" ||
               l == "nonjunk" || l == "notjunk") {
      continue;
    } else {
      f.labels.push_back(utf8::make_valid(w));
    }
  }
  // Sorting makes the list independent of the order the server sent; duplicates stay.
  std::sort(f.labels.begin(), f.labels.end());
  return f;
}

// True when each found UID is among the given ones, and so also when nothing was found.
bool only_ours(const std::vector<std::uint32_t>& found, const std::vector<std::uint32_t>& given) {
  for (auto u : found) {
    if (std::find(given.begin(), given.end(), u) == given.end()) return false;
  }
  return true;
}

}  // namespace orlix_mail::remote
