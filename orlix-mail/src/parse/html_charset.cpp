/*
 * Finds the encoding that the opening bytes of an HTML document declare and gives it under a name
 * iconv takes. html_meta_charset walks the markup without building a tree; at a meta tag
 * meta_encoding weighs the attributes that get_attribute hands over one by one, and
 * encoding_of_label looks the label up in a fixed table. The helpers share one position, `at`,
 * passed by reference: when a tag has no more attributes it rests on the '>' or at the end. An
 * empty view means "no answer" all the way up, and the names point into the static table, so they
 * outlive the text.
 */
#include "html_charset.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "orlix_base/ascii.hpp"

namespace orlix_mail::parse::detail {

namespace ascii = orlix_base::ascii;
namespace {

// An attribute this limit cuts through is dropped, not read short: an unquoted "utf-8" cut after
// "utf" never becomes a label.
constexpr std::size_t kPrescanBytes = 1024;

// Labels of the Encoding standard by the encoding they name, written as iconv knows it. The
// single-byte ASCII and Latin-1 labels name windows-1252, as browsers read them.
struct Encoding {
  std::string_view name;
  // The lists' backing arrays live as long as kEncodings because each row is brace-initialised in
  // place; a constructor that copied the list in would leave it dangling.
  std::initializer_list<std::string_view> labels;
};
// Rows need no order, but a label must stand in one row only, since the first row that holds it
// wins.
const Encoding kEncodings[] = {
    {"UTF-8",
     {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
    {"IBM866", {"866", "cp866", "csibm866", "ibm866"}},
    {"ISO-8859-2",
     {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2",
      "iso_8859-2:1987", "l2", "latin2"}},
    {"ISO-8859-3",
     {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3",
      "iso_8859-3:1988", "l3", "latin3"}},
    {"ISO-8859-4",
     {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4",
      "iso_8859-4:1988", "l4", "latin4"}},
    {"ISO-8859-5",
     {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595",
      "iso_8859-5", "iso_8859-5:1988"}},
    {"ISO-8859-6",
     {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114",
      "iso-8859-6", "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596",
      "iso_8859-6", "iso_8859-6:1987"}},
    {"ISO-8859-7",
     {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126",
      "iso8859-7", "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
    {"ISO-8859-8",
     {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138",
      "iso8859-8", "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual", "csiso88598i",
      "iso-8859-8-i", "logical"}},
    {"ISO-8859-10",
     {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
    {"ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
    {"ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
    {"ISO-8859-15", {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
    {"ISO-8859-16", {"iso-8859-16"}},
    {"KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
    {"KOI8-U", {"koi8-ru", "koi8-u"}},
    {"MACINTOSH", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
    {"WINDOWS-874",
     {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
    {"WINDOWS-1250", {"cp1250", "windows-1250", "x-cp1250"}},
    {"WINDOWS-1251", {"cp1251", "windows-1251", "x-cp1251"}},
    {"WINDOWS-1252",
     {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1",
      "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1",
      "us-ascii", "windows-1252", "x-cp1252", "x-user-defined"}},
    {"WINDOWS-1253", {"cp1253", "windows-1253", "x-cp1253"}},
    {"WINDOWS-1254",
     {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9",
      "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
    {"WINDOWS-1255", {"cp1255", "windows-1255", "x-cp1255"}},
    {"WINDOWS-1256", {"cp1256", "windows-1256", "x-cp1256"}},
    {"WINDOWS-1257", {"cp1257", "windows-1257", "x-cp1257"}},
    {"WINDOWS-1258", {"cp1258", "windows-1258", "x-cp1258"}},
    {"MAC-CYRILLIC", {"x-mac-cyrillic", "x-mac-ukrainian"}},
    {"GBK",
     {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk",
      "iso-ir-58", "x-gbk"}},
    {"GB18030", {"gb18030"}},
    {"BIG5-HKSCS", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
    {"EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
    {"ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"}},
    {"CP932",
     {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j",
      "x-sjis"}},
    {"CP949",
     {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987",
      "ks_c_5601-1989", "ksc5601", "ksc_5601", "windows-949"}},
    // A document cannot be in UTF-16 once its meta could be read as ASCII.
    {"UTF-8",
     {"unicodefffe", "utf-16be", "csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff",
      "utf-16", "utf-16le"}},
};

// HTML's white space, which leaves out the vertical tab that isspace accepts.
bool space(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

bool letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Needs at <= s.size(): past the end the subtraction would wrap round and the test would pass.
bool starts_with_nocase(std::string_view s, std::size_t at, std::string_view prefix) {
  return s.size() - at >= prefix.size() && ascii::iequals(s.substr(at, prefix.size()), prefix);
}

// get_attribute lower-cases both fields, which is why the code that reads them can compare with
// plain == and find.
struct Attribute {
  std::string name;
  std::string value;
};

// The HTML standard's "get an attribute" over s from `at`; none at ">" or at the end.
std::optional<Attribute> get_attribute(std::string_view s, std::size_t& at) {
  while (at < s.size() && (space(s[at]) || s[at] == '/')) ++at;
  // `at` stays on the '>' so that a further call answers none again; the caller steps over it.
  if (at >= s.size() || s[at] == '>') return std::nullopt;
  Attribute a;
  while (true) {
    if (at >= s.size()) return std::nullopt;
    const char c = s[at];
    // A '=' before any name character is taken as part of the name, so "<meta =x>" has an
    // attribute called "=x".
    if (c == '=' && !a.name.empty()) {
      ++at;
      break;
    }
    if (space(c)) {
      while (at < s.size() && space(s[at])) ++at;
      if (at >= s.size()) return std::nullopt;
      // Blanks may stand between name and '=', but when no '=' follows them the attribute has no
      // value and the next one starts here: "async src=a" gives "async" first.
      if (s[at] != '=') return a;
      ++at;
      break;
    }
    // The '/' or '>' is left unread: the next call skips the one and stops at the other.
    if (c == '/' || c == '>') return a;
    a.name += lower(c);
    ++at;
  }
  while (at < s.size() && space(s[at])) ++at;
  if (at >= s.size()) return std::nullopt;
  if (s[at] == '"' || s[at] == '\'') {
    const char quote = s[at++];
    while (at < s.size() && s[at] != quote) a.value += lower(s[at++]);
    // A quote that never closes runs to the end of the prescanned bytes, so the attribute counts
    // as missing.
    if (at >= s.size()) return std::nullopt;
    ++at;
    return a;
  }
  // "charset=>" has an empty value, and the '>' still has to end the tag on the next call.
  if (s[at] == '>') return a;
  while (at < s.size() && !space(s[at]) && s[at] != '>') a.value += lower(s[at++]);
  if (at >= s.size()) return std::nullopt;
  return a;
}

// The charset a meta's content value names ("text/html; charset=koi8-r"), "" for none.
std::string_view charset_in_content(std::string_view content) {
  // In "text/html; charset=koi8-r" the word is found at 11, the '=' stands at 18, and the value
  // runs from 19 to 25, giving "koi8-r".
  std::size_t at = 0;
  while (true) {
    const std::size_t found = content.find("charset", at);
    if (found == std::string_view::npos) return {};
    at = found + 7;
    while (at < content.size() && space(content[at])) ++at;
    // The word without a '=' may be plain text, so the search goes on behind it: "charset
    // charset=utf-8" still gives "utf-8".
    if (at >= content.size() || content[at] != '=') continue;
    ++at;
    while (at < content.size() && space(content[at])) ++at;
    if (at >= content.size()) return {};
    if (content[at] == '"' || content[at] == '\'') {
      const std::size_t close = content.find(content[at], at + 1);
      // An opening quote without its partner makes the whole value unusable; nothing is guessed
      // from what follows it.
      if (close == std::string_view::npos) return {};
      return content.substr(at + 1, close - at - 1);
    }
    std::size_t end = at;
    while (end < content.size() && !space(content[end]) && content[end] != ';') ++end;
    return content.substr(at, end - at);
  }
}

// A <meta> from just after its name: the encoding it names, or "" when it names none.
std::string_view meta_encoding(std::string_view s, std::size_t& at) {
  // Names already met in this tag: the first of two equal attributes counts, the later ones are
  // ignored.
  std::vector<std::string> seen;
  bool got_pragma = false;
  // Where the encoding came from: unset while nothing named one, true for a content value, which
  // counts only beside http-equiv="content-type", false for a charset attribute, which stands
  // alone.
  std::optional<bool> need_pragma;
  std::string_view encoding;
  while (auto a = get_attribute(s, at)) {
    if (std::find(seen.begin(), seen.end(), a->name) != seen.end()) continue;
    seen.push_back(a->name);
    if (a->name == "http-equiv") {
      got_pragma = got_pragma || a->value == "content-type";
    } else if (a->name == "content" && !need_pragma) {
      if (const std::string_view label = charset_in_content(a->value); !label.empty()) {
        // `label` points into this attribute's value and dies with it; `encoding` points into the
        // table, so it may be kept after the loop step.
        encoding = encoding_of_label(label);
        need_pragma = true;
      }
    } else if (a->name == "charset") {
      // Overrides an encoding taken from content, and by setting need_pragma keeps a later content
      // from replacing it, even when the label here is unknown.
      encoding = encoding_of_label(a->value);
      need_pragma = false;
    }
  }
  // Tested only after the last attribute, because http-equiv may stand before or after content.
  if (!need_pragma || (*need_pragma && !got_pragma)) return {};
  return encoding;
}

}  // namespace

// Blanks around the label are dropped and case is ignored, so " Latin1 " gives "WINDOWS-1252".
std::string_view encoding_of_label(std::string_view label) {
  while (!label.empty() && space(label.front())) label.remove_prefix(1);
  while (!label.empty() && space(label.back())) label.remove_suffix(1);
  for (const Encoding& e : kEncodings)
    for (const std::string_view l : e.labels)
      if (ascii::iequals(label, l)) return e.name;
  return {};
}

// Tags are not told apart by meaning, so a meta written inside a script counts like any other.
std::string html_meta_charset(std::string_view html) {
  const std::string_view s = html.substr(0, std::min(html.size(), kPrescanBytes));
  std::size_t at = 0;
  while (at < s.size()) {
    if (s[at] != '<') {
      ++at;
      continue;
    }
    if (s.substr(at).starts_with("<!--")) {
      // Searching from the opening dashes lets them close the comment too: "<!-->" is complete,
      // and the scan goes on after its '>'.
      const std::size_t end = s.find("-->", at + 2);
      if (end == std::string_view::npos) return {};
      at = end + 3;
    } else if (starts_with_nocase(s, at, "<meta") && at + 5 < s.size() &&
               (space(s[at + 5]) || s[at + 5] == '/')) {
      // Puts `at` on the blank or '/' after the name, where get_attribute begins. "<metadata" and
      // a bare "<meta>" do not get here and are skipped as ordinary tags.
      at += 5;
      // A meta without a usable encoding, such as a viewport or an unknown label, does not end the
      // scan; a later one may still answer.
      if (const std::string_view e = meta_encoding(s, at); !e.empty()) return std::string(e);
      ++at;
    } else if (at + 1 < s.size() && (letter(s[at + 1]) || (s[at + 1] == '/' && at + 2 < s.size() &&
                                                           letter(s[at + 2])))) {
      while (at < s.size() && !space(s[at]) && s[at] != '>') ++at;
      // The attributes are read only to be passed over, so that a '>' or "<meta" inside a quoted
      // value, as in title="<meta charset=x>", is not taken for markup. Each attribute read moves
      // `at` on, so the loop ends.
      while (get_attribute(s, at)) {
      }
      ++at;
    } else if (at + 1 < s.size() && (s[at + 1] == '!' || s[at + 1] == '/' || s[at + 1] == '?')) {
      // Doctypes, processing instructions and odd end tags have no attributes to honour here: the
      // first '>' ends them, quoted or not.
      const std::size_t end = s.find('>', at);
      if (end == std::string_view::npos) return {};
      at = end + 1;
    } else {
      ++at;
    }
  }
  return {};
}

}  // namespace orlix_mail::parse::detail
