// The IMAP response reader and parser over arbitrary server bytes: framing, every response
// kind, the typed FETCH items and the body structure walks must stay bounded and never crash.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "remote/structure.hpp"
#include "remote/wire.hpp"

namespace {

using namespace orlix_mail;
using namespace orlix_mail::remote;

class Bytes : public wire::Source {
 public:
  Bytes(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  Result<std::size_t, net::IoError> read_some(char* buf, std::size_t len,
                                              std::chrono::milliseconds) override {
    if (at_ == n_) return std::size_t{0};
    // Small, uneven reads exercise the framing across chunk edges.
    std::size_t take = std::min<std::size_t>({len, n_ - at_, 1 + (at_ * 7) % 61});
    std::memcpy(buf, d_ + at_, take);
    at_ += take;
    return take;
  }

 private:
  const std::uint8_t* d_;
  std::size_t n_;
  std::size_t at_ = 0;
};

void use(const wire::BodyNode& s) {
  (void)text_part::walk(s, {}, "plain");
  (void)text_part::walk(s, {}, "html");
  (void)calendar_part::walk(s, {}, "text", "calendar");
  (void)count_attachments(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Limits limits;
  limits.line = 4096;
  limits.response = 16384;
  Bytes src(data, size);
  wire::Reader reader(src, limits);
  for (int i = 0; i < 1000; ++i) {
    auto f = reader.next(2048, std::chrono::milliseconds(0));
    if (!f) break;
    auto r = wire::parse_response(f->bytes, limits.depth);
    if (!r || r->kind != wire::Response::Kind::Fetch) continue;
    const auto& fetch = r->fetch;
    (void)wire::fetch_uid(fetch);
    (void)wire::fetch_flags(fetch);
    (void)wire::fetch_size(fetch);
    (void)wire::fetch_internaldate(fetch);
    (void)wire::fetch_body(fetch, "HEADER");
    (void)wire::fetch_envelope_message_id(fetch);
    if (auto s = wire::fetch_structure(fetch)) use(*s);
    if (auto fl = wire::fetch_flags(fetch)) (void)flags_of(*fl);
  }
  // The pure name helpers read server bytes too.
  const std::string text(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 4096));
  (void)decode_utf7(text);
  (void)keyword(text);
  return 0;
}
