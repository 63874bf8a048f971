// Web links opened in the system browser, and whether this copy may replace itself.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "orlix_base/result.hpp"

namespace orlixmail {

// Opens an http or https address in the system browser ("xdg-open", no shell, not waited
// for). "Only web addresses can be opened from here."; "Could not open the browser: {e}".
// Keeps no state: usable as the browser opener from any thread.
orlix_base::Status open_url(std::string_view address);

// True only when the updater has a file it can really replace: $APPIMAGE, or else the running
// executable when it lies outside /usr.
bool can_update_in_place();
// The same rule, given the value of APPIMAGE (none when unset) and the executable's path
// (none when it cannot be told).
bool can_update_in_place(const char* appimage, const std::optional<std::filesystem::path>& exe);

}  // namespace orlixmail
