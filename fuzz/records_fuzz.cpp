// Arbitrary bytes into every record reader: must never crash, and whatever is read writes back
// as valid JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "orlix_base/utf8.hpp"
#include "orlix_mail/model.hpp"

using namespace orlix_mail;

namespace {

// The written text must be valid UTF-8 and parse again as JSON; the values are not compared with
// what was read.
template <class T>
void check_written(const T& v) {
  const std::string out = to_json(v);
  if (!orlix_base::utf8::valid(out) || !json::parse(out)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = json::parse(text);
  // Text that is not JSON ends the run here, so even the two readers of plain text at the end see
  // only input that parsed.
  if (!v) return 0;
  if (auto r = read_server(*v)) check_written(*r);
  if (auto r = read_person(*v)) check_written(*r);
  if (auto r = read_account_config(*v)) {
    // The stored form has its own writer, so it is parsed directly instead of through
    // check_written.
    if (!json::parse(stored_config_json(*r))) __builtin_trap();
  }
  (void)read_account_patch(*v);
  if (auto r = read_remote_flags(*v)) check_written(*r);
  (void)read_scope(*v);
  (void)read_target(*v);
  if (auto r = read_flags(*v)) (void)r->applied_to(RemoteFlags{});
  (void)read_draft_file(*v);
  (void)read_draft(*v);
  if (auto r = read_view(*v)) check_written(*r);
  (void)persons_from_text(text);
  (void)store::split_id(text);
  return 0;
}
