// Arbitrary bytes through every entry of the message parser: summaries, opened messages,
// attachments, calendar parts, threading headers and single fetched parts. Every text that
// comes out must be valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orlix_base/utf8.hpp"
#include "orlix_mail/parse.hpp"
#include "parse/html_text.hpp"

namespace {

using namespace orlix_mail;

void check(std::string_view text) {
  if (!orlix_base::utf8::valid(text)) std::abort();
}

void check(const Person& p) {
  check(p.name);
  check(p.address);
}

void check(const Summary& s) {
  check(s.from);
  for (const auto& p : s.to) check(p);
  for (const auto& p : s.cc) check(p);
  check(s.subject);
  check(s.preview);
  if (s.message_id) check(*s.message_id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);

  check(parse::summary(raw, "a"));
  const Message m = parse::message(raw, Summary{});
  check(m.summary);
  if (m.text) check(*m.text);
  if (m.html) check(*m.html);
  for (const auto& p : m.reply_to) check(p);
  for (const auto& r : m.references) check(r);
  for (const FileInfo& f : m.files) {
    check(f.name);
    check(f.type);
    if (f.cid) check(*f.cid);
    const auto a = parse::attachment(raw, f.id);
    if (!a || a->contents.size() != f.size) std::abort();
  }
  if (parse::attachment(raw, "f" + std::to_string(m.files.size()))) std::abort();
  if (const auto cal = parse::calendar_of(raw)) check(*cal);
  const auto t = parse::thread_headers(raw);
  if (t.message_id) check(*t.message_id);

  // The first line as a body structure's type, charset and encoding; the rest as the part.
  const auto nl = raw.find('\n');
  const std::string_view head = raw.substr(0, nl == std::string_view::npos ? raw.size() : nl);
  const std::string_view body =
      nl == std::string_view::npos ? std::string_view() : raw.substr(nl + 1);
  const auto a = head.find(' ');
  const auto b = a == std::string_view::npos ? a : head.find(' ', a + 1);
  const std::string_view mime = head.substr(0, a);
  const std::string_view charset = a == std::string_view::npos ? "" : head.substr(a + 1, b - a - 1);
  const std::string_view encoding = b == std::string_view::npos ? "" : head.substr(b + 1);
  check(parse::preview_of_part(body, mime, charset, encoding));
  check(parse::part_text(body, mime, charset, encoding));

  check(html::to_text(orlix_base::utf8::make_valid(raw)));
  check(parse::preview(raw));
  return 0;
}
