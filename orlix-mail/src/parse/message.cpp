// Opened messages, attachments by file id, the iCalendar part and the threading headers.
#include <charconv>

#include "common.hpp"
#include "mime.hpp"
#include "orlix_base/base64.hpp"
#include "orlix_base/utf8.hpp"
#include "orlix_mail/calendar.hpp"
#include "orlix_mail/parse.hpp"
#include "parts.hpp"
#include "text.hpp"

namespace orlix_mail::parse {

namespace base64 = orlix_base::base64;
namespace utf8 = orlix_base::utf8;
namespace {

// Counts decoded bytes and is itself allowed; base64 makes the URL about a third longer, so 8 MiB
// becomes some 11 million characters.
constexpr std::uint64_t kMaxDataUrlBytes = 8 * 1024 * 1024;

// Only raster pictures become data URLs: an SVG can carry script, so it stays a plain file.
bool raster_picture(std::string_view type) {
  constexpr std::string_view kTypes[] = {"image/png",  "image/jpeg", "image/gif",
                                         "image/webp", "image/bmp",  "image/avif"};
  for (const std::string_view t : kTypes)
    if (type == t) return true;
  return false;
}

// `n` is the part's place among the attachments, counted from 0, and makes the id: the first file
// is "f0". attachment() turns the id back into that place, so both must count alike.
FileInfo file_info(GMimeObject* part, std::uint64_t n, bool crlf) {
  FileInfo f;
  f.id = "f" + std::to_string(n);
  f.name = file_name(part, n);
  f.type = mime_of(part);
  // Measured and handed out as sent: no charset conversion of a file.
  const std::string bytes = mime::decoded_bytes(part, crlf);
  f.size = bytes.size();
  f.inline_ = is_inline_picture(part);
  if (const char* cid = mime::header(part, "Content-ID"))
    f.cid = utf8::make_valid(trim_angle_brackets(detail::trim_white_space(cid)));
  if (raster_picture(f.type) && bytes.size() <= kMaxDataUrlBytes)
    f.url = "data:" + f.type + ";base64," + base64::encode(bytes);
  return f;
}

// The reverse of the id made in file_info: "f12" gives 12. One '+' is let through, while a minus
// sign, trailing characters or a number beyond 64 bits give none.
std::optional<std::uint64_t> file_position(std::string_view id) {
  if (!id.starts_with('f')) return std::nullopt;
  id.remove_prefix(1);
  if (id.starts_with('+')) id.remove_prefix(1);
  if (id.empty()) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
  if (ec != std::errc() || end != id.data() + id.size()) return std::nullopt;
  return n;
}

bool type_is(GMimeObject* part, std::string_view type, std::string_view sub) {
  GMimeContentType* ct = g_mime_object_get_content_type(part);
  // GMime can give a part a type that its headers never stated; only a part with its own
  // Content-Type field may match.
  if (!ct || !mime::header(part, "Content-Type")) return false;
  return detail::media_type(part) == type && detail::media_subtype(part) == sub;
}

// The text of the first text/calendar part, else of the first application/ics part, when it
// holds an event.
std::optional<std::string> calendar_text(const detail::Sorted& sorted) {
  GMimeObject* found = nullptr;
  for (GMimeObject* part : sorted.parts)
    if (type_is(part, "text", "calendar")) {
      found = part;
      break;
    }
  if (!found)
    for (GMimeObject* part : sorted.parts)
      if (type_is(part, "application", "ics")) {
        found = part;
        break;
      }
  if (!found) return std::nullopt;
  std::string text = mime::decoded_text(found);
  // A first calendar part without an event ends the search; the other parts are not tried after
  // it.
  if (text.find("BEGIN:VEVENT") == std::string::npos) return std::nullopt;
  return text;
}

// The one place where a message's invitations are filled: the calendar module turns the events
// of calendar_text(sorted) into Invitation records.
void add_invitations(Message& msg, const detail::Sorted& sorted) {
  if (auto text = calendar_text(sorted)) msg.invites = calendar::invitations(*text);
}

}  // namespace

Message message(std::string_view raw, Summary stored) {
  Message msg;
  // The parser may read `raw` where it lies, and `sorted` holds bare pointers into the message, so
  // `raw` and `m` must both outlive every use of the parts.
  const auto m = mime::parse(raw);
  if (!m) {
    msg.summary = std::move(stored);
    msg.text = "This message could not be read.";
    return msg;
  }
  const detail::Sorted sorted = detail::sort_parts(m.get());
  msg.html = detail::html_bodies(sorted);
  msg.text = detail::text_bodies(sorted);
  // Matters for an attached message, which is written out again: it gets the line ends that the
  // first line of `raw` uses.
  const bool crlf = mime::uses_crlf(raw);
  for (std::size_t n = 0; n < sorted.attachments.size(); ++n)
    msg.files.push_back(file_info(sorted.parts[sorted.attachments[n]], n, crlf));

  Summary parsed;
  detail::fill_summary(m.get(), sorted, parsed);
  // The stored summary takes precedence; the parsed one only fills in To and Cc where the stored
  // lists are empty.
  msg.summary = std::move(stored);
  if (msg.summary.to.empty()) msg.summary.to = std::move(parsed.to);
  if (msg.summary.cc.empty()) msg.summary.cc = std::move(parsed.cc);
  // The stored count is replaced by one taken from the files just listed, leaving out pictures
  // shown inline, so it agrees with msg.files.
  msg.summary.attachments = 0;
  for (const FileInfo& f : msg.files)
    if (!f.inline_) ++msg.summary.attachments;

  msg.reply_to = detail::address_header(m.get(), "Reply-To", g_mime_message_get_reply_to(m.get()));
  msg.references = detail::references_of(m.get());
  add_invitations(msg, sorted);
  return msg;
}

// Parses the message afresh, so a file id holds only for the same raw bytes, where the parts sort
// into the same order. A malformed id, an unreadable message and a place past the last attachment
// all give none.
std::optional<Attachment> attachment(std::string_view raw, std::string_view file_id) {
  const auto n = file_position(file_id);
  if (!n) return std::nullopt;
  const auto m = mime::parse(raw);
  if (!m) return std::nullopt;
  const detail::Sorted sorted = detail::sort_parts(m.get());
  if (*n >= sorted.attachments.size()) return std::nullopt;
  // Two steps: `attachments` holds indexes into `parts`, not the parts themselves.
  GMimeObject* part = sorted.parts[sorted.attachments[*n]];
  return Attachment{file_name(part, *n), mime_of(part),
                    mime::decoded_bytes(part, mime::uses_crlf(raw))};
}

// Gives none both for an unreadable message and for one without a calendar part that holds an
// event.
std::optional<std::string> calendar_of(std::string_view raw) {
  const auto m = mime::parse(raw);
  if (!m) return std::nullopt;
  return calendar_text(detail::sort_parts(m.get()));
}

// An unreadable message gives the empty record, which looks the same as a message without these
// headers.
ThreadHeaders thread_headers(std::string_view raw) {
  ThreadHeaders t;
  const auto m = mime::parse(raw);
  if (!m) return t;
  t.message_id = detail::message_id_of(m.get());
  t.references = detail::references_of(m.get());
  return t;
}

}  // namespace orlix_mail::parse
