// The script injected into every window's top frame before the page's own scripts run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "webshell/app.hpp"

namespace webshell::detail {

// token: the secret that marks a call as coming from this script (sub-frames do not get it);
// label: the window's label.
std::string host_script(std::string_view token, std::string_view label,
                        const std::vector<Plugin>& plugins);

}  // namespace webshell::detail
