// GMime behind a small adapter: one-time initialisation, owning pointers for GObjects, parsing
// from bytes, and the decoding steps the parser needs (transfer encoding, charsets).
#pragma once

#include <gmime/gmime.h>

#include <optional>
#include <string>
#include <string_view>

namespace orlix_mail::mime {

// Owns one reference to a GObject.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : p_(p) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  ~Ref() { reset(); }
  void reset() {
    if (p_) g_object_unref(p_);
    p_ = nullptr;
  }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// Calls g_mime_init exactly once, whichever thread comes first.
void init();

// A whole message or a header block; none when GMime finds no message (empty input, or a first
// line that is not a header). The message reads `bytes` where they lie: they must outlive it
// and every part taken from it.
Ref<GMimeMessage> parse(std::string_view bytes);
// The same over bytes the message keeps itself.
Ref<GMimeMessage> parse_kept(std::string bytes);

// The bytes as parse hands them to GMime: stray blanks before the first header skipped, a blank
// line put where headers run into a body, padded encoded words written again; `fixed` holds
// them when anything changed.
std::string_view prescanned(std::string_view bytes, std::string& fixed);
// One field of a block of plain fields (its name to its last line end) as prescanned writes
// it in the block: only runs of encoded words change, each inside its field.
std::string_view prescanned_field(std::string_view field, std::string& fixed);

// A part's contents with the transfer encoding undone, no charset conversion. A nested message
// gives its own bytes, written back with CR LF line ends when `crlf` (GMime keeps no copy of
// them); a multipart read as a leaf gives its prologue.
std::string decoded_bytes(GMimeObject* part, bool crlf = false);

// A leaf part's contents still in their transfer encoding, where they lie in the message's
// memory: what decoded_bytes decodes; none for any other part (decoded_bytes reads those).
struct Encoded {
  std::string_view bytes;
  GMimeContentEncoding encoding;
};
std::optional<Encoded> encoded_content(GMimeObject* part);

// Whether the message's lines end in CR LF (its first line end decides).
bool uses_crlf(std::string_view raw);

// Text in the named charset as UTF-8 through iconv (GMime's alias names); each invalid
// sequence gives U+FFFD. An empty or unknown charset reads the bytes as UTF-8.
std::string to_utf8(std::string_view bytes, std::string_view charset);

// A part's media type, lower-cased, and its charset parameter ("" without one).
struct PartType {
  std::string type;
  std::string subtype;
  std::string charset;
};
// GMime's reading of the Content-Type (its defaults without one), except that a value that
// cannot be read is text/plain; charset=us-ascii, keeping a charset parameter it can read.
PartType part_type(GMimeObject* part);

// decoded_bytes, then text_as_utf8 for text/* parts.
std::string decoded_text(GMimeObject* part);

// Transfer-decoded bytes of a text part as UTF-8: to_utf8 with its charset parameter, except
// that HTML whose charset is none or an ASCII label is read in the charset its own <meta> names
// when 8-bit bytes show the two apart.
std::string text_as_utf8(std::string_view bytes, std::string_view subtype,
                         std::string_view charset);
// Whether text_as_utf8 may read the bytes in the charset of an HTML <meta>, which only the
// whole of them can tell.
bool may_read_meta_charset(std::string_view subtype, std::string_view charset);

// Base64 or quoted-printable bytes undone by GMime's own decoder; any other encoding's bytes as
// they are.
std::string transfer_decoded(std::string_view bytes, GMimeContentEncoding encoding);

// A header of the part's own list: its value, or none when the header is absent.
const char* header(GMimeObject* object, const char* name);

// The value of a NUL-terminated C string, "" for null.
inline std::string_view view(const char* s) {
  return s ? std::string_view(s) : std::string_view();
}

}  // namespace orlix_mail::mime
