// Arbitrary bytes as the loopback listener's request line, and as a token answer: must never
// crash, and every value handed on is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "oauth/flow.hpp"
#include "orlix_base/utf8.hpp"
#include "orlix_signin/listener.hpp"

using namespace orlix_mail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const orlix_signin::Callback cb = orlix_signin::parse_request_line(text);
  for (const auto* v : {&cb.code, &cb.state, &cb.error})
    if (*v && !orlix_base::utf8::valid(**v)) __builtin_trap();
  if (auto answer = json::parse(text)) {
    auto t = oauth::tokens_from(*answer, std::nullopt, 1'700'000'000'000);
    if (t && t->expires_at < 1'700'000'000'000) __builtin_trap();
  }
  return 0;
}
