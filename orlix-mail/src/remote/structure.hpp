// Choosing parts from a BODYSTRUCTURE: the text part that makes the preview, the invitation
// part, and the attachment count. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire.hpp"

namespace orlix_mail::remote {

struct TextPart {
  std::vector<std::uint32_t> section;  // 1-based child positions from the root
  std::string mime;
  std::string charset;
  std::string encoding;
  std::uint32_t size = 0;
  bool operator==(const TextPart&) const = default;
};

// "1.2.1"
std::string section_text(const std::vector<std::uint32_t>& section);

namespace text_part {
std::optional<TextPart> walk(const wire::BodyNode& node, const std::vector<std::uint32_t>& path,
                             std::string_view subtype);
}  // namespace text_part

namespace calendar_part {
std::optional<TextPart> walk(const wire::BodyNode& node, const std::vector<std::uint32_t>& path,
                             std::string_view type, std::string_view subtype);
}  // namespace calendar_part

std::uint32_t count_attachments(const wire::BodyNode& node);

}  // namespace orlix_mail::remote
