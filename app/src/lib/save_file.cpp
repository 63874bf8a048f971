#include "lib/save_file.hpp"

#include <fmt/format.h>

#include "orlix_base/file.hpp"

namespace orlixmail {

namespace {

using orlix_mail::fail;
using orlix_mail::Status;

bool is_control(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

}  // namespace

std::string suggested_name(std::string_view name) {
  // The last component that has anything in it.
  std::string_view last;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/' || name[i] == '\\') {
      if (i > start) last = name.substr(start, i - start);
      start = i + 1;
    }
  }
  std::string out;
  for (std::size_t i = 0; i < last.size(); ++i) {
    auto c = static_cast<unsigned char>(last[i]);
    if (is_control(c)) continue;
    // U+0080 to U+009F, the C1 controls, in UTF-8.
    if (c == 0xc2 && i + 1 < last.size()) {
      auto next = static_cast<unsigned char>(last[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        ++i;
        continue;
      }
    }
    // U+202A to U+202E and U+2066 to U+2069, the direction embeddings, overrides and
    // isolates, in UTF-8: they carry no letters, and would show an .exe as a picture.
    if (c == 0xe2 && i + 2 < last.size()) {
      auto second = static_cast<unsigned char>(last[i + 1]);
      auto third = static_cast<unsigned char>(last[i + 2]);
      if ((second == 0x80 && third >= 0xaa && third <= 0xae) ||
          (second == 0x81 && third >= 0xa6 && third <= 0xa9)) {
        i += 2;
        continue;
      }
    }
    if (c == '.' && out.empty()) continue;
    out += static_cast<char>(c);
  }
  if (out.empty()) return "attachment";
  return out;
}

Status save_file(const std::filesystem::path& path, std::string_view bytes) {
  if (auto saved = orlix_base::replace_file(path, bytes, orlix_base::FileMode::keep_existing(0666),
                                            kTempPrefix);
      !saved)
    return fail(fmt::format("Could not save {}: {}", path.string(), saved.error()));
  return {};
}

}  // namespace orlixmail
