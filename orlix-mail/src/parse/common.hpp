// What summaries and opened messages share inside the parser.
#pragma once

#include <gmime/gmime.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orlix_mail/model.hpp"
#include "parts.hpp"

namespace orlix_mail::parse::detail {

// "<id>", or none when the message has no (or an empty) Message-ID.
std::optional<std::string> message_id_of(GMimeMessage* m);
// Each References entry as "<id>", in header order.
std::vector<std::string> references_of(GMimeMessage* m);
// The persons of the top-level address header `name`, which GMime read as `read`.
std::vector<Person> address_header(GMimeMessage* m, const char* name, InternetAddressList* read);
// The fields a raw message can tell; the rest of `s` is left as it is.
void fill_summary(GMimeMessage* m, const Sorted& sorted, Summary& s);

// summary the long way, through a whole GMime message: the road for a message with a body or
// an unusual header block, and the reference the header reading is checked against.
Summary summary_through_message(std::string_view raw, std::string_view account);
// The summary of a header block of plain fields, read without a GMime message; none for any
// other input (a body, a line that is not a field, a type that makes its part a file).
std::optional<Summary> header_summary(std::string_view raw, std::string_view account);
// The summary of a whole message of one text part (plain or HTML, or no Content-Type) under a
// block of plain fields, read without a GMime message; none for any other input.
std::optional<Summary> single_part_summary(std::string_view raw, std::string_view account);
// The summary of a whole multipart message under a block of plain fields, split at its
// boundaries without a GMime message where every part reads as GMime reads it: plain part
// headers, each multipart closed by its own end line; none for any other input.
std::optional<Summary> multipart_summary(std::string_view raw, std::string_view account);

// The preview of a text body given still in its transfer encoding, as preview gives it for the
// whole body decoded (HTML rendered as text), decoding only a prefix where the preview's words
// lie wholly inside it: `first` bytes, then four times more, up to the whole.
std::string preview_of_content(std::string_view encoded, GMimeContentEncoding encoding,
                               std::string_view subtype, std::string_view charset,
                               std::size_t first = 1024);
// The preview of the first text body, "" without one.
std::string first_text_preview(const Sorted& sorted);

// preview_of_part and part_text read through a whole message built around the part, as GMime
// reads one: the road for server texts a plain part does not have, and the reference the
// direct decoding is checked against.
std::string preview_of_part_message(std::string_view bytes, std::string_view mime,
                                    std::string_view charset, std::string_view encoding);
std::string part_text_message(std::string_view bytes, std::string_view mime,
                              std::string_view charset, std::string_view encoding);

}  // namespace orlix_mail::parse::detail
