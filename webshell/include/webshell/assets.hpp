// The page's files, packed into the program at build time: a table sorted by absolute path
// ("/index.html"), each entry Brotli-compressed. Lookups are literal; nothing is read from disk.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "orlix_base/result.hpp"

namespace webshell {

struct Asset {
  const char* path;        // absolute, begins with "/"
  const char* media_type;  // the Content-Type it is served with
  const unsigned char* data;
  std::size_t size;      // compressed
  std::size_t raw_size;  // after decompression
};

struct AssetTable {
  const Asset* entries = nullptr;  // sorted by path, byte order
  std::size_t count = 0;
};

// The entry with exactly this path, or nullptr.
const Asset* find_asset(const AssetTable& table, std::string_view path);

// The entry to serve for a request path: the exact entry, else "/index.html" (nullptr when the
// table has neither).
const Asset* serve_asset(const AssetTable& table, std::string_view path);

// The entry's original bytes.
orlix_base::Result<std::string> decompress(const Asset& asset);

}  // namespace webshell
