// How a message's parts sort into text bodies, HTML bodies and attachment parts. One walk,
// used by summaries, opened messages and attachments alike, so a file id always names the
// same part.
#pragma once

#include <gmime/gmime.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orlix_mail::parse::detail {

template <class Part>
struct SortedOf {
  std::vector<Part> parts;  // every part in pre-order; a nested message's inside excluded
  std::vector<std::size_t> text_body;  // indices into parts
  std::vector<std::size_t> html_body;
  std::vector<std::size_t> attachments;
};
using Sorted = SortedOf<GMimeObject*>;

// The tree stays owned by the message; the pointers live as long as it does.
Sorted sort_parts(GMimeMessage* message);

// A part of a message split at its boundaries without GMime, with what the sorting and a
// summary read of it, as GMime would have read it.
struct SplitPart {
  std::string type;  // lower case; GMime's default without a Content-Type
  std::string subtype;
  std::string charset;
  bool typed = false;                      // it has a Content-Type field
  std::optional<std::string> disposition;  // the kind, lower case
  bool file_name = false;                  // a name on the type or a filename on the disposition
  bool content_id = false;
  // None for an encoding GMime reads its own way.
  std::optional<GMimeContentEncoding> encoding;
  std::string_view content;         // still in its transfer encoding
  std::vector<SplitPart> children;  // a multipart's parts, never none
};
// The same walk over a split tree; the pointers point into it.
SortedOf<const SplitPart*> sort_parts(const SplitPart& top);

// Lower-cased media type and subtype as GMime reads them (its defaults for a missing header).
std::string media_type(GMimeObject* part);
std::string media_subtype(GMimeObject* part);

// The first text body as text (an HTML body rendered as text), or none.
std::optional<std::string> first_text_body(const Sorted& sorted);
// The part first_text_body reads, and whether it renders it from HTML; none without one.
struct TextBody {
  GMimeObject* part;
  bool html;
};
std::optional<TextBody> first_text_part(const Sorted& sorted);
// The first HTML body among the HTML-body positions, or none.
std::optional<std::string> first_html_body(const Sorted& sorted);

// Every text body in order (an HTML body rendered as text), a blank line between two; none
// without any. No inline text is left unseen when a message has several.
std::optional<std::string> text_bodies(const Sorted& sorted);
// With an HTML body: every HTML-body position in order, a plain text one escaped inside
// <pre>; none without an HTML body.
std::optional<std::string> html_bodies(const Sorted& sorted);

}  // namespace orlix_mail::parse::detail
