// The desktop list of XDG_CURRENT_DESKTOP and UTF-8 checks, shared by the display backend
// choice and the caption.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace orlix_platform::detail {

bool valid_utf8(std::string_view s);

// XDG_CURRENT_DESKTOP, or the empty text when it is missing or not UTF-8.
std::string desktop_list();

// Whether any ":"-separated entry (untrimmed; empty entries match nothing) equals one of the
// names, ignoring the case of ASCII letters.
bool has_entry(std::string_view desktops, std::initializer_list<std::string_view> names);

}  // namespace orlix_platform::detail
