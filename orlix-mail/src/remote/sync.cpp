// Folder sync: the flags of the newest messages, and headers, structure, previews and
// invitations of the new ones.
#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "orlix_base/ascii.hpp"
#include "orlix_base/utf8.hpp"
#include "orlix_mail/parse.hpp"
#include "session.hpp"
#include "structure.hpp"

namespace orlix_mail::remote {

namespace ascii = orlix_base::ascii;
namespace utf8 = orlix_base::utf8;

namespace {

using ascii::lower;

std::optional<std::string> param(const wire::BodyNode& n, std::string_view name) {
  for (const auto& [k, v] : n.params) {
    if (ascii::iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::string encoding_of(const wire::BodyNode& n) {
  const std::string l = lower(n.encoding);
  for (const char* known : {"7bit", "8bit", "binary", "base64", "quoted-printable"}) {
    if (l == known) return l;
  }
  return n.encoding;
}

TextPart make_part(const wire::BodyNode& n, const std::vector<std::uint32_t>& path,
                   std::string mime) {
  TextPart p;
  p.section = path.empty() ? std::vector<std::uint32_t>{1} : path;
  p.mime = std::move(mime);
  p.charset = param(n, "charset").value_or("utf-8");
  p.encoding = encoding_of(n);
  p.size = n.size;
  return p;
}

bool is_attachment_disposition(const wire::BodyNode& n) {
  return n.disposition && ascii::iequals(*n.disposition, "attachment");
}

constexpr std::size_t chunk_size = 50;
constexpr std::uint32_t preview_bytes = 16384;
constexpr std::uint32_t invitation_limit = 524289;

}  // namespace

std::string section_text(const std::vector<std::uint32_t>& section) {
  std::string out;
  for (auto n : section) {
    if (!out.empty()) out.push_back('.');
    out += std::to_string(n);
  }
  return out;
}

namespace text_part {
std::optional<TextPart> walk(const wire::BodyNode& node, const std::vector<std::uint32_t>& path,
                             std::string_view subtype) {
  if (node.kind == wire::BodyNode::Kind::Multipart) {
    for (std::size_t i = 0; i < node.children.size(); ++i) {
      auto child_path = path;
      child_path.push_back(static_cast<std::uint32_t>(i + 1));
      if (auto p = walk(node.children[i], child_path, subtype)) return p;
    }
    return std::nullopt;
  }
  if (node.kind != wire::BodyNode::Kind::Leaf || !ascii::iequals(node.type, "text"))
    return std::nullopt;
  if (lower(node.subtype) != subtype || is_attachment_disposition(node)) return std::nullopt;
  return make_part(node, path, "text/" + lower(node.subtype));
}
}  // namespace text_part

namespace calendar_part {
std::optional<TextPart> walk(const wire::BodyNode& node, const std::vector<std::uint32_t>& path,
                             std::string_view type, std::string_view subtype) {
  if (node.kind == wire::BodyNode::Kind::Multipart) {
    for (std::size_t i = 0; i < node.children.size(); ++i) {
      auto child_path = path;
      child_path.push_back(static_cast<std::uint32_t>(i + 1));
      if (auto p = walk(node.children[i], child_path, type, subtype)) return p;
    }
    return std::nullopt;
  }
  if (node.kind != wire::BodyNode::Kind::Leaf) return std::nullopt;
  if (!ascii::iequals(node.type, type) || !ascii::iequals(node.subtype, subtype))
    return std::nullopt;
  return make_part(node, path, std::string(type) + "/" + std::string(subtype));
}
}  // namespace calendar_part

std::uint32_t count_attachments(const wire::BodyNode& node) {
  if (node.kind == wire::BodyNode::Kind::Multipart) {
    std::uint32_t n = 0;
    for (const auto& c : node.children) n += count_attachments(c);
    return n;
  }
  if (node.kind == wire::BodyNode::Kind::Opaque) return 0;
  if (is_attachment_disposition(node)) return 1;
  const bool named = param(node, "name").has_value();
  const bool text = ascii::iequals(node.type, "text");
  const bool inline_image = ascii::iequals(node.type, "image") && node.id.has_value();
  return named && !text && !inline_image ? 1 : 0;
}

namespace {

struct Kept {
  std::uint32_t uid = 0;
  Summary summary;
  std::uint64_t size = 0;
  std::optional<TextPart> text;
  std::optional<TextPart> invitation;
};

bool has_deleted(const std::vector<std::string>& flags) {
  return std::any_of(flags.begin(), flags.end(),
                     [](const std::string& f) { return ascii::iequals(f, "\\Deleted"); });
}

}  // namespace

namespace {

Kept kept_of(const wire::Response& resp, std::uint32_t uid,
             const std::optional<wire::BodyNode>& structure,
             const std::map<std::uint32_t, RemoteFlags>& lookup, std::string_view account) {
  Kept k;
  k.uid = uid;
  const std::string header = wire::fetch_body(resp.fetch, "HEADER").value_or(std::string());
  k.summary = parse::summary(header, account);
  if (k.summary.date == 0) k.summary.date = wire::fetch_internaldate(resp.fetch).value_or(0);
  if (structure) {
    k.text = text_part::walk(*structure, {}, "plain");
    if (!k.text) k.text = text_part::walk(*structure, {}, "html");
    k.summary.attachments = count_attachments(*structure);
    auto inv = calendar_part::walk(*structure, {}, "text", "calendar");
    if (!inv) inv = calendar_part::walk(*structure, {}, "application", "ics");
    if (inv && inv->size < invitation_limit) k.invitation = std::move(inv);
  } else {
    k.summary.attachments = 0;
  }
  RemoteFlags flags;
  if (auto it = lookup.find(uid); it != lookup.end()) {
    flags = it->second;
  } else if (auto fl = wire::fetch_flags(resp.fetch)) {
    flags = flags_of(*fl);
  }
  k.summary.seen = flags.seen;
  k.summary.flagged = flags.flagged;
  k.summary.answered = flags.answered;
  k.summary.draft = flags.draft;
  k.summary.labels = flags.labels;
  k.size = wire::fetch_size(resp.fetch).value_or(0);
  return k;
}

// The UIDs of the window not stored yet, in the server's order, and every window UID's flags.
struct Fresh {
  std::vector<std::uint32_t> uids;
  std::map<std::uint32_t, RemoteFlags> lookup;
};

Fresh fresh_of(const FolderState& st, const std::map<std::uint32_t, RemoteFlags>& known) {
  Fresh out;
  for (const auto& [uid, flags] : st.flags) {
    if (!known.count(uid) && !out.lookup.count(uid)) out.uids.push_back(uid);
    out.lookup.emplace(uid, flags);
  }
  return out;
}

// Messages shaped alike share one body request: (section, cut at the preview size) -> UIDs.
using BodyGroups = std::map<std::pair<std::string, bool>, std::vector<std::uint32_t>>;

BodyGroups body_groups(const std::vector<Kept>& kept) {
  BodyGroups groups;
  for (const auto& k : kept) {
    if (k.text)
      groups[{section_text(k.text->section), k.text->size >= preview_bytes + 1}].push_back(k.uid);
  }
  return groups;
}

std::string body_item(const std::string& section, bool partial) {
  return partial ? fmt::format("BODY.PEEK[{}]<0.{}>", section, preview_bytes)
                 : fmt::format("BODY.PEEK[{}]", section);
}

void assemble(std::vector<Kept>& kept, const std::map<std::uint32_t, std::string>& bodies,
              FolderState& st) {
  for (auto& k : kept) {
    if (k.text) {
      if (auto it = bodies.find(k.uid); it != bodies.end()) {
        k.summary.preview =
            parse::preview_of_part(it->second, k.text->mime, k.text->charset, k.text->encoding);
      }
    }
    NewMessage m;
    m.summary = std::move(k.summary);
    m.uid = k.uid;
    m.size = k.size;
    st.messages.push_back(std::move(m));
  }
}

// The window. An item we cannot read must never drop a UID (its stored message would be
// deleted): a response whose UID or FLAGS cannot be read fails the sync instead.
Status fetch_window(Remote::Conn& c, std::string_view path, std::uint64_t start, FolderState& st) {
  bool unreadable = false;
  Command cmd("FETCH ");
  cmd.raw(fmt::format("{}:* (UID FLAGS)", start));
  auto r = c.run(cmd, [&](const wire::Response& resp, const wire::Framed& f) {
    if (resp.kind != wire::Response::Kind::Fetch) return;
    const auto uid = wire::fetch_uid(resp.fetch);
    const auto flags = wire::fetch_flags(resp.fetch);
    if (!uid) {
      if (resp.fetch.damaged || f.oversized) unreadable = true;
      return;
    }
    if (!flags) {
      unreadable = true;
      return;
    }
    if (has_deleted(*flags)) return;
    st.flags.emplace_back(*uid, flags_of(*flags));
  });
  if (!r) return fail(friendly(r.error()));
  if (unreadable) {
    return fail(fmt::format(
        "The server's list of the messages in {} could not be read. Mail will try again.",
        utf8::make_valid(path)));
  }
  return ok();
}

Result<std::vector<Kept>> fetch_headers(Remote::Conn& c, const std::vector<std::uint32_t>& chunk,
                                        const std::map<std::uint32_t, RemoteFlags>& lookup,
                                        std::string_view account) {
  const std::set<std::uint32_t> wanted(chunk.begin(), chunk.end());
  std::vector<Kept> kept;
  std::set<std::uint32_t> seen;
  Command cmd("UID FETCH ");
  cmd.raw(uid_set(chunk))
      .raw(" (UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER])");
  auto r = c.run(cmd, [&](const wire::Response& resp, const wire::Framed& f) {
    if (resp.kind != wire::Response::Kind::Fetch) return;
    const auto uid = wire::fetch_uid(resp.fetch);
    if (!uid || !wanted.count(*uid) || seen.count(*uid)) return;
    // A response we cannot read wholly is skipped like one without a UID: the message
    // stays new and is tried again at the next sync, and the folder is not blocked.
    bool bad_structure = false;
    auto structure = wire::fetch_structure(resp.fetch, &bad_structure);
    if (resp.fetch.damaged || f.oversized || bad_structure) return;
    seen.insert(*uid);
    kept.push_back(kept_of(resp, *uid, structure, lookup, account));
  });
  if (!r) return fail(friendly(r.error()));
  return kept;
}

Result<std::map<std::uint32_t, std::string>> fetch_bodies(Remote::Conn& c,
                                                          const BodyGroups& groups) {
  std::map<std::uint32_t, std::string> bodies;
  for (const auto& group : groups) {
    const std::vector<std::uint32_t>& uids = group.second;
    const std::string section = group.first.first;
    const std::set<std::uint32_t> in_group(uids.begin(), uids.end());
    Command cmd("UID FETCH ");
    cmd.raw(uid_set(uids)).raw(fmt::format(" (UID {})", body_item(section, group.first.second)));
    auto r = c.run(cmd, [&](const wire::Response& resp, const wire::Framed& f) {
      if (resp.kind != wire::Response::Kind::Fetch || resp.fetch.damaged || f.oversized) return;
      const auto uid = wire::fetch_uid(resp.fetch);
      if (!uid || !in_group.count(*uid) || bodies.count(*uid)) return;
      if (auto b = wire::fetch_body(resp.fetch, section)) bodies.emplace(*uid, std::move(*b));
    });
    if (!r) return fail(friendly(r.error()));
  }
  return bodies;
}

Status fetch_invitations(Remote::Conn& c, const std::vector<Kept>& kept, FolderState& st) {
  for (const auto& k : kept) {
    if (!k.invitation) continue;
    const std::string section = section_text(k.invitation->section);
    Command cmd("UID FETCH ");
    cmd.raw(std::to_string(k.uid)).raw(fmt::format(" (UID BODY.PEEK[{}])", section));
    std::optional<std::string> data;
    auto r = c.run(cmd, [&](const wire::Response& resp, const wire::Framed& f) {
      if (resp.kind != wire::Response::Kind::Fetch || data || resp.fetch.damaged || f.oversized)
        return;
      if (wire::fetch_uid(resp.fetch) != k.uid) return;
      data = wire::fetch_body(resp.fetch, section);
    });
    if (!r) return fail(friendly(r.error()));
    if (!data) continue;
    std::string text =
        parse::part_text(*data, k.invitation->mime, k.invitation->charset, k.invitation->encoding);
    if (!text.empty()) st.calendars.emplace_back(k.uid, std::move(text));
  }
  return ok();
}

}  // namespace

Result<FolderState> Remote::sync_folder(std::string_view path,
                                        const std::map<std::uint32_t, RemoteFlags>& known,
                                        std::size_t window, std::string_view account) {
  ORLIX_TRY_ASSIGN(Mailbox box, select(path));
  FolderState st;
  st.uidvalidity = box.uidvalidity;
  st.uidnext = box.uidnext;
  if (box.exists == 0) return st;
  const std::size_t win = std::max<std::size_t>(window, 1);
  const std::uint64_t start = box.exists < win ? 1 : box.exists - win + 1;
  ORLIX_TRY(fetch_window(*c_, path, start, st));

  const Fresh fresh = fresh_of(st, known);
  for (std::size_t at = 0; at < fresh.uids.size(); at += chunk_size) {
    const std::vector<std::uint32_t> chunk(
        fresh.uids.begin() + static_cast<std::ptrdiff_t>(at),
        fresh.uids.begin() +
            static_cast<std::ptrdiff_t>(std::min(fresh.uids.size(), at + chunk_size)));
    ORLIX_TRY_ASSIGN(std::vector<Kept> kept, fetch_headers(*c_, chunk, fresh.lookup, account));
    ORLIX_TRY_ASSIGN(auto bodies, fetch_bodies(*c_, body_groups(kept)));
    ORLIX_TRY(fetch_invitations(*c_, kept, st));
    assemble(kept, bodies, st);
  }
  return st;
}

}  // namespace orlix_mail::remote
