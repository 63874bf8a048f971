#include "mime.hpp"

#include <iconv.h>
#include <string.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "html_charset.hpp"
#include "orlix_base/ascii.hpp"
#include "orlix_base/base64.hpp"
#include "orlix_base/utf8.hpp"
#include "orlix_mail/parse.hpp"

namespace orlix_mail::mime {

namespace ascii = orlix_base::ascii;
namespace base64 = orlix_base::base64;
namespace utf8 = orlix_base::utf8;
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_hz(std::string_view charset) {
  return ascii::iequals(charset, "hz-gb-2312") || ascii::iequals(charset, "hz");
}

class Iconv {
 public:
  explicit Iconv(const char* from) : cd_(iconv_open("UTF-8", from)) {}
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

bool is_utf8_name(std::string_view name) {
  const std::string n = ascii::lower(name);
  // ASCII labels are read as UTF-8: senders often mislabel 8-bit text as us-ascii.
  return n == "utf-8" || n == "utf8" || n == "us-ascii" || n == "ascii" || n == "ansi_x3.4-1968";
}

// No charset, or only a label of ASCII (what servers report for a part that names none).
bool names_no_charset(std::string_view charset) {
  const std::string n = ascii::lower(ascii::trim_c_space(charset));
  constexpr std::string_view kAscii[] = {"",      "us-ascii",  "ascii",   "ansi_x3.4-1968",
                                         "us",    "iso646-us", "csascii", "iso-ir-6",
                                         "cp367", "ibm367"};
  return std::find(std::begin(kAscii), std::end(kAscii), n) != std::end(kAscii);
}

bool all_ascii(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string stream_bytes(GMimeStream* stream) {
  GByteArray* a = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
  if (!a || a->len == 0) return {};
  return std::string(reinterpret_cast<const char*>(a->data), a->len);
}

}  // namespace

void init() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

namespace {

// "Name:" (blanks allowed before the colon) at the start of a line.
bool starts_with_field(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && line[i] > ' ' && line[i] < 0x7F && line[i] != ':') ++i;
  if (i == 0) return false;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return i < line.size() && line[i] == ':';
}

// Blanks before the first header name are skipped. When what follows is no header field, the
// line is a continuation with nothing to continue: it is dropped, with its own continuations.
std::string_view without_stray_start(std::string_view bytes) {
  if (bytes.empty() || (bytes[0] != ' ' && bytes[0] != '\t')) return bytes;
  bytes.remove_prefix(std::min(bytes.size(), bytes.find_first_not_of(" \t")));
  if (starts_with_field(bytes)) return bytes;
  while (true) {
    const std::size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) return {};
    bytes.remove_prefix(nl + 1);
    if (bytes.empty() || (bytes[0] != ' ' && bytes[0] != '\t')) return bytes;
  }
}

// The boundary of a multipart Content-Type value, "" for any other.
std::string boundary_of(const std::string& content_type) {
  // GMime's media type comes from the value's own letters: without "multipart" in them there is
  // none to parse for.
  constexpr std::string_view kMultipart = "multipart";
  const auto found =
      std::search(content_type.begin(), content_type.end(), kMultipart.begin(), kMultipart.end(),
                  [](char a, char b) { return ascii::lower(a) == b; });
  if (found == content_type.end()) return {};
  Ref<GMimeContentType> ct(g_mime_content_type_parse(nullptr, content_type.c_str()));
  if (!ct || !g_mime_content_type_is_type(ct.get(), "multipart", "*")) return {};
  return std::string(view(g_mime_content_type_get_parameter(ct.get(), "boundary")));
}

// A line without its line end.
std::string_view line_text(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// A name other readers know as a header's, so a line that carries it is a field even after a
// stray line.
bool known_field_name(std::string_view name) {
  constexpr std::string_view kPrefixes[] = {"content-", "list-", "arc-", "x-", "resent-"};
  for (const std::string_view p : kPrefixes)
    if (name.size() > p.size() && ascii::iequals(name.substr(0, p.size()), p)) return true;
  constexpr std::string_view kNames[] = {"date",
                                         "from",
                                         "sender",
                                         "reply-to",
                                         "to",
                                         "cc",
                                         "bcc",
                                         "message-id",
                                         "in-reply-to",
                                         "references",
                                         "subject",
                                         "comments",
                                         "keywords",
                                         "return-path",
                                         "received",
                                         "mime-version",
                                         "authentication-results",
                                         "dkim-signature"};
  for (const std::string_view n : kNames)
    if (ascii::iequals(name, n)) return true;
  return false;
}

// A field a body part's header block may carry: only these have a meaning there.
bool content_field_name(std::string_view name) {
  return name.size() > 8 && ascii::iequals(name.substr(0, 8), "content-");
}

// A line that is one MIME parameter: attribute "=" token or quoted string, then at most ";".
bool is_parameter(std::string_view line) {
  constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?=";
  const auto token_end = [&](std::size_t i) {
    while (i < line.size() && line[i] > ' ' && line[i] < 0x7F &&
           kSpecials.find(line[i]) == std::string_view::npos)
      ++i;
    return i;
  };
  std::size_t i = token_end(0);
  if (i == 0 || i >= line.size() || line[i] != '=') return false;
  ++i;
  if (i < line.size() && line[i] == '"') {
    for (++i; i < line.size() && line[i] != '"'; ++i)
      if (line[i] == '\\') ++i;
    if (i >= line.size()) return false;
    ++i;
  } else {
    const std::size_t value_at = i;
    i = token_end(i);
    if (i == value_at) return false;
  }
  const std::string_view rest = ascii::trim_space_tab(line.substr(i));
  return rest.empty() || rest == ";";
}

// The name of a line that starts_with_field.
std::string_view field_name(std::string_view line) {
  return ascii::trim_space_tab(line.substr(0, line.find(':')));
}

bool ends_with_semicolon(std::string_view line) {
  return ascii::trim_space_tab(line).ends_with(';');
}

// A change to the raw bytes: `drop` bytes at `at` replaced by `insert`.
struct Edit {
  std::size_t at;
  std::size_t drop;
  std::string insert;
};

// A charset name of an encoded word: a token of RFC 2047 (with an optional "*language"); the
// "." that ANSI_X3.4-1968 needs is let through.
bool charset_token(std::string_view cs) {
  constexpr std::string_view kSpecials = "()<>@,;:\"/[]?=\\";
  if (cs.empty() || cs.size() > 64) return false;
  return std::none_of(cs.begin(), cs.end(), [&](char c) {
    return c <= ' ' || c >= 0x7F || kSpecials.find(c) != std::string_view::npos;
  });
}

bool alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Whether to_utf8 can read a charset (else it keeps the bytes).
bool convertible(std::string_view charset) {
  if (is_hz(charset)) return true;
  const std::string cs(charset);
  init();
  const char* name = g_mime_charset_iconv_name(cs.c_str());
  if (!name) return false;
  return is_utf8_name(name) || Iconv(name).ok();
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of a B word's text: "=" padding may be left out (the "?=" ends the text), but a
// lone last character or one outside the alphabet makes the word malformed.
std::optional<std::string> b_bytes(std::string_view text) {
  while (text.ends_with('=')) text.remove_suffix(1);
  if (text.size() % 4 == 1) return std::nullopt;
  std::string padded(text);
  padded.append((4 - text.size() % 4) % 4, '=');
  auto bytes = base64::decode(padded);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<std::string> q_bytes(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      out += ' ';
    } else if (c == '=') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c <= ' ' || c >= 0x7F) {
      return std::nullopt;
    } else {
      out += c;
    }
  }
  return out;
}

// One encoded word at `at` of `text`: its end, its charset (the "*language" dropped, lower
// case) and its bytes; nothing when the word is malformed.
struct Word {
  std::size_t end;
  std::string charset;
  std::string bytes;
  bool b_unpadded_or_padded;  // a B word GMime misreads alone
};
std::optional<Word> word_at(std::string_view text, std::size_t at) {
  const std::size_t mark = text.find('?', at + 2);
  if (mark == std::string_view::npos || mark + 2 >= text.size() || text[mark + 2] != '?')
    return std::nullopt;
  std::string_view charset = text.substr(at + 2, mark - at - 2);
  if (!charset_token(charset)) return std::nullopt;
  const char enc = text[mark + 1];
  const std::size_t text_at = mark + 3;
  const std::size_t close = text.find("?=", text_at);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view encoded = text.substr(text_at, close - text_at);
  if (encoded.find_first_of(" \t\r\n") != std::string_view::npos) return std::nullopt;
  std::optional<std::string> bytes;
  bool b_fix = false;
  if (enc == 'B' || enc == 'b') {
    bytes = b_bytes(encoded);
    b_fix = encoded.ends_with('=') || encoded.size() % 4 != 0;
  } else if (enc == 'Q' || enc == 'q') {
    bytes = q_bytes(encoded);
  }
  if (!bytes) return std::nullopt;
  if (const std::size_t star = charset.find('*'); star != std::string_view::npos)
    charset = charset.substr(0, star);
  return Word{close + 2, ascii::lower(charset), std::move(*bytes), b_fix};
}

// GMime decodes adjacent B words of one charset as one stream and stops at the first "="
// padding, drops an unpadded word's last bytes, and converts each run of one charset and
// encoding apart, so a character split between a B and a Q word (or split anywhere, once a word
// is written again) reads as two invalid halves. So each run of encoded words separated only by
// white space (folds included) is decoded here: the bytes of consecutive words of one charset
// joined, then read in it, and the run written again as one UTF-8 Q word (only our parser reads
// it, so it may be longer than 75 characters). A malformed word ends a run and stays as
// written, and so does a run with a charset we cannot read. Runs of one Q word, or of one B word
// GMime reads right, are left as they are.
void rewrite_word_runs(std::string_view field, std::size_t field_at, std::vector<Edit>& out) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::size_t from = 0;
  while ((from = field.find("=?", from)) != std::string_view::npos) {
    std::vector<Word> run;
    std::size_t run_end = from;
    for (std::size_t at = from;;) {
      auto w = word_at(field, at);
      if (!w) break;
      run_end = w->end;
      run.push_back(std::move(*w));
      std::size_t next = run_end;
      while (next < field.size() && (field[next] == ' ' || field[next] == '\t' ||
                                     field[next] == '\r' || field[next] == '\n'))
        ++next;
      if (!field.substr(next).starts_with("=?")) break;
      at = next;
    }
    if (run.empty()) {
      from += 2;
      continue;
    }
    // HZ is read here (GMime cannot), so its words are always written again.
    const bool worth =
        run.size() > 1 || run.front().b_unpadded_or_padded || is_hz(run.front().charset);
    std::string text;
    bool readable = worth;
    for (std::size_t i = 0; i < run.size() && readable;) {
      std::string bytes;
      std::size_t j = i;
      for (; j < run.size() && run[j].charset == run[i].charset; ++j) bytes += run[j].bytes;
      readable = convertible(run[i].charset);
      text += to_utf8(bytes, run[i].charset);
      i = j;
    }
    if (readable) {
      std::string q = "=?UTF-8?Q?";
      for (const char c : text) {
        if (alnum(c)) {
          q += c;
        } else {
          const auto b = static_cast<unsigned char>(c);
          q += '=';
          q += kHex[b >> 4];
          q += kHex[b & 0xF];
        }
      }
      q += "?=";
      out.push_back({field_at + from, run_end - from, std::move(q)});
    }
    from = run_end;
  }
}

// Whether a delimiter line of `boundary` (alone, or closing) stands at a line's start from
// `from` on.
bool delimiter_follows(std::string_view bytes, std::size_t from, const std::string& boundary) {
  const std::string dashes = "--" + boundary;
  for (std::size_t i = bytes.find(dashes, from); i != std::string_view::npos;
       i = bytes.find(dashes, i + 1)) {
    if (i > 0 && bytes[i - 1] != '\n') continue;
    const std::size_t nl = bytes.find('\n', i);
    const std::string_view rest = ascii::trim_space_tab(line_text(bytes.substr(
        i + dashes.size(),
        nl == std::string_view::npos ? std::string_view::npos : nl + 1 - i - dashes.size())));
    if (rest.empty() || rest == "--") return true;
  }
  return false;
}

// The joins of a field (its lines that lost their indent, each given one back) merged in order
// with the edits of its encoded-word runs; a join inside a run the rewrite replaces goes with it.
void merge_joins(const std::vector<Edit>& joins, std::vector<Edit>& runs, std::vector<Edit>& out) {
  std::size_t r = 0;
  for (const Edit& j : joins) {
    for (; r < runs.size() && runs[r].at < j.at; ++r) out.push_back(std::move(runs[r]));
    if (r > 0 && runs[r - 1].at + runs[r - 1].drop > j.at) continue;
    out.push_back(j);
  }
  for (; r < runs.size(); ++r) out.push_back(std::move(runs[r]));
}

// The bytes with the edits made, in `fixed`; the bytes themselves when there are none.
std::string_view with_edits(std::string_view bytes, std::vector<Edit> edits, std::string& fixed) {
  if (edits.empty()) return bytes;
  // Dropped Content-Type fields are known only at their block's end.
  std::stable_sort(edits.begin(), edits.end(),
                   [](const Edit& a, const Edit& b) { return a.at < b.at; });
  std::size_t grow = 0;
  for (const Edit& e : edits) grow += e.insert.size();
  fixed.reserve(bytes.size() + grow);
  std::size_t from = 0;
  for (const Edit& e : edits) {
    fixed.append(bytes.substr(from, e.at - from));
    fixed.append(e.insert);
    from = e.at + e.drop;
  }
  fixed.append(bytes.substr(from));
  return fixed;
}

// One line of a scan: its text without the line end, where it starts and where the next does.
struct Line {
  std::string_view text;
  std::size_t at;
  std::size_t end;
};

// Some mailers write a part's body straight after its headers, with no blank line between;
// GMime reads those lines as broken header fields and drops them, and the body with them. So a
// line that is neither a field nor a continuation ends the block, and a blank line is put
// before it, unless a field of a known name follows before the blank line or the boundary:
// then the line only lost its indent (a cut Received line, a parameter or an encoded word on
// a line of its own). It is joined to the field before it when that one ends with ";" or the
// line is an encoded word, and skipped otherwise. The first line of the message is GMime's to
// judge. Nested messages are left as they are.
//
// The scan, one line at a time: in a header block, after stray lines that may end one, or in a
// body, where only a boundary line can change anything.
class HeaderEnds {
 public:
  explicit HeaderEnds(std::string_view bytes) : bytes_(bytes) {}

  // Every edit the message needs, in no order.
  std::vector<Edit> edits() && {
    while (auto line = next_line()) read(*line);
    end_field();
    if (at_ == At::Stray) strays_start_body();
    return std::move(edits_);
  }

 private:
  enum class At { Header, Stray, Body };
  // What a block holds so far: its Content-Type, whether the last line was of it, and whether
  // the last field's text ends with ";".
  struct Block {
    bool in_type = false;
    bool open_list = false;
    std::string content_type;
    // Where each of its Content-Type fields stands, continuations included.
    std::vector<std::pair<std::size_t, std::size_t>> types;
  };

  // The next line the scan reads: in a body it goes from "--" at a line's start to the next,
  // and ends when no multipart is open.
  std::optional<Line> next_line() {
    if (pos_ >= bytes_.size()) return std::nullopt;
    if (at_ == At::Body) {
      if (boundaries_.empty()) return std::nullopt;
      const std::size_t dashes = line_of_dashes(pos_);
      if (dashes == std::string_view::npos) return std::nullopt;
      pos_ = dashes;
    }
    const std::size_t nl = bytes_.find('\n', pos_);
    const std::size_t end = nl == std::string_view::npos ? bytes_.size() : nl + 1;
    const Line line{line_text(bytes_.substr(pos_, end - pos_)), pos_, end};
    pos_ = end;
    return line;
  }

  // The start of the next line from `from` on that begins with "--". Dashes are rare in most
  // bodies (base64 has none), so they are what the search looks for, not the line ends.
  std::size_t line_of_dashes(std::size_t from) const {
    for (std::size_t at = from; at + 1 < bytes_.size(); ++at) {
      const void* dash = memchr(bytes_.data() + at, '-', bytes_.size() - at - 1);
      if (!dash) return std::string_view::npos;
      at = static_cast<std::size_t>(static_cast<const char*>(dash) - bytes_.data());
      if (bytes_[at + 1] == '-' && at > 0 && bytes_[at - 1] == '\n') return at;
    }
    return std::string_view::npos;
  }

  void read(const Line& line) {
    if (is_boundary(line.text)) return at_boundary(line);
    if (at_ == At::Body) return;
    const bool was_first = std::exchange(first_, false);
    if (line.text.empty()) return at_blank();
    const bool continuation = line.text[0] == ' ' || line.text[0] == '\t';
    const bool field = !continuation && starts_with_field(line.text);
    if (at_ == At::Header)
      in_header(line, continuation, field, was_first);
    else
      after_stray(line, continuation, field);
  }

  bool is_boundary(std::string_view line) const {
    if (!line.starts_with("--")) return false;
    if (boundaries_.empty() && (at_ == At::Body || block_.content_type.empty())) return false;
    const std::string tail(ascii::trim_space_tab(line.substr(2)));
    if (boundaries_.contains(tail)) return true;
    // A multipart's own boundary right after its header block.
    return at_ != At::Body && !block_.content_type.empty() &&
           boundary_of(block_.content_type) == tail;
  }

  void at_boundary(const Line& line) {
    end_field();
    if (at_ == At::Stray) {
      strays_start_body();
    } else if (at_ == At::Header) {
      blank_before(line.at);
      end_header();
    }
    at_ = At::Header;
    in_part_ = true;
  }

  void at_blank() {
    end_field();
    if (at_ == At::Stray)
      strays_start_body();
    else
      end_header();
  }

  void in_header(const Line& line, bool continuation, bool field, bool was_first) {
    // A parameter that lost its indent after a field ending in ";" is that field's at once.
    if (!continuation && !field && block_.open_list && is_parameter(line.text)) {
      joins_.push_back({line.at, 0, " "});
      add_line(block_, line, false);
      field_end_ = line.end;
      return;
    }
    if (continuation || field || was_first) {
      add_line(block_, line, field);
      if (!continuation || field_end_ == 0) {
        end_field();
        field_at_ = line.at;
      }
      field_end_ = line.end;
      return;
    }
    end_field();
    at_ = At::Stray;
    stray_at_ = line.at;
    tentative_ = block_;
    add_stray(line);
  }

  // After a stray line: a field of a known name shows the block goes on; in a body part, only a
  // Content-* field does.
  void after_stray(const Line& line, bool continuation, bool field) {
    const std::string_view name = field ? field_name(line.text) : std::string_view();
    if (field && (in_part_ ? content_field_name(name) : known_field_name(name))) {
      edits_.insert(edits_.end(), stray_edits_.begin(), stray_edits_.end());
      stray_edits_.clear();
      block_ = std::move(tentative_);
      at_ = At::Header;
      add_line(block_, line, true);
      field_at_ = line.at;
      field_end_ = line.end;
    } else if (continuation || field) {
      add_line(tentative_, line, field);
      rewrite_word_runs(line.text, line.at, stray_edits_);
    } else {
      add_stray(line);
    }
  }

  // A field or continuation line of the block `b`.
  static void add_line(Block& b, const Line& line, bool field) {
    if (field) {
      b.in_type = ascii::iequals(field_name(line.text), "content-type");
      if (b.in_type) {
        b.content_type.assign(line.text.substr(line.text.find(':') + 1));
        b.types.emplace_back(line.at, line.end);
      }
    } else if (b.in_type) {
      b.content_type.append(line.text);
      if (!b.types.empty()) b.types.back().second = line.end;
    }
    b.open_list = ends_with_semicolon(line.text);
  }

  // A stray line that lost its indent: joined to the field before it, or skipped.
  void add_stray(const Line& line) {
    if (tentative_.open_list || line.text.starts_with("=?")) {
      stray_edits_.push_back({line.at, 0, " "});
      add_line(tentative_, line, false);
      rewrite_word_runs(line.text, line.at, stray_edits_);
    } else {
      stray_edits_.push_back({line.at, line.end - line.at, {}});
    }
  }

  // The field read so far ends: its encoded words are written again over the whole of it,
  // from its first line to its last continuation.
  void end_field() {
    if (field_end_ > field_at_)
      rewrite_word_runs(bytes_.substr(field_at_, field_end_ - field_at_), field_at_, runs_);
    merge_joins(joins_, runs_, edits_);
    joins_.clear();
    runs_.clear();
    field_at_ = field_end_ = 0;
  }

  void end_header() {
    if (block_.types.size() > 1) pick_type();
    at_ = At::Body;
    if (!block_.content_type.empty())
      if (std::string b = boundary_of(block_.content_type); !b.empty())
        boundaries_.insert(std::move(b));
    block_ = Block{};
  }

  // Of several Content-Type fields, a multipart one whose delimiter line follows the block is
  // the one the sender meant (GMime would keep the last): the others are dropped.
  void pick_type() {
    for (const auto& [type_at, type_end] : block_.types) {
      const std::string_view field = bytes_.substr(type_at, type_end - type_at);
      std::string value(field.substr(field.find(':') + 1));
      const std::string b = boundary_of(value);
      if (b.empty() || !delimiter_follows(bytes_, pos_, b)) continue;
      drop_types_other_than(type_at);
      block_.content_type = std::move(value);
      return;
    }
  }

  void drop_types_other_than(std::size_t kept_at) {
    for (const auto& other : block_.types) {
      // Named copies: the fuzz build's clang cannot capture structured bindings in a lambda.
      const std::size_t other_at = other.first;
      const std::size_t other_end = other.second;
      if (other_at == kept_at) continue;
      std::erase_if(edits_, [&](const Edit& e) { return e.at >= other_at && e.at < other_end; });
      edits_.push_back({other_at, other_end - other_at, {}});
    }
  }

  void blank_before(std::size_t at) {
    edits_.push_back({at, 0, at >= 2 && bytes_[at - 2] == '\r' ? "\r\n" : "\n"});
  }

  // The stray lines turn out to start the body.
  void strays_start_body() {
    blank_before(stray_at_);
    stray_edits_.clear();
    end_header();
  }

  std::string_view bytes_;
  std::vector<Edit> edits_;
  std::unordered_set<std::string> boundaries_;
  At at_ = At::Header;
  bool first_ = true;
  bool in_part_ = false;  // the block is a body part's, not the message's
  Block block_;
  std::size_t pos_ = 0;  // the start of the line the scan reads next
  // After a stray line: the block as it stands if the stray lines only lost their indent,
  // their edits, and where the first of them stands.
  Block tentative_;
  std::vector<Edit> stray_edits_;
  std::size_t stray_at_ = 0;
  // The field being read, from its first line to its last continuation; its joins and the
  // edits of its encoded-word runs.
  std::size_t field_at_ = 0, field_end_ = 0;
  std::vector<Edit> joins_, runs_;
};

std::string_view with_header_ends(std::string_view bytes, std::string& fixed) {
  return with_edits(bytes, HeaderEnds(bytes).edits(), fixed);
}

}  // namespace

std::string_view prescanned(std::string_view bytes, std::string& fixed) {
  return with_header_ends(without_stray_start(bytes), fixed);
}

std::string_view prescanned_field(std::string_view field, std::string& fixed) {
  std::vector<Edit> runs;
  rewrite_word_runs(field, 0, runs);
  return with_edits(field, std::move(runs), fixed);
}

namespace {

// What a memory stream over bytes it does not own holds: a byte array over them, taken back
// before the array goes (they are not GLib's to free), and the bytes themselves when the
// stream keeps them.
struct InPlace {
  GByteArray* array = nullptr;
  std::string kept;
};

void free_in_place(gpointer p) {
  auto* in = static_cast<InPlace*>(p);
  g_byte_array_steal(in->array, nullptr);
  g_byte_array_unref(in->array);
  delete in;
}

// GMime reads `bytes` where they lie, or `kept` when it is not empty; the stream, which every
// part's contents refer to, keeps `kept` until the last of them goes.
Ref<GMimeMessage> parse_in_place(std::string_view bytes, std::string kept) {
  if (bytes.size() + kept.size() > G_MAXUINT) return {};  // beyond what a byte array holds
  auto* in = new InPlace{nullptr, std::move(kept)};
  if (!in->kept.empty()) bytes = in->kept;
  // The parser only reads: the array never grows, so GLib never reallocates the bytes.
  in->array = g_byte_array_new_take(reinterpret_cast<guint8*>(const_cast<char*>(bytes.data())),
                                    bytes.size());
  Ref<GMimeStream> stream(g_mime_stream_mem_new());
  g_mime_stream_mem_set_byte_array(GMIME_STREAM_MEM(stream.get()), in->array);
  g_object_set_data_full(G_OBJECT(stream.get()), "orlix-in-place", in, free_in_place);
  Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  return Ref<GMimeMessage>(g_mime_parser_construct_message(parser.get(), nullptr));
}

}  // namespace

Ref<GMimeMessage> parse(std::string_view bytes) {
  init();
  std::string fixed;
  const std::string_view scanned = prescanned(bytes, fixed);
  // An edited copy goes with the stream; unedited bytes are read in place, without the copy a
  // stream of its own would make.
  if (scanned.data() == fixed.data() && !fixed.empty()) return parse_in_place({}, std::move(fixed));
  return parse_in_place(scanned, {});
}

Ref<GMimeMessage> parse_kept(std::string bytes) {
  init();
  std::string fixed;
  const std::string_view scanned = prescanned(bytes, fixed);
  if (scanned.data() == fixed.data() && !fixed.empty()) return parse_in_place({}, std::move(fixed));
  if (scanned.size() == bytes.size()) return parse_in_place({}, std::move(bytes));
  return parse_in_place({}, std::string(scanned));
}

bool uses_crlf(std::string_view raw) {
  const auto nl = raw.find('\n');
  return nl != std::string_view::npos && nl > 0 && raw[nl - 1] == '\r';
}

std::optional<Encoded> encoded_content(GMimeObject* part) {
  if (!part || !GMIME_IS_PART(part)) return std::nullopt;
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
  if (!content) return Encoded{{}, GMIME_CONTENT_ENCODING_DEFAULT};
  // A parsed part's contents are a window on the message's memory stream: decoded from there
  // by the same decoder, without the stream filter's copies.
  GMimeStream* in = g_mime_data_wrapper_get_stream(content);
  const GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);
  if (!in || !GMIME_IS_STREAM_MEM(in) || encoding == GMIME_CONTENT_ENCODING_UUENCODE)
    return std::nullopt;
  const GByteArray* a = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(in));
  const gint64 size = a ? static_cast<gint64>(a->len) : 0;
  const gint64 start = std::clamp<gint64>(in->bound_start, 0, size);
  const gint64 end = in->bound_end < 0 ? size : std::clamp<gint64>(in->bound_end, start, size);
  if (start == end) return Encoded{{}, encoding};
  return Encoded{std::string_view(reinterpret_cast<const char*>(a->data) + start,
                                  static_cast<std::size_t>(end - start)),
                 encoding};
}

std::string decoded_bytes(GMimeObject* part, bool crlf) {
  if (!part) return {};
  if (GMIME_IS_PART(part)) {
    if (const auto in = encoded_content(part)) return transfer_decoded(in->bytes, in->encoding);
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
    Ref<GMimeStream> out(g_mime_stream_mem_new());
    if (g_mime_data_wrapper_write_to_stream(content, out.get()) < 0) return {};
    return stream_bytes(out.get());
  }
  if (GMIME_IS_MESSAGE_PART(part)) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
    if (!inner) return {};
    Ref<GMimeStream> out(g_mime_stream_mem_new());
    GMimeFormatOptions* options = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(
        options, crlf ? GMIME_NEWLINE_FORMAT_DOS : GMIME_NEWLINE_FORMAT_UNIX);
    const auto written = g_mime_object_write_to_stream(GMIME_OBJECT(inner), options, out.get());
    g_mime_format_options_free(options);
    if (written < 0) return {};
    return stream_bytes(out.get());
  }
  if (GMIME_IS_MULTIPART(part))
    return std::string(view(g_mime_multipart_get_prologue(GMIME_MULTIPART(part))));
  return {};
}

namespace {

// HZ (RFC 1843), which iconv cannot read: between "~{" and "~}" byte pairs are GB2312 with the
// high bits cleared; "~~" is "~", a "~" before a line end joins the lines, and any other escape
// is a replacement character.
std::string hz_to_utf8(std::string_view bytes) {
  std::string out, gb;
  const auto flush_gb = [&] {
    if (!gb.empty()) out += to_utf8(gb, "GB2312");
    gb.clear();
  };
  bool in_gb = false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '~' && i + 1 < bytes.size()) {
      const char next = bytes[i + 1];
      if (!in_gb && next == '{') {
        in_gb = true;
      } else if (in_gb && next == '}') {
        flush_gb();
        in_gb = false;
      } else if (!in_gb && next == '~') {
        out += '~';
      } else if (!in_gb && (next == '\n' || next == '\r')) {
        if (next == '\r' && i + 2 < bytes.size() && bytes[i + 2] == '\n') ++i;
      } else {
        flush_gb();
        out += kReplacement;
        continue;  // the escape's next byte is read as itself
      }
      ++i;
      continue;
    }
    if (in_gb && c > 0x20 && c < 0x7F && i + 1 < bytes.size() && bytes[i + 1] > 0x20 &&
        bytes[i + 1] < 0x7F) {
      gb += static_cast<char>(c | 0x80);
      gb += static_cast<char>(bytes[i + 1] | 0x80);
      ++i;
      continue;
    }
    flush_gb();
    if (c == '~') {
      out += kReplacement;
    } else {
      out += c;
    }
  }
  flush_gb();
  return utf8::make_valid(out);
}

}  // namespace

std::string to_utf8(std::string_view bytes, std::string_view charset) {
  const std::string cs(ascii::trim_c_space(charset));
  if (cs.empty() || cs.find('\0') != std::string::npos) return utf8::make_valid(bytes);
  if (is_hz(cs)) return hz_to_utf8(bytes);
  init();
  const char* name = g_mime_charset_iconv_name(cs.c_str());
  if (!name || is_utf8_name(name)) return utf8::make_valid(bytes);
  Iconv cd(name);
  if (!cd.ok()) return utf8::make_valid(bytes);

  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  char buf[4096];
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* o = buf;
    std::size_t o_left = sizeof buf;
    const std::size_t r = iconv(cd.get(), &in, &in_left, &o, &o_left);
    out.append(buf, static_cast<std::size_t>(o - buf));
    if (r != static_cast<std::size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    out += kReplacement;
    if (errno != EILSEQ) break;  // EINVAL: the input ends inside a sequence
    ++in;
    --in_left;
  }
  char* o = buf;
  std::size_t o_left = sizeof buf;
  iconv(cd.get(), nullptr, nullptr, &o, &o_left);
  out.append(buf, static_cast<std::size_t>(o - buf));
  // iconv writes UTF-8, but a converter that passes bytes through must not leak them.
  if (!utf8::valid(out)) return utf8::make_valid(out);
  return out;
}

namespace {

// The charset of a Content-Type's parameters (what follows the first ";"), "" without one.
std::string charset_param(std::string_view content_type) {
  const std::size_t semi = content_type.find(';');
  if (semi == std::string_view::npos) return {};
  const std::string params(content_type.substr(semi));
  Ref<GMimeParamList> list(g_mime_param_list_parse(nullptr, params.c_str()));
  GMimeParam* p = list ? g_mime_param_list_get_parameter(list.get(), "charset") : nullptr;
  return std::string(view(p ? g_mime_param_get_value(p) : nullptr));
}

}  // namespace

PartType part_type(GMimeObject* part) {
  GMimeContentType* ct = part ? g_mime_object_get_content_type(part) : nullptr;
  if (!ct) return {};
  PartType t{ascii::lower(view(g_mime_content_type_get_media_type(ct))),
             ascii::lower(view(g_mime_content_type_get_media_subtype(ct))),
             std::string(view(g_mime_content_type_get_parameter(ct, "charset")))};
  // GMime reads a value it cannot parse as application/octet-stream without parameters.
  const bool fallback = t.type.empty() || t.subtype.empty() ||
                        (t.type == "application" && t.subtype == "octet-stream");
  if (!fallback) return t;
  const std::string_view raw = view(header(part, "Content-Type"));
  if (!header(part, "Content-Type") || parse::media_type(raw).readable) return t;
  std::string charset = charset_param(raw);
  return PartType{"text", "plain", charset.empty() ? "us-ascii" : std::move(charset)};
}

std::string decoded_text(GMimeObject* part) {
  std::string bytes = decoded_bytes(part);
  if (part) {
    const PartType t = part_type(part);
    if (t.type != "text") return utf8::make_valid(bytes);
    return text_as_utf8(bytes, t.subtype, t.charset);
  }
  return utf8::make_valid(bytes);
}

bool may_read_meta_charset(std::string_view subtype, std::string_view charset) {
  return subtype == "html" && names_no_charset(charset);
}

std::string text_as_utf8(std::string_view bytes, std::string_view subtype,
                         std::string_view charset) {
  // HTML's byte order mark decides its charset before any parameter or <meta>, and is
  // dropped, as a browser's sniffing does.
  if (subtype == "html") {
    if (bytes.starts_with("\xEF\xBB\xBF")) return utf8::make_valid(bytes.substr(3));
    if (bytes.starts_with("\xFF\xFE")) return to_utf8(bytes.substr(2), "UTF-16LE");
    if (bytes.starts_with("\xFE\xFF")) return to_utf8(bytes.substr(2), "UTF-16BE");
  }
  // HTML that names no charset but the ASCII servers assume is read in the charset its own
  // head names, as a browser reads it; only 8-bit bytes can tell the two apart.
  if (subtype == "html" && names_no_charset(charset))
    if (const std::string meta = parse::detail::html_meta_charset(bytes);
        !meta.empty() && !all_ascii(bytes))
      return to_utf8(bytes, meta);
  return to_utf8(bytes, charset);
}

std::string transfer_decoded(std::string_view bytes, GMimeContentEncoding encoding) {
  if (encoding != GMIME_CONTENT_ENCODING_BASE64 &&
      encoding != GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE)
    return std::string(bytes);
  GMimeEncoding state;
  g_mime_encoding_init_decode(&state, encoding);
  std::string out(g_mime_encoding_outlen(&state, bytes.size()), '\0');
  // A decoder's flush is one more step: a group cut short at the end gives nothing, as in
  // GMime's own filter.
  out.resize(g_mime_encoding_step(&state, bytes.data(), bytes.size(), out.data()));
  return out;
}

const char* header(GMimeObject* object, const char* name) {
  return object ? g_mime_object_get_header(object, name) : nullptr;
}

}  // namespace orlix_mail::mime
