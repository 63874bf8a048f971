// Arbitrary bytes as what Thunderbird writes to the host, fed in pieces whose size the first
// byte picks: the frame reader must hand back exactly the whole messages the bytes hold, in
// order, and report the rest as a message begun.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "orlix_host/relay.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0] % 64 + 1;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  orlix_host::FrameReader reader;
  std::string framed;
  for (std::size_t at = 0; at < text.size(); at += step) {
    reader.feed(text.substr(at, std::min(step, text.size() - at)));
    while (auto message = reader.next()) framed += orlix_host::frame(*message);
  }
  if (text.substr(0, framed.size()) != framed) __builtin_trap();
  if (reader.partial() != (framed.size() < text.size())) __builtin_trap();
  return 0;
}
