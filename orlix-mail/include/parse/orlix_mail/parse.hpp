// Message parsing: raw messages, header blocks and single body parts become summaries,
// previews, opened messages, attachments and iCalendar texts.
//
// Every function is pure (no store, no network, no shared state beyond GMime's one-time
// initialisation), may be called from any thread, and never fails: unreadable input gives a
// fixed fallback. Every text answered is valid UTF-8; attachment contents are bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orlix_mail/model.hpp"

// GMime's own types, for the helpers that work on one part of a parsed message.
typedef struct _GMimeObject GMimeObject;
typedef struct _InternetAddressList InternetAddressList;

namespace orlix_mail::parse {

// ---- Summaries and previews ----

// `raw` is a whole message or only its header block. Fills account, from, to, cc, subject,
// preview, date, attachments, list and messageId; the caller fills the rest.
Summary summary(std::string_view raw, std::string_view account);

// The preview of a plain text: at most 180 characters, then "…".
std::string preview(std::string_view text);

// One body part fetched on its own, still in its transfer encoding; mime, charset and encoding
// as the server's body structure names them ("text/html", "iso-8859-1", "base64").
std::string preview_of_part(std::string_view bytes, std::string_view mime, std::string_view charset,
                            std::string_view encoding);
// The decoded text of such a part (no HTML rendering: a calendar part gives its iCalendar text).
std::string part_text(std::string_view bytes, std::string_view mime, std::string_view charset,
                      std::string_view encoding);

// ---- Opened messages and attachments ----

// The stored summary with the bodies, files, Reply-To, References and invitations of `raw`.
Message message(std::string_view raw, Summary stored);

struct Attachment {
  std::string name;
  std::string type;
  std::string contents;  // transfer-decoded bytes, never charset-converted
  bool operator==(const Attachment&) const = default;
};
// The attachment part named by a file id "f0", "f1", ... as `message` numbers them.
std::optional<Attachment> attachment(std::string_view raw, std::string_view file_id);

// The message's first text/calendar part (else application/ics) when it holds an event.
std::optional<std::string> calendar_of(std::string_view raw);

struct ThreadHeaders {
  std::optional<std::string> message_id;  // "<id>"
  std::vector<std::string> references;    // each "<id>", in header order
  bool operator==(const ThreadHeaders&) const = default;
};
ThreadHeaders thread_headers(std::string_view raw);

// ---- Shared helpers ----

// Removes every leading and trailing '<' and '>' (inner characters untouched).
std::string trim_angle_brackets(std::string_view id);

// The persons of an address list, groups flattened; entries without an address dropped.
std::vector<Person> persons(InternetAddressList* list);
// The persons of a raw address header value ("A <a@x>, b@y").
std::vector<Person> persons(std::string_view header_value);

// A header as the parser reads an identifier list: absent, one text, or several.
using HeaderValue = std::variant<std::monostate, std::string, std::vector<std::string>>;
std::vector<std::string> text_list(const HeaderValue& value);
// A raw References (or In-Reply-To) value read as identifiers, without angle brackets.
HeaderValue id_list(std::string_view raw_value);

// A media type as the reader takes it, lower-cased. One that cannot be read (an empty type or
// subtype, no "/") is text/plain, as RFC 2045 says; `readable` tells the two apart.
struct MediaType {
  std::string type;
  std::string subtype;
  bool readable = true;
  bool operator==(const MediaType&) const = default;
};
MediaType media_type(std::string_view type, std::string_view subtype);
// The same rule for a Content-Type value ("text/plain; charset=x"); parameters are left off.
MediaType media_type(std::string_view content_type);

// "type/subtype" in lower case; "application/octet-stream" without a Content-Type, except
// that a digest's member without one is "message/rfc822".
std::string mime_of(GMimeObject* part);

// An image part with a Content-ID and no disposition other than inline.
bool is_inline_picture(GMimeObject* part);

// The name of the attachment part at position n: filename, else name, else "invite.ics" for a
// calendar, else "attachment-{n+1}".
std::string file_name(GMimeObject* part, std::uint64_t n);

}  // namespace orlix_mail::parse
