// HTML rendered as plain text for previews and HTML-only bodies: one linear pass, no tree.
#pragma once

#include <string>
#include <string_view>

namespace orlix_mail::html {

// Tags dropped; comments and the insides of head, style, script and template skipped; <br> and
// </p> give a newline; other text runs joined by single blanks; character references decoded.
// Valid UTF-8 in gives valid UTF-8 out.
std::string to_text(std::string_view html);

// `&name;`, `&#N;` and `&#xH;` decoded (a bad or surrogate code point gives U+FFFD); anything
// else is kept as written.
std::string decode_references(std::string_view text);

}  // namespace orlix_mail::html
