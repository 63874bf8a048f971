/*
 * Turns bytes into Base64 text and back. Both encoders share one loop and differ only in alphabet
 * and padding, while the decoder reads the standard alphabet alone, through a table built at
 * compile time. In either direction a group of three bytes passes through a 24-bit number as four
 * six-bit digits.
 */
#include "orlix_base/base64.hpp"

#include <array>
#include <cstdint>

namespace orlix_base::base64 {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  // -1 marks a byte outside the alphabet; '=' is one, so a misplaced '=' fails as data does.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kStd[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kDecode = make_table();

std::string encode_with(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t n = (static_cast<unsigned char>(in[i]) << 16) |
                            (static_cast<unsigned char>(in[i + 1]) << 8) |
                            static_cast<unsigned char>(in[i + 2]);
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    out.push_back(alphabet[n & 63]);
  }
  const std::size_t rest = in.size() - i;
  if (rest > 0) {
    // The leftover bytes sit at the top of the 24 bits with zeros below: "A" becomes 0x410000 and
    // gives "QQ", plus "==" when padded.
    std::uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(n >> 6) & 63]);
    if (pad) out.append(rest == 2 ? "=" : "==");
  }
  return out;
}

}  // namespace

std::string encode(std::string_view bytes) {
  return encode_with(bytes, kStd, true);
}
std::string encode_url(std::string_view bytes) {
  return encode_with(bytes, kUrl, false);
}

Result<std::string> decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail("The data is not valid Base64.");
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=')
    pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::uint32_t n = 0;
    const std::size_t data = last ? 4 - pad : 4;
    for (std::size_t k = 0; k < 4; ++k) {
      // Padding shifts in zeros, so the real digits keep the places they have in a full group:
      // "QQ==" makes 0x410000, which is "A", while "QR==" makes 0x411000 and is refused below.
      if (k >= data) {
        n <<= 6;
        continue;
      }
      const auto d = kDecode[static_cast<unsigned char>(text[i + k])];
      if (d < 0) return fail("The data is not valid Base64.");
      n = (n << 6) | static_cast<std::uint32_t>(d);
    }
    // Unused bits of the last group must be zero, so each text has one decoding.
    if (last && pad == 2 && (n & 0xFFFF) != 0) return fail("The data is not valid Base64.");
    if (last && pad == 1 && (n & 0xFF) != 0) return fail("The data is not valid Base64.");
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    if (data >= 3) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (data == 4) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

}  // namespace orlix_base::base64
