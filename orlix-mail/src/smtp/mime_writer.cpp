/*
 * Turns a tree of message parts into MIME headers and bodies, and checks or encodes the values
 * that go into them. write_node works from the leaves up: it picks a transfer encoding for each
 * leaf, then joins finished children under a boundary that occurs in none of them. Header text is
 * first stripped of line breaks, then kept plain, quoted or turned into encoded words, and
 * header_line folds the result. The checks for addresses, message ids and content types report a
 * bad value through false or nullopt and leave the reaction to the caller.
 */
#include "mime_writer.hpp"

#include <openssl/rand.h>

#include <array>
#include <ctime>

#include <fmt/format.h>

#include "orlix_base/ascii.hpp"
#include "orlix_base/base64.hpp"
#include "orlix_base/utf8.hpp"

namespace orlix_mail::smtp::mime {

namespace ascii = orlix_base::ascii;
namespace base64 = orlix_base::base64;
namespace utf8 = orlix_base::utf8;
namespace {

constexpr std::size_t kFold = 78;
constexpr char kHex[] = "0123456789ABCDEF";

bool is_ascii_printable(unsigned char c) {
  return c >= 0x20 && c < 0x7f;
}

// Characters allowed unquoted in a name or local part. The dot is not among them, so valid_address
// admits it separately and a display name such as "J. Doe" ends up quoted.
bool is_atext(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x80 || u <= 0x20 || u == 0x7f) return false;
  return std::string_view("()<>[]:;@\\,.\"").find(c) == std::string_view::npos;
}

// The MIME token set, which differs from is_atext: the dot is allowed here, while '/', '?' and '='
// are not.
bool is_token_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// RFC 2047 "B" words of at most 75 characters, split between whole UTF-8 characters.
std::string encoded_words(std::string_view text) {
  // 39 is a multiple of 3, so a full word needs no '=' padding. With the 9 characters of "Subject:
  // " the first line comes to 9 + 64 = 73, below kFold.
  constexpr std::size_t kMaxBytes =
      39;  // 52 base64 characters + 12 of framing: fits after "Subject: "
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = i;
    while (end < text.size()) {
      const std::size_t n = utf8::sequence_length(text, end);
      // A length of 0 counts as one byte, so the scan moves on.
      const std::size_t step = n == 0 ? 1 : n;
      if (end + step - i > kMaxBytes) break;
      end += step;
    }
    if (end == i) end = i + 1;
    // Readers drop the space between two neighbouring encoded words, so it does not show up in the
    // text, yet it gives header_line a place to fold.
    if (!out.empty()) out.push_back(' ');
    out += "=?utf-8?B?" + base64::encode(text.substr(i, end - i)) + "?=";
    i = end;
  }
  return out;
}

// Lines can be folded only at a space or tab, so the longest run without one sets the shortest
// possible line. A run of exactly the limit still passes.
bool longest_word_over(std::string_view s, std::size_t limit) {
  std::size_t run = 0;
  for (char c : s) {
    run = (c == ' ' || c == '\t') ? 0 : run + 1;
    if (run > limit) return true;
  }
  return false;
}

}  // namespace

// Keeps a value from starting a header line of its own: a run of CR and LF becomes one space, so
// "a\r\n\r\nBcc: x" turns into "a Bcc: x". Other control characters except tab are dropped.
std::string clean_header_text(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  bool in_break = false;
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\r' || c == '\n') {
      if (!in_break) out.push_back(' ');
      in_break = true;
      continue;
    }
    in_break = false;
    if ((u < 0x20 && c != '\t') || u == 0x7f) continue;
    out.push_back(c);
  }
  return utf8::make_valid(out);
}

// Plain text is returned as it is unless it contains "=?", which a reader could take for an
// encoded word and decode; such text is encoded as well.
std::string encode_unstructured(std::string_view v) {
  const std::string clean = clean_header_text(v);
  bool plain = true;
  for (char c : clean)
    if (!is_ascii_printable(static_cast<unsigned char>(c)) && c != '\t') plain = false;
  // Encoded words also carry words too long for one header line.
  if (plain && !longest_word_over(clean, 900) && clean.find("=?") == std::string::npos)
    return clean;
  return encoded_words(clean);
}

// Picks the simplest form that survives: Ann Lee stays bare, "Lee, Ann" is put in quotes because
// of the comma, and a name with non-ASCII letters is encoded. Encoding is decided before quoting,
// since encoded words are not recognised inside a quoted string.
std::string encode_display_name(std::string_view name) {
  const std::string clean = clean_header_text(name);
  bool ascii = true, atoms = true;
  for (char c : clean) {
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    if (!is_atext(c) && c != ' ') atoms = false;
  }
  if (!ascii || clean.find("=?") != std::string::npos || longest_word_over(clean, 900))
    return encoded_words(clean);
  if (atoms) return clean;
  std::string out = "\"";
  for (char c : clean) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Only the name is encoded. The address goes in unchanged, so it must have been checked
// beforehand.
std::string format_mailbox(std::string_view name, std::string_view address) {
  if (name.empty()) return std::string(address);
  return encode_display_name(name) + " <" + std::string(address) + ">";
}

// Splits at the last '@'; an earlier one then falls into the local part, where is_atext rejects
// it. Quoted local parts and non-ASCII addresses are refused, and an accepted address has no
// space, line break or angle bracket.
bool valid_address(std::string_view a) {
  const auto at = a.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 >= a.size()) return false;
  const std::string_view local = a.substr(0, at), domain = a.substr(at + 1);
  if (local.size() > 64 || domain.size() > 253) return false;
  // dot-atom local part
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos)
    return false;
  for (char c : local)
    if (c != '.' && !is_atext(c)) return false;
  // An IPv4 literal in brackets: three dots, with one to three digits before each and after the
  // last. The closing test on digits catches a literal that ends in a dot.
  if (domain.front() == '[') {
    if (domain.back() != ']') return false;
    const std::string_view ip = domain.substr(1, domain.size() - 2);
    int parts = 0, digits = 0;
    for (char c : ip) {
      if (c == '.') {
        if (digits == 0) return false;
        ++parts;
        digits = 0;
      } else if (c >= '0' && c <= '9') {
        if (++digits > 3) return false;
      } else {
        return false;
      }
    }
    return parts == 3 && digits > 0;
  }
  // label counts the characters since the last dot. "a..b" fails at the second dot with label 0,
  // "a-.b" fails because prev is '-', and a trailing dot leaves label at 0 for the final test.
  std::size_t label = 0;
  char prev = '.';
  for (char c : domain) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (c == '.') {
      if (label == 0 || prev == '-') return false;
      label = 0;
    } else if (alnum || c == '-') {
      if (label == 0 && c == '-') return false;
      if (++label > 63) return false;
    } else {
      return false;
    }
    prev = c;
  }
  return label > 0 && prev != '-';
}

// Folds by putting a CRLF before an existing space, which then opens the next line, so unfolding
// restores the value. For "To" with two 50-letter words the space is at index 54; the limit is
// passed in the second word and the first line ends after 54 characters. A word without spaces is
// left overlong. The value must not contain line breaks.
std::string header_line(std::string_view name, std::string_view value) {
  std::string out(name);
  out += ": ";
  std::size_t line_start = 0;                  // index in out where the current line begins
  std::size_t last_space = std::string::npos;  // in out, a space of the current line
  for (char c : value) {
    // Skips a space right at the start of the value, since folding there would leave the header
    // name alone on its line.
    if ((c == ' ' || c == '\t') && out.size() > line_start + name.size() + 2)
      last_space = out.size();
    out.push_back(c);
    if (out.size() - line_start > kFold && last_space != std::string::npos &&
        last_space > line_start) {
      out.insert(last_space, "\r\n");
      line_start = last_space + 2;
      last_space = std::string::npos;
    }
  }
  out += "\r\n";
  return out;
}

// Returns a normalised copy, or nullopt when the syntax does not hold. Type, subtype and parameter
// names are lower-cased, while values keep their case because some, such as boundaries, depend on
// it. "Text/HTML ;Charset=UTF-8" becomes "text/html; charset=UTF-8".
std::optional<std::string> parse_content_type(std::string_view t) {
  t = ascii::trim_space_tab(t);
  auto token = [&](std::string_view& s) {
    std::size_t n = 0;
    while (n < s.size() && is_token_char(s[n])) ++n;
    std::string_view tok = s.substr(0, n);
    s.remove_prefix(n);
    return tok;
  };
  std::string_view rest = t;
  const auto type = token(rest);
  if (type.empty() || rest.empty() || rest.front() != '/') return std::nullopt;
  rest.remove_prefix(1);
  const auto sub = token(rest);
  if (sub.empty()) return std::nullopt;
  std::string out = ascii::lower(type) + "/" + ascii::lower(sub);
  // Each round consumes one ";name=value". A semicolon with nothing after it fails, as the name is
  // then empty.
  while (true) {
    rest = ascii::trim_space_tab(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return std::nullopt;
    rest.remove_prefix(1);
    rest = ascii::trim_space_tab(rest);
    const auto attr = token(rest);
    if (attr.empty() || rest.empty() || rest.front() != '=') return std::nullopt;
    rest.remove_prefix(1);
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      value = "\"";
      bool closed = false;
      for (; i < rest.size(); ++i) {
        const char c = rest[i];
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7f) return std::nullopt;
        // The backslash and the character after it are copied together and skipped as a pair, so
        // an escaped quote does not end the value.
        if (c == '\\') {
          if (i + 1 >= rest.size()) return std::nullopt;
          value.push_back(c);
          value.push_back(rest[++i]);
          continue;
        }
        value.push_back(c);
        if (c == '"') {
          closed = true;
          ++i;
          break;
        }
      }
      if (!closed) return std::nullopt;
      rest.remove_prefix(i);
    } else {
      const auto v = token(rest);
      if (v.empty()) return std::nullopt;
      value = std::string(v);
    }
    out += "; " + ascii::lower(attr) + "=" + value;
  }
  return out;
}

// The shortest accepted id is "<a>"; an '@' is not demanded. The upper limit matters because an id
// has no space at which header_line could fold it.
bool valid_msg_id(std::string_view id) {
  if (id.size() < 3 || id.size() > 900 || id.front() != '<' || id.back() != '>') return false;
  for (char c : id.substr(1, id.size() - 2)) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '<' || c == '>') return false;
  }
  return true;
}

// Adds a CR only where a '\n' lacks one, so "a\nb\r\n" becomes "a\r\nb\r\n" and existing pairs are
// not doubled.
std::string crlf_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out.push_back('\r');
    out.push_back(text[i]);
  }
  return out;
}

// Decides whether a text can travel unencoded. A CR is accepted only as part of CRLF and is not
// counted in the 76 characters of a line; a lone one sends the text to quoted_printable. Empty
// text fits.
bool fits_7bit(std::string_view t) {
  std::size_t line = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const auto u = static_cast<unsigned char>(t[i]);
    if (t[i] == '\n') {
      line = 0;
      continue;
    }
    if (t[i] == '\r') {
      if (i + 1 < t.size() && t[i + 1] == '\n') continue;
      return false;
    }
    if (u >= 0x80 || u == 0x7f || (u < 0x20 && t[i] != '\t')) return false;
    if (++line > 76) return false;
  }
  return true;
}

std::string quoted_printable(std::string_view t) {
  std::string out;
  out.reserve(t.size() * 11 / 10 + 8);
  std::size_t col = 0;
  auto put = [&](std::string_view piece) {
    // Stopping at 75 leaves the 76th column for the '=' of the soft break. Pieces are placed
    // whole, so an escape is never split: at column 74 a three-character one moves to the next
    // line.
    if (col + piece.size() > 75) {
      out += "=\r\n";
      col = 0;
    }
    out += piece;
    col += piece.size();
  };
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    const auto u = static_cast<unsigned char>(c);
    const bool line_end = c == '\n' || (c == '\r' && i + 1 < t.size() && t[i + 1] == '\n');
    if (line_end) {
      if (c == '\r') ++i;
      out += "\r\n";
      col = 0;
      continue;
    }
    // A space or tab at the end of a line may be stripped on the way, so it is written as an
    // escape: "a \n" becomes "a=20\r\n". The end of the text counts too.
    const bool next_is_end = i + 1 == t.size() || t[i + 1] == '\n' ||
                             (t[i + 1] == '\r' && i + 2 < t.size() && t[i + 2] == '\n');
    const bool literal =
        (u >= 33 && u <= 126 && c != '=') || ((c == ' ' || c == '\t') && !next_is_end);
    if (literal) {
      const char one[1] = {c};
      put(std::string_view(one, 1));
    } else {
      const char enc[3] = {'=', kHex[u >> 4], kHex[u & 15]};
      put(std::string_view(enc, 3));
    }
  }
  return out;
}

// The last line gets no CRLF; write_node adds one before the next delimiter.
std::string base64_lines(std::string_view bytes) {
  const std::string b = base64::encode(bytes);
  std::string out;
  out.reserve(b.size() + b.size() / 76 * 2 + 2);
  for (std::size_t i = 0; i < b.size(); i += 76) {
    if (i > 0) out += "\r\n";
    out.append(b, i, 76);
  }
  return out;
}

// Always in UTC; the zone "-0000" says that nothing is known about the sender's local time. 0
// gives "Thu, 01 Jan 1970 00:00:00 -0000". The names come from fixed tables, so the locale cannot
// change them.
std::string rfc5322_date(std::int64_t secs) {
  static constexpr std::array<const char*, 7> kDays{"Sun", "Mon", "Tue", "Wed",
                                                    "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} -0000", kDays[tm.tm_wday % 7], tm.tm_mday,
                     kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Short printable ASCII names use a quoted filename with '"' and '\' escaped. Longer ones, and
// names with other characters, take the numbered form, where "é.txt" becomes
// filename*0*=utf-8''%C3%A9.txt.
std::string disposition_attachment(std::string_view file_name) {
  const std::string name = clean_header_text(file_name);
  bool ascii = true;
  for (char c : name)
    if (!is_ascii_printable(static_cast<unsigned char>(c))) ascii = false;
  if (ascii && name.size() <= 60) {
    std::string out = "attachment; filename=\"";
    for (char c : name) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    return out + "\"";
  }
  // RFC 2231: percent-encoded UTF-8 in numbered pieces, each short enough for one line.
  std::string out = "attachment";
  std::string piece;
  int index = 0;
  // Only piece 0 names the character set; it applies to the pieces that follow.
  auto flush = [&] {
    out += fmt::format("; filename*{}*={}{}", index, index == 0 ? "utf-8''" : "", piece);
    ++index;
    piece.clear();
  };
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    std::string enc;
    // These three are legal in a token but have a meaning of their own in the extended syntax, so
    // they are percent-encoded.
    if (is_token_char(c) && c != '%' && c != '*' && c != '\'')
      enc.push_back(c);
    else
      enc = {'%', kHex[u >> 4], kHex[u & 15]};
    // An escape is moved whole to the next piece. With 54 characters the first piece comes to 75
    // including its leading space and the ';' after it, which stays under kFold.
    if (piece.size() + enc.size() > 54) flush();
    piece += enc;
  }
  if (!piece.empty() || index == 0) flush();
  return out;
}

namespace {

std::string make_boundary() {
  unsigned char r[12];
  if (RAND_bytes(r, sizeof r) != 1) {
    // Never fails on Linux; the content check below still keeps the boundary unique.
    for (auto& b : r) b = static_cast<unsigned char>(std::rand());
  }
  // "=_" cannot occur in quoted-printable or base64 output, which leaves unencoded text and
  // headers as places for a clash. The '=' is also why write_node puts the boundary in quotes.
  std::string b = "=_om_";
  for (unsigned char c : r) {
    b.push_back(kHex[c >> 4]);
    b.push_back(kHex[c & 15]);
  }
  return b;
}

}  // namespace

// Headers and body come back apart, without the blank line between them; whoever joins them adds
// it, as the loop over the parts does for children.
Written write_node(const Node& n) {
  Written w;
  if (n.leaf) {
    const Leaf& l = *n.leaf;
    std::string encoding;
    // Text is sent as it is when it fits, else as quoted-printable; both bring line ends to CRLF.
    // Other content always goes through base64, which keeps its bytes exactly.
    if (l.text && fits_7bit(l.body)) {
      encoding = "7bit";
      w.body = crlf_lines(l.body);
    } else if (l.text) {
      encoding = "quoted-printable";
      w.body = quoted_printable(l.body);
    } else {
      encoding = "base64";
      w.body = base64_lines(l.body);
    }
    w.headers = header_line("Content-Type", l.content_type) +
                header_line("Content-Transfer-Encoding", encoding);
    if (!l.disposition.empty()) w.headers += header_line("Content-Disposition", l.disposition);
    return w;
  }
  std::vector<Written> parts;
  parts.reserve(n.children.size());
  // Children are written first because the boundary is tested against their finished text. That
  // covers the boundaries of nested multiparts as well, so an inner one cannot be taken for the
  // outer.
  for (const auto& c : n.children) parts.push_back(write_node(c));
  std::string boundary;
  for (;;) {
    boundary = make_boundary();
    bool clash = false;
    for (const auto& p : parts)
      if (p.body.find(boundary) != std::string::npos ||
          p.headers.find(boundary) != std::string::npos)
        clash = true;
    if (!clash) break;
  }
  w.headers = header_line("Content-Type",
                          fmt::format("multipart/{}; boundary=\"{}\"", n.multipart, boundary));
  for (const auto& p : parts) {
    // The CRLF before a delimiter belongs to the delimiter, so a part's own last line end stays.
    w.body += "--" + boundary + "\r\n" + p.headers + "\r\n" + p.body + "\r\n";
  }
  // The trailing "--" marks the end of the multipart. Without children this line is the whole
  // body.
  w.body += "--" + boundary + "--\r\n";
  return w;
}

}  // namespace orlix_mail::smtp::mime
