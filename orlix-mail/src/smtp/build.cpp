// Turning drafts and invitation answers into Internet messages.
#include <unistd.h>

#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "mime_writer.hpp"
#include "orlix_base/ascii.hpp"
#include "orlix_mail/smtp_write.hpp"

namespace orlix_mail::smtp {

namespace ascii = orlix_base::ascii;
namespace {

// Shared by all threads: fetch_add gives each id its own number, so two ids made in the same
// nanosecond by this process still differ.
std::atomic<std::uint64_t> g_message_ids{0};

// Drops a CR only when an LF follows it: "a\r\nb" becomes "a\nb", while a lone CR stays.
std::string crlf_to_lf(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out.push_back(s[i]);
  }
  return out;
}

std::string join_mailboxes(const std::vector<Mailbox>& list) {
  std::string out;
  for (const auto& m : list) {
    if (!out.empty()) out += ", ";
    out += mime::format_mailbox(m.name, m.address);
  }
  return out;
}

constexpr std::string_view kHtmlBefore =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body><div "
    "class=\"orlix-mail-body\" "
    "style=\"font-family: system-ui, -apple-system, 'Segoe UI', sans-serif; font-size: 15px; "
    "line-height: 1.5\">";
constexpr std::string_view kHtmlAfter = "</div></body></html>";

mime::Node text_leaf(std::string_view type, std::string body) {
  return mime::Node{mime::Leaf{std::string(type), "", std::move(body), true}, "", {}};
}

// Headers in order, then the Date, then the body's own headers and the body.
std::string assemble(const std::vector<std::pair<std::string, std::string>>& headers,
                     const mime::Node& body, WrittenAt at) {
  std::string out;
  for (const auto& [name, value] : headers) out += mime::header_line(name, value);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch());
  out += mime::header_line("Date", mime::rfc5322_date(seconds.count()));
  if (!body.leaf) out += "MIME-Version: 1.0\r\n";
  const mime::Written w = mime::write_node(body);
  out += w.headers;
  // The empty line ends the header block, so the body's own headers have to be written before it.
  out += "\r\n";
  out += w.body;
  if (!out.ends_with("\r\n")) out += "\r\n";
  return out;
}

}  // namespace

// Checks the addresses and the chosen id, collects headers and envelope side by side, then nests
// the body from the inside out: text, alternative, mixed. One bad address fails the whole message.
// Unlike build, it accepts a draft without recipients.
Result<Built> write(const AccountConfig& account, const Draft& draft,
                    const std::vector<Part>& parts, const std::optional<Thread>& thread,
                    WrittenAt at, const std::optional<std::string>& message_id) {
  ORLIX_TRY_ASSIGN(const Mailbox from, mailbox(Person{account.name, account.email}));
  // A chosen id goes into the header as it stands, so it has to be well formed before anything is
  // written.
  if (message_id && !mime::valid_msg_id(*message_id))
    return fail("The draft's chosen Message-ID is not well formed.");
  Built built;
  built.message_id = message_id ? *message_id : new_message_id(account.email, at);
  std::vector<std::pair<std::string, std::string>> headers{
      {"From", mime::format_mailbox(from.name, from.address)},
      {"Subject", mime::encode_unstructured(draft.subject)},
      {"Message-ID", built.message_id},
  };
  std::vector<Mailbox> to, cc, bcc;
  for (const auto* list : {&draft.to, &draft.cc, &draft.bcc}) {
    // The list's own address tells which of the three it is, so the comparison needs the loop to
    // run over pointers to the draft's members, not copies.
    auto& out = list == &draft.to ? to : list == &draft.cc ? cc : bcc;
    for (const auto& p : *list) {
      ORLIX_TRY_ASSIGN(auto m, mailbox(p));
      out.push_back(std::move(m));
    }
  }
  if (!to.empty()) headers.emplace_back("To", join_mailboxes(to));
  if (!cc.empty()) headers.emplace_back("Cc", join_mailboxes(cc));
  // Bcc recipients are reached through the envelope only; the message never names them.
  if (to.empty() && cc.empty() && bcc.empty()) {
    // Without recipients the envelope names the sender as its one recipient, and the message
    // carries neither To nor Cc.
    built.envelope = {from.address, {from.address}};
  } else {
    built.envelope.from = from.address;
    for (const auto* l : {&to, &cc, &bcc})
      for (const auto& m : *l) built.envelope.to.push_back(m.address);
  }
  // A malformed parent id leaves out both threading headers; the message is still written.
  if (thread && mime::valid_msg_id(thread->message_id)) {
    headers.emplace_back("In-Reply-To", thread->message_id);
    std::string refs;
    for (const auto& r : thread->references) {
      if (!mime::valid_msg_id(r)) continue;  // a bad entry is dropped alone
      refs += r + " ";
    }
    // The parent's id comes last: references <a> and <b> with parent <c> give "<a> <b> <c>", and
    // no references give "<c>" alone.
    headers.emplace_back("References", refs + thread->message_id);
  }

  mime::Node text = text_leaf("text/plain; charset=utf-8", crlf_to_lf(draft.text));
  mime::Node body = text;
  // HTML that is nothing but whitespace counts as none, and the message stays plain text.
  const bool has_html = draft.html && !ascii::trim_space_tab_cr_lf(*draft.html).empty();
  if (has_html) {
    std::string html(kHtmlBefore);
    html += *draft.html;
    html += kHtmlAfter;
    // Order matters: in multipart/alternative the later part is the preferred one, so the HTML has
    // to follow the plain text.
    body = mime::Node{std::nullopt,
                      "alternative",
                      {text, text_leaf("text/html; charset=utf-8", std::move(html))}};
  }
  if (!parts.empty()) {
    // The body built so far, plain or alternative, becomes the first child, ahead of the
    // attachments.
    mime::Node mixed{std::nullopt, "mixed", {body}};
    for (const auto& p : parts) {
      const auto type = mime::parse_content_type(p.type);
      // A type that does not parse falls back to the generic one, so the file is still attached.
      mixed.children.push_back(
          mime::Node{mime::Leaf{type.value_or("application/octet-stream"),
                                mime::disposition_attachment(p.name), p.bytes, false},
                     "",
                     {}});
    }
    body = std::move(mixed);
  }
  built.bytes = assemble(headers, body, at);
  return built;
}

// Validates and keeps the trimmed address, but the error quotes it as it was entered.
Result<Mailbox> mailbox(const Person& p) {
  const std::string_view address = ascii::trim_space_tab_cr_lf(p.address);
  if (!mime::valid_address(address))
    return fail(fmt::format("\xe2\x80\x9c{}\xe2\x80\x9d is not an email address.", p.address));
  return Mailbox{std::string(ascii::trim_space_tab_cr_lf(p.name)), std::string(address)};
}

std::string new_message_id(std::string_view address, WrittenAt at) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  // A time before the epoch counts as 0, since a negative count would turn into a huge unsigned
  // one.
  const unsigned __int128 nanos = ns > 0 ? static_cast<unsigned __int128>(ns) : 0;
  const std::uint64_t counter = g_message_ids.fetch_add(1);
  const auto sign = address.rfind('@');
  // Without an "@" the whole text serves as the domain.
  std::string_view domain = sign == std::string_view::npos ? address : address.substr(sign + 1);
  std::string d = mime::clean_header_text(domain);
  // Keep the id well-formed whatever the address holds.
  std::erase_if(d, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u >= 0x7f || c == '<' || c == '>' || c == '@';
  });
  if (d.empty()) d = "orlixmail.invalid";
  const auto hi = static_cast<std::uint64_t>(nanos >> 64), lo = static_cast<std::uint64_t>(nanos);
  // The low half is padded to 16 digits when a high half precedes it, or different times could
  // give the same digits.
  const std::string ns_hex = hi ? fmt::format("{:x}{:016x}", hi, lo) : fmt::format("{:x}", lo);
  return fmt::format("<{}.{:x}.{:x}@{}>", ns_hex, static_cast<unsigned>(::getpid()), counter, d);
}

Result<Built> build(const AccountConfig& account, const Draft& draft,
                    const std::vector<Part>& parts, const std::optional<Thread>& thread,
                    WrittenAt at) {
  // Has to come before write, which would otherwise address the message to the sender.
  if (draft.to.empty() && draft.cc.empty() && draft.bcc.empty())
    return fail("Add someone to send this to.");
  return write(account, draft, parts, thread, at);
}

Result<Built> build_invite_reply(const AccountConfig& account, const Person& organizer,
                                 std::string_view subject, std::string_view text,
                                 std::string_view calendar, WrittenAt at) {
  ORLIX_TRY_ASSIGN(const Mailbox from, mailbox(Person{account.name, account.email}));
  ORLIX_TRY_ASSIGN(const Mailbox to, mailbox(organizer));
  Built built;
  built.message_id = new_message_id(account.email, at);
  const std::vector<std::pair<std::string, std::string>> headers{
      {"From", mime::format_mailbox(from.name, from.address)},
      {"To", mime::format_mailbox(to.name, to.address)},
      {"Subject", mime::encode_unstructured(subject)},
      {"Message-ID", built.message_id},
  };
  // The calendar text goes in unchanged, while the plain text has its line ends normalised first.
  const mime::Node body{
      std::nullopt,
      "alternative",
      {text_leaf("text/plain; charset=utf-8", crlf_to_lf(text)),
       text_leaf("text/calendar; charset=utf-8; method=REPLY", std::string(calendar))}};
  built.bytes = assemble(headers, body, at);
  built.envelope = {from.address, {to.address}};
  return built;
}

}  // namespace orlix_mail::smtp
