// The program's built-in window-framework configuration: package facts, the one window, the
// page's policy and files, the updater's settings and the access rules for framework commands.
#pragma once

#include <string_view>

#include "orlixmail/version.hpp"
#include "webshell/app.hpp"

namespace orlixmail {

inline constexpr std::string_view kProductName = "OrlixMail";
// kVersion, from the build's one version: orlixmail/version.hpp.
inline constexpr std::string_view kPackageName = "orlixmail";

// The content security policy of the page. Calls travel by script message, so the policy needs
// no origin for the framework's calls.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data: blob: https: http:; font-src 'self' data:; frame-src 'self' about: data:; "
    "connect-src 'self' ipc:";

// Built on the context-creation thread only; may throw std::bad_alloc like any allocation.
webshell::Config context();

}  // namespace orlixmail
