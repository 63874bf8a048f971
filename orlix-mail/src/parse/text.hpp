// Unicode white space and character counting for the texts the parser hands out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "orlix_base/utf8.hpp"

namespace orlix_mail::parse::detail {

// Length of the Unicode White_Space character at s[i], or 0 when there is none there.
std::size_t space_at(std::string_view s, std::size_t i);

// s without surrounding Unicode White_Space.
using orlix_base::utf8::trim_white_space;

// Valid UTF-8 sequences kept, every other byte read as Latin-1: how raw 8-bit header bytes read.
std::string latin1_where_invalid(std::string_view s);

// Number of code points in valid UTF-8.
std::size_t char_count(std::string_view s);

}  // namespace orlix_mail::parse::detail
