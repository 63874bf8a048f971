// Summaries, previews, fetched body parts and the helpers shared with opened messages.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "common.hpp"
#include "html_text.hpp"
#include "mime.hpp"
#include "orlix_base/ascii.hpp"
#include "orlix_base/utf8.hpp"
#include "orlix_mail/parse.hpp"
#include "parts.hpp"
#include "text.hpp"

namespace orlix_mail::parse {

namespace ascii = orlix_base::ascii;
namespace utf8 = orlix_base::utf8;
using detail::SplitPart;
namespace {

constexpr std::size_t kPreviewChars = 180;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// A top-level header counts only when its raw bytes are valid UTF-8.
GMimeHeader* present_header(GMimeMessage* m, const char* name) {
  GMimeHeaderList* list = g_mime_object_get_header_list(GMIME_OBJECT(m));
  GMimeHeader* h = list ? g_mime_header_list_get_header(list, name) : nullptr;
  if (!h) return nullptr;
  return utf8::valid(mime::view(g_mime_header_get_raw_value(h))) ? h : nullptr;
}

// A Precedence value that marks mailing-list mail, whichever way the header was read.
bool list_precedence(std::string_view value) {
  const std::string v = ascii::lower(detail::trim_white_space(value));
  return v == "bulk" || v == "list" || v == "junk";
}

bool is_list_mail(GMimeMessage* m) {
  if (present_header(m, "List-Id") || present_header(m, "List-Unsubscribe")) return true;
  GMimeHeader* p = present_header(m, "Precedence");
  return p && list_precedence(mime::view(g_mime_header_get_value(p)));
}

// A decoded Message-ID as the summary keeps it: in angle brackets, or none when empty (an
// empty identifier would make unrelated messages share one snooze key and one thread).
std::optional<std::string> kept_message_id(std::string_view id) {
  const std::string trimmed = trim_angle_brackets(detail::trim_white_space(id));
  if (trimmed.empty()) return std::nullopt;
  return "<" + utf8::make_valid(trimmed) + ">";
}

// Server texts go into header lines; CR, LF and '"' would let them add headers or end the
// quoted charset, so they are dropped.
std::string header_safe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s)
    if (c != '\r' && c != '\n' && c != '"') out += c;
  return out;
}

// "10:01+0100" and "10:01:30EST" read as if a blank stood between the time and its zone.
std::string zone_apart(std::string_view date) {
  std::string out;
  out.reserve(date.size() + 1);
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::size_t i = 0; i < date.size(); ++i) {
    out += date[i];
    const bool time_ends =
        i >= 3 && digit(date[i]) && digit(date[i - 1]) && date[i - 2] == ':' && digit(date[i - 3]);
    if (!time_ends || i + 1 >= date.size()) continue;
    const char next = date[i + 1];
    const bool letter = (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z');
    if (next == '+' || next == '-' || letter) out += ' ';
  }
  return out;
}

// A zone name after the time, in capitals for GMime's table, which knows them only so. The
// military letters other than Z were written with both signs in the wild: they say nothing
// sure about the offset, so they read as -0000.
std::string zone_name_read(std::string date) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  std::size_t end = date.size();
  while (end > 0 && (date[end - 1] == ' ' || date[end - 1] == '\t')) --end;
  std::size_t start = end;
  while (start > 0 && letter(date[start - 1])) --start;
  if (start == end || start == 0 || (date[start - 1] != ' ' && date[start - 1] != '\t'))
    return date;
  std::size_t before = start;
  while (before > 0 && (date[before - 1] == ' ' || date[before - 1] == '\t')) --before;
  std::size_t token = before;
  while (token > 0 && date[token - 1] != ' ' && date[token - 1] != '\t') --token;
  if (date.substr(token, before - token).find(':') == std::string::npos) return date;
  std::string zone = ascii::upper(std::string_view(date).substr(start, end - start));
  if (zone.size() == 1 && zone != "Z") zone = "-0000";
  return date.replace(start, end - start, zone);
}

// The Date header in ms, or none when absent or unreadable.
std::optional<std::int64_t> date_of(GMimeMessage* m) {
  const char* raw = mime::header(GMIME_OBJECT(m), "Date");
  if (!raw) return std::nullopt;
  GDateTime* date = g_mime_utils_header_decode_date(zone_name_read(zone_apart(raw)).c_str());
  if (!date) return std::nullopt;
  const std::int64_t ms = g_date_time_to_unix(date) * 1000;
  g_date_time_unref(date);
  return ms;
}

mime::Ref<GMimeMessage> part_message(std::string_view bytes, std::string_view mime_type,
                                     std::string_view charset, std::string_view encoding) {
  std::string raw =
      fmt::format("Content-Type: {}; charset=\"{}\"\r\nContent-Transfer-Encoding: {}\r\n\r\n",
                  header_safe(mime_type), header_safe(charset), header_safe(encoding));
  raw.append(bytes);
  return mime::parse_kept(std::move(raw));
}

// A fetched part whose three server texts GMime would read exactly as written: a media type of
// two tokens, a charset of the characters charset names use, one of the five transfer
// encodings. Such a part is decoded straight from its bytes; any other goes the long way
// through a message built around it, which reads odd texts as GMime reads a header.
struct PlainPart {
  std::string type;  // lower case
  std::string subtype;
  GMimeContentEncoding encoding;
};

bool token_of(std::string_view s, std::string_view extra) {
  return !s.empty() && s.size() <= 64 && std::all_of(s.begin(), s.end(), [&](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           extra.find(c) != std::string_view::npos;
  });
}

std::optional<PlainPart> plain_part(std::string_view mime_type, std::string_view charset,
                                    std::string_view encoding) {
  const std::size_t slash = mime_type.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view type = mime_type.substr(0, slash);
  const std::string_view subtype = mime_type.substr(slash + 1);
  if (!token_of(type, "-") || !token_of(subtype, "-.+_")) return std::nullopt;
  if (!charset.empty() && !token_of(charset, "-._:+")) return std::nullopt;
  struct Known {
    std::string_view name;
    GMimeContentEncoding encoding;
  };
  constexpr Known kEncodings[] = {{"7bit", GMIME_CONTENT_ENCODING_7BIT},
                                  {"8bit", GMIME_CONTENT_ENCODING_8BIT},
                                  {"binary", GMIME_CONTENT_ENCODING_BINARY},
                                  {"base64", GMIME_CONTENT_ENCODING_BASE64},
                                  {"quoted-printable", GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE}};
  for (const Known& k : kEncodings)
    if (ascii::iequals(encoding, k.name))
      return PlainPart{ascii::lower(type), ascii::lower(subtype), k.encoding};
  return std::nullopt;
}

}  // namespace

namespace detail {

std::optional<std::string> message_id_of(GMimeMessage* m) {
  const char* id = g_mime_message_get_message_id(m);
  if (!id) return std::nullopt;
  return kept_message_id(id);
}

std::vector<std::string> references_of(GMimeMessage* m) {
  std::vector<std::string> out;
  const char* raw = mime::header(GMIME_OBJECT(m), "References");
  if (!raw) return out;
  for (const std::string& id : text_list(id_list(raw)))
    out.push_back("<" + trim_angle_brackets(id) + ">");
  return out;
}

std::vector<Person> address_header(GMimeMessage* m, const char* name, InternetAddressList* read) {
  GMimeHeaderList* list = g_mime_object_get_header_list(GMIME_OBJECT(m));
  GMimeHeader* h = list ? g_mime_header_list_get_header(list, name) : nullptr;
  const std::string_view raw = mime::view(h ? g_mime_header_get_raw_value(h) : nullptr);
  // GMime drops an address whose raw bytes are not UTF-8 (it reads only the name as Latin-1),
  // so such a header is read from its bytes with every stray byte taken as Latin-1.
  if (!raw.empty() && !utf8::valid(raw)) return persons(latin1_where_invalid(raw));
  return persons(read);
}

void fill_summary(GMimeMessage* m, const Sorted& sorted, Summary& s) {
  std::vector<Person> from = address_header(m, "From", g_mime_message_get_from(m));
  if (!from.empty()) s.from = std::move(from.front());
  s.to = address_header(m, "To", g_mime_message_get_to(m));
  s.cc = address_header(m, "Cc", g_mime_message_get_cc(m));
  s.subject = utf8::make_valid(detail::trim_white_space(mime::view(g_mime_message_get_subject(m))));
  s.preview = first_text_preview(sorted);
  if (const auto date = date_of(m)) s.date = *date;
  s.attachments = 0;
  for (const std::size_t i : sorted.attachments)
    if (!is_inline_picture(sorted.parts[i])) ++s.attachments;
  s.list = is_list_mail(m);
  s.message_id = message_id_of(m);
}

Summary summary_through_message(std::string_view raw, std::string_view account) {
  Summary s;
  s.account = std::string(account);
  const auto m = mime::parse(raw);
  if (!m) {
    s.subject = "(unreadable message)";
    return s;
  }
  detail::fill_summary(m.get(), detail::sort_parts(m.get()), s);
  return s;
}

}  // namespace detail

namespace {

// ---- Header blocks without a message ----
//
// A folder sync hands over header blocks by the thousand, and a whole GMime message per block
// (its objects, an address list per address header, its part) cost most of the summary. A
// block of plain fields is split here as GMime splits it, and each value goes through the
// GMime reader the message would have used; a block with anything else in it (a body, a line
// that is not a field, a type that would make its part a file) takes the message's way.

struct Field {
  std::string_view name;
  std::string_view raw;  // after the colon, up to the last line end of its continuations
};

bool name_is(const Field& f, std::string_view name) {
  return ascii::iequals(f.name, name);
}

// A character of an RFC 2045 token.
bool token_char(char c) {
  return c > ' ' && c < 0x7F &&
         std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// The first place at or after `i` in `v` that is not a blank or a line end.
std::size_t blanks(std::string_view v, std::size_t i) {
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == '\r' || v[i] == '\n')) ++i;
  return i;
}

// Whether a multipart Content-Type of plain tokens and quoted strings has a non-empty boundary
// parameter: "multipart/sub", then "; name=value" pairs. None for a value GMime might read
// another way (comments, escapes, parameter continuations, stray characters): GMime reads those.
std::optional<bool> plain_boundary(std::string_view v) {
  if (v.find_first_of("(\\*") != std::string_view::npos) return std::nullopt;
  std::size_t i = 10;  // after "multipart/"
  const std::size_t sub = i;
  while (i < v.size() && token_char(v[i])) ++i;
  if (i == sub) return std::nullopt;
  bool found = false;
  for (i = blanks(v, i); i < v.size(); i = blanks(v, i)) {
    if (v[i] != ';') return std::nullopt;
    i = blanks(v, i + 1);
    if (i == v.size()) break;
    const std::size_t name_at = i;
    while (i < v.size() && token_char(v[i])) ++i;
    const std::string_view name = v.substr(name_at, i - name_at);
    i = blanks(v, i);
    if (name.empty() || i == v.size() || v[i] != '=') return std::nullopt;
    i = blanks(v, i + 1);
    std::size_t value_size = 0;
    if (i < v.size() && v[i] == '"') {
      const std::size_t close = v.find('"', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      value_size = close - i - 1;
      i = close + 1;
    } else {
      const std::size_t value_at = i;
      while (i < v.size() && token_char(v[i])) ++i;
      value_size = i - value_at;
      if (value_size == 0) return std::nullopt;
    }
    if (!ascii::iequals(name, "boundary")) continue;
    if (found) return std::nullopt;  // which one GMime keeps is its own
    found = true;
    if (value_size == 0) return std::nullopt;
  }
  return found;
}

// The attachment count of the empty part a Content-Type gives: 0 for a text body, 1 for a
// multipart with a boundary (it has no children, so it is a file of its own), 0 for one without
// (it reads as plain text); none for any other type, which takes the message's way.
std::optional<std::uint32_t> files_of_type(std::string_view raw) {
  const std::string_view v = ascii::trim_c_space(raw);
  const auto prefix = [&](std::string_view p) {
    return v.size() >= p.size() && ascii::iequals(v.substr(0, p.size()), p);
  };
  const auto ends_at = [&](std::size_t n) {
    return v.size() == n || v[n] == ';' || v[n] == ' ' || v[n] == '\t' || v[n] == '\r' ||
           v[n] == '\n';
  };
  if ((prefix("text/plain") && ends_at(10)) || (prefix("text/html") && ends_at(9))) return 0;
  if (!prefix("multipart/")) return std::nullopt;
  if (const auto boundary = plain_boundary(v)) return *boundary ? 1 : 0;
  const std::string value(v);
  mime::Ref<GMimeContentType> ct(g_mime_content_type_parse(nullptr, value.c_str()));
  if (!ct || !g_mime_content_type_is_type(ct.get(), "multipart", "*")) return std::nullopt;
  const char* boundary = g_mime_content_type_get_parameter(ct.get(), "boundary");
  return boundary && *boundary ? 1 : 0;
}

struct Block {
  std::vector<Field> fields;
  std::uint32_t attachments = 0;
};

bool continues(std::string_view line) {
  return line[0] == ' ' || line[0] == '\t';
}

// Takes the line of `text` from `pos` to `text_end` (not empty) into `out`: the continuation of
// the last field, or a field of its own, whose value then starts at `raw_at`; false for a line
// that is neither.
bool add_field_line(std::string_view text, std::size_t pos, std::size_t text_end,
                    std::size_t& raw_at, std::vector<Field>& out) {
  const std::string_view line = text.substr(pos, text_end - pos);
  if (continues(line)) {
    if (out.empty()) return false;
    out.back().raw = text.substr(raw_at, text_end - raw_at);
    return true;
  }
  std::size_t i = 0;
  while (i < line.size() && line[i] > ' ' && line[i] < 0x7F && line[i] != ':') ++i;
  if (i == 0 || i >= line.size() || line[i] != ':') return false;
  raw_at = pos + i + 1;
  out.push_back(Field{line.substr(0, i), text.substr(raw_at, text_end - raw_at)});
  return true;
}

// The fields of a block that holds nothing but fields and their continuations, up to an empty
// line that ends the bytes (or up to their end); none for any other block. Content fields
// other than the type and the encoding may make the message's part a file, so they are let
// through only where `any_content` says the caller reads them itself.
std::optional<Block> plain_fields(std::string_view block, bool any_content = false) {
  if (block.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<Field> out;
  out.reserve(24);
  std::size_t raw_at = 0;  // where the last field's value starts
  std::size_t pos = 0;
  std::size_t types = 0;
  while (pos < block.size()) {
    const std::size_t nl = block.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? block.size() : nl + 1;
    std::size_t text_end = nl == std::string_view::npos ? block.size() : nl;
    if (text_end > pos && block[text_end - 1] == '\r') --text_end;
    const std::string_view line = block.substr(pos, text_end - pos);
    if (line.find('\r') != std::string_view::npos) return std::nullopt;
    if (line.empty()) {
      if (end != block.size() || out.empty()) return std::nullopt;
      break;
    }
    if (line.starts_with("--")) return std::nullopt;  // a boundary line to the pre-scan
    if (!add_field_line(block, pos, text_end, raw_at, out)) return std::nullopt;
    if (!any_content && !continues(line)) {
      const Field& f = out.back();
      if (ascii::iequals(f.name.substr(0, std::min<std::size_t>(8, f.name.size())), "content-") &&
          !name_is(f, "Content-Type") && !name_is(f, "Content-Transfer-Encoding"))
        return std::nullopt;
    }
    pos = end;
  }
  if (out.empty()) return std::nullopt;
  Block read{std::move(out), 0};
  for (const Field& f : read.fields) {
    if (!name_is(f, "Content-Type")) continue;
    const auto files = files_of_type(f.raw);
    if (++types > 1 || !files) return std::nullopt;
    read.attachments = *files;
  }
  return read;
}

const Field* first_field(const std::vector<Field>& fields, std::string_view name) {
  for (const Field& f : fields)
    if (name_is(f, name)) return &f;
  return nullptr;
}

const Field* last_field(const std::vector<Field>& fields, std::string_view name) {
  const Field* found = nullptr;
  for (const Field& f : fields)
    if (name_is(f, name)) found = &f;
  return found;
}

// A field's value as GMime gives it: unfolded, encoded words decoded.
std::string decoded_value(std::string_view raw) {
  const std::string r(raw);
  char* unfolded = g_mime_utils_header_unfold(r.c_str());
  // Text of ASCII without encoded words is its own decoding (most Dates, many Subjects).
  const std::string_view u = mime::view(unfolded);
  if (u.find("=?") == std::string_view::npos && std::all_of(u.begin(), u.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x80;
      })) {
    std::string out(u);
    g_free(unfolded);
    return out;
  }
  char* text = g_mime_utils_header_decode_text(nullptr, unfolded);
  std::string out = text ? text : "";
  g_free(text);
  g_free(unfolded);
  return out;
}

// The persons of every field `name`, as the message would read them.
std::vector<Person> address_fields(const std::vector<Field>& fields, std::string_view name) {
  const Field* first = first_field(fields, name);
  if (!first) return {};
  if (!first->raw.empty() && !utf8::valid(first->raw))
    return persons(detail::latin1_where_invalid(first->raw));
  std::vector<Person> out;
  for (const Field& f : fields) {
    if (!name_is(f, name)) continue;
    std::vector<Person> more = persons(f.raw);
    out.insert(out.end(), std::make_move_iterator(more.begin()),
               std::make_move_iterator(more.end()));
  }
  return out;
}

bool present(const std::vector<Field>& fields, std::string_view name) {
  const Field* f = first_field(fields, name);
  return f && utf8::valid(f->raw);
}

bool is_list_block(const std::vector<Field>& fields) {
  if (present(fields, "List-Id") || present(fields, "List-Unsubscribe")) return true;
  return present(fields, "Precedence") &&
         list_precedence(decoded_value(first_field(fields, "Precedence")->raw));
}

std::optional<std::int64_t> block_date(const std::vector<Field>& fields) {
  const Field* f = first_field(fields, "Date");
  if (!f) return std::nullopt;
  GDateTime* date =
      g_mime_utils_header_decode_date(zone_name_read(zone_apart(decoded_value(f->raw))).c_str());
  if (!date) return std::nullopt;
  const std::int64_t ms = g_date_time_to_unix(date) * 1000;
  g_date_time_unref(date);
  return ms;
}

std::optional<std::string> block_message_id(const std::vector<Field>& fields) {
  const Field* f = last_field(fields, "Message-Id");
  if (!f) return std::nullopt;
  const std::string raw(f->raw);
  char* id = g_mime_utils_decode_message_id(raw.c_str());
  if (!id) return std::nullopt;
  auto kept = kept_message_id(id);
  g_free(id);
  return kept;
}

// Where the pre-scan wrote fields again: their views point into it.
struct Rewritten {
  std::string block;
  std::vector<std::string> fields;
};

// A block of plain fields read as the pre-scan writes it. It gives the pre-scan nothing to mend
// but runs of encoded words, each inside its field, so a block without "=?" is read as it
// stands, and only the fields that hold one are written again, each on its own. A type written
// again (the block's file count rests on it) or a field whose name a rewrite reaches reads the
// whole block again the pre-scan's way.
std::optional<Block> prescanned_block(std::string_view raw, Block block, bool any_content,
                                      Rewritten& kept) {
  if (raw.find("=?") == std::string_view::npos) return block;
  const auto whole = [&] { return plain_fields(mime::prescanned(raw, kept.block), any_content); };
  kept.fields.reserve(block.fields.size());  // the views below must not move
  for (Field& f : block.fields) {
    const auto start = static_cast<std::size_t>(f.name.data() - raw.data());
    const auto value_end = static_cast<std::size_t>(f.raw.data() + f.raw.size() - raw.data());
    const std::size_t nl = raw.find('\n', value_end);
    const std::string_view text =
        raw.substr(start, (nl == std::string_view::npos ? raw.size() : nl + 1) - start);
    if (text.find("=?") == std::string_view::npos) continue;
    if (name_is(f, "Content-Type")) return whole();
    std::string out;
    if (mime::prescanned_field(text, out).data() != out.data() || out.empty()) continue;
    if (!out.starts_with(f.name) || out.size() <= f.name.size() || out[f.name.size()] != ':')
      return whole();
    const std::string_view kept_text = kept.fields.emplace_back(std::move(out));
    std::string_view value = kept_text.substr(f.name.size() + 1);
    if (value.ends_with('\n')) value.remove_suffix(1);
    if (value.ends_with('\r')) value.remove_suffix(1);
    f.name = kept_text.substr(0, f.name.size());
    f.raw = value;
  }
  return block;
}

std::optional<Block> summary_block(std::string_view raw, Rewritten& kept) {
  auto block = plain_fields(raw);
  if (!block) return std::nullopt;
  return prescanned_block(raw, std::move(*block), false, kept);
}

Summary block_summary(const Block& block, std::string_view account) {
  const std::vector<Field>& fields = block.fields;
  Summary s;
  s.account = std::string(account);
  std::vector<Person> from = address_fields(fields, "From");
  if (!from.empty()) s.from = std::move(from.front());
  s.to = address_fields(fields, "To");
  s.cc = address_fields(fields, "Cc");
  if (const Field* subject = last_field(fields, "Subject"))
    s.subject = utf8::make_valid(detail::trim_white_space(decoded_value(subject->raw)));
  if (const auto date = block_date(fields)) s.date = *date;
  s.attachments = block.attachments;
  s.list = is_list_block(fields);
  s.message_id = block_message_id(fields);
  return s;
}

// Where the body starts: just after the first empty line, or none without one.
std::size_t body_start(std::string_view raw) {
  for (std::size_t pos = 0; pos < raw.size();) {
    const std::size_t nl = raw.find('\n', pos);
    if (nl == std::string_view::npos) return std::string_view::npos;
    if (nl == pos || (nl == pos + 1 && raw[pos] == '\r')) return nl + 1;
    pos = nl + 1;
  }
  return std::string_view::npos;
}

// The encoding a part's Content-Transfer-Encoding names, GMime's default without one; none for
// a value GMime reads its own way.
std::optional<GMimeContentEncoding> encoding_of(const Field* f) {
  if (!f) return GMIME_CONTENT_ENCODING_DEFAULT;
  std::string_view v = f->raw;  // GMime skips only these blanks around the name
  while (!v.empty() && std::string_view(" \t\r\n").find(v.front()) != std::string_view::npos)
    v.remove_prefix(1);
  while (!v.empty() && std::string_view(" \t\r\n").find(v.back()) != std::string_view::npos)
    v.remove_suffix(1);
  const auto e = plain_part("text/plain", {}, v);
  if (!e) return std::nullopt;
  return e->encoding;
}

// The one text part a message is when its header block names only a text type GMime reads as
// plain text or HTML (or none, which GMime reads as plain text) and at most one of the five
// transfer encodings written as GMime reads it; none for any other block.
struct TextPart {
  std::string subtype;  // "plain" or "html"
  std::string charset;
  GMimeContentEncoding encoding = GMIME_CONTENT_ENCODING_DEFAULT;
};

// `read_type` false only looks: a type that plainly is plain text or HTML passes unread.
std::optional<TextPart> text_part_of(const std::vector<Field>& fields, bool read_type = true) {
  TextPart part{"plain", {}, GMIME_CONTENT_ENCODING_DEFAULT};
  bool encoded = false;
  for (const Field& f : fields) {
    if (name_is(f, "Content-Transfer-Encoding")) {
      if (encoded) return std::nullopt;  // which one GMime keeps is its own affair
      encoded = true;
      const auto e = encoding_of(&f);
      if (!e) return std::nullopt;
      part.encoding = *e;
    } else if (name_is(f, "Content-Type")) {
      // Most types are plainly something else, which needs no GMime reading to tell.
      const MediaType seen = media_type(f.raw);
      if (seen.type != "text" || (seen.subtype != "plain" && seen.subtype != "html"))
        return std::nullopt;
      if (!read_type) continue;
      const std::string value(f.raw);
      mime::Ref<GMimeContentType> ct(g_mime_content_type_parse(nullptr, value.c_str()));
      if (!ct) return std::nullopt;
      if (g_mime_content_type_is_type(ct.get(), "text", "html"))
        part.subtype = "html";
      else if (!g_mime_content_type_is_type(ct.get(), "text", "plain"))
        return std::nullopt;
      part.charset = mime::view(g_mime_content_type_get_parameter(ct.get(), "charset"));
    }
  }
  return part;
}

}  // namespace

namespace detail {

std::optional<Summary> header_summary(std::string_view raw, std::string_view account) {
  mime::init();
  Rewritten kept;
  const auto block = summary_block(raw, kept);
  if (!block) return std::nullopt;
  return block_summary(*block, account);
}

}  // namespace detail

namespace {

// Whether the content fields of a block are its type and its encoding alone.
bool only_type_and_encoding(const std::vector<Field>& fields) {
  return std::none_of(fields.begin(), fields.end(), [](const Field& f) {
    return f.name.size() >= 8 && ascii::iequals(f.name.substr(0, 8), "content-") &&
           !name_is(f, "Content-Type") && !name_is(f, "Content-Transfer-Encoding");
  });
}

// The summary of a one-text-part message from its block as it stands, already read.
std::optional<Summary> one_part_of(std::string_view header, std::string_view body, Block read,
                                   std::string_view account) {
  Rewritten kept;
  const auto block = prescanned_block(header, std::move(read), false, kept);
  if (!block) return std::nullopt;
  const auto part = text_part_of(block->fields);
  if (!part) return std::nullopt;
  Summary s = block_summary(*block, account);
  s.preview = detail::preview_of_content(body, part->encoding, part->subtype, part->charset);
  s.attachments = 0;
  return s;
}

// ---- Multipart messages without a message ----
//
// A multipart message is split at its boundaries as GMime's parser splits it: the innermost
// multipart's boundary is looked for first, then its parents'; a line is one when it is "--"
// and the boundary followed by blanks only (CR counts as one), and the line end before it
// belongs to it. Each part's header is read as header blocks are, and the parts are sorted by
// the walk GMime's parts go through. The split vouches only for a plain structure: part headers
// of plain fields ended by an empty line, each multipart closed by its own end line, and no
// line the pre-scan would take for a boundary where GMime does not (it might edit the body
// there). Anything else takes the message's way.

// A Content-Type or Content-Disposition value of plain tokens and quoted strings: its first
// token (with the subtype for a type) and its parameters; none for a value GMime might read
// another way (comments, escapes, parameters in parts, repeated names).
struct PlainValue {
  std::string_view type;
  std::string_view subtype;
  std::vector<std::pair<std::string_view, std::string_view>> params;

  const std::string_view* param(std::string_view name) const {
    for (const auto& [n, v] : params)
      if (ascii::iequals(n, name)) return &v;
    return nullptr;
  }
};

std::optional<PlainValue> plain_value(std::string_view v, bool with_subtype) {
  const auto token = [&](std::size_t& i) {
    const std::size_t at = i;
    while (i < v.size() && token_char(v[i])) ++i;
    return v.substr(at, i - at);
  };
  if (v.find('\\') != std::string_view::npos) return std::nullopt;
  PlainValue out;
  std::size_t i = blanks(v, 0);
  out.type = token(i);
  if (out.type.empty()) return std::nullopt;
  if (with_subtype) {
    if (i >= v.size() || v[i] != '/') return std::nullopt;
    ++i;
    out.subtype = token(i);
    if (out.subtype.empty()) return std::nullopt;
  }
  for (i = blanks(v, i); i < v.size(); i = blanks(v, i)) {
    if (v[i] != ';') return std::nullopt;
    i = blanks(v, i + 1);
    if (i == v.size()) break;
    const std::string_view name = token(i);
    if (name.empty() || name.find('*') != std::string_view::npos) return std::nullopt;
    i = blanks(v, i);
    if (i == v.size() || v[i] != '=') return std::nullopt;
    i = blanks(v, i + 1);
    std::string_view value;
    if (i < v.size() && v[i] == '"') {
      const std::size_t close = v.find('"', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      value = v.substr(i + 1, close - i - 1);
      if (value.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
      i = close + 1;
    } else {
      value = token(i);
    }
    if (value.empty() || out.param(name)) return std::nullopt;
    out.params.emplace_back(name, value);
  }
  return out;
}

// The fields of a part's header from `from` on: plain fields and their continuations up to an
// empty line, into `out`; where the content starts, after that line. None for any other header.
std::optional<std::size_t> part_fields(std::string_view raw, std::size_t from,
                                       std::vector<Field>& out) {
  out.clear();
  std::size_t raw_at = 0;
  for (std::size_t pos = from;;) {
    const std::size_t nl = raw.find('\n', pos);
    if (nl == std::string_view::npos) return std::nullopt;
    std::size_t text_end = nl;
    if (text_end > pos && raw[text_end - 1] == '\r') --text_end;
    const std::string_view line = raw.substr(pos, text_end - pos);
    if (line.empty()) return nl + 1;
    if (line.find('\r') != std::string_view::npos || line.starts_with("--")) return std::nullopt;
    if (!add_field_line(raw, pos, text_end, raw_at, out)) return std::nullopt;
    pos = nl + 1;
  }
}

bool is_message(const SplitPart& part) {
  return part.type == "message" && part.subtype == "rfc822";
}

// What a part's fields say of it, into `part` (its type GMime's default in a digest or
// elsewhere without one), and a multipart's boundary; false for fields the split cannot vouch
// for: a value that is not plain, a field of these given twice, a multipart without a boundary,
// a message type other than rfc822, a container in an encoding.
bool describe(const std::vector<Field>& fields, bool in_digest, SplitPart& part,
              std::string& boundary) {
  const Field* type = nullptr;
  const Field* disposition = nullptr;
  const Field* encoding = nullptr;
  for (const Field& f : fields) {
    if (f.name.size() < 8 || !ascii::iequals(f.name.substr(0, 8), "content-")) continue;
    const Field** slot = name_is(f, "Content-Type")                ? &type
                         : name_is(f, "Content-Disposition")       ? &disposition
                         : name_is(f, "Content-Transfer-Encoding") ? &encoding
                                                                   : nullptr;
    if (slot) {
      if (*slot) return false;  // which one GMime keeps is its own
      *slot = &f;
    } else if (name_is(f, "Content-ID")) {
      part.content_id = true;
    }
  }
  if (type) {
    const auto v = plain_value(type->raw, true);
    if (!v) return false;
    part.type = ascii::lower(v->type);
    part.subtype = ascii::lower(v->subtype);
    part.typed = true;
    if (const auto* charset = v->param("charset")) part.charset = std::string(*charset);
    part.file_name = v->param("name") != nullptr;
    if (part.type == "multipart") {
      const auto* b = v->param("boundary");
      if (!b) return false;
      boundary = std::string(*b);
    }
  } else {
    part.type = in_digest ? "message" : "text";
    part.subtype = in_digest ? "rfc822" : "plain";
  }
  if (disposition) {
    const auto v = plain_value(disposition->raw, false);
    if (!v) return false;
    part.disposition = ascii::lower(v->type);
    part.file_name = part.file_name || v->param("filename") != nullptr;
  }
  part.encoding = encoding_of(encoding);
  // GMime makes a message of its own of these, or of a part of one; other message types (a
  // delivery report, say) are leaves.
  if (part.type == "message" && part.subtype != "rfc822") {
    constexpr std::string_view kOwn[] = {"rfc2822", "news", "global", "partial", "external-body"};
    if (std::find(std::begin(kOwn), std::end(kOwn), part.subtype) != std::end(kOwn)) return false;
  }
  const bool container = part.type == "multipart" || is_message(part);
  return !container || part.encoding == GMIME_CONTENT_ENCODING_DEFAULT ||
         part.encoding == GMIME_CONTENT_ENCODING_7BIT ||
         part.encoding == GMIME_CONTENT_ENCODING_8BIT ||
         part.encoding == GMIME_CONTENT_ENCODING_BINARY;
}

class Split {
 public:
  explicit Split(std::string_view raw) : raw_(raw) {}

  // The parts of the top multipart (its fields read into `top`), whose body starts at `from`.
  bool parts(std::string_view boundary, std::size_t from, SplitPart& top) {
    Hit after;
    return multipart(boundary, from, top, after, 0) && after.found == Found::Eos;
  }

 private:
  enum class Found { Boundary, End, Eos, Broken };
  struct Hit {
    Found found = Found::Eos;
    std::size_t level = 0;  // the multipart whose line it is, 0 the outermost
    std::size_t at = 0;     // where its line starts
  };

  static bool blanks_only(std::string_view s) {
    return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
  }

  // The next line from `from` on (a line's start) that is a boundary of an open multipart, or
  // the end; Broken at a line the pre-scan would read as a boundary, where it may edit the body.
  Hit scan(std::size_t from) const {
    for (std::size_t at = from; at + 1 < raw_.size();) {
      const void* dash = memchr(raw_.data() + at, '-', raw_.size() - at - 1);
      if (!dash) break;
      const std::size_t c = static_cast<std::size_t>(static_cast<const char*>(dash) - raw_.data());
      at = c + 1;
      if (raw_[c + 1] != '-' || c == 0 || raw_[c - 1] != '\n') continue;
      const std::size_t nl = raw_.find('\n', c);
      std::string_view text = raw_.substr(c, (nl == std::string_view::npos ? raw_.size() : nl) - c);
      if (text.ends_with('\r')) text.remove_suffix(1);
      for (std::size_t i = stack_.size(); i-- > 0;) {
        if (!text.starts_with(stack_[i])) continue;
        const std::string_view rest = text.substr(stack_[i].size());
        if (blanks_only(rest)) return Hit{Found::Boundary, i, c};
        if (rest.starts_with("--") && blanks_only(rest.substr(2)))
          return Hit{prescan_boundary(text) ? Found::Broken : Found::End, i, c};
      }
      if (prescan_boundary(text)) return Hit{Found::Broken, 0, c};
      if (nl == std::string_view::npos) break;
      at = nl + 1;
    }
    return Hit{Found::Eos, 0, raw_.size()};
  }

  // Whether the pre-scan, which knows the boundaries declared so far, reads the line as one.
  bool prescan_boundary(std::string_view text) const {
    const std::string_view tail = ascii::trim_space_tab(text.substr(2));
    return std::find(declared_.begin(), declared_.end(), tail) != declared_.end();
  }

  // The content from `from` up to the line end before the boundary line at `hit`.
  std::string_view content(std::size_t from, const Hit& hit) const {
    const std::size_t nl = raw_.find('\n', hit.at);
    const std::size_t end = nl == std::string_view::npos ? raw_.size() : nl;
    const std::size_t line_end = end > hit.at && raw_[end - 1] == '\r' ? 2 : 1;
    const std::size_t to = hit.at >= from + line_end ? hit.at - line_end : from;
    return raw_.substr(from, to - from);
  }

  // The header of a part whose boundary line starts at `line`, read into `part` (and a
  // multipart's boundary), and where its content starts. The pre-scan writes a part header's
  // encoded words again where it takes the line for a boundary, and GMime reads the header as
  // written where it does not: a header whose encoded words change what it says either way
  // goes to GMime.
  std::optional<std::size_t> header_after(std::size_t line, bool digest, SplitPart& part,
                                          std::string& boundary) {
    const std::size_t nl = raw_.find('\n', line);
    if (nl == std::string_view::npos) return std::nullopt;
    const auto content_at = part_fields(raw_, nl + 1, fields_);
    if (!content_at || !describe(fields_, digest, part, boundary)) return std::nullopt;
    const std::string_view header = raw_.substr(nl + 1, *content_at - nl - 1);
    if (header.find("=?") == std::string_view::npos) return content_at;
    std::string fixed;
    SplitPart written;
    std::string written_boundary;
    if (!part_fields(mime::prescanned(header, fixed), 0, fields_) ||
        !describe(fields_, digest, written, written_boundary) || !same_reading(part, written) ||
        boundary != written_boundary)
      return std::nullopt;
    return content_at;
  }

  static bool same_reading(const SplitPart& a, const SplitPart& b) {
    return a.type == b.type && a.subtype == b.subtype && a.charset == b.charset &&
           a.typed == b.typed && a.disposition == b.disposition && a.file_name == b.file_name &&
           a.content_id == b.content_id && a.encoding == b.encoding;
  }

  // The multipart `part` with `boundary`, its preamble starting at `from`; `after` is the line
  // its epilogue runs to.
  bool multipart(std::string_view boundary, std::size_t from, SplitPart& part, Hit& after,
                 int in_message) {
    // Every line of dashes is looked up among the boundaries, and the split recurses: a tree
    // deeper or wider than mail is goes to GMime's parser, which walks any.
    if (stack_.size() >= kDeepest || declared_.size() >= kMostMultiparts) return false;
    declared_.emplace_back(boundary);
    stack_.push_back("--" + std::string(boundary));
    const std::size_t level = stack_.size() - 1;
    const bool digest = part.subtype == "digest";
    Hit hit = scan(from);
    if (hit.found != Found::Boundary || hit.level != level) return false;
    while (true) {
      SplitPart child;
      std::string child_boundary;
      const auto content_at = header_after(hit.at, digest, child, child_boundary);
      if (!content_at) return false;
      if (child.type == "multipart") {
        if (!multipart(child_boundary, *content_at, child, hit, in_message)) return false;
      } else if (is_message(child)) {
        if (!message(*content_at, hit, in_message)) return false;
      } else {
        hit = scan(*content_at);
        if (hit.found == Found::Boundary || hit.found == Found::End)
          child.content = content(*content_at, hit);
      }
      part.children.push_back(std::move(child));
      if (hit.found == Found::Eos || hit.found == Found::Broken || hit.level != level) return false;
      if (hit.found == Found::End) break;
    }
    stack_.pop_back();
    const std::size_t nl = raw_.find('\n', hit.at);
    after = nl == std::string_view::npos ? Hit{Found::Eos, 0, raw_.size()} : scan(nl + 1);
    return after.found != Found::Broken;
  }

  // An attached message whose content starts at `from`: only where it ends counts, found as
  // GMime finds it (an empty one when a boundary comes first). A message inside one takes the
  // message's way.
  bool message(std::size_t from, Hit& hit, int in_message) {
    if (in_message > 0) return false;
    if (from + 1 < raw_.size() && raw_[from] == '-' && raw_[from + 1] == '-') {
      hit = scan(from);
      if (hit.at == from) return hit.found == Found::Boundary || hit.found == Found::End;
    }
    // Nested messages are left to GMime by the pre-scan: their header is read as it stands.
    const auto content_at = part_fields(raw_, from, fields_);
    if (!content_at) return false;
    SplitPart inner;
    std::string boundary;
    if (!describe(fields_, false, inner, boundary) || is_message(inner)) return false;
    if (inner.type == "multipart")
      return multipart(boundary, *content_at, inner, hit, in_message + 1);
    hit = scan(*content_at);
    return hit.found == Found::Boundary || hit.found == Found::End;
  }

  static constexpr std::size_t kDeepest = 32;
  static constexpr std::size_t kMostMultiparts = 100;

  std::string_view raw_;
  std::vector<std::string> stack_;  // "--" and the boundary of each open multipart
  std::vector<std::string> declared_;
  std::vector<Field> fields_;
};

bool split_inline_picture(const SplitPart& p) {
  if (p.disposition && *p.disposition != "inline") return false;
  return p.content_id && p.typed && p.type == "image";
}

// The summary of a multipart message from its block as it stands, already read.
std::optional<Summary> multipart_of(std::string_view raw, std::size_t body_at,
                                    std::string_view header, Block read, std::string_view account) {
  Rewritten kept;
  const auto block = prescanned_block(header, std::move(read), true, kept);
  if (!block) return std::nullopt;
  SplitPart top;
  std::string boundary;
  if (!describe(block->fields, false, top, boundary) || top.type != "multipart")
    return std::nullopt;
  Split split(raw);
  if (!split.parts(boundary, body_at, top)) return std::nullopt;
  const auto sorted = detail::sort_parts(top);
  Summary s = block_summary(*block, account);
  s.preview.clear();
  for (const std::size_t i : sorted.text_body) {
    const SplitPart& p = *sorted.parts[i];
    if (p.type != "text" || p.subtype == "calendar") continue;
    if (!p.encoding) return std::nullopt;
    s.preview = detail::preview_of_content(p.content, *p.encoding, p.subtype, p.charset);
    break;
  }
  s.attachments = 0;
  for (const std::size_t i : sorted.attachments)
    if (!split_inline_picture(*sorted.parts[i])) ++s.attachments;
  return s;
}

// The summary of a whole message of one text part or a multipart, read without a GMime
// message; none for a message either road cannot vouch for.
std::optional<Summary> body_summary(std::string_view raw, std::size_t body_at,
                                    std::string_view account, bool one_part, bool multipart) {
  mime::init();
  if (body_at == std::string_view::npos || raw.size() > G_MAXUINT) return std::nullopt;
  const std::string_view body = raw.substr(body_at);
  if (memchr(body.data(), '\0', body.size())) return std::nullopt;
  const std::string_view header = raw.substr(0, body_at);
  // Most messages show what they are in their fields as they stand, before any encoded word is
  // written again.
  auto block = plain_fields(header, true);
  if (!block) return std::nullopt;
  if (text_part_of(block->fields, false)) {
    if (!one_part || !only_type_and_encoding(block->fields)) return std::nullopt;
    return one_part_of(header, body, std::move(*block), account);
  }
  const Field* type = first_field(block->fields, "Content-Type");
  if (!multipart || !type || media_type(type->raw).type != "multipart" || body.empty())
    return std::nullopt;
  return multipart_of(raw, body_at, header, std::move(*block), account);
}

}  // namespace

namespace detail {

std::optional<Summary> single_part_summary(std::string_view raw, std::string_view account) {
  return body_summary(raw, body_start(raw), account, true, false);
}

std::optional<Summary> multipart_summary(std::string_view raw, std::string_view account) {
  return body_summary(raw, body_start(raw), account, false, true);
}

}  // namespace detail

Summary summary(std::string_view raw, std::string_view account) {
  // A block of fields alone, or with a body after its empty line.
  const std::size_t body_at = body_start(raw);
  if (body_at == std::string_view::npos || body_at == raw.size()) {
    if (auto s = detail::header_summary(raw, account)) return std::move(*s);
  } else if (auto s = body_summary(raw, body_at, account, true, true)) {
    return std::move(*s);
  }
  return detail::summary_through_message(raw, account);
}

namespace {

// The preview of a text, and how much of the text it rests on: up to just past the line end, or
// the blank after the last word it took, where the reading stopped; npos when it read to the
// text's end.
std::pair<std::string, std::size_t> preview_read(std::string_view text) {
  std::string collected;
  std::size_t chars = 0;
  std::size_t start = 0;
  std::size_t rests_on = std::string_view::npos;
  while (start <= text.size() && chars <= kPreviewChars) {
    auto nl = text.find('\n', start);
    rests_on = nl == std::string_view::npos ? std::string_view::npos : nl + 1;
    if (nl == std::string_view::npos) nl = text.size();
    // Lines are checked one at a time, so a long body is not read past the preview.
    std::string repaired;
    std::string_view line = text.substr(start, nl - start);
    if (!utf8::valid(line)) line = repaired = utf8::make_valid(line);
    line = detail::trim_white_space(line);
    start = nl + 1;
    if (line.empty()) continue;
    if (line == "--") break;
    if (line.front() == '>') continue;
    if (line.size() >= 6 && line.size() <= 199 && line.ends_with("wrote:")) break;
    // Words joined by single blanks, up to the word that takes the text past the cut.
    std::size_t i = 0;
    while (i < line.size() && chars <= kPreviewChars) {
      if (const std::size_t n = detail::space_at(line, i)) {
        i += n;
        continue;
      }
      std::size_t j = i;
      while (j < line.size() && detail::space_at(line, j) == 0)
        j += static_cast<unsigned char>(line[j]) < 0x80
                 ? 1
                 : std::max<std::size_t>(1, utf8::sequence_length(line, j));
      if (!collected.empty()) {
        collected += ' ';
        ++chars;
      }
      collected.append(line.substr(i, j - i));
      chars += detail::char_count(line.substr(i, j - i));
      i = j;
    }
    // Cut inside the line: the rest of it counts for nothing but the blank ending the word.
    if (chars > kPreviewChars && i < line.size() && repaired.empty())
      rests_on = static_cast<std::size_t>(line.data() - text.data()) + i +
                 std::max<std::size_t>(1, detail::space_at(line, i));
  }
  if (chars <= kPreviewChars) return {collected, rests_on};
  // Cut after 180 characters, then drop the white space the cut left at the end.
  std::size_t at = 0;
  for (std::size_t n = 0; n < kPreviewChars && at < collected.size(); ++n)
    at += static_cast<unsigned char>(collected[at]) < 0x80
              ? 1
              : std::max<std::size_t>(1, utf8::sequence_length(collected, at));
  std::string out(detail::trim_white_space(std::string_view(collected).substr(0, at)));
  out += kEllipsis;
  return {out, rests_on};
}

}  // namespace

std::string preview(std::string_view text) {
  return preview_read(text).first;
}

namespace detail {

// A prefix of the encoded bytes decodes to the start of the whole body's text, but for its last
// word: the decoders give whole groups only, and a character cut at the end becomes a
// replacement character there. HTML is cut before a "<" that the prefix ends inside of, so
// every tag name read is whole and every line end its rendering gives is one the whole gives.
// Where the preview stops at a line end or blank of that start, the rest is never decoded.
std::string preview_of_content(std::string_view encoded, GMimeContentEncoding encoding,
                               std::string_view subtype, std::string_view charset,
                               std::size_t first) {
  const bool html = subtype == "html";
  const auto text_of = [&](std::string_view bytes) {
    return mime::text_as_utf8(mime::transfer_decoded(bytes, encoding), subtype, charset);
  };
  if (!mime::may_read_meta_charset(subtype, charset))
    for (std::size_t n = std::max<std::size_t>(first, 1); n < encoded.size(); n *= 4) {
      std::string text = text_of(encoded.substr(0, n));
      if (html) {
        const std::size_t lt = text.rfind('<');
        const std::size_t gt = text.rfind('>');
        const bool cut_tag = lt != std::string::npos && (gt == std::string::npos || lt > gt);
        text = html::to_text(std::string_view(text).substr(0, cut_tag ? lt : text.size()));
      }
      auto [previewed, rests_on] = preview_read(text);
      if (rests_on != std::string_view::npos) return std::move(previewed);
    }
  const std::string text = text_of(encoded);
  return preview(html ? html::to_text(text) : text);
}

std::string first_text_preview(const Sorted& sorted) {
  const auto body = first_text_part(sorted);
  if (!body) return {};
  // decoded_text converts the contents of text parts only.
  if (const auto in = mime::encoded_content(body->part)) {
    const mime::PartType type = mime::part_type(body->part);
    if (type.type == "text")
      return preview_of_content(in->bytes, in->encoding, body->html ? "html" : type.subtype,
                                type.charset);
  }
  const std::string text = mime::decoded_text(body->part);
  return preview(body->html ? html::to_text(text) : text);
}

}  // namespace detail

namespace detail {

std::string preview_of_part_message(std::string_view bytes, std::string_view mime_type,
                                    std::string_view charset, std::string_view encoding) {
  const auto m = part_message(bytes, mime_type, charset, encoding);
  if (!m) return {};
  const auto text = detail::first_text_body(detail::sort_parts(m.get()));
  return text ? preview(*text) : std::string();
}

std::string part_text_message(std::string_view bytes, std::string_view mime_type,
                              std::string_view charset, std::string_view encoding) {
  const auto m = part_message(bytes, mime_type, charset, encoding);
  if (!m) return {};
  GMimeObject* part = g_mime_message_get_mime_part(m.get());
  return part ? mime::decoded_text(part) : std::string();
}

}  // namespace detail

std::string preview_of_part(std::string_view bytes, std::string_view mime_type,
                            std::string_view charset, std::string_view encoding) {
  const auto part = plain_part(mime_type, charset, encoding);
  // A multipart fetched alone has lost its boundary, so it reads as text: the long way.
  if (!part || part->type == "multipart")
    return detail::preview_of_part_message(bytes, mime_type, charset, encoding);
  // A lone part is its message's text body when it is plain text or HTML, else there is none.
  if (part->type != "text" || (part->subtype != "plain" && part->subtype != "html")) return {};
  return detail::preview_of_content(bytes, part->encoding, part->subtype, charset);
}

std::string part_text(std::string_view bytes, std::string_view mime_type, std::string_view charset,
                      std::string_view encoding) {
  const auto part = plain_part(mime_type, charset, encoding);
  // Multiparts and messages are containers to GMime, and application/octet-stream is what it
  // makes of a type it cannot read: those go the long way.
  if (!part || part->type == "multipart" || part->type == "message" ||
      (part->type == "application" && part->subtype == "octet-stream"))
    return detail::part_text_message(bytes, mime_type, charset, encoding);
  const std::string decoded = mime::transfer_decoded(bytes, part->encoding);
  if (part->type != "text") return utf8::make_valid(decoded);
  return mime::text_as_utf8(decoded, part->subtype, charset);
}

std::string trim_angle_brackets(std::string_view id) {
  const auto b = id.find_first_not_of("<>");
  if (b == std::string_view::npos) return {};
  return std::string(id.substr(b, id.find_last_not_of("<>") - b + 1));
}

std::vector<Person> persons(InternetAddressList* list) {
  std::vector<Person> out;
  if (!list) return out;
  // Groups are flattened with a stack of their own: GMime accepts groups inside groups.
  std::vector<std::pair<InternetAddressList*, int>> stack{{list, 0}};
  while (!stack.empty()) {
    auto& [l, next] = stack.back();
    if (next >= internet_address_list_length(l)) {
      stack.pop_back();
      continue;
    }
    InternetAddress* a = internet_address_list_get_address(l, next++);
    if (INTERNET_ADDRESS_IS_GROUP(a)) {
      InternetAddressList* members = internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a));
      if (members && stack.size() < 64) stack.emplace_back(members, 0);
      continue;
    }
    if (!INTERNET_ADDRESS_IS_MAILBOX(a)) continue;
    const std::string_view addr = detail::trim_white_space(
        mime::view(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a))));
    if (addr.empty()) continue;
    // An encoded word never stands in an address: GMime takes a lone one (or the word the
    // prescan made of a run) as one, undecoded; it is a name without an address.
    if (addr.find('@') == std::string_view::npos && addr.starts_with("=?") &&
        addr.ends_with("?=") && addr.find_first_of(" \t") == std::string_view::npos)
      continue;
    std::string_view name = detail::trim_white_space(mime::view(internet_address_get_name(a)));
    // Only a pair around the whole name is quoting: 'Acme "Best Tools"' keeps its quotes.
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"' &&
        name.substr(1, name.size() - 2).find('"') == std::string_view::npos)
      name = detail::trim_white_space(name.substr(1, name.size() - 2));
    out.push_back(Person{utf8::make_valid(name), utf8::make_valid(addr)});
  }
  return out;
}

std::vector<Person> persons(std::string_view header_value) {
  mime::init();
  const std::string value(header_value);
  mime::Ref<InternetAddressList> list(internet_address_list_parse(nullptr, value.c_str()));
  return persons(list.get());
}

std::vector<std::string> text_list(const HeaderValue& value) {
  if (const auto* one = std::get_if<std::string>(&value)) return {*one};
  if (const auto* many = std::get_if<std::vector<std::string>>(&value)) return *many;
  return {};
}

// Our own reader: GMime's stops at the first stray character, and mailers write References
// with commas, doubled brackets or bare identifiers, which would break threads.
HeaderValue id_list(std::string_view v) {
  std::vector<std::string> ids;
  std::size_t i = 0;
  const auto add = [&](std::string_view token) {
    const std::string id = trim_angle_brackets(detail::trim_white_space(token));
    const std::string_view clean = detail::trim_white_space(id);
    if (!clean.empty()) ids.push_back(utf8::make_valid(clean));
  };
  while (i < v.size()) {
    const char c = v[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == '>') {
      ++i;
    } else if (c == '(') {  // a comment, possibly nested, with quoted pairs
      int depth = 0;
      for (; i < v.size(); ++i) {
        if (v[i] == '\\')
          ++i;
        else if (v[i] == '(')
          ++depth;
        else if (v[i] == ')' && --depth == 0)
          break;
      }
      ++i;
    } else if (c == '<') {
      const auto close = v.find('>', i);
      const std::size_t end = close == std::string_view::npos ? v.size() : close;
      add(v.substr(i, end - i));
      i = end;
    } else {
      std::size_t j = i;
      while (j < v.size() && std::string_view(" \t\r\n,<(").find(v[j]) == std::string_view::npos)
        ++j;
      add(v.substr(i, j - i));
      i = j;
    }
  }
  if (ids.empty()) return std::monostate{};
  if (ids.size() == 1) return std::move(ids.front());
  return ids;
}

MediaType media_type(std::string_view type, std::string_view subtype) {
  type = ascii::trim_c_space(type);
  subtype = ascii::trim_c_space(subtype);
  if (type.empty() || subtype.empty()) return MediaType{"text", "plain", false};
  return MediaType{ascii::lower(type), ascii::lower(subtype), true};
}

MediaType media_type(std::string_view content_type) {
  const std::string_view main = content_type.substr(0, content_type.find(';'));
  const std::size_t slash = main.find('/');
  if (slash == std::string_view::npos) return media_type(main, {});
  return media_type(main.substr(0, slash), main.substr(slash + 1));
}

std::string mime_of(GMimeObject* part) {
  if (!part) return "application/octet-stream";
  // GMime gives a digest's member without Content-Type the digest default.
  if (!mime::header(part, "Content-Type"))
    return GMIME_IS_MESSAGE_PART(part) ? "message/rfc822" : "application/octet-stream";
  const mime::PartType t = mime::part_type(part);
  return utf8::make_valid(t.subtype.empty() ? t.type : t.type + "/" + t.subtype);
}

bool is_inline_picture(GMimeObject* part) {
  if (!part) return false;
  if (GMimeContentDisposition* d = g_mime_object_get_content_disposition(part)) {
    const char* kind = g_mime_content_disposition_get_disposition(d);
    if (kind && ascii::lower(kind) != "inline") return false;
  }
  return mime::header(part, "Content-ID") != nullptr && mime_of(part).starts_with("image/");
}

std::string file_name(GMimeObject* part, std::uint64_t n) {
  if (part) {
    if (GMimeContentDisposition* d = g_mime_object_get_content_disposition(part))
      if (const char* name = g_mime_content_disposition_get_parameter(d, "filename"))
        return utf8::make_valid(name);
    if (GMimeContentType* ct = g_mime_object_get_content_type(part))
      if (const char* name = g_mime_content_type_get_parameter(ct, "name"))
        return utf8::make_valid(name);
    const std::string type = mime_of(part);
    if (type == "text/calendar" || type == "application/ics") return "invite.ics";
  }
  return fmt::format("attachment-{}", n + 1);
}

}  // namespace orlix_mail::parse
