/*
 * Reads IMAP server responses in two stages. A Reader draws bytes from its source into a buffer
 * and gathers them, line by line and literal by literal, until one response is complete.
 * parse_response then classifies those bytes by their first words and builds a Response, calling
 * parse_value for nested lists. For a FETCH it stores name and value pairs, from which the fetch_
 * functions pick typed items such as flags, dates and the body structure. The parsing helpers
 * share a cursor, pos, which they move past what they have read, while the Reader keeps its
 * progress in its own fields between calls.
 */
#include "wire.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "orlix_base/ascii.hpp"
#include "orlix_base/utf8.hpp"
#include "orlix_mail/parse.hpp"

namespace orlix_mail::remote::wire {

namespace ascii = orlix_base::ascii;
namespace utf8 = orlix_base::utf8;

namespace {

using ascii::upper;

// Takes an unsigned char on purpose: as a signed char, a byte from 0x80 up would be negative and
// fail the first test. Backslash passes, so a flag such as \Seen reads as one atom.
bool atom_char(unsigned char c) {
  return c > 0x20 && c != 0x7f && c != '(' && c != ')' && c != '{' && c != '"';
}

// The end of the input counts as a line end, so a response without its final CR LF reads the same.
bool at_line_end(std::string_view s, std::size_t pos) {
  return pos >= s.size() || s[pos] == '\r' || s[pos] == '\n';
}

// A literal announcement "{N}" or "{N+}" followed by CR LF at s[pos]; gives N and moves pos
// to the first byte of the literal.
Result<std::uint64_t, std::string> literal_header(std::string_view s, std::size_t& pos) {
  std::size_t p = pos + 1;
  const std::size_t digits_start = p;
  while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p;
  if (p == digits_start || p - digits_start > 19) return fail("a literal without a readable size");
  const auto n = number(s.substr(digits_start, p - digits_start));
  if (!n) return fail("a literal without a readable size");
  if (p < s.size() && s[p] == '+') ++p;
  if (p >= s.size() || s[p] != '}') return fail("a literal without its closing brace");
  ++p;
  // The CR is optional, so a bare LF also ends the announcement. For "{5}" CR LF "hello" at
  // position 0, p stops at 5 and N is 5.
  if (p < s.size() && s[p] == '\r') ++p;
  if (p >= s.size() || s[p] != '\n') return fail("a literal not followed by a line end");
  ++p;
  // Compared with the bytes that remain rather than as p + N, which could overflow for a huge N.
  // Callers can then take N bytes without a check of their own.
  if (*n > s.size() - p) return fail("a literal longer than the response");
  pos = p;
  return *n;
}

// Skips a parenthesised group whose opening parenthesis is at s[pos], iteratively, so that
// nesting of any depth costs no stack.
Result<void, std::string> skip_group(std::string_view s, std::size_t& pos) {
  std::size_t depth = 0;
  std::size_t p = pos;
  while (p < s.size()) {
    const char c = s[p];
    if (c == '(') {
      ++depth;
      ++p;
    } else if (c == ')') {
      if (depth == 0) return fail("a closing parenthesis without its opening one");
      --depth;
      ++p;
      if (depth == 0) {
        pos = p;
        return {};
      }
    } else if (c == '"') {
      ++p;
      while (p < s.size() && s[p] != '"') {
        if (s[p] == '\r' || s[p] == '\n') return fail("a quoted string cut by a line end");
        // A backslash takes the next character with it, so an escaped quote does not end the
        // string. The step of two may pass the end of the input, which the check after the loop
        // catches.
        p += s[p] == '\\' ? 2 : 1;
      }
      if (p >= s.size()) return fail("a quoted string without its closing quote");
      ++p;
    } else if (c == '{') {
      std::size_t q = p;
      auto n = literal_header(s, q);
      if (!n) return fail(n.error());
      // Jumps over the literal's content, whose parentheses and quotes are data and must not
      // change the depth.
      p = q + static_cast<std::size_t>(*n);
    } else if (c == '\r' || c == '\n') {
      return fail("a list left open at the end of the line");
    } else {
      ++p;
    }
  }
  return fail("a list left open at the end of the response");
}

// Expects the opening quote at s[pos] and returns the content with its escapes removed. pos moves
// past the closing quote on success and stays where it was on failure.
Result<std::string, std::string> quoted(std::string_view s, std::size_t& pos) {
  std::string out;
  std::size_t p = pos + 1;
  while (p < s.size()) {
    const char c = s[p];
    if (c == '"') {
      pos = p + 1;
      return out;
    }
    if (c == '\r' || c == '\n') return fail("a quoted string cut by a line end");
    if (c == '\\') {
      // A backslash as the last byte has nothing to escape, so the string is reported as unclosed.
      if (p + 1 >= s.size()) break;
      out.push_back(s[p + 1]);
      p += 2;
      continue;
    }
    out.push_back(c);
    ++p;
  }
  return fail("a quoted string without its closing quote");
}

// Reads the longest run of atom characters from pos, which moves only on success. In FetchName
// mode a "[" starts a section that belongs to the name; in any other mode it is an ordinary
// character.
Result<std::string, std::string> atom(std::string_view s, std::size_t& pos, AtomMode mode) {
  std::size_t p = pos;
  while (p < s.size()) {
    const auto c = static_cast<unsigned char>(s[p]);
    if (mode == AtomMode::FetchName && c == '[') {
      // A section may hold spaces and parentheses: BODY[HEADER.FIELDS (DATE FROM)].
      const std::size_t close = s.find(']', p);
      if (close == std::string_view::npos) return fail("a section without its closing bracket");
      for (std::size_t i = p; i < close; ++i) {
        if (s[i] == '\r' || s[i] == '\n') return fail("a section cut by a line end");
      }
      p = close + 1;
      // A partial body carries its origin after the section, as in BODY[1]<0>, and that stays part
      // of the name. fetch_body allows for this suffix.
      if (p < s.size() && s[p] == '<') {
        const std::size_t gt = s.find('>', p);
        if (gt == std::string_view::npos) return fail("an origin without its closing bracket");
        p = gt + 1;
      }
      break;
    }
    if (!atom_char(c)) break;
    ++p;
  }
  if (p == pos) return fail("an item expected where there is none");
  std::string out(s.substr(pos, p - pos));
  pos = p;
  return out;
}

// Consumes c if it is next and otherwise leaves pos alone, so callers can use it both to demand a
// character and to try for an optional one.
bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos < s.size() && s[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

std::string_view first_line(std::string_view bytes) {
  const std::size_t lf = bytes.find('\n');
  std::string_view line = lf == std::string_view::npos ? bytes : bytes.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Splits off a leading response code. "[UIDNEXT 5] Ready" gives the code "UIDNEXT" and the
// arguments "5", while text keeps the whole string, brackets included. Without a closing bracket
// there is no code, just text.
StatusText status_text(Status st, std::string_view rest) {
  StatusText out;
  out.status = st;
  out.text = std::string(rest);
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close != std::string_view::npos) {
      std::string_view inner = rest.substr(1, close - 1);
      const std::size_t sp = inner.find(' ');
      // When there is no space, sp is npos and substr takes all of inner as the code.
      out.code = upper(inner.substr(0, sp));
      if (sp != std::string_view::npos) out.code_args = std::string(inner.substr(sp + 1));
    }
  }
  return out;
}

std::optional<Status> status_word(std::string_view w) {
  if (ascii::iequals(w, "OK")) return Status::Ok;
  if (ascii::iequals(w, "NO")) return Status::No;
  if (ascii::iequals(w, "BAD")) return Status::Bad;
  if (ascii::iequals(w, "BYE")) return Status::Bye;
  if (ascii::iequals(w, "PREAUTH")) return Status::Preauth;
  return std::nullopt;
}

// The text after the status word: "OK text", "OK" alone.
std::string_view after_word(std::string_view line, std::size_t pos) {
  if (pos < line.size() && line[pos] == ' ') ++pos;
  return pos < line.size() ? line.substr(pos) : std::string_view{};
}

void parse_fetch(std::string_view s, std::size_t& pos, int depth, Fetch& f) {
  if (!expect(s, pos, '(')) {
    f.damaged = true;
    return;
  }
  bool first = true;
  for (;;) {
    if (expect(s, pos, ')')) return;
    if (!first && !expect(s, pos, ' ')) {
      f.damaged = true;
      return;
    }
    first = false;
    if (expect(s, pos, ')')) return;  // a trailing space before ")": lenient
    auto name = atom(s, pos, AtomMode::FetchName);
    if (!name || !expect(s, pos, ' ')) {
      f.damaged = true;
      return;
    }
    auto value = parse_value(s, pos, depth);
    if (!value) {
      f.damaged = true;
      return;
    }
    // Names are stored in upper case because Fetch::find and fetch_body compare them exactly.
    f.items.push_back(FetchItem{upper(*name), std::move(*value)});
  }
}

}  // namespace

// Accepts plain digits alone: no sign, no spaces, no empty string. The limit of 19 digits rules
// out overflow, since 9999999999999999999 still fits in 64 unsigned bits.
std::optional<std::uint64_t> number(std::string_view digits) {
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

std::optional<std::uint32_t> number32(std::string_view digits) {
  auto n = number(digits);
  if (!n || *n > 0xffffffffULL) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

namespace {

// A uid-set of RFC 4315 ("304,319:320"; a range in either order), in its order, each range
// from its low end; none when it cannot be read or names more than `most` UIDs.
std::optional<std::vector<std::uint32_t>> uid_list(std::string_view set, std::size_t most) {
  std::vector<std::uint32_t> out;
  while (!set.empty()) {
    const std::size_t comma = set.find(',');
    const std::string_view part = set.substr(0, comma);
    set = comma == std::string_view::npos ? std::string_view() : set.substr(comma + 1);
    // A comma with nothing after it makes the whole set unreadable; without this check "304,"
    // would pass as "304".
    if (comma != std::string_view::npos && set.empty()) return std::nullopt;
    const std::size_t colon = part.find(':');
    auto low = number32(part.substr(0, colon));
    auto high = colon == std::string_view::npos ? low : number32(part.substr(colon + 1));
    if (!low || !high || *low == 0 || *high == 0) return std::nullopt;
    if (*low > *high) std::swap(low, high);
    // Checks the size of the range before expanding it, so "1:4294967295" costs no memory. A range
    // holds high - low + 1 UIDs, hence the >=. With most at 3, "304,319:320" passes, as 1 is less
    // than the 2 places left; with most at 2 it fails, as 1 place is left.
    if (*high - *low >= most - std::min(most, out.size())) return std::nullopt;
    // The counter is 64 bits wide so that the loop ends when high is 4294967295; a 32-bit counter
    // would wrap to 0 and go on.
    for (std::uint64_t u = *low; u <= *high; ++u) out.push_back(static_cast<std::uint32_t>(u));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

// Reads the arguments of a COPYUID code: the UIDVALIDITY, the source UIDs and the new UIDs. "38505
// 304,319:320 3956:3958" pairs 304 with 3956, 319 with 3957 and 320 with 3958. The pairing goes by
// position, so anything doubtful gives an empty result rather than a partial one.
CopyUids copy_uids(std::string_view args, std::size_t most) {
  const std::size_t a = args.find(' ');
  const std::size_t b = a == std::string_view::npos ? a : args.find(' ', a + 1);
  if (b == std::string_view::npos) return {};
  const auto validity = number32(args.substr(0, a));
  const auto from = uid_list(args.substr(a + 1, b - a - 1), most);
  const auto to = uid_list(args.substr(b + 1), most);
  if (!validity || *validity == 0 || !from || !to || from->size() != to->size()) return {};
  CopyUids out;
  out.uidvalidity = validity;
  for (std::size_t i = 0; i < from->size(); ++i) {
    // A source UID named twice would have two targets, so the whole answer is dropped.
    if (!out.uids.emplace((*from)[i], (*to)[i]).second) return {};
  }
  return out;
}

// Reads one value at pos: a list, a quoted string, a literal, NIL or an atom. depth_left bounds
// the recursion, since each nested list is read with one level less. On failure inside a list, pos
// may already have moved, so callers should give up on the response instead of trying again from
// there.
Result<Value, std::string> parse_value(std::string_view s, std::size_t& pos, int depth_left,
                                       AtomMode mode) {
  if (pos >= s.size()) return fail("an item expected at the end of the response");
  const char c = s[pos];
  Value v;
  if (c == '(') {
    // Out of levels: the group is skipped without recursion and its raw text kept as Opaque. The
    // cursor still lands behind it, so the items that follow can be read.
    if (depth_left <= 0) {
      const std::size_t start = pos;
      ORLIX_TRY(skip_group(s, pos));
      v.kind = Value::Kind::Opaque;
      v.bytes = std::string(s.substr(start, pos - start));
      return v;
    }
    v.kind = Value::Kind::List;
    ++pos;
    bool first = true;
    for (;;) {
      if (pos >= s.size()) return fail("a list left open at the end of the response");
      if (s[pos] == ')') {
        ++pos;
        return v;
      }
      if (!first && s[pos] != '(') {  // the parts of a multipart body follow without a space
        if (s[pos] != ' ') return fail("list items not separated by a space");
        ++pos;
        if (pos < s.size() && s[pos] == ')') {  // a stray space before ")"
          ++pos;
          return v;
        }
      }
      first = false;
      ORLIX_TRY_ASSIGN(Value item, parse_value(s, pos, depth_left - 1, mode));
      v.items.push_back(std::move(item));
    }
  }
  if (c == '"') {
    ORLIX_TRY_ASSIGN(v.bytes, quoted(s, pos));
    v.kind = Value::Kind::String;
    return v;
  }
  if (c == '{') {
    std::size_t p = pos;
    ORLIX_TRY_ASSIGN(std::uint64_t n, literal_header(s, p));
    v.kind = Value::Kind::String;
    // A literal becomes a String just like a quoted one, so later code need not care which form
    // the server chose.
    v.bytes = std::string(s.substr(p, static_cast<std::size_t>(n)));
    pos = p + static_cast<std::size_t>(n);
    return v;
  }
  ORLIX_TRY_ASSIGN(std::string a, atom(s, pos, mode));
  // Unquoted NIL alone means no value. The quoted string "NIL" has already returned above as a
  // String.
  if (ascii::iequals(a, "NIL")) {
    v.kind = Value::Kind::Nil;
    return v;
  }
  v.kind = Value::Kind::Atom;
  v.bytes = std::move(a);
  return v;
}

// Returns the first item of that name, or null. The name must be given in upper case, and the
// pointer is good only while items is unchanged.
const Value* Fetch::find(std::string_view name) const {
  for (const auto& item : items) {
    if (item.name == name) return &item.value;
  }
  return nullptr;
}

// Prepares a response for an error message: its first line, at most 200 bytes of it. The cut comes
// before make_valid because it can split a UTF-8 character, which then has to be repaired.
std::string render(std::string_view bytes) {
  std::string_view line = first_line(bytes);
  std::string out = utf8::make_valid(line.substr(0, 200));
  if (line.size() > 200) out += "…";
  return out;
}

// One body on purpose: a flat choice on the response's first words, each kind read in a few
// lines of its own, which split up would only scatter.
Result<Response, std::string> parse_response(std::string_view s, int depth) {
  Response r;
  const std::string_view line = first_line(s);
  if (!s.empty() && s[0] == '+') {
    r.kind = Response::Kind::Continuation;
    r.status.text = std::string(after_word(line, 1));
    return r;
  }
  std::size_t pos = 0;
  if (s.size() >= 2 && s[0] == '*' && s[1] == ' ') {
    pos = 2;
    auto first = atom(s, pos, AtomMode::Plain);
    if (!first) return fail(fmt::format("a response without a name: {}", render(s)));
    // A number in first place, as in "* 12 EXISTS", means that the kind of response is the second
    // word.
    if (auto n = number32(*first)) {
      if (!expect(s, pos, ' '))
        return fail(fmt::format("a numbered response without a name: {}", render(s)));
      auto name = atom(s, pos, AtomMode::Plain);
      if (!name) return fail(fmt::format("a numbered response without a name: {}", render(s)));
      const std::string up = upper(*name);
      r.number = *n;
      if (up == "EXISTS") {
        r.kind = Response::Kind::Exists;
      } else if (up == "RECENT") {
        r.kind = Response::Kind::Recent;
      } else if (up == "EXPUNGE") {
        r.kind = Response::Kind::Expunge;
      } else if (up == "FETCH") {
        r.kind = Response::Kind::Fetch;
        r.fetch.seq = *n;
        if (!expect(s, pos, ' ')) {
          r.fetch.damaged = true;
        } else {
          parse_fetch(s, pos, depth, r.fetch);
        }
      } else {
        r.kind = Response::Kind::Other;
        r.name = up;
      }
      return r;
    }
    const std::string up = upper(*first);
    if (auto st = status_word(up)) {
      r.kind = Response::Kind::Status;
      // pos was counted in s but also holds for line, as both start at the same byte and a plain
      // atom cannot run past a line end.
      r.status = status_text(*st, after_word(line, pos));
      return r;
    }
    if (up == "CAPABILITY") {
      r.kind = Response::Kind::Capability;
      while (expect(s, pos, ' ')) {
        if (at_line_end(s, pos)) break;
        auto word = atom(s, pos, AtomMode::Plain);
        if (!word) return fail(fmt::format("a capability that cannot be read: {}", render(s)));
        r.words.push_back(std::move(*word));
      }
      return r;
    }
    if (up == "FLAGS") {
      r.kind = Response::Kind::Flags;
      if (!expect(s, pos, ' ')) return fail(fmt::format("FLAGS without a list: {}", render(s)));
      ORLIX_TRY_ASSIGN(Value list, parse_value(s, pos, depth));
      if (!list.is_list()) return fail(fmt::format("FLAGS without a list: {}", render(s)));
      for (auto& item : list.items) {
        // Entries that are not atoms are left out here, whereas fetch_flags rejects the whole list
        // for one of them.
        if (item.kind == Value::Kind::Atom) r.words.push_back(std::move(item.bytes));
      }
      return r;
    }
    if (up == "LIST" || up == "LSUB") {
      r.kind = Response::Kind::List;
      const auto bad = [&] {
        return fail(fmt::format("a folder entry that cannot be read: {}", render(s)));
      };
      if (!expect(s, pos, ' ')) return bad();
      auto attrs = parse_value(s, pos, depth);
      if (!attrs || !attrs->is_list() || !expect(s, pos, ' ')) return bad();
      for (auto& a : attrs->items) {
        if (a.kind == Value::Kind::Atom) r.list.attributes.push_back(std::move(a.bytes));
      }
      auto delim = parse_value(s, pos, depth);
      if (!delim || !expect(s, pos, ' ')) return bad();
      // A delimiter of NIL, for a flat folder space, leaves the field unset, as does an empty
      // string.
      if (delim->kind == Value::Kind::String && !delim->bytes.empty())
        r.list.delimiter = delim->bytes;
      auto name = parse_value(s, pos, depth);
      if (!name || !name->is_text()) return bad();
      r.list.name = std::move(name->bytes);
      return r;
    }
    if (up == "SEARCH") {
      r.kind = Response::Kind::Search;
      while (expect(s, pos, ' ')) {
        // Stops at a trailing space or at a parenthesised suffix such as "(MODSEQ 917162500)",
        // which is not a message number. A bare "* SEARCH" gives an empty list, not an error.
        if (at_line_end(s, pos) || s[pos] == '(') break;
        auto word = atom(s, pos, AtomMode::Plain);
        if (!word) return fail(fmt::format("a search result that cannot be read: {}", render(s)));
        auto n = number32(*word);
        if (!n) return fail(fmt::format("a search result that cannot be read: {}", render(s)));
        r.numbers.push_back(*n);
      }
      return r;
    }
    r.kind = Response::Kind::Other;
    r.name = up;
    return r;
  }
  // A tagged status response.
  const std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos || sp == 0)
    return fail(fmt::format("a response without a tag: {}", render(s)));
  r.tag = std::string(line.substr(0, sp));
  std::size_t wend = line.find(' ', sp + 1);
  if (wend == std::string_view::npos) wend = line.size();
  auto st = status_word(line.substr(sp + 1, wend - sp - 1));
  // PREAUTH belongs to the untagged greeting, so it cannot complete a command.
  if (!st || *st == Status::Preauth)
    return fail(fmt::format("a tagged response without OK, NO or BAD: {}", render(s)));
  r.kind = Response::Kind::Status;
  r.status = status_text(*st, after_word(line, wend));
  return r;
}

// ---- Typed items ----

std::optional<std::uint32_t> fetch_uid(const Fetch& f) {
  const Value* v = f.find("UID");
  if (!v || v->kind != Value::Kind::Atom) return std::nullopt;
  return number32(v->bytes);
}

// None means that the item is missing or unreadable, while an empty vector means a message without
// flags. Callers must keep the two apart.
std::optional<std::vector<std::string>> fetch_flags(const Fetch& f) {
  const Value* v = f.find("FLAGS");
  if (!v || !v->is_list()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : v->items) {
    if (item.kind != Value::Kind::Atom) return std::nullopt;
    out.push_back(item.bytes);
  }
  return out;
}

std::optional<std::uint64_t> fetch_size(const Fetch& f) {
  const Value* v = f.find("RFC822.SIZE");
  if (!v || v->kind != Value::Kind::Atom) return std::nullopt;
  return number(v->bytes);
}

// Returns milliseconds since 1970 in UTC, or none when the text does not fit the fixed layout. The
// example below gives day 9694 and 9865 seconds into it, then 25200 more for the zone:
// 837596665000.
std::optional<std::int64_t> parse_internaldate(std::string_view t) {
  // "17-Jul-1996 02:44:25 -0700"; the day may be padded with a space.
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  const std::size_t dash1 = t.find('-');
  // The month takes exactly three characters between the dashes. This check also guarantees that
  // the later substr calls start inside the string.
  if (dash1 == std::string_view::npos || dash1 + 4 >= t.size() || t[dash1 + 4] != '-')
    return std::nullopt;
  auto day = number(t.substr(0, dash1));
  static constexpr std::array<const char*, 12> months = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                         "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  int month = 0;
  for (int i = 0; i < 12; ++i) {
    if (ascii::iequals(t.substr(dash1 + 1, 3), months[static_cast<std::size_t>(i)])) month = i + 1;
  }
  const std::string_view rest = t.substr(dash1 + 5);
  // "1996 02:44:25 -0700"
  if (rest.size() < 19 || rest[4] != ' ' || rest[7] != ':' || rest[10] != ':' || rest[13] != ' ')
    return std::nullopt;
  auto year = number(rest.substr(0, 4));
  auto hh = number(rest.substr(5, 2));
  auto mm = number(rest.substr(8, 2));
  auto ss = number(rest.substr(11, 2));
  const char sign = rest[14];
  auto zh = number(rest.substr(15, 2));
  auto zm = number(rest.substr(17, 2));
  if (!day || !month || !year || !hh || !mm || !ss || !zh || !zm || (sign != '+' && sign != '-'))
    return std::nullopt;
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (*day < 1 || *day > 31 || *hh > 23 || *mm > 59 || *ss > 60) return std::nullopt;
  // Days from the civil date (Howard Hinnant's algorithm).
  std::int64_t y = static_cast<std::int64_t>(*year) - (month <= 2 ? 1 : 0);
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Months are counted from March, so the leap day falls at the end of the counted year; January
  // and February went to the year before. July gives 4, and the 17th then gives doy 122 + 16 =
  // 138.
  const std::int64_t mp = (month + 9) % 12;
  const std::int64_t doy = (153 * mp + 2) / 5 + static_cast<std::int64_t>(*day) - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = era * 146097 + doe - 719468;
  std::int64_t secs = days * 86400 + static_cast<std::int64_t>(*hh * 3600 + *mm * 60 + *ss);
  const std::int64_t zone = static_cast<std::int64_t>(*zh * 3600 + *zm * 60);
  // A zone of +0200 is ahead of UTC, so its offset is taken away to reach UTC; a negative one is
  // added.
  secs += sign == '+' ? -zone : zone;
  return secs * 1000;
}

std::optional<std::int64_t> fetch_internaldate(const Fetch& f) {
  const Value* v = f.find("INTERNALDATE");
  if (!v || !v->is_text()) return std::nullopt;
  return parse_internaldate(v->bytes);
}

namespace {

// Takes the first field of a list such as ("attachment" ("filename" "a.pdf")). NIL or an empty
// list gives none, and the parameters are not read.
std::optional<std::string> disposition_of(const Value& v) {
  if (!v.is_list() || v.items.empty() || !v.items[0].is_text()) return std::nullopt;
  return v.items[0].bytes;
}

// Pairs up a flat list of name, value, name, value. A last name without a value is dropped, and so
// is a pair in which either half is not text.
std::vector<std::pair<std::string, std::string>> params_of(const Value& v) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!v.is_list()) return out;
  for (std::size_t i = 0; i + 1 < v.items.size(); i += 2) {
    if (v.items[i].is_text() && v.items[i + 1].is_text())
      out.emplace_back(v.items[i].bytes, v.items[i + 1].bytes);
  }
  return out;
}

}  // namespace

// Turns a parsed BODYSTRUCTURE into a tree of nodes. A list whose first item is itself a list is a
// multipart: its children come first, then subtype, parameters and disposition. Otherwise the
// fields have fixed places: type, subtype, parameters, id, description, encoding, size. The
// recursion goes no deeper than parse_value did, because an Opaque value ends it.
Result<BodyNode, std::string> body_structure(const Value& v) {
  BodyNode node;
  if (v.kind == Value::Kind::Opaque) return node;  // nested deeper than we read
  if (!v.is_list() || v.items.empty()) return fail("a body structure that is not a list");
  const auto& it = v.items;
  if (it[0].is_list() || it[0].kind == Value::Kind::Opaque) {
    node.kind = BodyNode::Kind::Multipart;
    node.type = "multipart";
    std::size_t i = 0;
    while (i < it.size() && (it[i].is_list() || it[i].kind == Value::Kind::Opaque)) {
      auto child = body_structure(it[i]);
      // A child we cannot read stays in place as an opaque part, so its siblings still count.
      node.children.push_back(child ? std::move(*child) : BodyNode{});
      ++i;
    }
    if (i < it.size() && it[i].is_text()) node.subtype = it[i].bytes;
    if (i + 1 < it.size()) node.params = params_of(it[i + 1]);
    if (i + 2 < it.size()) node.disposition = disposition_of(it[i + 2]);
    return node;
  }
  if (it.size() < 7) return fail("a body part with fewer than seven fields");
  const auto type_field = [](const Value& f) { return f.is_text() || f.is_nil(); };
  if (!type_field(it[0]) || !type_field(it[1])) return fail("a body part without its type");
  node.type = it[0].bytes;
  node.subtype = it[1].bytes;
  // A type the server could not read ("" "" for "Content-Type: text") is text/plain.
  if (auto media = parse::media_type(node.type, node.subtype); !media.readable) {
    node.type = std::move(media.type);
    node.subtype = std::move(media.subtype);
  }
  node.params = params_of(it[2]);
  if (it[3].is_text()) node.id = it[3].bytes;
  if (it[5].is_text()) node.encoding = it[5].bytes;
  if (it[6].kind == Value::Kind::Atom) node.size = number32(it[6].bytes).value_or(0);
  // ext is the place of the MD5 field, and the disposition follows it. It is 7 for most parts.
  // Text has a line count first, so 8; an embedded message has an envelope, a body structure and a
  // line count first, so 10.
  std::size_t ext = 7;
  if (ascii::iequals(node.type, "message") &&
      (ascii::iequals(node.subtype, "rfc822") || ascii::iequals(node.subtype, "global"))) {
    // The structure inside an embedded message is not followed, so this node has no children.
    node.kind = BodyNode::Kind::Message;
    ext = 10;
  } else {
    node.kind = BodyNode::Kind::Leaf;
    if (ascii::iequals(node.type, "text")) ext = 8;
  }
  if (ext + 1 < it.size()) node.disposition = disposition_of(it[ext + 1]);
  return node;
}

// None can mean absent or unreadable; bad tells them apart. It is set only on failure and never
// cleared, so the caller must initialise it.
std::optional<BodyNode> fetch_structure(const Fetch& f, bool* bad) {
  const Value* v = f.find("BODYSTRUCTURE");
  if (!v) return std::nullopt;
  auto node = body_structure(*v);
  if (!node) {
    if (bad) *bad = true;
    return std::nullopt;
  }
  return std::move(*node);
}

std::optional<std::string> fetch_body(const Fetch& f, std::string_view section) {
  const std::string want = "BODY[" + upper(section) + "]";
  for (const auto& item : f.items) {
    if (item.name.size() < want.size() || item.name.compare(0, want.size(), want) != 0) continue;
    // The rest of a longer name must be an origin: section "1" matches "BODY[1]" and "BODY[1]<0>".
    // "BODY[1.2]" has already failed above, because want includes the closing bracket.
    if (item.name.size() > want.size() && item.name[want.size()] != '<') continue;
    if (item.value.kind == Value::Kind::String) return item.value.bytes;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> fetch_envelope_message_id(const Fetch& f) {
  const Value* v = f.find("ENVELOPE");
  // An ENVELOPE has ten fields in fixed order, with the message id last.
  if (!v || !v->is_list() || v->items.size() < 10) return std::nullopt;
  const Value& id = v->items[9];
  if (!id.is_text()) return std::nullopt;
  return id.bytes;
}

// ---- Framing ----

Result<void, ReadError> Reader::fill(std::chrono::milliseconds wait) {
  // Reclaims consumed space before reading. Bytes still unread are moved only when more than 64
  // KiB and over half of the buffer are used up, which keeps the copying rare. begin_ and scan_
  // must shift together, and a view into buf_, such as the one take_line returns, does not survive
  // this call.
  if (begin_ == buf_.size()) {
    buf_.clear();
    begin_ = scan_ = 0;
  } else if (begin_ > (64u << 10) && begin_ * 2 > buf_.size()) {
    buf_.erase(0, begin_);
    scan_ -= begin_;
    begin_ = 0;
  }
  char chunk[16384];
  auto n = src_.read_some(chunk, sizeof chunk, wait);
  if (!n) return fail_with(ReadError{ReadError::Kind::Io, n.error(), {}});
  if (*n == 0) return fail_with(ReadError{ReadError::Kind::Closed, {}, {}});
  buf_.append(chunk, *n);
  return {};
}

namespace {

Err<ReadError> framing(std::string text) {
  return fail_with(ReadError{ReadError::Kind::Framing, {}, std::move(text)});
}

// A literal's announcement "{N}" or "{N+}" at the end of a line: its size, and how many bytes
// of the line (its end included) the announcement takes from the "{" on.
struct Announced {
  std::uint64_t size;
  std::size_t tail;
};

// Expects a line that still has its LF, so it is never empty. For a line ending in "{5}" CR LF the
// size is 5 and tail is 5, the bytes from the brace on. A line that merely ends in "}" announces
// nothing, but a number of more than 19 digits is an error.
Result<std::optional<Announced>, ReadError> literal_announced(std::string_view line) {
  std::string_view body = line;
  body.remove_suffix(1);
  if (!body.empty() && body.back() == '\r') body.remove_suffix(1);
  if (body.empty() || body.back() != '}') return std::optional<Announced>();
  std::size_t p = body.size() - 1;
  if (p > 0 && body[p - 1] == '+') --p;
  std::size_t d = p;
  while (d > 0 && body[d - 1] >= '0' && body[d - 1] <= '9') --d;
  if (d == 0 || d >= p || body[d - 1] != '{') return std::optional<Announced>();
  const auto n = number(body.substr(d, p - d));
  if (!n) return framing("The server announced an item of an impossible size.");
  return std::optional<Announced>(Announced{*n, line.size() - (d - 1)});
}

}  // namespace

// Alternates between lines and literals until a line announces no literal, which completes the
// response. All progress is kept in the fields, so after a failed read another call goes on from
// the same place. wait is given afresh to each read, so it does not bound the whole response.
Result<Framed, ReadError> Reader::next(std::size_t literal_cap, std::chrono::milliseconds wait) {
  for (;;) {
    if (literal_left_ > 0) {
      ORLIX_TRY(take_literal(wait));
      continue;
    }
    ORLIX_TRY_ASSIGN(const std::optional<std::string_view> line, take_line(literal_cap, wait));
    // No line yet: more bytes were fetched, so look again.
    if (!line) continue;
    ORLIX_TRY_ASSIGN(const std::optional<Announced> literal, literal_announced(*line));
    // Hands the response out and leaves an empty one for the next call.
    if (!literal) return std::exchange(cur_, Framed{});
    ORLIX_TRY(start_literal(literal->size, literal->tail, literal_cap));
  }
}

// Takes what the buffer holds of the current literal, or reads more if it is empty. Literal bytes
// are not searched for line ends, so the content may hold any bytes.
Result<void, ReadError> Reader::take_literal(std::chrono::milliseconds wait) {
  if (begin_ == buf_.size()) return fill(wait);
  const std::size_t take =
      static_cast<std::size_t>(std::min<std::uint64_t>(literal_left_, buf_.size() - begin_));
  if (!dropping_) cur_.bytes.append(buf_, begin_, take);
  begin_ += take;
  // The search for the next LF must start behind the literal; a stale scan_ would find line ends
  // inside it.
  scan_ = begin_;
  literal_left_ -= take;
  if (literal_left_ == 0) dropping_ = false;
  return {};
}

Result<std::optional<std::string_view>, ReadError> Reader::take_line(
    std::size_t literal_cap, std::chrono::milliseconds wait) {
  const std::size_t lf = buf_.find('\n', scan_);
  if (lf == std::string::npos) {
    // Checked on the unfinished line too, so a server that never sends an LF cannot make the
    // buffer grow without end.
    if (buf_.size() - begin_ > limits_.line)
      return framing(fmt::format("The server sent a line longer than {} bytes.", limits_.line));
    // What is buffered holds no LF, so the next search starts at the new bytes rather than going
    // over the old ones again.
    scan_ = buf_.size();
    ORLIX_TRY(fill(wait));
    return std::optional<std::string_view>();
  }
  const std::string_view line(buf_.data() + begin_, lf + 1 - begin_);
  if (line.size() > limits_.line)
    return framing(fmt::format("The server sent a line longer than {} bytes.", limits_.line));
  if (cur_.bytes.size() + line.size() > literal_cap + limits_.response) {
    return framing(fmt::format("The server sent a response of more than {} bytes.",
                               literal_cap + limits_.response));
  }
  cur_.bytes.append(line);
  begin_ = lf + 1;
  scan_ = begin_;
  return std::optional<std::string_view>(line);
}

// Decides what becomes of an announced literal. With a literal_cap of 100 and limits_.through of
// 1000, 5000 bytes are refused, 500 are read and dropped, and 50 are kept if the response as a
// whole has room. After a refusal the literal's bytes are still to come and would be taken for
// lines, so the Reader must not be used further.
Result<void, ReadError> Reader::start_literal(std::uint64_t size, std::size_t announcement,
                                              std::size_t literal_cap) {
  if (size > limits_.through && size > literal_cap) {
    return framing(fmt::format(
        "The server sent something too large to read ({} bytes). The connection was closed.",
        size));
  }
  if (size > literal_cap || cur_.bytes.size() + size > literal_cap + limits_.response) {
    // Read it in chunks and drop it; the item then reads as NIL.
    cur_.oversized = std::max(cur_.oversized, size);
    // take_line has already stored the announcement, so it is cut off again, line end included.
    // "BODY[] {500}" CR LF becomes "BODY[] NIL", and the next line joins on directly, which keeps
    // the response parseable.
    cur_.bytes.resize(cur_.bytes.size() - announcement);
    cur_.bytes += "NIL";
    dropping_ = true;
  }
  literal_left_ = size;
  // take_literal, which otherwise clears the flag, does not run for an empty literal; left set,
  // the flag would drop the next one.
  if (size == 0) dropping_ = false;
  return {};
}

}  // namespace orlix_mail::remote::wire
