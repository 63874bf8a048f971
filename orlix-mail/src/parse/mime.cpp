#include "mime.hpp"

#include <iconv.h>

#include <cerrno>
#include <mutex>

#include "orlix_base/ascii.hpp"
#include "orlix_base/utf8.hpp"

namespace orlix_mail::mime {

namespace ascii = orlix_base::ascii;
namespace utf8 = orlix_base::utf8;
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

class Iconv {
 public:
  explicit Iconv(const char* from) : cd_(iconv_open("UTF-8", from)) {}
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

bool is_utf8_name(std::string_view name) {
  const std::string n = ascii::lower(name);
  // ASCII labels are read as UTF-8: senders often mislabel 8-bit text as us-ascii.
  return n == "utf-8" || n == "utf8" || n == "us-ascii" || n == "ascii" || n == "ansi_x3.4-1968";
}

std::string stream_bytes(GMimeStream* stream) {
  GByteArray* a = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
  if (!a || a->len == 0) return {};
  return std::string(reinterpret_cast<const char*>(a->data), a->len);
}

}  // namespace

void init() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

Ref<GMimeMessage> parse(std::string_view bytes) {
  init();
  Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
  Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  return Ref<GMimeMessage>(g_mime_parser_construct_message(parser.get(), nullptr));
}

bool uses_crlf(std::string_view raw) {
  const auto nl = raw.find('\n');
  return nl != std::string_view::npos && nl > 0 && raw[nl - 1] == '\r';
}

std::string decoded_bytes(GMimeObject* part, bool crlf) {
  if (!part) return {};
  Ref<GMimeStream> out(g_mime_stream_mem_new());
  if (GMIME_IS_PART(part)) {
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
    if (!content) return {};
    if (g_mime_data_wrapper_write_to_stream(content, out.get()) < 0) return {};
    return stream_bytes(out.get());
  }
  if (GMIME_IS_MESSAGE_PART(part)) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
    if (!inner) return {};
    GMimeFormatOptions* options = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(
        options, crlf ? GMIME_NEWLINE_FORMAT_DOS : GMIME_NEWLINE_FORMAT_UNIX);
    const auto written = g_mime_object_write_to_stream(GMIME_OBJECT(inner), options, out.get());
    g_mime_format_options_free(options);
    if (written < 0) return {};
    return stream_bytes(out.get());
  }
  if (GMIME_IS_MULTIPART(part))
    return std::string(view(g_mime_multipart_get_prologue(GMIME_MULTIPART(part))));
  return {};
}

std::string to_utf8(std::string_view bytes, std::string_view charset) {
  const std::string cs(ascii::trim_c_space(charset));
  if (cs.empty() || cs.find('\0') != std::string::npos) return utf8::make_valid(bytes);
  init();
  const char* name = g_mime_charset_iconv_name(cs.c_str());
  if (!name || is_utf8_name(name)) return utf8::make_valid(bytes);
  Iconv cd(name);
  if (!cd.ok()) return utf8::make_valid(bytes);

  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  char buf[4096];
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* o = buf;
    std::size_t o_left = sizeof buf;
    const std::size_t r = iconv(cd.get(), &in, &in_left, &o, &o_left);
    out.append(buf, static_cast<std::size_t>(o - buf));
    if (r != static_cast<std::size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    out += kReplacement;
    if (errno != EILSEQ) break;  // EINVAL: the input ends inside a sequence
    ++in;
    --in_left;
  }
  char* o = buf;
  std::size_t o_left = sizeof buf;
  iconv(cd.get(), nullptr, nullptr, &o, &o_left);
  out.append(buf, static_cast<std::size_t>(o - buf));
  // iconv writes UTF-8, but a converter that passes bytes through must not leak them.
  if (!utf8::valid(out)) return utf8::make_valid(out);
  return out;
}

std::string decoded_text(GMimeObject* part) {
  std::string bytes = decoded_bytes(part);
  GMimeContentType* ct = part ? g_mime_object_get_content_type(part) : nullptr;
  if (ct && ascii::lower(view(g_mime_content_type_get_media_type(ct))) == "text")
    return to_utf8(bytes, view(g_mime_content_type_get_parameter(ct, "charset")));
  return utf8::make_valid(bytes);
}

const char* header(GMimeObject* object, const char* name) {
  return object ? g_mime_object_get_header(object, name) : nullptr;
}

}  // namespace orlix_mail::mime
