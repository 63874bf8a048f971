// Writing Internet messages: header values made safe and encoded, bodies encoded, parts
// assembled with boundaries that cannot occur in their content. CRLF line ends only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orlix_mail::smtp::mime {

// Header values: each run of CR/LF becomes one space, other controls except TAB are dropped.
std::string clean_header_text(std::string_view v);

// An unstructured value (Subject): raw when plain ASCII, else RFC 2047 encoded words.
std::string encode_unstructured(std::string_view v);

// A display name for an address header: atoms as they are, a quoted string when it holds
// specials, encoded words when it is not ASCII.
std::string encode_display_name(std::string_view name);

// "Name <addr>", or "addr" without a name.
std::string format_mailbox(std::string_view name, std::string_view address);

// Strict addr-spec: dot-atom local part, a host name domain (or an IPv4 literal). What this
// accepts is safe inside MAIL FROM:<> and RCPT TO:<>.
bool valid_address(std::string_view address);

// "Name: value" folded at white space to lines of at most 78 characters where possible,
// with CRLF at the end.
std::string header_line(std::string_view name, std::string_view value);

// A content type "type/subtype" with well-formed parameters, normalised; none otherwise.
std::optional<std::string> parse_content_type(std::string_view type);

// A Message-ID-like token: "<" printable ASCII without blanks ">".
bool valid_msg_id(std::string_view id);

// Body encodings, CRLF line ends, lines of at most 76 characters.
std::string quoted_printable(std::string_view text_lf);  // LF (or CRLF) ends become CRLF
std::string base64_lines(std::string_view bytes);
// True when a text can go as 7bit: ASCII without controls (TAB and line ends aside), short lines.
bool fits_7bit(std::string_view text_lf);
// LF or CRLF line ends become CRLF; a lone CR stays (and forces quoted-printable).
std::string crlf_lines(std::string_view text);

// Date header value in UTC: "Tue, 15 Dec 2026 21:38:08 -0000".
std::string rfc5322_date(std::int64_t unix_seconds);

// A leaf part: its headers and encoded body.
struct Leaf {
  std::string content_type;  // full value, parameters included
  std::string disposition;   // empty, or full value
  std::string body;          // raw content
  bool text = true;          // text content: 7bit or quoted-printable; else base64
};

// One node of the body tree: a leaf or a multipart of children.
struct Node {
  std::optional<Leaf> leaf;
  std::string multipart;  // "mixed", "alternative" (when leaf is empty)
  std::vector<Node> children;
};

// The body's own headers (Content-Type, Content-Transfer-Encoding) and its bytes.
struct Written {
  std::string headers;  // CRLF-terminated header lines
  std::string body;
};
Written write_node(const Node& n);

// RFC 2231 filename parameter for Content-Disposition.
std::string disposition_attachment(std::string_view file_name);

}  // namespace orlix_mail::smtp::mime
