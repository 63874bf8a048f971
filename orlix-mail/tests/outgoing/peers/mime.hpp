// GMime reading back a delivered message: the test's independent reader.
#pragma once

#include <gmime/gmime.h>

#include <string>
#include <vector>

namespace orlix_test {

// One leaf of a parsed message.
struct Leaf {
  std::string type;      // "text/plain"
  std::string filename;  // empty when none
  std::string content;   // decoded
  std::string method;    // the content type's method parameter
};

// What GMime reads of a message.
struct Parsed {
  // Stays false when the parser yields no message, and the other fields are then all empty.
  bool ok = false;
  std::string subject;
  std::string from, to, cc;
  // Header values as GMime returns them. A missing header and an empty one both read as "", so a
  // test cannot tell them apart here.
  std::string in_reply_to, references, bcc_header;
  std::string top_type;
  std::vector<Leaf> leaves;
};

namespace detail {
inline std::string str(const char* s) {
  return s ? s : "";
}
// Takes ownership of s: the text is copied first, then freed with g_free, which accepts null. Use
// it for strings GMime allocates for the caller, and str() for those it only lends.
inline std::string owned(char* s) {
  std::string out = str(s);
  g_free(s);
  return out;
}
inline std::string addresses(GMimeMessage* m, GMimeAddressType t) {
  InternetAddressList* l = g_mime_message_get_addresses(m, t);
  return l ? owned(internet_address_list_to_string(l, nullptr, FALSE)) : "";
}
// Runs for each object in the message tree, containers included, so anything that is not a plain
// part is skipped and leaves keeps the order of the parts.
inline void leaf(GMimeObject*, GMimeObject* part, gpointer data) {
  if (!GMIME_IS_PART(part)) return;
  auto* out = static_cast<Parsed*>(data);
  Leaf l;
  GMimeContentType* ct = g_mime_object_get_content_type(part);
  l.type = owned(g_mime_content_type_get_mime_type(ct));
  l.method = str(g_mime_content_type_get_parameter(ct, "method"));
  l.filename = str(g_mime_part_get_filename(GMIME_PART(part)));
  // Writing the wrapper to a stream undoes the transfer encoding, so base64 arrives as its bytes.
  // The array belongs to the stream and must be copied before the unref.
  if (GMimeDataWrapper* w = g_mime_part_get_content(GMIME_PART(part))) {
    GMimeStream* s = g_mime_stream_mem_new();
    g_mime_data_wrapper_write_to_stream(w, s);
    GByteArray* a = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(s));
    l.content.assign(reinterpret_cast<const char*>(a->data), a->len);
    g_object_unref(s);
  }
  out->leaves.push_back(std::move(l));
}
}  // namespace detail

inline Parsed parse_mail(const std::string& bytes) {
  // A function-local static runs g_mime_init once per process, before the first parse, even when
  // several threads call this.
  static const bool init = (g_mime_init(), true);
  (void)init;
  Parsed p;
  GMimeStream* s = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(s);
  GMimeMessage* m = g_mime_parser_construct_message(parser, nullptr);
  g_object_unref(parser);
  g_object_unref(s);
  if (!m) return p;
  p.ok = true;
  p.subject = detail::str(g_mime_message_get_subject(m));
  p.from = detail::addresses(m, GMIME_ADDRESS_TYPE_FROM);
  p.to = detail::addresses(m, GMIME_ADDRESS_TYPE_TO);
  p.cc = detail::addresses(m, GMIME_ADDRESS_TYPE_CC);
  p.in_reply_to = detail::str(g_mime_object_get_header(GMIME_OBJECT(m), "In-Reply-To"));
  p.references = detail::str(g_mime_object_get_header(GMIME_OBJECT(m), "References"));
  p.bcc_header = detail::str(g_mime_object_get_header(GMIME_OBJECT(m), "Bcc"));
  if (GMimeObject* top = g_mime_message_get_mime_part(m))
    p.top_type =
        detail::owned(g_mime_content_type_get_mime_type(g_mime_object_get_content_type(top)));
  g_mime_message_foreach(m, detail::leaf, &p);
  g_object_unref(m);
  return p;
}

}  // namespace orlix_test
