/*
 * Chooses X11 for GDK when Wayland and X11 are both offered, unless GDK_BACKEND is set or the
 * desktop is listed.
 */
#include "orlix_platform/display.hpp"

#include <cstdlib>

#include "desktops.hpp"

namespace orlix_platform {

void prefer_server_side_decorations() {
  if (std::getenv("GDK_BACKEND")) return;
  if (!std::getenv("WAYLAND_DISPLAY") || !std::getenv("DISPLAY")) return;
  if (detail::has_entry(detail::desktop_list(), {"GNOME", "PANTHEON", "UNITY"})) return;
  setenv("GDK_BACKEND", "x11", 1);
}

}  // namespace orlix_platform
