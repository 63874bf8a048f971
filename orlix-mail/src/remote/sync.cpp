// Folder sync: the flags of the newest messages, and headers, structure, previews and
// invitations of the new ones.
#include <algorithm>
#include <map>
#include <set>
#include <tuple>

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
  // No charset stays none: the parser then tells an HTML part's own <meta> from the default.
  p.charset = param(n, "charset").value_or("");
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

void set_flags(Kept& k, const RemoteFlags& flags) {
  k.summary.seen = flags.seen;
  k.summary.flagged = flags.flagged;
  k.summary.answered = flags.answered;
  k.summary.draft = flags.draft;
  k.summary.labels = flags.labels;
}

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
  set_flags(k, flags);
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

void assemble(std::vector<Kept>& kept, FolderState& st) {
  for (auto& k : kept) {
    NewMessage m;
    m.summary = std::move(k.summary);
    m.uid = k.uid;
    m.size = k.size;
    st.messages.push_back(std::move(m));
  }
}

// One answer of the window. An item we cannot read must never drop a UID (its stored message
// would be deleted): a response whose UID or FLAGS cannot be read fails the sync instead
// (false).
bool take_window(const wire::Response& resp, const wire::Framed& f, FolderState& st) {
  const auto uid = wire::fetch_uid(resp.fetch);
  const auto flags = wire::fetch_flags(resp.fetch);
  if (!uid) return !(resp.fetch.damaged || f.oversized);
  if (!flags) return false;
  if (!has_deleted(*flags)) st.flags.emplace_back(*uid, flags_of(*flags));
  return true;
}

// ---- The window and the chunks, pipelined ----
//
// Every command goes out as soon as what it needs is known, without waiting for other answers:
// the header fetches of every chunk at once, and a chunk's body-group and invitation fetches as
// soon as its headers are in. A sync that knows some of the folder's messages needs the
// window's answer to tell the new uids, so a folder costs a round trip for its SELECT, one for
// the window, one for the headers and one for the parts. A first sync (nothing known) takes
// every message of the window: its header fetches name the window's sequence numbers in chunks
// of 50 and go in the same write as the window, one round trip less; their answers are kept
// only for the uids the window lists, with the window's flags. Only the bytes of commands not yet
// answered are bounded (kInFlightBytes, well below what the socket buffers hold), so neither side
// can stall writing while the other writes too. Each untagged FETCH is filed by its UID and data
// items to the command in flight that asked for them, and each command ends at its own tag. The
// commands, their texts and the result are those of sending them one at a time; a failure
// reports the first failing command in that one-at-a-time order, and no command after it in
// that order that has not gone yet is sent.

constexpr std::size_t kInFlightBytes = 32 * 1024;

std::size_t size_of(const Command& cmd) {
  std::size_t n = 2;  // CR LF
  for (const auto& chunk : cmd.chunks()) n += chunk.bytes.size() + (chunk.literal ? 16 : 0);
  return n;
}

// A chunk's previews and invitation texts are decoded as their parts come in, while later
// commands are still in flight, not all after the folder's last answer.
struct Chunk {
  std::vector<std::uint32_t> uids;  // by uid; empty for a chunk of sequence numbers
  std::set<std::uint32_t> wanted;
  std::uint64_t first_seq = 0;            // a chunk of sequence numbers: first_seq..last_seq
  std::optional<std::uint64_t> last_seq;  // none: "*", to the folder's end
  std::set<std::uint32_t> seen;
  std::vector<Kept> kept;
  std::map<std::uint32_t, std::size_t> kept_at;  // uid -> its place in kept, once headers are in
  BodyGroups groups;
  std::set<std::uint32_t> previewed;               // the first answer with the part wins
  std::map<std::size_t, std::string> invitations;  // kept index -> the decoded text

  bool by_sequence() const { return first_seq != 0; }
  bool holds_seq(std::uint32_t seq) const {
    return seq >= first_seq && (!last_seq || seq <= *last_seq);
  }
};

// A new message's header answer as kept: skipped (stays new, tried again at the next sync)
// when it cannot be read wholly, like one without a UID. A chunk of sequence numbers takes
// every uid; the window sorts them once it is in.
void take_header(const wire::Response& resp, const wire::Framed& f, Chunk& ch,
                 const std::map<std::uint32_t, RemoteFlags>& lookup, std::string_view account) {
  const auto uid = wire::fetch_uid(resp.fetch);
  if (!uid || ch.seen.count(*uid)) return;
  if (!ch.by_sequence() && !ch.wanted.count(*uid)) return;
  bool bad_structure = false;
  auto structure = wire::fetch_structure(resp.fetch, &bad_structure);
  if (resp.fetch.damaged || f.oversized || bad_structure) return;
  ch.seen.insert(*uid);
  ch.kept.push_back(kept_of(resp, *uid, structure, lookup, account));
}

// One command, placed in the order of sending one at a time.
struct Step {
  enum class Phase { Window, Headers, Bodies, Invitation };
  std::size_t chunk = 0;
  Phase phase = Phase::Headers;
  std::size_t index = 0;  // the body group's position, or the kept message's
  std::string section;    // Bodies, Invitation
  std::set<std::uint32_t> uids;
  bool operator<(const Step& o) const {
    return std::tie(chunk, phase, index) < std::tie(o.chunk, o.phase, o.index);
  }
};

// The sections of a FETCH's BODY[...] items, upper case as received.
std::vector<std::string> body_sections(const wire::Fetch& f) {
  std::vector<std::string> out;
  for (const auto& item : f.items) {
    if (item.name.rfind("BODY[", 0) != 0) continue;
    const auto close = item.name.find(']');
    if (close != std::string::npos) out.push_back(item.name.substr(5, close - 5));
  }
  return out;
}

bool asks_header(const wire::Fetch& f) {
  for (const auto& item : f.items)
    if (item.name == "BODY[HEADER]" || item.name == "BODYSTRUCTURE") return true;
  return false;
}

// The chunks of the new UIDs, in the server's order.
std::vector<Chunk> chunks_of(const std::vector<std::uint32_t>& fresh) {
  std::vector<Chunk> out;
  for (std::size_t at = 0; at < fresh.size(); at += chunk_size) {
    Chunk ch;
    ch.uids.assign(
        fresh.begin() + static_cast<std::ptrdiff_t>(at),
        fresh.begin() + static_cast<std::ptrdiff_t>(std::min(fresh.size(), at + chunk_size)));
    ch.wanted.insert(ch.uids.begin(), ch.uids.end());
    out.push_back(std::move(ch));
  }
  return out;
}

// The chunks of a first sync: the window's sequence numbers start..exists in fifties, the last
// one open to the folder's end like the window.
std::vector<Chunk> sequence_chunks(std::uint64_t start, std::uint64_t exists) {
  std::vector<Chunk> out;
  for (std::uint64_t at = start; at <= exists; at += chunk_size) {
    Chunk ch;
    ch.first_seq = at;
    if (at + chunk_size <= exists) ch.last_seq = at + chunk_size - 1;
    out.push_back(std::move(ch));
  }
  return out;
}

// The SELECT of the folder synced next, sent in the write of this folder's last command: the
// server answers it after every command before it, so its answer is read once this folder's
// are all in, and kept for that folder's sync (Conn::ahead). Nothing goes ahead when its name
// would wait for the server's go-ahead among this folder's answers.
class NextSelect {
 public:
  NextSelect(Remote::Conn& c, std::optional<std::string_view> path) : c_(c), path_(path) {
    if (path_ && !select_goes_at_once(c_, *path_)) path_.reset();
  }
  void send() {
    if (!path_ || tag_ || sent_) return;
    sent_ = true;
    if (auto tag = send_select(c_, *path_)) tag_ = std::move(*tag);
  }
  // Once no command of this folder is in flight. After a read that failed, or on a broken
  // connection, its answer is not waited for: the connection is out of step.
  void settle(bool read_failed) {
    if (!tag_) return;
    if (read_failed) c_.broken = true;
    if (c_.broken) return;
    auto box = select_answer(c_, *path_, *tag_);
    c_.ahead = Remote::Conn::Ahead{std::string(*path_), std::move(box)};
    tag_.reset();
  }

 private:
  Remote::Conn& c_;
  std::optional<std::string_view> path_;
  std::optional<std::string> tag_;
  bool sent_ = false;
};

class Pipeline {
 public:
  Pipeline(Remote::Conn& c, std::string_view path,
           const std::map<std::uint32_t, RemoteFlags>& known, std::string_view account,
           FolderState& st, NextSelect& next)
      : c_(c), path_(path), known_(known), account_(account), st_(st), next_(next) {}

  // The window from `start`, and, in a first sync, the header fetches of the window's
  // sequence numbers up to `exists` with it.
  Status run(std::uint64_t start, std::uint64_t exists) {
    Step window;
    window.phase = Step::Phase::Window;
    window_start_ = start;
    ready_.insert(window);
    if (known_.empty()) {
      chunks_ = sequence_chunks(start, exists);
      for (std::size_t i = 0; i < chunks_.size(); ++i) ready_.insert(header_step(i));
    }
    while (!ready_.empty() || !in_flight_.empty()) {
      send_ready();
      // Only header answers make further commands.
      if (!failure_ && window_done_ && headers_open_ == 0 && ready_.empty()) next_.send();
      if (in_flight_.empty()) break;
      read_one();
    }
    if (failure_) return fail(failure_->second);
    return ok();
  }

  std::vector<Chunk>& chunks() { return chunks_; }
  bool read_failed() const { return read_failed_; }

 private:
  Step header_step(std::size_t chunk) {
    ++headers_open_;
    Step s;
    s.chunk = chunk;
    s.uids = chunks_[chunk].wanted;
    return s;
  }

  Command command_of(const Step& s) const {
    if (s.phase == Step::Phase::Window) {
      Command cmd("FETCH ");
      cmd.raw(fmt::format("{}:* (UID FLAGS)", window_start_));
      return cmd;
    }
    const Chunk& ch = chunks_[s.chunk];
    Command cmd(s.phase == Step::Phase::Headers && ch.by_sequence() ? "FETCH " : "UID FETCH ");
    switch (s.phase) {
      case Step::Phase::Window:
        break;
      case Step::Phase::Headers:
        if (ch.by_sequence()) {
          cmd.raw(ch.last_seq ? fmt::format("{}:{}", ch.first_seq, *ch.last_seq)
                              : fmt::format("{}:*", ch.first_seq));
        } else {
          cmd.raw(uid_set(ch.uids));
        }
        cmd.raw(" (UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER])");
        break;
      case Step::Phase::Bodies: {
        auto it = std::next(ch.groups.begin(), static_cast<std::ptrdiff_t>(s.index));
        cmd.raw(uid_set(it->second))
            .raw(fmt::format(" (UID {})", body_item(s.section, it->first.second)));
        break;
      }
      case Step::Phase::Invitation:
        cmd.raw(std::to_string(ch.kept[s.index].uid))
            .raw(fmt::format(" (UID BODY.PEEK[{}])", s.section));
        break;
    }
    return cmd;
  }

  // Nothing after the first failure, in the one-at-a-time order, is sent.
  void send_ready() {
    while (!ready_.empty()) {
      if (failure_ && failure_->first < *ready_.begin()) {
        ready_.erase(ready_.begin());
        continue;
      }
      const Command cmd = command_of(*ready_.begin());
      const std::size_t bytes = size_of(cmd);
      if (!in_flight_.empty() && in_flight_bytes_ + bytes > kInFlightBytes) return;
      const Step step = *ready_.begin();
      ready_.erase(ready_.begin());
      auto tag = c_.send(cmd, {});
      if (!tag) {
        failed(step, tag.error());
        continue;
      }
      in_flight_bytes_ += bytes;
      if (step.phase == Step::Phase::Window) window_open_ = true;
      in_flight_.emplace(std::move(*tag), Flight{step, std::nullopt, bytes});
    }
  }

  void failed(const Step& step, const Error& e) { failed(step, friendly(e)); }
  void failed(const Step& step, std::string sentence) {
    if (!failure_ || step < failure_->first) failure_.emplace(step, std::move(sentence));
  }

  // The connection is gone or out of step: every command in flight fails with it.
  void all_fail(const Error& e) {
    read_failed_ = true;
    for (const auto& [tag, flight] : in_flight_) failed(flight.step, e);
    in_flight_.clear();
    ready_.clear();
    in_flight_bytes_ = 0;
    window_open_ = false;
  }

  void read_one() {
    auto f = c_.read_framed(c_.small_cap(), c_.stream.read_timeout());
    if (!f) {
      if (bye_ && f.error().kind == Error::Kind::ConnectionLost)
        return all_fail(Error{Error::Kind::Bye, IoKind::Other, *bye_, {}});
      if (f.error().kind == Error::Kind::Io) c_.broken = true;
      return all_fail(f.error());
    }
    auto r = wire::parse_response(f->bytes, c_.opts.limits.depth);
    if (!r) {
      if (!f->bytes.empty() && f->bytes[0] != '*' && f->bytes[0] != '+') {
        // An unreadable completion: we cannot tell which command ended.
        c_.broken = true;
        return all_fail(Error{Error::Kind::ParseStatus, IoKind::Other, r.error(), {}});
      }
      // Laid on the earliest command in flight, as on the one running when sent one by one.
      auto first = std::min_element(
          in_flight_.begin(), in_flight_.end(),
          [](const auto& a, const auto& b) { return a.second.step < b.second.step; });
      if (!first->second.parse_error) {
        first->second.parse_error =
            Error{Error::Kind::Parse,
                  IoKind::Other,
                  fmt::format("The server's answer could not be read: {}.", r.error()),
                  {}};
      }
      return;
    }
    if (r->tagged()) return complete(*r);
    if (r->kind == wire::Response::Kind::Status && r->status.status == wire::Status::Bye)
      bye_ = r->status.text;
    if (r->kind == wire::Response::Kind::Fetch) file(*r, *f);
  }

  void complete(const wire::Response& r) {
    const auto it = in_flight_.find(r.tag);
    if (it == in_flight_.end()) {
      c_.broken = true;
      return all_fail(Error{Error::Kind::TagMismatch,
                            IoKind::Other,
                            fmt::format("no command in flight has the tag {}", r.tag),
                            {}});
    }
    const Flight flight = std::move(it->second);
    in_flight_.erase(it);
    in_flight_bytes_ -= flight.bytes;
    if (flight.step.phase == Step::Phase::Window) window_open_ = false;
    if (flight.step.phase == Step::Phase::Headers) --headers_open_;
    if (r.status.status != wire::Status::Ok) return failed(flight.step, status_error(r.status));
    if (flight.parse_error) return failed(flight.step, *flight.parse_error);
    if (flight.step.phase == Step::Phase::Window) return window_in(flight.step);
    if (flight.step.phase == Step::Phase::Headers) {
      if (window_done_) return headers_in(flight.step.chunk);
      headers_waiting_.push_back(flight.step.chunk);
    }
  }

  // The window is in: the new uids are known. A first sync's chunks that came before it are
  // sorted now; any other sync's header fetches may go.
  void window_in(const Step& step) {
    if (window_unreadable_) {
      return failed(step, fmt::format("The server's list of the messages in {} could not be "
                                      "read. Mail will try again.",
                                      utf8::make_valid(path_)));
    }
    window_done_ = true;
    fresh_ = fresh_of(st_, known_);
    if (!known_.empty()) {
      chunks_ = chunks_of(fresh_.uids);
      for (std::size_t i = 0; i < chunks_.size(); ++i) ready_.insert(header_step(i));
    }
    for (const std::size_t chunk : headers_waiting_) headers_in(chunk);
    headers_waiting_.clear();
  }

  // A chunk's headers are in: its body groups and invitations may go. A chunk of sequence
  // numbers keeps only the window's new uids, with the window's flags.
  void headers_in(std::size_t index) {
    Chunk& ch = chunks_[index];
    if (ch.by_sequence()) {
      std::vector<Kept> kept;
      for (auto& k : ch.kept) {
        const auto it = fresh_.lookup.find(k.uid);
        if (it == fresh_.lookup.end() || known_.count(k.uid)) continue;
        set_flags(k, it->second);
        kept.push_back(std::move(k));
      }
      ch.kept = std::move(kept);
    }
    for (std::size_t k = 0; k < ch.kept.size(); ++k) ch.kept_at.emplace(ch.kept[k].uid, k);
    ch.groups = body_groups(ch.kept);
    std::size_t at = 0;
    for (const auto& group : ch.groups) {
      Step s;
      s.chunk = index;
      s.phase = Step::Phase::Bodies;
      s.index = at++;
      s.section = group.first.first;
      s.uids.insert(group.second.begin(), group.second.end());
      ready_.insert(std::move(s));
    }
    for (std::size_t k = 0; k < ch.kept.size(); ++k) {
      if (!ch.kept[k].invitation) continue;
      Step s;
      s.chunk = index;
      s.phase = Step::Phase::Invitation;
      s.index = k;
      s.section = section_text(ch.kept[k].invitation->section);
      s.uids = {ch.kept[k].uid};
      ready_.insert(std::move(s));
    }
  }

  // An untagged FETCH goes to the command in flight that asked for its UID and data items: to
  // the window while it runs, unless it carries a header or part; to a chunk of sequence
  // numbers by its sequence number.
  void file(const wire::Response& resp, const wire::Framed& f) {
    const bool header = asks_header(resp.fetch);
    const auto sections = header ? std::vector<std::string>{} : body_sections(resp.fetch);
    if (window_open_ && !header && sections.empty()) {
      if (!take_window(resp, f, st_)) window_unreadable_ = true;
      return;
    }
    const auto uid = wire::fetch_uid(resp.fetch);
    if (!uid) return;
    for (const auto& [tag, flight] : in_flight_) {
      const Step& s = flight.step;
      if (s.phase == Step::Phase::Window) continue;
      Chunk& ch = chunks_[s.chunk];
      if (s.phase == Step::Phase::Headers) {
        if (!header) continue;
        if (ch.by_sequence() ? !ch.holds_seq(resp.fetch.seq) : !s.uids.count(*uid)) continue;
        take_header(resp, f, ch, fresh_.lookup, account_);
        return;
      }
      if (!s.uids.count(*uid)) continue;
      if (std::find(sections.begin(), sections.end(), s.section) == sections.end()) continue;
      if (resp.fetch.damaged || f.oversized) return;
      if (s.phase == Step::Phase::Bodies) {
        const auto at = ch.kept_at.find(*uid);
        if (at == ch.kept_at.end() || ch.previewed.count(*uid)) return;
        if (auto b = wire::fetch_body(resp.fetch, s.section)) {
          Kept& k = ch.kept[at->second];
          k.summary.preview =
              parse::preview_of_part(*b, k.text->mime, k.text->charset, k.text->encoding);
          ch.previewed.insert(*uid);
        }
      } else {
        if (ch.invitations.count(s.index)) return;
        if (auto b = wire::fetch_body(resp.fetch, s.section)) {
          const TextPart& part = *ch.kept[s.index].invitation;
          ch.invitations.emplace(s.index,
                                 parse::part_text(*b, part.mime, part.charset, part.encoding));
        }
      }
      return;
    }
  }

  struct Flight {
    Step step;
    std::optional<Error> parse_error;
    std::size_t bytes = 0;  // the command's size on the wire
  };

  Remote::Conn& c_;
  std::string_view path_;
  const std::map<std::uint32_t, RemoteFlags>& known_;
  std::string_view account_;
  FolderState& st_;
  NextSelect& next_;
  std::uint64_t window_start_ = 1;
  bool window_open_ = false;        // the window's command is in flight
  bool window_done_ = false;        // and answered, readable
  bool window_unreadable_ = false;  // an item of it could not be read
  Fresh fresh_;
  std::vector<std::size_t> headers_waiting_;  // chunks answered before the window
  std::size_t headers_open_ = 0;              // header fetches not answered yet
  std::vector<Chunk> chunks_;
  std::set<Step> ready_;
  std::map<std::string, Flight> in_flight_;
  std::size_t in_flight_bytes_ = 0;
  std::optional<std::pair<Step, std::string>> failure_;
  std::optional<std::string> bye_;
  bool read_failed_ = false;  // every command in flight failed with the connection
};

// Invitation texts in the order of the kept messages.
void add_invitations(Chunk& ch, FolderState& st) {
  for (auto& [index, text] : ch.invitations) {
    if (!text.empty()) st.calendars.emplace_back(ch.kept[index].uid, std::move(text));
  }
}

}  // namespace

Result<FolderState> Remote::sync_folder(std::string_view path,
                                        const std::map<std::uint32_t, RemoteFlags>& known,
                                        std::size_t window, std::string_view account,
                                        std::optional<std::string_view> next) {
  std::optional<Result<Mailbox>> ahead;
  if (c_->ahead && c_->ahead->path == path) ahead.emplace(std::move(c_->ahead->box));
  c_->ahead.reset();
  ORLIX_TRY_ASSIGN(Mailbox box, ahead ? std::move(*ahead) : select(path));
  FolderState st;
  st.uidvalidity = box.uidvalidity;
  st.uidnext = box.uidnext;
  NextSelect next_select(*c_, next);
  if (box.exists == 0) {
    next_select.send();
    next_select.settle(false);
    return st;
  }
  const std::size_t win = std::max<std::size_t>(window, 1);
  const std::uint64_t start = box.exists < win ? 1 : box.exists - win + 1;
  Pipeline pipeline(*c_, path, known, account, st, next_select);
  const Status ran = pipeline.run(start, box.exists);
  next_select.settle(pipeline.read_failed());
  ORLIX_TRY(ran);
  for (auto& ch : pipeline.chunks()) {
    add_invitations(ch, st);
    assemble(ch.kept, st);
  }
  return st;
}

}  // namespace orlix_mail::remote
