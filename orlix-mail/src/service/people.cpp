// People suggestions from the addresses of stored mail, and the text folding they match with.
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <unordered_map>

#include "ops.hpp"
#include "orlix_base/utf8.hpp"

namespace orlix_mail::service {

namespace utf8 = orlix_base::utf8;
namespace {

// The next code point of valid UTF-8 at s[i]; U+FFFD for a broken sequence.
char32_t next_cp(std::string_view s, std::size_t& i) {
  // The macro works on signed 32-bit offsets and moves `at` on even over a broken sequence, so a
  // loop that passes `i` back in ends. The caller must keep `i` below the size.
  UChar32 c = 0;
  auto len = static_cast<int32_t>(s.size());
  auto at = static_cast<int32_t>(i);
  U8_NEXT(s.data(), at, len, c);
  i = static_cast<std::size_t>(at);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

// The ASCII letters a lower-case Latin letter with a mark (or æ, œ, ß) folds to, so that a name
// typed without its accents still matches; null for any other. One body on purpose: it is a
// table, its letters grouped by what they fold to, read down a page.
const char* folded(char32_t c) {
  // Only lower-case letters are listed, so the text must be lower-cased first, as `fold` does; a
  // capital would fall through to null.
  switch (c) {
    case U'à':
    case U'á':
    case U'â':
    case U'ã':
    case U'ä':
    case U'å':
    case U'ā':
    case U'ă':
    case U'ą':
      return "a";
    case U'æ':
      return "ae";
    case U'ç':
    case U'ć':
    case U'č':
      return "c";
    case U'ď':
    case U'đ':
      return "d";
    case U'è':
    case U'é':
    case U'ê':
    case U'ë':
    case U'ē':
    case U'ė':
    case U'ę':
    case U'ě':
      return "e";
    case U'ì':
    case U'í':
    case U'î':
    case U'ï':
    case U'ī':
    case U'į':
    case U'ı':
      return "i";
    case U'ĺ':
    case U'ľ':
    case U'ł':
      return "l";
    case U'ñ':
    case U'ń':
    case U'ň':
      return "n";
    case U'ò':
    case U'ó':
    case U'ô':
    case U'õ':
    case U'ö':
    case U'ø':
    case U'ō':
    case U'ő':
      return "o";
    case U'œ':
      return "oe";
    case U'ŕ':
    case U'ř':
      return "r";
    case U'ś':
    case U'ş':
    case U'š':
      return "s";
    case U'ß':
      return "ss";
    case U'ţ':
    case U'ť':
    case U'ț':
      return "t";
    case U'ù':
    case U'ú':
    case U'û':
    case U'ü':
    case U'ū':
    case U'ů':
    case U'ű':
    case U'ų':
      return "u";
    case U'ý':
    case U'ÿ':
      return "y";
    case U'ź':
    case U'ż':
    case U'ž':
      return "z";
    default:
      return nullptr;
  }
}

}  // namespace

// Goes from UTF-8 to UTF-16, lower-cases there and comes back. When ICU reports a failure, the
// text is returned unchanged.
std::string lower_case(std::string_view text) {
  UErrorCode err = U_ZERO_ERROR;
  int32_t n16 = 0;
  // A first pass without a buffer only measures: it reports overflow and leaves the needed length
  // in `n16`, so that error is expected here.
  u_strFromUTF8WithSub(nullptr, 0, &n16, text.data(), static_cast<int32_t>(text.size()), 0xFFFD,
                       nullptr, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::string(text);
  std::u16string wide(static_cast<std::size_t>(n16), u'\0');
  // ICU calls do nothing when handed a failed code, so the overflow must be cleared first.
  err = U_ZERO_ERROR;
  u_strFromUTF8WithSub(wide.data(), n16, nullptr, text.data(), static_cast<int32_t>(text.size()),
                       0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return std::string(text);
  // Lower-casing can lengthen text: İ becomes i plus a combining dot. Ten of them need 20 units
  // and get 18, so the second attempt runs with the exact length.
  std::u16string low(wide.size() + 8, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    err = U_ZERO_ERROR;
    int32_t got = u_strToLower(low.data(), static_cast<int32_t>(low.size()), wide.data(),
                               static_cast<int32_t>(wide.size()), "", &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      low.assign(static_cast<std::size_t>(got), u'\0');
      continue;
    }
    if (U_FAILURE(err)) return std::string(text);
    // Drops the unused tail, which would otherwise end up as NUL characters in the result.
    low.resize(static_cast<std::size_t>(got));
    break;
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < low.size();) {
    UChar32 c = 0;
    U16_NEXT(low.data(), i, low.size(), c);
    utf8::append_code_point(out, static_cast<char32_t>(c));
  }
  return out;
}

namespace {

bool is_white(char32_t c) {
  return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// `query` must already be folded; the address and name are folded here. It may begin the address,
// the whole name or a word in it.
bool matches(const PersonSeen& p, const std::string& query) {
  if (query.empty()) return true;
  if (starts_with(fold(p.address), query)) return true;
  std::string name = fold(p.name);
  if (starts_with(name, query)) return true;
  std::size_t word = 0;
  for (std::size_t i = 0; i < name.size();) {
    std::size_t at = i;
    char32_t c = next_cp(name, i);
    if (is_white(c) || c == U',') {
      // Skips empty words: in "doe, jane" the comma ends "doe", the space right after it ends
      // nothing, and "jane" starts at 5.
      if (at > word && starts_with(std::string_view(name).substr(word, at - word), query))
        return true;
      word = i;
    }
  }
  // The last word has no separator after it, so it is tested here.
  return word < name.size() && starts_with(std::string_view(name).substr(word), query);
}

}  // namespace

// Typed text and stored names both pass through this, so "Zoë" and "zoe" compare equal.
std::string fold(std::string_view text) {
  std::string low = lower_case(text);
  std::string out;
  out.reserve(low.size());
  for (std::size_t i = 0; i < low.size();) {
    std::size_t at = i;
    char32_t c = next_cp(low, i);
    if (const char* r = folded(c))
      out += r;
    else
      out.append(low, at, i - at);
  }
  return out;
}

// Merges sightings by lower-cased address, keeps those that match, then sorts and cuts. `own` must
// hold lower-cased addresses, since it is searched with that key.
std::vector<PersonSeen> suggest(const std::vector<store::AddressRow>& rows,
                                const std::set<std::string>& own, std::string_view typed,
                                std::uint32_t limit) {
  std::unordered_map<std::string, PersonSeen> seen;
  auto sighting = [&](const Person& person, std::int64_t date) {
    std::string address(trim_white_space(person.address));
    std::string key = lower_case(address);
    if (key.find('@') == std::string::npos || own.count(key) != 0) return;
    auto [it, fresh] = seen.try_emplace(key);
    PersonSeen& entry = it->second;
    if (fresh) entry.address = address;
    entry.count += 1;
    std::string name(trim_white_space(person.name));
    // The newest name wins, but an empty one never erases a known one. With "Ann" at 10, no name
    // at 20 and "Annie" at 5, "Ann" stays.
    if (date >= entry.last) {
      entry.last = date;
      if (!name.empty()) entry.name = std::move(name);
    } else if (entry.name.empty()) {
      entry.name = std::move(name);
    }
  };
  for (const auto& row : rows) {
    if (auto from = person_from_text(row.from_json)) sighting(*from, row.date);
    if (auto to = persons_from_text(row.to_json))
      for (const auto& p : *to) sighting(p, row.date);
    if (auto cc = persons_from_text(row.cc_json))
      for (const auto& p : *cc) sighting(p, row.date);
  }

  const std::string query = fold(trim_white_space(typed));
  std::vector<PersonSeen> kept;
  for (auto& [key, entry] : seen)
    if (matches(entry, query)) kept.push_back(std::move(entry));
  // With nothing typed, frequent people lead; otherwise recent ones do. Someone seen 9 times, last
  // at 100, beats 2 times, last at 200, only in the first case.
  if (query.empty()) {
    std::stable_sort(kept.begin(), kept.end(), [](const PersonSeen& a, const PersonSeen& b) {
      return a.count != b.count ? a.count > b.count : a.last > b.last;
    });
  } else {
    std::stable_sort(kept.begin(), kept.end(), [](const PersonSeen& a, const PersonSeen& b) {
      return a.last != b.last ? a.last > b.last : a.count > b.count;
    });
  }
  // A limit of 0 counts as 1, and the list is never padded beyond what matched.
  kept.resize(std::min<std::size_t>(kept.size(), std::max<std::uint32_t>(limit, 1)));
  return kept;
}

}  // namespace orlix_mail::service
