/*
 * Finds page files in a table by path and unpacks their Brotli data, failing unless it fills the
 * recorded size exactly.
 */
#include "webshell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace webshell {

const Asset* find_asset(const AssetTable& table, std::string_view path) {
  const Asset* end = table.entries + table.count;
  // Entries must be sorted by path in byte order, or the binary search misses paths that exist.
  const Asset* it = std::lower_bound(
      table.entries, end, path,
      [](const Asset& a, std::string_view p) { return std::string_view(a.path) < p; });
  return it != end && std::string_view(it->path) == path ? it : nullptr;
}

const Asset* serve_asset(const AssetTable& table, std::string_view path) {
  if (const Asset* a = find_asset(table, path)) return a;
  // Still null when the table has no /index.html.
  return find_asset(table, "/index.html");
}

orlix_base::Result<std::string> decompress(const Asset& asset) {
  std::string out(asset.raw_size, '\0');
  // Goes in as the buffer's capacity and comes back as the bytes written, so a short result fails
  // too.
  std::size_t n = out.size();
  // Brotli wants a non-null output buffer even for an empty file.
  std::uint8_t spare = 0;
  auto* dst = out.empty() ? &spare : reinterpret_cast<std::uint8_t*>(out.data());
  if (BrotliDecoderDecompress(asset.size, asset.data, &n, dst) != BROTLI_DECODER_RESULT_SUCCESS ||
      n != asset.raw_size)
    return orlix_base::fail(std::string("The page file ") + asset.path + " is damaged.");
  return out;
}

}  // namespace webshell
